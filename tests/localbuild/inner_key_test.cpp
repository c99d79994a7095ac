// The coalescing key against git itself: two states of a working copy get
// one key exactly when git sees the same files in them, counting the
// repositories inside (submodules, nested clones) by their own rules, and
// the user's ignore file found from the top of the work tree when its
// folder is given as a relative path; a build whose git variables point
// its gits elsewhere gets no key.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "localbuild/coalesce.hpp"
#include "support/envvar.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::git;
using namespace kilnet::localbuild;
using namespace kilnet::test;

namespace {

// git's own tree of the working copy at `repo` (its index copied, then
// `add -A`), wherever the repository keeps its index.
std::string tree_by_git(const fs::path& repo, const fs::path& copy_at) {
  fs::path index = git(repo, "rev-parse --git-path index");
  if (index.is_relative()) index = repo / index;
  const std::string copy = copy_at.string();
  must("cp -p " + quote(index.string()) + " " + quote(copy) + " 2>/dev/null || rm -f " + quote(copy));
  const std::string env = "GIT_INDEX_FILE=" + quote(copy) + " ";
  must(env + git_cmd(repo) + "add -A 2>/dev/null");
  std::string tree = must(env + git_cmd(repo) + "write-tree");
  fs::remove(copy);
  return tree;
}

// Everything git sees of the working copy at `repo`: HEAD, the tree, and
// the same of each repository inside that git itself names: the index's
// submodule entries where git finds a repository of their own (but those
// in `quiet`, which the user told git to ignore), and the embedded
// repositories status lists.
std::string seen_by_git(const fs::path& repo, const std::string& prefix, const std::set<std::string>& quiet,
                        const fs::path& scratch) {
  std::string out =
      prefix + " " + sh(git_cmd(repo) + "rev-parse -q --verify HEAD").out + " " + tree_by_git(repo, scratch) + "\n";
  std::set<std::string> inner;
  std::istringstream subs(git(repo, "ls-files -s"));
  for (std::string l; std::getline(subs, l);) {
    const std::string p = l.substr(l.find('\t') + 1);
    if (!l.starts_with("160000 ") || quiet.count(prefix + p)) continue;
    const auto top = sh(git_cmd(repo / p) + "rev-parse --show-toplevel 2>/dev/null");
    if (top.code == 0 && fs::path(top.out.substr(0, top.out.size() - 1)) == repo / p) inner.insert(p);
  }
  const std::string listed = git(repo, "status --porcelain -uall");
  std::istringstream lines(listed);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("?? ") && l.ends_with("/")) inner.insert(l.substr(3, l.size() - 4));
  for (const std::string& p : inner) out += seen_by_git(repo / p, prefix + p + "/", quiet, scratch);
  return out;
}

class InnerKey : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path r = tmp / "r";

  std::optional<std::string> key(const fs::path& cwd, EnvPairs env = {{"PATH", "/bin"}}) {
    return compute_key(Git("git"), KeyRequest{cwd, {"make"}, std::move(env), {"cpu"}, tmp / "state/tmp"});
  }

  // r: files, an ignored folder, a submodule holding a submodule of its
  // own, a submodule the user told git to ignore, a nested clone, and a
  // nested clone in the ignored folder.
  void SetUp() override {
    make_repo(tmp / "deep", {{"d.txt", "d\n"}});
    make_repo(tmp / "sub", {{"s.txt", "s\n"}});
    git(tmp / "sub", "-c protocol.file.allow=always submodule add -q " + quote((tmp / "deep").string()) + " deep");
    git(tmp / "sub", "commit -q -m deep");
    make_repo(tmp / "quiet", {{"q.txt", "q\n"}});
    make_repo(r, {{"a.txt", "a\n"}, {"src/m.txt", "m\n"}, {".gitignore", "out/\n"}});
    git(r, "-c protocol.file.allow=always submodule add -q " + quote((tmp / "sub").string()) + " sub");
    git(r, "-c protocol.file.allow=always submodule update -q --init --recursive");
    git(r, "-c protocol.file.allow=always submodule add -q " + quote((tmp / "quiet").string()) + " quiet");
    git(r, "config -f .gitmodules submodule.quiet.ignore all");
    git(r, "add .gitmodules");
    git(r, "commit -q -m submodules");
    must("git clone -q " + quote((tmp / "deep").string()) + " " + quote((r / "lib").string()));
    must("git clone -q " + quote((tmp / "deep").string()) + " " + quote((r / "out/ign").string()));
  }
};

