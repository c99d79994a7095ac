#include "git/callerenv.hpp"

#include <algorithm>
#include <string_view>

namespace kilnet::git {

namespace {

// The object store counts as the repository too: a commit HEAD names
// need not exist elsewhere, and relative paths in these are resolved by
// git from wherever it stands at the time.
constexpr std::string_view MOVING[] = {"GIT_DIR",          "GIT_WORK_TREE",        "GIT_INDEX_FILE",
                                       "GIT_COMMON_DIR",   "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

}  // namespace

std::optional<std::string> moved_by_caller(const EnvPairs& env) {
  for (std::string_view name : MOVING) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != env.end())
      return "the build's " + std::string(name) + " may point its gits at another repository, index or work tree";
  }
  return std::nullopt;
}

}  // namespace kilnet::git
