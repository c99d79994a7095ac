// Snapshots of uncommitted changes, submodule pins and commit ids.
#include "git/snapshot.hpp"
#include "util/host.hpp"

#include "gittest.hpp"

// The cases cover both accepted lengths, the lengths one off each, uppercase digits, a letter past
// f and the empty string; a failing case prints its text.
TEST(GitCommit, ValidCommitTakesFortyOrSixtyFourLowercaseHexDigits) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(40, 'a'), true},
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef01234567", true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(63, 'a'), false},
      {"0123456789ABCDEF0123456789abcdef01234567", false},
      {"0123456789abcdeg0123456789abcdef01234567", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_commit(c.text), c.ok) << c.text;
}

TEST_F(GitTest, SnapshotTakesStagedUnstagedAndUntrackedChangesWithoutTouchingTheRepository) {
  make_repo(repo, {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"gone.txt", "g\n"}, {".gitignore", "*.log\n"}});
  // On a clean copy this stashes nothing, and `|| true` keeps git's exit status from failing the
  // setup.
  git(repo, "stash -q --include-untracked || true");  // no stash yet; keeps the list empty
  write_file(repo / "a.txt", "staged\n");
  git(repo, "add a.txt");
  write_file(repo / "b.txt", "unstaged\n");
  fs::remove(repo / "gone.txt");
  write_file(repo / "new/untracked.txt", "u\n");
  write_file(repo / "dir/é/.env", "SECRET=1\n");
  write_file(repo / "build.log", "ignored\n");
  // A stash entry and a reflog to compare afterwards.
  write_file(repo / "stashed.txt", "s\n");
  // Stashing only stashed.txt creates a stash entry and its reflog while every other change stays
  // in the working copy.
  git(repo, "stash push -q --include-untracked -- stashed.txt");
  auto head = git(repo, "rev-parse HEAD");
  auto stash_before = git(repo, "stash list");
  auto refs_before = git(repo, "show-ref");
  // GIT_OPTIONAL_LOCKS=0 keeps this status from refreshing the index, which would otherwise alter
  // what the fingerprint compares.
  auto status_before = must("GIT_OPTIONAL_LOCKS=0 " + git_cmd(repo) + "status --porcelain");
  auto want_tree = reference_tree(repo, true);
  // Taken after reference_tree, so whatever that helper writes is already in the baseline and only
  // the snapshot's own effects count as changes.
  auto before = fingerprint(repo);

  // Arguments: not head-only, untracked files included, and the scratch folder for the temporary
  // index.
  auto snap = snapshot(g, repo, false, true, scratch);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->created);
  EXPECT_EQ(snap->head, head);
  EXPECT_EQ(snap->tree, want_tree);
  EXPECT_EQ(git(repo, "rev-parse " + snap->commit + "^{tree}"), snap->tree);
  // The snapshot commit has HEAD as its parent, and its tree is the one reported.
  EXPECT_EQ(git(repo, "rev-parse " + snap->commit + "^"), head);
  EXPECT_EQ(git(repo, "log -1 --format=%an/%ae/%cn/%ce/%s " + snap->commit),
            "kilnet/kilnet@localhost/kilnet/kilnet@localhost/kilnet snapshot: uncommitted changes on top of " +
                head.substr(0, 12));
  // The git helper returns output without its final newline, hence "unstaged" for a file holding
  // "unstaged\n".
  EXPECT_EQ(git(repo, "show " + snap->commit + ":b.txt"), "unstaged");
  EXPECT_EQ(git(repo, "show " + snap->commit + ":new/untracked.txt"), "u");
  auto paths = tree_paths(repo, snap->commit);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "build.log"), 0) << "ignored files never go";
  // Changed paths in git's order, unusual names unquoted, deletions included.
  EXPECT_EQ(snap->changed,
            (std::vector<std::string>{"a.txt", "b.txt", "dir/é/.env", "gone.txt", "new/untracked.txt"}));

  EXPECT_EQ(changes(before, fingerprint(repo)), "") << "index, refs, reflogs and worktree must stay as they were";
  EXPECT_EQ(git(repo, "stash list"), stash_before);
  EXPECT_EQ(git(repo, "show-ref"), refs_before);
  EXPECT_EQ(must("GIT_OPTIONAL_LOCKS=0 " + git_cmd(repo) + "status --porcelain"), status_before);
  EXPECT_EQ(scratch_files(), 0u);
}