// Random edits, new files, commits and checkouts in the outer copy and in
// every repository inside it, ignore files of an inner repository,
// assume-unchanged marks, a split index, and the user's ignore file named by a relative
// XDG_CONFIG_HOME or HOME with the build in a subfolder: keys meet exactly
// where git sees the same.
TEST_F(InnerKey, RandomStatesMeetExactlyWhereGitSeesTheSame) {
  const std::vector<std::string> files{"a.txt",     "src/x.txt",      "src/x.tmp",      "src/x.log",
                                       "sub/s.txt", "sub/n.txt",      "sub/deep/d.txt", "sub/deep/e.tmp",
                                       "lib/d.txt", "lib/in/y.log",   "lib/in/y.tmp",   "quiet/q.txt",
                                       "out/ign/d.txt"};
  const std::vector<std::string> repos{"sub", "sub/deep", "lib"};
  // From the top of r and of lib, "cfg" and "hm/.config" ignore *.tmp;
  // from the folders builds start in they would ignore *.log instead.
  for (const char* f : {"cfg/git/ignore", "hm/.config/git/ignore"}) {
    write_file(r / f, "*.tmp\n");
    write_file(r / "src" / f, "*.log\n");
    write_file(r / "lib" / f, "*.tmp\n");
    write_file(r / "lib/in" / f, "*.log\n");
  }
  git(r, "add -f cfg hm src/cfg src/hm");
  git(r, "commit -q -m ignores");
  const fs::path was = fs::current_path();
  EnvGuard guard;
  guard.save("HOME");
  guard.save("XDG_CONFIG_HOME");
  const std::string home = std::getenv("HOME");
  std::mt19937 rng(45);
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const std::set<std::string> quiet{"quiet"};
  std::vector<std::pair<std::string, std::string>> seen;  // (git's view, key)
  const int rounds = 70;
  for (int round = 0; round < rounds; ++round) {
    for (int s = std::uniform_int_distribution<int>(1, 2)(rng); s > 0; --s) {
      const fs::path f = r / pick(files);
      std::error_code ec;
      switch (std::uniform_int_distribution<int>(0, 10)(rng)) {
        case 0:
        case 1:
        case 2:
        case 3:
          write_file(f, std::string(1, char('a' + rng() % 2)));
          break;
        case 4:
          fs::remove(f, ec);
          break;
        case 5: {
          const fs::path in = r / pick(repos);
          git(in, "add -A");
          git(in, "commit -q --allow-empty -m round");
          break;
        }
        case 6:
          sh(git_cmd(r / pick(repos)) + "checkout -q -f HEAD~1");
          break;
        case 7:
          write_file(r / "sub/.gitignore", rng() % 2 ? "n.txt\n" : "");
          break;
        case 8:
          git(r / "sub", std::string("update-index ") + (rng() % 2 ? "--assume-unchanged" : "--no-assume-unchanged") +
                             " s.txt");
          break;
        case 9:
          // Tracked files and submodules' commits (the nested clone stays
          // one).
          git(r, "commit -q -a --allow-empty -m outer");
          break;
        case 10:
          // An index only git reads: its submodules come from ls-files.
          git(r, std::string("update-index ") + (rng() % 2 ? "--split-index" : "--no-split-index"));
          break;
      }
    }
    // Where the user's ignore file is: the default, or a relative folder.
    const int mode = std::uniform_int_distribution<int>(0, 2)(rng);
    guard.set("HOME", mode == 2 ? std::optional<std::string>("hm") : home);
    guard.set("XDG_CONFIG_HOME", mode == 1 ? std::optional<std::string>("cfg") : std::nullopt);
    // The build starts in a subfolder of r or of the nested clone (and so
    // does kilnet); git's view is the same from every folder of a work tree.
    const bool in_lib = rng() % 3 == 0;
    const std::string view = in_lib ? "lib\n" + seen_by_git(r / "lib", "", {}, tmp / "oracle-index")
                                    : "r\n" + seen_by_git(r, "", quiet, tmp / "oracle-index");
    const fs::path at = in_lib ? r / "lib/in" : r / "src";
    fs::current_path(at);
    auto k = key(at);
    fs::current_path(was);
    ASSERT_TRUE(k) << "round " << round;
    for (const auto& [earlier_view, earlier] : seen)
      ASSERT_EQ(*k == earlier, view == earlier_view) << "round " << round << "\nnow:\n" << view << "then:\n"
                                                     << earlier_view;
    seen.emplace_back(view, *k);
  }
  // Enough states came back for "the same" to be tested too.
  size_t repeats = 0;
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = 0; j < i; ++j) repeats += seen[i].second == seen[j].second;
  EXPECT_GT(repeats, 5u);
  EXPECT_TRUE(fs::is_empty(tmp / "state/tmp"));
}

