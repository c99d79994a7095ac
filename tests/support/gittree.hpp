#pragma once
// Trees of a working copy that only tests and benchmarks ask for: the tree
// git itself writes from a scratch copy of the index, and the tree id of
// Git::work_tree without the rest of its answer.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "git/git.hpp"
#include "git/scratch.hpp"

namespace kilnet::test {

// The tree id of the working copy in dir as git writes it: every tracked
// file as it is on disk, and with `all` also the untracked files that are
// not ignored, added to a private copy of git's index in `tmp` that is
// removed afterwards. The user's index, worktree, HEAD and refs are never
// written.
inline std::expected<std::string, std::string> staged_tree(const kilnet::git::Git& git, const std::filesystem::path& dir,
                                                            bool all, const std::filesystem::path& tmp,
                                                            kilnet::git::Stop* stop = nullptr) {
  auto index = git.run(dir, {"rev-parse", "--git-path", "index"}, {}, stop);
  if (!index) return std::unexpected(index.error());
  std::filesystem::path index_path(*index);
  if (index_path.is_relative()) index_path = dir / index_path;
  return kilnet::git::staged_tree_of(git, dir, index_path, all, tmp, stop);
}

// Git::work_tree's tree id alone.
inline std::expected<std::string, std::string> tree_id(const kilnet::git::Git& git, const std::filesystem::path& dir,
                                                        const std::filesystem::path& tmp,
                                                        kilnet::git::Stop* stop = nullptr) {
  auto wt = git.work_tree(dir, tmp, stop);
  if (!wt) return std::unexpected(wt.error());
  return std::move(wt->tree);
}

}  // namespace kilnet::test
