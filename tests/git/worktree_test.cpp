// The tree of a working copy: git's own, whichever way it is found, and the repository left as it was.
#include "git/git.hpp"

#include "gittest.hpp"

// The tree id of the coalescing key: the same tree git itself makes of the
// working copy, while the repository stays byte for byte as it was: index,
// refs, reflogs, stash, and not one object more, even for a large untracked
// file.
TEST_F(GitTest, TreeIdIsGitsOwnTreeAndWritesNothingIntoTheRepository) {
  make_repo(repo, {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"gone.txt", "g\n"}, {".gitignore", "*.log\n"},
                   {"run.sh", "#!/bin/sh\n"}});
  // A repository recorded at one commit that has moved on since, with
  // untracked content of its own.
  make_repo(repo / "pinned", {{"p.txt", "1\n"}});
  git(repo, "add pinned 2>/dev/null");
  git(repo, "commit -q -m pin");
  write_file(repo / "pinned/p.txt", "2\n");
  git(repo / "pinned", "commit -q -am moved");
  write_file(repo / "pinned/loose.txt", "untracked inside\n");
  write_file(repo / "stashed.txt", "s\n");
  git(repo, "stash push -q --include-untracked -- stashed.txt");
  write_file(repo / "a.txt", "staged\n");
  git(repo, "add a.txt");
  write_file(repo / "b.txt", "unstaged\n");
  fs::remove(repo / "gone.txt");
  fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  write_file(repo / "new/untracked.txt", "u\n");
  write_file(repo / "-dash é.txt", "odd name\n");
  fs::create_symlink("a.txt", repo / "link");
  write_file(repo / "build.log", "ignored\n");
  write_file(repo / "big.bin", std::string(5u << 20, 'x'));
  make_repo(repo / "nested", {{"n.txt", "n\n"}});  // an embedded repository
  auto before = fingerprint(repo);
  auto objects = object_count(repo);

  auto tree = tree_id(g, repo, scratch);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(changes(before, fingerprint(repo)), "") << "index, refs, reflogs and worktree must stay as they were";
  EXPECT_EQ(object_count(repo), objects) << "nothing may be stored in the repository";
  EXPECT_EQ(scratch_files(), 0u);
  EXPECT_EQ(*tree, reference_tree(repo, true));  // after: the reference writes objects

  // A clean working copy gives HEAD's tree.
  git(repo, "add -A");
  git(repo, "commit -q -m all");
  auto clean = tree_id(g, repo, scratch);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, git(repo, "rev-parse HEAD^{tree}"));
}