// What git is told to ignore stays out of the key: a submodule with
// ignore=all, a nested clone under an ignored folder, a submodule not
// checked out. A submodule folder holding files without a repository
// gives no key.
TEST_F(InnerKey, WhatGitIgnoresStaysOutAndWhatItCannotSeeGivesNoKey) {
  const auto base = key(r);
  ASSERT_TRUE(base);
  write_file(r / "quiet/q.txt", "edited\n");
  write_file(r / "out/ign/d.txt", "edited\n");
  EXPECT_EQ(key(r), base);
  write_file(r / "sub/deep/d.txt", "edited\n");
  const auto deep = key(r);
  ASSERT_TRUE(deep);
  EXPECT_NE(deep, base);
  // The repository's own settings win over .gitmodules, either way.
  git(r, "config submodule.quiet.ignore none");
  EXPECT_NE(key(r), deep);
  git(r, "config submodule.quiet.ignore all");
  git(r, "config submodule.sub.ignore all");
  const auto ignored = key(r);
  ASSERT_TRUE(ignored);
  write_file(r / "sub/deep/d.txt", "edited again\n");
  write_file(r / "sub/new.txt", "new\n");
  EXPECT_EQ(key(r), ignored);
  git(r, "config --unset submodule.sub.ignore");
  git(r, "-c protocol.file.allow=always submodule deinit -q -f sub");
  const auto deinit = key(r);
  ASSERT_TRUE(deinit);
  EXPECT_NE(deinit, base);
  write_file(r / "sub/stray.txt", "x\n");
  EXPECT_EQ(key(r), std::nullopt);
}

// A build whose git variables name a repository, work tree, index, common
// folder or object store gets no key, even when the variable is empty.
TEST_F(InnerKey, TheCallersGitVariablesGiveNoKey) {
  ASSERT_TRUE(key(r));
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES"}) {
    for (const std::string& value : {(tmp / "sub/.git").string(), std::string()}) {
      const KeyRequest req{r, {"make"}, {{"PATH", "/bin"}, {name, value}}, {"cpu"}, tmp / "state/tmp"};
      auto pending = start_key(Git("git"), req);
      EXPECT_EQ(pending.wait(), std::nullopt) << name << "=" << value;
      EXPECT_NE(pending.story().find(name), std::string::npos) << pending.story();
    }
  }
  EXPECT_TRUE(key(r, {{"PATH", "/bin"}, {"GIT_NAMESPACE", "x"}, {"GIT_EDITOR", "vi"}}));
}

}  // namespace
