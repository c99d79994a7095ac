#pragma once
// What the tests of the git library share: a temporary repository and
// scratch folder, a git that writes down the commands it was asked for,
// and fingerprints of a repository to show that nothing in it changed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "git/git.hpp"
#include "platform/filetimes.hpp"
#include "proto/hash.hpp"
#include "support/gitrepo.hpp"
#include "support/gittree.hpp"

using namespace kilnet::git;
using namespace kilnet::test;

// Every file under .git and the working tree, with bytes and modification
// times, except the object store (which snapshots are allowed to add to).
inline std::map<std::string, std::string> fingerprint(const fs::path& repo) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), repo).string();
    if (rel == ".git/objects") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    const timespec& t = kilnet::platform::modified_time(st);
    std::string v = std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
    if (S_ISREG(st.st_mode)) v += ":" + kilnet::proto::blake3_hex(read_file(it->path()));
    out[rel] = v;
  }
  return out;
}

// The entries that differ between two fingerprints, for failure messages.
inline std::string changes(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out += "changed or gone: " + k + "\n";
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += "new: " + k + "\n";
  return out;
}

inline size_t object_count(const fs::path& repo) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(repo / ".git/objects"))
    if (e.is_regular_file()) ++n;
  return n;
}

inline std::vector<std::string> tree_paths(const fs::path& repo, const std::string& treeish) {
  std::vector<std::string> out;
  std::istringstream in(git(repo, "ls-tree -r --name-only " + treeish));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class GitTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path repo = tmp / "repo";
  fs::path scratch = tmp / "state/tmp";
  Git g{"git"};

  size_t scratch_files() {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(scratch, ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
};

// A git that writes down which command it was asked for, then is git.
class CountedGitTest : public GitTest {
 protected:
  fs::path log = tmp / "log";
  void SetUp() override {
    write_script(tmp / "countgit", "#!/bin/bash\necho \"$3\" >> " + quote(log.string()) + "\nexec git \"$@\"\n");
  }
  Git counted() const { return Git((tmp / "countgit").string()); }
  std::multiset<std::string> commands() const {
    std::multiset<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);) out.insert(l);
    fs::remove(log);
    return out;
  }
};

// Children of this process, alive or not yet reaped.
inline size_t own_children() {
  size_t n = 0;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t p; in >> p;) ++n;
  }
  return n;
}

// A merge of two branches that both changed a.txt, left in conflict.
inline void conflict_in_a_txt(const fs::path& r) {
  git(r, "checkout -q -b other");
  write_file(r / "a.txt", "theirs\n");
  git(r, "commit -q -am theirs");
  git(r, "checkout -q -");
  write_file(r / "a.txt", "ours\n");
  git(r, "commit -q -am ours");
  ASSERT_NE(sh(git_cmd(r) + "merge -q other").code, 0);
}

// The tree git itself writes for the working copy of `dir`, with the
// settings this process gives git (the user's and the system's included),
// from a copy of the index git finds there, made at `copy` (outside the
// work tree).
inline std::string own_tree(const fs::path& dir, const fs::path& copy) {
  const std::string at = "git -C " + quote(dir.string()) + " ";
  const std::string index = must(at + "rev-parse --path-format=absolute --git-path index");
  must("cp -p " + quote(index) + " " + quote(copy.string()));
  const std::string env = "GIT_INDEX_FILE=" + quote(copy.string()) + " ";
  must(env + at + "add -A");
  std::string tree = must(env + at + "write-tree");
  fs::remove(copy);
  return tree;
}
