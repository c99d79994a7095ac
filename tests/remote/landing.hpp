#pragma once
// What the tests of the artifacts' landing share: an announcement a node
// would send for some bytes, and what a landing folder holds afterwards.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "node/artifacts.hpp"
#include "proto/msg.hpp"

namespace kilnet::test {

inline proto::from_agent::ArtifactBegin announce(const std::string& name, const std::string& bytes,
                                                 std::optional<uint32_t> mode = {}) {
  node::artifacts::Hasher h;
  h.update(bytes);
  auto [sha, b3] = std::move(h).finish();
  return proto::from_agent::ArtifactBegin{name, bytes.size(), sha, b3, mode};
}

// Everything in a folder, names only, sorted (hidden files included).
inline std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(e.path().lexically_relative(dir).string());
  return out;
}

}  // namespace kilnet::test
