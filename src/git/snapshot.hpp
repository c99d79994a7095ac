#pragma once
// Snapshots of uncommitted changes as commits of their own (no ref is
// made), the commits that submodules are pinned at, and commit ids.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

struct Snapshot {
  std::string commit;
  std::string tree;
  std::optional<std::string> head;
  std::vector<std::string> changed;
  bool created = false;
  bool operator==(const Snapshot&) const = default;
};

// Records uncommitted changes as a commit of their own (no ref is made).
std::expected<Snapshot, std::string> snapshot(const Git& git, const fs::path& dir, bool head_only, bool all,
                                              const fs::path& tmp);
// A repository at a commit it already has (a submodule at its pinned commit).
std::expected<Snapshot, std::string> snapshot_at(const Git& git, const fs::path& dir, std::string_view commit);
// (path, commit) of every submodule the commit's tree pins, in git's order.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> gitlinks(const Git& git,
                                                                                       const fs::path& dir,
                                                                                       std::string_view commit);
bool has_commit(const Git& git, const fs::path& dir, std::string_view commit);
// 40 or 64 lowercase hexadecimal digits.
bool valid_commit(std::string_view text);

// The author and committer address of snapshot commits.
inline constexpr std::string_view SNAPSHOT_EMAIL = "kilnet@localhost";

}  // namespace kilnet::git