// One working-copy content reached in every way git allows gives one tree
// id, git's own, whether it is committed (no scratch work at all), staged,
// left in the working copy or split between them; and a changed byte, an
// extra untracked file or an executable bit gives another.
TEST_F(GitTest, WorkTreeIsTheSameForTheSameContentHoweverItIsReached) {
  const std::map<std::string, std::string> base{{"a.txt", "a\n"}, {"src/b.txt", "b\n"}, {"run.sh", "#!/bin/sh\n"},
                                                {".gitignore", "*.log\n"}};
  // The content every "same" case ends with.
  auto target = [](const fs::path& r) {
    write_file(r / "a.txt", "A2\n");
    write_file(r / "src/new.txt", "new\n");
    fs::remove(r / "run.sh");
    write_file(r / "x.log", "ignored either way\n");
  };
  // Cases with the same content label must meet; all others must not.
  struct Case {
    const char* how;
    std::function<void(const fs::path&)> reach;
    const char* content;
  } cases[] = {
      {"committed", [&](const fs::path& r) { target(r); git(r, "add -A"); git(r, "commit -q -m t"); }, "target"},
      {"staged", [&](const fs::path& r) { target(r); git(r, "add -A"); }, "target"},
      {"in the working copy", [&](const fs::path& r) { target(r); }, "target"},
      {"partly staged", [&](const fs::path& r) { target(r); git(r, "add a.txt"); }, "target"},
      {"staged, then edited back",
       [&](const fs::path& r) { write_file(r / "a.txt", "staged only\n"); git(r, "add a.txt"); target(r); }, "target"},
      {"committed, then reset softly",
       [&](const fs::path& r) { target(r); git(r, "add -A"); git(r, "commit -q -m t"); git(r, "reset -q --soft HEAD~1"); },
       "target"},
      {"committed, then reset", [&](const fs::path& r) {
         target(r); git(r, "add -A"); git(r, "commit -q -m t"); git(r, "reset -q HEAD~1"); }, "target"},
      {"one byte more", [&](const fs::path& r) { target(r); write_file(r / "a.txt", "A2\n\n"); }, "byte"},
      {"one byte more, staged",
       [&](const fs::path& r) { target(r); write_file(r / "a.txt", "A2\n\n"); git(r, "add a.txt"); }, "byte"},
      {"one byte other, committed",
       [&](const fs::path& r) { target(r); write_file(r / "a.txt", "A3\n"); git(r, "add -A"); git(r, "commit -q -m t"); },
       "other byte"},
      {"an untracked file more", [&](const fs::path& r) { target(r); write_file(r / "src/more.c", ""); }, "untracked"},
      {"an executable bit", [&](const fs::path& r) {
         target(r); fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }, "mode"},
      {"an executable bit, staged", [&](const fs::path& r) {
         target(r); fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add); git(r, "add -A"); },
       "mode"},
      {"untouched", [](const fs::path&) {}, "base"},
      {"in a merge conflict", [](const fs::path& r) { conflict_in_a_txt(r); }, "conflict"},
      {"edited and edited back", [&](const fs::path& r) { write_file(r / "a.txt", "x\n"); write_file(r / "a.txt", "a\n"); },
       "base"},
  };
  std::map<std::string, std::string> tree_of;  // content label -> tree
  int n = 0;
  for (const auto& c : cases) {
    const fs::path r = tmp / ("r" + std::to_string(n++));
    make_repo(r, base);
    c.reach(r);
    auto before = fingerprint(r);
    auto objects = object_count(r);
    auto wt = g.work_tree(r / "src", scratch);
    ASSERT_TRUE(wt) << c.how << ": " << wt.error();
    EXPECT_EQ(wt->top, r) << c.how;
    EXPECT_EQ(changes(before, fingerprint(r)), "") << c.how;
    EXPECT_EQ(object_count(r), objects) << c.how;
    EXPECT_EQ(wt->tree, reference_tree(r, true)) << c.how;
    for (const auto& [content, tree] : tree_of)
      EXPECT_EQ(tree == wt->tree, content == c.content) << c.how << " against the content " << content;
    tree_of.emplace(c.content, wt->tree);
  }
  EXPECT_EQ(scratch_files(), 0u);
}

// A working copy that matches HEAD costs no git at all, or one status
// where the comparison is left to git, and no scratch: the top level is
// the folder holding ".git", and the tree the index's own; before the
// first commit, and with differences, the tree is written into scratch
// that is gone afterwards.
TEST_F(CountedGitTest, ACleanCopyCostsAtMostOneGitAndNoScratch) {
  make_repo(repo, {{"a.txt", "a\n"}, {"d/b.txt", "b\n"}});
  const size_t children = own_children();
  auto wt = counted().work_tree(repo / "d", scratch);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(own_children(), children);
  EXPECT_EQ(wt->tree, git(repo, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(wt->top, repo);
  EXPECT_EQ(commands(), (std::multiset<std::string>{}));
  EXPECT_EQ(scratch_files(), 0u);
  leave_to_status(repo);
  auto asked = counted().work_tree(repo / "d", scratch);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->tree, wt->tree);
  EXPECT_EQ(commands(), (std::multiset<std::string>{"status"}));

  // An index whose trees git no longer holds (a file staged, then taken
  // back) is still HEAD's tree, computed here.
  write_file(repo / "d/b.txt", "staged\n");
  git(repo, "add d/b.txt");
  git(repo, "reset -q -- d/b.txt");
  write_file(repo / "d/b.txt", "b\n");
  auto stale = counted().work_tree(repo, scratch);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->tree, git(repo, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(commands(), (std::multiset<std::string>{"status"}));

  const fs::path fresh = tmp / "fresh";
  git(tmp.path(), "init -q fresh");
  auto empty = counted().work_tree(fresh, scratch);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->tree, git(fresh, "hash-object -t tree /dev/null"));
  (void)commands();
  write_file(fresh / "staged.txt", "s\n");
  git(fresh, "add staged.txt");
  write_file(fresh / "loose.txt", "l\n");
  auto unborn = counted().work_tree(fresh, scratch);
  ASSERT_TRUE(unborn) << unborn.error();
  EXPECT_EQ(unborn->tree, reference_tree(fresh, true));
  EXPECT_EQ(scratch_files(), 0u);

  auto outside = counted().work_tree(tmp.path(), scratch);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("git rev-parse --show-toplevel")) << outside.error();
}

