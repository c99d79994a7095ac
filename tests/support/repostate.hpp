#pragma once
// Everything of a user's repository that kilnet must leave alone when it
// reads it: index bytes, refs and HEAD, reflogs, stash, what git status
// says, and the working files. Take it before and after and compare the two
// texts; a difference names the section that changed.
#include <string>

#include "support/gitrepo.hpp"

namespace kilnet::test {

// Every regular file and link below dir (its .git entry left out), with a
// digest of its bytes, one per line, sorted.
inline std::string worktree_listing(const fs::path& dir) {
  return must("cd " + quote(dir.string()) +
              " && find . -path ./.git -prune -o \\( -type f -o -type l \\) -print0 | LC_ALL=C sort -z | "
              "xargs -0r sha256sum");
}

// All files under a folder of git's (reflogs), path and digest; empty when absent.
inline std::string folder_listing(const fs::path& dir) {
  if (!fs::exists(dir)) return "";
  return must("cd " + quote(dir.string()) + " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum");
}

inline std::string repo_state(const fs::path& dir) {
  // Git paths are asked first: nothing that could touch the index runs
  // before the index is read. status runs without optional locks, so it
  // does not refresh the index either.
  auto git_path = [&](const std::string& what) {
    fs::path p = git(dir, "rev-parse --git-path " + what);
    return p.is_absolute() ? p : dir / p;
  };
  fs::path index = git_path("index"), logs = git_path("logs");
  std::string out = "== index\n" + (fs::exists(index) ? must("sha256sum < " + quote(index.string())) : "absent");
  out += "\n== HEAD\n" + sh(git_cmd(dir) + "symbolic-ref -q HEAD || " + git_cmd(dir) + "rev-parse HEAD").out;
  out += "== refs\n" + git(dir, "for-each-ref --format='%(refname) %(objectname)'");
  out += "\n== reflogs\n" + folder_listing(logs);
  out += "\n== stash\n" + sh(git_cmd(dir) + "stash list").out;
  out += "== status\n" + git(dir, "--no-optional-locks status --porcelain=v1 --ignored -uall");
  out += "\n== files\n" + worktree_listing(dir);
  return out;
}

}  // namespace kilnet::test