// A file rewritten with the same size in the second the index was written
// has the stat data the index recorded; only the index's own time tells git
// to compare it by content. Each round commits v1, writes v2 of the same
// size and gives the file and the index one second; the snapshot (and the
// coalescing key's tree) must carry v2 every time. A last round does the
// same with the clock alone.
TEST_F(GitTest, SameSizeEditInTheIndexSecondIsAlwaysTaken) {
  make_repo(repo, {{"other.txt", "o\n"}});
  // Both access and modification times are set to a whole second; the ASSERT can sit in a lambda
  // because the lambda returns void.
  auto set_mtime = [](const fs::path& p, time_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
  };
  for (int round = 0; round < 4; ++round) {
    const std::string v1 = "v1." + std::to_string(round) + "\n", v2 = "v2." + std::to_string(round) + "\n";
    // Each round's second lies about 1000 s in the past (round 0 at now-1000, round 3 at now-997),
    // so it never equals the current second.
    const time_t second = ::time(nullptr) - 1000 + round;
    const bool by_clock = round == 3;
    write_file(repo / "a", v1);
    // v1 gets the chosen second before `add`, so the index records that mtime for it.
    if (!by_clock) set_mtime(repo / "a", second);
    git(repo, "add a");
    git(repo, "commit -q -m v1");
    write_file(repo / "a", v2);
    if (by_clock) {
      // The snapshot is taken in a later second than the index's.
      struct stat st {};
      ASSERT_EQ(::stat((repo / ".git/index").c_str(), &st), 0);
      ASSERT_TRUE(eventually([&] { return ::time(nullptr) > st.st_mtime; }));
    } else {
      set_mtime(repo / "a", second);
      // v1 and v2 have the same size and now the same mtime, so the file's stat matches the index
      // entry; only the index's own mtime falling in that second marks the entry for a content
      // check.
      set_mtime(repo / ".git/index", second);
    }
    const auto head = git(repo, "rev-parse HEAD");
    auto snap = snapshot(g, repo, false, true, scratch);
    ASSERT_TRUE(snap) << "round " << round << ": " << snap.error();
    EXPECT_TRUE(snap->created) << "round " << round;
    EXPECT_EQ(snap->changed, std::vector<std::string>{"a"}) << "round " << round;
    // The last character of v2 is its newline, which the git helper drops from its output.
    EXPECT_EQ(git(repo, "show " + snap->commit + ":a"), v2.substr(0, v2.size() - 1)) << "round " << round;
    auto wt = g.work_tree(repo, scratch);
    ASSERT_TRUE(wt) << "round " << round << ": " << wt.error();
    // The coalescing key's tree and the snapshot's tree must agree for the same working copy.
    EXPECT_EQ(wt->tree, snap->tree) << "round " << round;
    // Taking a snapshot never moves HEAD.
    EXPECT_EQ(git(repo, "rev-parse HEAD"), head);
  }
  EXPECT_EQ(scratch_files(), 0u);
}

TEST_F(GitTest, TrackedOnlySnapshotLeavesUntrackedFilesOut) {
  make_repo(repo, {{"a.txt", "a\n"}});
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "untracked.txt", "u\n");
  auto snap = snapshot(g, repo, false, false, scratch);
  ASSERT_TRUE(snap) << snap.error();
  // With untracked files left out, the tree matches the reference taken over tracked files only.
  EXPECT_EQ(snap->tree, reference_tree(repo, false));
  EXPECT_EQ(tree_paths(repo, snap->commit), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(snap->changed, std::vector<std::string>{"a.txt"});

  // From the same state, asking for untracked files brings untracked.txt into the tree.
  auto with_all = staged_tree(g, repo, true, scratch);
  ASSERT_TRUE(with_all);
  EXPECT_EQ(tree_paths(repo, *with_all), (std::vector<std::string>{"a.txt", "untracked.txt"}));
}

TEST_F(GitTest, CleanRepositorySendsHeadAndWritesNoObject) {
  make_repo(repo, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
  auto head = git(repo, "rev-parse HEAD");
  auto objects = object_count(repo);
  // Both head-only and full snapshots of a clean copy give the same result.
  for (bool head_only : {false, true}) {
    auto snap = snapshot(g, repo, head_only, true, scratch);
    ASSERT_TRUE(snap) << snap.error();
    // A clean copy is sent as HEAD itself: HEAD's tree, no changed paths, and created false.
    EXPECT_EQ(*snap, (Snapshot{head, git(repo, "rev-parse HEAD^{tree}"), head, {}, false}));
  }
  // Neither snapshot stores any object.
  EXPECT_EQ(object_count(repo), objects);
}

TEST_F(GitTest, RepositoryWithoutCommits) {
  fs::create_directories(repo);
  git(repo, "init -q");
  auto empty = snapshot(g, repo, false, true, scratch);
  // The repository has no commit, and nothing was ever added.
  ASSERT_TRUE(empty) << empty.error();  // not even an index yet: git starts one
  EXPECT_TRUE(empty->changed.empty());

  write_file(repo / "a.txt", "a\n");
  write_file(repo / "d/b.txt", "b\n");
  auto head_only = snapshot(g, repo, true, true, scratch);
  // A head-only snapshot needs a commit, so an unborn HEAD is an error.
  ASSERT_FALSE(head_only);
  EXPECT_EQ(head_only.error(), "this repository has no commits yet");

  auto snap = snapshot(g, repo, false, true, scratch);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->created);
  // With no commit, head is empty rather than an id.
  EXPECT_FALSE(snap->head);
  EXPECT_EQ(snap->changed, (std::vector<std::string>{"a.txt", "d/b.txt"}));
  // %P prints nothing, so the snapshot commit has no parent.
  EXPECT_EQ(git(repo, "log -1 --format=%s/%P " + snap->commit), "kilnet snapshot: uncommitted tree/");
  EXPECT_FALSE(fs::exists(repo / ".git/index")) << "the user's index is never written";
  EXPECT_EQ(scratch_files(), 0u);
}