// Every kind of change a working copy can hold gives git's own tree, and
// only the few that need git to read something of its own (a submodule's
// or an embedded repository's commit, a split index, no commit yet) cost
// a scratch index; the rest cost rev-parse, status and at most one
// hash-object, with the index just written as in daily use.
TEST_F(CountedGitTest, EveryKindOfChangeGivesGitsOwnTree) {
  const std::map<std::string, std::string> base{{"a.txt", "a\n"},        {"src/b.txt", "b\n"},
                                                {"src/deep/c.txt", "c\n"}, {"run.sh", "#!/bin/sh\n"},
                                                {".gitignore", "*.log\n"}};
  auto add_link = [](const fs::path& r) {
    fs::create_symlink("a.txt", r / "link");
    git(r, "add link");
    git(r, "commit -q -m link");
  };
  auto exec_bit = [](const fs::path& p) { fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add); };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool needs_git_index;  // a scratch index written by git
  } cases[] = {
      {"a staged edit, reverted in the working copy",
       [](const fs::path& r) { write_file(r / "a.txt", "x\n"); git(r, "add a.txt"); write_file(r / "a.txt", "a\n"); },
       false},
      {"a mode alone", [&](const fs::path& r) { exec_bit(r / "a.txt"); }, false},
      {"a mode alone, staged, then taken back",
       [&](const fs::path& r) { exec_bit(r / "a.txt"); git(r, "add a.txt"); fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::remove); },
       false},
      {"a deleted file", [](const fs::path& r) { fs::remove(r / "src/b.txt"); }, false},
      {"a deletion staged", [](const fs::path& r) { git(r, "rm -q src/b.txt"); }, false},
      {"a deletion staged, the file back untracked", [](const fs::path& r) { git(r, "rm -q --cached src/b.txt"); }, false},
      {"an untracked file in a new folder", [](const fs::path& r) { write_file(r / "new/dir/u.txt", "u\n"); }, false},
      {"an edit deep in a folder", [](const fs::path& r) { write_file(r / "src/deep/c.txt", "C\n"); }, false},
      {"an ignored file only", [](const fs::path& r) { write_file(r / "src/x.log", "log\n"); }, false},
      {"a symbolic link pointed elsewhere",
       [&](const fs::path& r) { add_link(r); fs::remove(r / "link"); fs::create_symlink("src/b.txt", r / "link"); }, false},
      {"a file turned into a link", [](const fs::path& r) { fs::remove(r / "a.txt"); fs::create_symlink("run.sh", r / "a.txt"); },
       false},
      {"a link turned into a file", [&](const fs::path& r) { add_link(r); fs::remove(r / "link"); write_file(r / "link", "a.txt"); },
       false},
      {"an untracked link to nowhere", [](const fs::path& r) { fs::create_symlink("../../nowhere", r / "src/dangling"); }, false},
      {"a file turned into a folder",
       [](const fs::path& r) { fs::remove(r / "a.txt"); write_file(r / "a.txt/inner", "i\n"); }, false},
      {"a folder turned into a file",
       [](const fs::path& r) { fs::remove_all(r / "src/deep"); write_file(r / "src/deep", "flat\n"); }, false},
      {"a file added with intent only", [](const fs::path& r) { write_file(r / "later.txt", "l\n"); git(r, "add -N later.txt"); },
       false},
      {"an untracked executable", [&](const fs::path& r) { write_file(r / "tool", "#!/bin/sh\n"); exec_bit(r / "tool"); }, false},
      {"an untracked executable, with core.fileMode false (git leaves the bit out)",
       [&](const fs::path& r) {
         git(r, "config core.fileMode false");
         write_file(r / "tool", "#!/bin/sh\n");
         exec_bit(r / "tool");
       },
       true},
      {"names in other bytes, with a newline and a leading dash",
       [](const fs::path& r) {
         write_file(r / "caf\xe9.txt", "latin-1 name\n");
         write_file(r / "two\nlines", "n\n");
         write_file(r / "-dash", "d\n");
         write_file(r / "src/b.txt", "edited\n");
       },
       false},
      {"a filter on checkin (line endings; a tracked file with CRs over a blob without)",
       [](const fs::path& r) {
         write_file(r / ".gitattributes", "*.txt text eol=lf\n");
         git(r, "add .gitattributes");
         git(r, "commit -q -m attributes");
         write_file(r / "a.txt", "one\r\ntwo\r\n");
         write_file(r / "src/new.txt", "x\r\n");
       },
       false},
      {"a filter on checkin, only an untracked file with CRs",
       [](const fs::path& r) {
         write_file(r / ".gitattributes", "*.txt text eol=lf\n");
         git(r, "add .gitattributes");
         git(r, "commit -q -m attributes");
         write_file(r / "a.txt", "one\ntwo\n");
         write_file(r / "src/new.txt", "x\r\n");
       },
       false},
      {"index version 4", [](const fs::path& r) {
         git(r, "update-index --index-version 4");
         write_file(r / "src/deep/c.txt", "C4\n");
         write_file(r / "src/deep/d.txt", "d\n");
       }, false},
      {"index version 3 (intent to add recorded)", [](const fs::path& r) {
         git(r, "update-index --index-version 3");
         write_file(r / "itoa", "i\n");
         git(r, "add -N itoa");
         write_file(r / "a.txt", "A3\n");
       }, false},
      {"a merge conflict", [](const fs::path& r) { conflict_in_a_txt(r); }, false},
      {"a submodule at another commit", [](const fs::path& r) {
         make_repo(r / "sub", {{"s.txt", "1\n"}});
         git(r, "add sub 2>/dev/null");
         git(r, "commit -q -m pin");
         write_file(r / "sub/s.txt", "2\n");
         git(r / "sub", "commit -q -am moved");
       }, true},
      {"a submodule pinned and untouched, a file edited", [](const fs::path& r) {
         make_repo(r / "sub", {{"s.txt", "1\n"}});
         git(r, "add sub 2>/dev/null");
         git(r, "commit -q -m pin");
         write_file(r / "a.txt", "edited\n");
       }, false},
      {"an embedded repository, untracked", [](const fs::path& r) { make_repo(r / "nested", {{"n.txt", "n\n"}}); }, true},
      {"a split index", [](const fs::path& r) {
         git(r, "update-index --split-index");
         write_file(r / "a.txt", "split\n");
       }, true},
  };
  // The working copies compared by git's status rather than in this
  // process: entries git treats in its own way, an embedded repository,
  // files whose stored bytes may differ from those on disk.
  const std::set<std::string> by_status{"a file added with intent only",
                                        "an untracked executable, with core.fileMode false (git leaves the bit out)",
                                        "index version 3 (intent to add recorded)",
                                        "a merge conflict",
                                        "a submodule at another commit",
                                        "a submodule pinned and untouched, a file edited",
                                        "an embedded repository, untracked",
                                        "a split index"};
  // Compared here, the changed files hashed by git hash-object.
  const std::set<std::string> hashed_by_git{"a filter on checkin (line endings; a tracked file with CRs over a blob without)",
                                            "a filter on checkin, only an untracked file with CRs"};
  int n = 0;
  const size_t children = own_children();
  for (const bool asked : {false, true}) {
  for (const auto& c : cases) {
    const fs::path r = tmp / ("k" + std::to_string(n++));
    make_repo(r, base);
    if (asked) leave_to_status(r);
    c.change(r);
    (void)commands();
    auto wt = counted().work_tree(r / "src", scratch);
    ASSERT_TRUE(wt) << c.what << ": " << wt.error();
    const auto ran = commands();
    EXPECT_EQ(wt->tree, reference_tree(r, true)) << c.what;
    EXPECT_EQ(ran.count("update-index") + ran.count("write-tree") > 0, c.needs_git_index) << c.what;
    if (!asked && hashed_by_git.count(c.what)) {
      EXPECT_EQ(ran.count("status"), 0u) << c.what;
      EXPECT_EQ(ran.count("hash-object"), 1u) << c.what;
    } else if (!asked && !by_status.count(c.what)) {
      EXPECT_TRUE(ran.empty()) << c.what;
    }
    // (git's scratch index asks status again about an index this fresh)
    else if (!c.needs_git_index) {
      EXPECT_EQ(ran.count("status"), 1u) << c.what;
    }
    EXPECT_EQ(scratch_files(), 0u) << c.what;
    EXPECT_EQ(own_children(), children) << c.what;
  }
  }
  // Content equal to HEAD's, however the index stands, is HEAD's tree.
  const fs::path reverted = tmp / "reverted";
  make_repo(reverted, base);
  write_file(reverted / "a.txt", "x\n");
  git(reverted, "add a.txt");
  write_file(reverted / "a.txt", "a\n");
  auto wt = counted().work_tree(reverted, scratch);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(wt->tree, git(reverted, "rev-parse HEAD^{tree}"));
}