// A snapshot asks one rev-parse for the index, HEAD and HEAD's tree: a
// remote build of a dirty copy waits for five gits one after another, a
// clean one for three, and --head for one.
TEST_F(CountedGitTest, ASnapshotRunsOneRevParse) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto clean = snapshot(counted(), repo, false, true, scratch);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_FALSE(clean->created);
  // A clean copy costs three gits: the one rev-parse, then add and write-tree into the scratch
  // index.
  EXPECT_EQ(commands(), (std::multiset<std::string>{"rev-parse", "add", "write-tree"}));
  auto head_only = snapshot(counted(), repo, true, true, scratch);
  ASSERT_TRUE(head_only) << head_only.error();
  EXPECT_EQ(head_only->tree, git(repo, "rev-parse HEAD^{tree}"));
  // Head-only asks rev-parse alone.
  EXPECT_EQ(commands(), (std::multiset<std::string>{"rev-parse"}));
  write_file(repo / "a.txt", "edited\n");
  auto dirty = snapshot(counted(), repo, false, true, scratch);
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(dirty->changed, std::vector<std::string>{"a.txt"});
  // A dirty copy adds commit-tree to record the snapshot and diff-tree to list the changed paths.
  EXPECT_EQ(commands(), (std::multiset<std::string>{"rev-parse", "add", "write-tree", "commit-tree", "diff-tree"}));
  EXPECT_EQ(scratch_files(), 0u);
}

TEST_F(GitTest, GitlinksListSubmodulePinsWithFullPaths) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto head = git(repo, "rev-parse HEAD");
  auto none = gitlinks(g, repo, head);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  std::string pin1(40, '1'), pin2(40, '2');
  // Mode 160000 records a gitlink; the pins are made-up ids, since git does not check that the
  // commits exist.
  git(repo, "update-index --add --cacheinfo 160000," + pin1 + ",libs/deep/sub");
  git(repo, "update-index --add --cacheinfo 160000," + pin2 + ",top");
  git(repo, "commit -q -m subs");
  auto links = gitlinks(g, repo, git(repo, "rev-parse HEAD"));
  ASSERT_TRUE(links) << links.error();
  // Pins come in ls-tree's path order, each with its full path from the top.
  EXPECT_EQ(*links, (std::vector<std::pair<std::string, std::string>>{{"libs/deep/sub", pin1}, {"top", pin2}}));

  auto bad = gitlinks(g, repo, std::string(40, 'f'));
  ASSERT_FALSE(bad);
  // An unknown commit gives an error starting with the failed ls-tree command line.
  EXPECT_TRUE(bad.error().starts_with("git ls-tree -r -z " + std::string(40, 'f') + " failed: ")) << bad.error();
}

TEST_F(GitTest, HasCommitAndSnapshotAt) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto head = git(repo, "rev-parse HEAD");
  auto tree = git(repo, "rev-parse HEAD^{tree}");
  EXPECT_TRUE(has_commit(g, repo, head));
  // A tree id exists in the repository but is not a commit.
  EXPECT_FALSE(has_commit(g, repo, tree)) << "a tree is not a commit";
  EXPECT_FALSE(has_commit(g, repo, std::string(40, '3')));
  // A git that cannot be run gives false, not an error.
  EXPECT_FALSE(has_commit(Git("/nonexistent/git"), repo, head));

  auto at = snapshot_at(g, repo, head);
  ASSERT_TRUE(at) << at.error();
  // A snapshot at a commit has that commit, its tree, the commit as head, no changed paths and
  // created false.
  EXPECT_EQ(*at, (Snapshot{head, tree, head, {}, false}));
  auto missing = snapshot_at(g, repo, std::string(40, '3'));
  ASSERT_FALSE(missing);
  // The error names the commit, the repository path through tilde(), and a submodule update hint.
  EXPECT_EQ(missing.error(), "commit " + std::string(40, '3') + " is not in " + kilnet::util::tilde(repo) +
                                 " (git submodule update)");
}