// status reads the user's index while the rest starts; what it listed is
// used only when that index cannot have changed since. An index replaced
// while status ran (here: a file unstaged right after status read it) is
// asked about again, so the tree is still the working copy's.
TEST_F(CountedGitTest, AnIndexThatChangedWhileStatusRanIsAskedAgain) {
  const fs::path settled = tmp / "settled", moved = tmp / "moved";
  make_repo(settled, {{"a.txt", "a\n"}});
  write_file(settled / "a.txt", "edited\n");
  write_file(settled / "new.txt", "n\n");
  make_repo(moved, {{"a.txt", "a\n"}});
  leave_to_status(moved);
  write_file(moved / "a.txt", "A2\n");
  git(moved, "add a.txt");
  // Both indexes were written over a second ago, as in daily use.
  ::sleep(3);

  leave_to_status(settled);
  auto wt = counted().work_tree(settled, scratch);
  ASSERT_TRUE(wt) << wt.error();
  // No attributes and no conversion settings: the changed files are hashed here.
  EXPECT_EQ(commands(), (std::multiset<std::string>{"status"}));
  EXPECT_EQ(wt->tree, reference_tree(settled, true));

  const fs::path mark = tmp / "mark", out = tmp / "out";
  write_script(tmp / "racegit",
               "#!/bin/bash\n"
               "echo \"$3\" >> " + quote(log.string()) + "\n"
               "if [ \"$3\" = status ] && [ ! -e " + quote(mark.string()) + " ]; then\n"
               "  touch " + quote(mark.string()) + "\n"
               "  git \"$@\" > " + quote(out.string()) + "; rc=$?\n"
               "  git -C \"$2\" reset -q -- a.txt\n"
               "  cat " + quote(out.string()) + "; exit $rc\n"
               "fi\n"
               "exec git \"$@\"\n");
  auto raced = Git((tmp / "racegit").string()).work_tree(moved, scratch);
  ASSERT_TRUE(raced) << raced.error();
  EXPECT_EQ(git(moved, "diff --cached --name-only"), "") << "the file was unstaged while status ran";
  EXPECT_EQ(commands().count("status"), 2u);
  EXPECT_EQ(raced->tree, reference_tree(moved, true));
  EXPECT_NE(raced->tree, git(moved, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(scratch_files(), 0u);
}

// A repository of the longer ids: the index is read for its format (not
// the usual one it was first read for while status ran), changed and new
// files are hashed here, and the tree is git's own, clean or not.
TEST_F(CountedGitTest, LongerObjectIdsGiveGitsOwnTree) {
  git(tmp.path(), "init -q --object-format=sha256 long");
  const fs::path r = tmp / "long";
  write_file(r / "a.txt", "a\n");
  write_file(r / "src/b.txt", "b\n");
  git(r, "add -A");
  git(r, "commit -q -m first");
  auto clean = counted().work_tree(r / "src", scratch);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(clean->tree, git(r, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(clean->tree.size(), 64u);
  write_file(r / "src/b.txt", "edited\n");
  write_file(r / "new.txt", "n\n");
  (void)commands();
  auto dirty = counted().work_tree(r / "src", scratch);
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(dirty->tree, reference_tree(r, true));
  EXPECT_EQ(commands(), (std::multiset<std::string>{"status"}));
}

// status, and rev-parse when it runs beside it: a stop kills them, with
// what they started, before any scratch exists.
TEST_F(GitTest, StopKillsBothGitsThatRunSideBySide) {
  struct Case {
    const char* what;
    const char* config;  // for the repository, or none
    int gits;
  } cases[] = {
      {"status alone", nullptr, 1},
      {"status and rev-parse (an included settings file)", "include.path no-such-file", 2},
  };
  for (const auto& c : cases) {
    const fs::path r = tmp / (std::string("r") + std::to_string(c.gits));
    make_repo(r, {{"a.txt", "a\n"}});
    leave_to_status(r);
    if (c.config) git(r, std::string("config ") + c.config);
    auto pids = tmp / ("pids" + std::to_string(c.gits));
    write_hanging_git(tmp / "slowgit", "[ \"$3\" = rev-parse ] || [ \"$3\" = status ]", pids);
    Stop stop;
    std::expected<WorkTree, std::string> result;
    std::thread t([&] { result = Git((tmp / "slowgit").string()).work_tree(r, scratch, &stop); });
    const bool all_started = eventually([&] {
      const std::string started = read_file(pids);
      return std::count(started.begin(), started.end(), '\n') == 2 * c.gits;
    });
    stop.stop();
    t.join();
    ASSERT_TRUE(all_started) << c.what;
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().ends_with(" was stopped")) << c.what << ": " << result.error();
    EXPECT_EQ(scratch_files(), 0u) << c.what;
    std::istringstream in(read_file(pids));
    int n = 0;
    for (pid_t p; in >> p; ++n) EXPECT_TRUE(eventually([&] { return gone(p); })) << c.what << ": pid " << p << " survived";
    EXPECT_EQ(n, 2 * c.gits) << c.what;
  }
}
