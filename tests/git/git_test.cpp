#include "git/git.hpp"
#include "node/layout.hpp"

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

#include "proto/hash.hpp"
#include "support/gitrepo.hpp"
#include "util/host.hpp"

using namespace kilnet::git;
using namespace kntest;

namespace {

// Every file under .git and the working tree, with bytes and modification
// times, except the object store (which snapshots are allowed to add to).
std::map<std::string, std::string> fingerprint(const fs::path& repo) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), repo).string();
    if (rel == ".git/objects") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += ":" + kilnet::proto::blake3_hex(read_file(it->path()));
    out[rel] = v;
  }
  return out;
}

// The entries that differ between two fingerprints, for failure messages.
std::string changes(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out += "changed or gone: " + k + "\n";
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += "new: " + k + "\n";
  return out;
}

size_t object_count(const fs::path& repo) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(repo / ".git/objects"))
    if (e.is_regular_file()) ++n;
  return n;
}

std::vector<std::string> tree_paths(const fs::path& repo, const std::string& treeish) {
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

}  // namespace

TEST_F(GitTest, RunTrimsOutputAndReportsFailuresWithTheirArguments) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto head = g.run(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->size(), 40u);

  auto bad = g.run(repo, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "git rev-parse --verify no-such-ref failed: fatal: Needed a single revision");

  struct Case {
    std::string program;
  };
  for (const auto& c : {Case{"/nonexistent/git"}, Case{"kilnet-no-such-git"}}) {
    auto r = Git(c.program).run(repo, {"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot run " + c.program + ": No such file or directory");
  }
  // A failure of any program is reported as git's, whatever it is called.
  write_script(tmp / "fails", "#!/bin/sh\necho '  broken pipe dreams  ' >&2\nexit 3\n");
  auto f = Git((tmp / "fails").string()).run(repo, {"log", "-1"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "git log -1 failed: broken pipe dreams");
}

TEST_F(GitTest, ChildGetsCleanEnvironmentNullInputAndNoInheritedDescriptors) {
  fs::create_directories(repo);
  write_script(tmp / "probe",
               "#!/bin/sh\n"
               "echo \"args=$*\"\n"
               "echo \"prompt=$GIT_TERMINAL_PROMPT locks=$GIT_OPTIONAL_LOCKS\"\n"
               "echo \"dir=${GIT_DIR-unset} wt=${GIT_WORK_TREE-unset} idx=${GIT_INDEX_FILE-unset}\"\n"
               "echo \"extra=$KN_EXTRA\"\n"
               "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
               "echo \"leak=$(test -e /proc/$$/fd/77 && echo yes || echo no)\"\n"
               "printf '\\n\\t  '\n");
  ::setenv("GIT_DIR", "/nonexistent", 1);
  ::setenv("GIT_WORK_TREE", "/nonexistent", 1);
  ::setenv("GIT_INDEX_FILE", "/nonexistent", 1);
  // A descriptor this process holds without close-on-exec must not leak either.
  int opened = ::open("/dev/null", O_RDONLY);
  int leaky = ::dup2(opened, 77);
  ::close(opened);
  auto out = Git((tmp / "probe").string()).run(repo, {"status", "x y"}, {{"KN_EXTRA", "1"}, {"KN_EXTRA", "2"}});
  ::close(leaky);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ::unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("args=-C " + repo.string() + " status x y\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("prompt=0 locks=0\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("dir=unset wt=unset idx=unset\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("extra=2\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("stdin=/dev/null\n"), std::string::npos) << *out;
  EXPECT_TRUE(out->ends_with("\nleak=no")) << "descriptors leaked, or trailing white space kept: " << *out;
}

TEST_F(GitTest, GitProgramComesFromKilnetGitWhenSetAndNotEmpty) {
  struct Case {
    const char* value;
    std::string want;
  };
  for (const auto& c : {Case{nullptr, "git"}, Case{"", "git"}, Case{"/opt/git/bin/git", "/opt/git/bin/git"},
                        Case{" git ", " git "}, Case{"g\xff", "git"}}) {
    if (c.value)
      ::setenv("KILNET_GIT", c.value, 1);
    else
      ::unsetenv("KILNET_GIT");
    EXPECT_EQ(git_program(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("KILNET_GIT");
}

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
  git(repo, "stash push -q --include-untracked -- stashed.txt");
  auto head = git(repo, "rev-parse HEAD");
  auto stash_before = git(repo, "stash list");
  auto refs_before = git(repo, "show-ref");
  auto status_before = must("GIT_OPTIONAL_LOCKS=0 " + git_cmd(repo) + "status --porcelain");
  auto want_tree = reference_tree(repo, true);
  auto before = fingerprint(repo);

  auto snap = snapshot(g, repo, false, true, scratch);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->created);
  EXPECT_EQ(snap->head, head);
  EXPECT_EQ(snap->tree, want_tree);
  EXPECT_EQ(git(repo, "rev-parse " + snap->commit + "^{tree}"), snap->tree);
  EXPECT_EQ(git(repo, "rev-parse " + snap->commit + "^"), head);
  EXPECT_EQ(git(repo, "log -1 --format=%an/%ae/%cn/%ce/%s " + snap->commit),
            "kilnet/kilnet@localhost/kilnet/kilnet@localhost/kilnet snapshot: uncommitted changes on top of " +
                head.substr(0, 12));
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
  auto set_mtime = [](const fs::path& p, time_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
  };
  for (int round = 0; round < 4; ++round) {
    const std::string v1 = "v1." + std::to_string(round) + "\n", v2 = "v2." + std::to_string(round) + "\n";
    const time_t second = ::time(nullptr) - 1000 + round;
    const bool by_clock = round == 3;
    write_file(repo / "a", v1);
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
      set_mtime(repo / ".git/index", second);
    }
    const auto head = git(repo, "rev-parse HEAD");
    auto snap = snapshot(g, repo, false, true, scratch);
    ASSERT_TRUE(snap) << "round " << round << ": " << snap.error();
    EXPECT_TRUE(snap->created) << "round " << round;
    EXPECT_EQ(snap->changed, std::vector<std::string>{"a"}) << "round " << round;
    EXPECT_EQ(git(repo, "show " + snap->commit + ":a"), v2.substr(0, v2.size() - 1)) << "round " << round;
    auto wt = g.work_tree(repo, scratch);
    ASSERT_TRUE(wt) << "round " << round << ": " << wt.error();
    EXPECT_EQ(wt->tree, snap->tree) << "round " << round;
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
  EXPECT_EQ(snap->tree, reference_tree(repo, false));
  EXPECT_EQ(tree_paths(repo, snap->commit), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(snap->changed, std::vector<std::string>{"a.txt"});

  auto with_all = g.staged_tree(repo, true, scratch);
  ASSERT_TRUE(with_all);
  EXPECT_EQ(tree_paths(repo, *with_all), (std::vector<std::string>{"a.txt", "untracked.txt"}));
}

TEST_F(GitTest, CleanRepositorySendsHeadAndWritesNoObject) {
  make_repo(repo, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
  auto head = git(repo, "rev-parse HEAD");
  auto objects = object_count(repo);
  for (bool head_only : {false, true}) {
    auto snap = snapshot(g, repo, head_only, true, scratch);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(*snap, (Snapshot{head, git(repo, "rev-parse HEAD^{tree}"), head, {}, false}));
  }
  EXPECT_EQ(object_count(repo), objects);
}

TEST_F(GitTest, RepositoryWithoutCommits) {
  fs::create_directories(repo);
  git(repo, "init -q");
  auto empty = snapshot(g, repo, false, true, scratch);
  ASSERT_TRUE(empty) << empty.error();  // not even an index yet: git starts one
  EXPECT_TRUE(empty->changed.empty());

  write_file(repo / "a.txt", "a\n");
  write_file(repo / "d/b.txt", "b\n");
  auto head_only = snapshot(g, repo, true, true, scratch);
  ASSERT_FALSE(head_only);
  EXPECT_EQ(head_only.error(), "this repository has no commits yet");

  auto snap = snapshot(g, repo, false, true, scratch);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->created);
  EXPECT_FALSE(snap->head);
  EXPECT_EQ(snap->changed, (std::vector<std::string>{"a.txt", "d/b.txt"}));
  EXPECT_EQ(git(repo, "log -1 --format=%s/%P " + snap->commit), "kilnet snapshot: uncommitted tree/");
  EXPECT_FALSE(fs::exists(repo / ".git/index")) << "the user's index is never written";
  EXPECT_EQ(scratch_files(), 0u);
}

TEST_F(GitTest, LinkedWorktreeUsesItsOwnIndex) {
  make_repo(repo, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  auto wt = tmp / "wt";
  git(repo, "worktree add -q --detach " + quote(wt.string()));
  git(wt, "rm -q --cached b.txt");  // only in the linked worktree's index
  write_file(wt / "a.txt", "in the worktree\n");
  auto main_before = fingerprint(repo);
  auto wt_index = read_file(repo / ".git/worktrees/wt/index");

  auto tree = g.staged_tree(wt, false, scratch);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree_paths(repo, *tree), std::vector<std::string>{"a.txt"}) << "b.txt is untracked there";
  EXPECT_EQ(git(repo, "show " + *tree + ":a.txt"), "in the worktree");
  EXPECT_EQ(read_file(repo / ".git/worktrees/wt/index"), wt_index);
  EXPECT_EQ(changes(main_before, fingerprint(repo)), "");
}

TEST_F(GitTest, ConcurrentTreesInOneProcessNeverShareAScratchIndex) {
  // Threads of one process taking trees at the same millisecond: each must
  // get its own repository's tree, never the empty tree of a lost index.
  constexpr int kRepos = 6;
  std::vector<fs::path> repos;
  std::vector<std::string> want;
  for (int i = 0; i < kRepos; ++i) {
    repos.push_back(tmp / ("r" + std::to_string(i)));
    make_repo(repos.back(), {{"f" + std::to_string(i), std::to_string(i)}});
    write_file(repos.back() / "new.txt", "x" + std::to_string(i));
    want.push_back(reference_tree(repos.back(), true));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRepos; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 8; ++k) {
        auto t = g.staged_tree(repos[i], true, scratch);
        if (!t || *t != want[i]) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(scratch_files(), 0u);
}

TEST_F(GitTest, ScratchIndexesOfDeadProcessesAreSwept) {
  make_repo(repo, {{"a.txt", "a\n"}});
  fs::create_directories(scratch);
  pid_t dead = dead_pid();
  auto old = [&](const std::string& name) {
    write_file(scratch / name, "x");
    must("touch -d '2 hours ago' " + quote((scratch / name).string()));
  };
  std::string d = std::to_string(dead);
  old("index." + d + ".1700000000000.3");
  old("index." + d + ".1700000000000.3.lock");
  old("index." + d + ".1700000000000");  // the older two-part name
  old("index." + std::to_string(getppid()) + ".1700000000000.0");  // a live process
  old("index.notes");                                               // not a scratch name
  write_file(scratch / ("index." + d + ".1700000000001.0"), "x");  // fresh: may be in use elsewhere

  ASSERT_TRUE(g.staged_tree(repo, true, scratch));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(scratch)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"index." + std::to_string(getppid()) + ".1700000000000.0", "index.notes",
                                         "index." + d + ".1700000000001.0"}));
}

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

  auto tree = g.tree_id(repo, scratch);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(changes(before, fingerprint(repo)), "") << "index, refs, reflogs and worktree must stay as they were";
  EXPECT_EQ(object_count(repo), objects) << "nothing may be stored in the repository";
  EXPECT_EQ(scratch_files(), 0u);
  EXPECT_EQ(*tree, reference_tree(repo, true));  // after: the reference writes objects

  // A clean working copy gives HEAD's tree.
  git(repo, "add -A");
  git(repo, "commit -q -m all");
  auto clean = g.tree_id(repo, scratch);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, git(repo, "rev-parse HEAD^{tree}"));
}

// A build stopped in the middle of its key (kill -9) leaves its scratch
// folder behind; the next key sweeps it, but never a folder somebody holds.
// (Only a working copy whose tree git has to write needs scratch: here an
// embedded repository, whose commit git reads.)
TEST_F(GitTest, TreeIdScratchLeftByAKilledRunIsSweptByTheNext) {
  make_repo(repo, {{"a.txt", "a\n"}});
  write_file(repo / "a.txt", "edited\n");
  make_repo(repo / "nested", {{"n.txt", "n\n"}});
  auto pids = tmp / "pids";
  write_script(tmp / "slowgit",
               "#!/bin/bash\n"
               "for a in \"$@\"; do if [ \"$a\" = write-tree ]; then\n"
               "  echo $$ >> " + pids.string() + "; exec sleep 300\n"
               "fi; done\n"
               "exec git \"$@\"\n");
  pid_t run = ::fork();
  if (run == 0) {
    (void)Git((tmp / "slowgit").string()).tree_id(repo, scratch);
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return !read_file(pids).empty(); }));
  ::kill(run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  ::kill(std::stoi(read_file(pids)), SIGKILL);
  ASSERT_EQ(scratch_files(), 1u) << "the killed run left its scratch folder";

  // One held by a live run (in this process or another namespace) stays.
  const fs::path held = scratch / ("key." + std::to_string(dead_pid()) + ".1700000000000.0");
  fs::create_directories(held / "objects");
  int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ASSERT_TRUE(g.tree_id(repo, scratch));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(scratch)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{held.filename().string()});
  ::close(fd);
  ASSERT_TRUE(g.tree_id(repo, scratch));
  EXPECT_EQ(scratch_files(), 0u);
}

// One working-copy content reached in every way git allows gives one tree
// id, git's own, whether it is committed (no scratch work at all), staged,
// left in the working copy or split between them; and a changed byte, an
// extra untracked file or an executable bit gives another.
// A merge of two branches that both changed a.txt, left in conflict.
void conflict_in_a_txt(const fs::path& r) {
  git(r, "checkout -q -b other");
  write_file(r / "a.txt", "theirs\n");
  git(r, "commit -q -am theirs");
  git(r, "checkout -q -");
  write_file(r / "a.txt", "ours\n");
  git(r, "commit -q -am ours");
  ASSERT_NE(sh(git_cmd(r) + "merge -q other").code, 0);
}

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
size_t own_children() {
  size_t n = 0;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t p; in >> p;) ++n;
  }
  return n;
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
      {"a filter on checkin (line endings; a tracked file with CRs is added against the index)",
       [](const fs::path& r) {
         write_file(r / ".gitattributes", "*.txt text eol=lf\n");
         git(r, "add .gitattributes");
         git(r, "commit -q -m attributes");
         write_file(r / "a.txt", "one\r\ntwo\r\n");
         write_file(r / "src/new.txt", "x\r\n");
       },
       true},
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
                                        "a filter on checkin (line endings; a tracked file with CRs is added against the index)",
                                        "a filter on checkin, only an untracked file with CRs",
                                        "index version 3 (intent to add recorded)",
                                        "a merge conflict",
                                        "a submodule at another commit",
                                        "a submodule pinned and untouched, a file edited",
                                        "an embedded repository, untracked",
                                        "a split index"};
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
    if (!asked && !by_status.count(c.what)) EXPECT_TRUE(ran.empty()) << c.what;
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

// A snapshot asks one rev-parse for the index, HEAD and HEAD's tree: a
// remote build of a dirty copy waits for five gits one after another, a
// clean one for three, and --head for one.
TEST_F(CountedGitTest, ASnapshotRunsOneRevParse) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto clean = snapshot(counted(), repo, false, true, scratch);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_FALSE(clean->created);
  EXPECT_EQ(commands(), (std::multiset<std::string>{"rev-parse", "add", "write-tree"}));
  auto head_only = snapshot(counted(), repo, true, true, scratch);
  ASSERT_TRUE(head_only) << head_only.error();
  EXPECT_EQ(head_only->tree, git(repo, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(commands(), (std::multiset<std::string>{"rev-parse"}));
  write_file(repo / "a.txt", "edited\n");
  auto dirty = snapshot(counted(), repo, false, true, scratch);
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(dirty->changed, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(commands(), (std::multiset<std::string>{"rev-parse", "add", "write-tree", "commit-tree", "diff-tree"}));
  EXPECT_EQ(scratch_files(), 0u);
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

// The tree git itself writes for the working copy of `dir`, with the
// settings this process gives git (the user's and the system's included),
// from a copy of the index git finds there, made at `copy` (outside the
// work tree).
std::string own_tree(const fs::path& dir, const fs::path& copy) {
  const std::string at = "git -C " + quote(dir.string()) + " ";
  const std::string index = must(at + "rev-parse --path-format=absolute --git-path index");
  must("cp -p " + quote(index) + " " + quote(copy.string()));
  const std::string env = "GIT_INDEX_FILE=" + quote(copy.string()) + " ";
  must(env + at + "add -A");
  std::string tree = must(env + at + "write-tree");
  fs::remove(copy);
  return tree;
}

// A changed file's id is computed here only when nothing can make git
// store it as other bytes: a setting that converts line endings, from any
// settings file git reads or from the environment, or an attributes file
// anywhere git looks, leaves the hashing to git, and the tree is git's.
// core.autocrlf alone converts only CR LF: files without a CR are still
// hashed here.
TEST_F(CountedGitTest, FilesGitWouldConvertAreHashedByGit) {
  const std::map<std::string, std::string> base{{"a.txt", "a\n"}, {"src/b.txt", "b\n"}, {".gitignore", "*.log\n"}};
  const fs::path home = std::getenv("HOME");
  const fs::path xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string crlf = "one\r\ntwo\r\n";
  auto text_attr = [&](const fs::path& file) { write_file(file, "*.txt text\n"); };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::function<void()> undo;  // of what it set outside the repository
    // Who hashes the changed files: this process (none), git from the
    // file alone ("hash-object"), or git against a copy of the index
    // ("update-index"), where a tracked file holds a CR: under text=auto
    // or core.autocrlf git converts it only when the index's blob holds
    // no CR.
    const char* hasher;
  } cases[] = {
      {"nothing converts (line endings kept as written)", [&](const fs::path& r) { write_file(r / "src/b.txt", crlf); },
       [] {}, nullptr},
      {"core.autocrlf in the repository's settings",
       [&](const fs::path& r) { git(r, "config core.autocrlf true"); write_file(r / "src/b.txt", crlf); }, [] {}, "update-index"},
      {"core.autocrlf in the user's settings",
       [&](const fs::path& r) { write_file(home / ".gitconfig", "[core]\n\tAutoCRLF = input\n"); write_file(r / "src/b.txt", crlf); },
       [&] { fs::remove(home / ".gitconfig"); }, "update-index"},
      {"core.autocrlf in the user's settings, the changed files without a CR",
       [&](const fs::path& r) {
         write_file(home / ".gitconfig", "[core]\n\tautocrlf = true\n");
         write_file(r / "src/b.txt", "one\ntwo\n");
         write_file(r / "new.txt", "n\n");
       },
       [&] { fs::remove(home / ".gitconfig"); }, nullptr},
      {"core.autocrlf in the user's settings, one changed file with a lone CR",
       [&](const fs::path& r) {
         write_file(home / ".gitconfig", "[core]\n\tautocrlf = true\n");
         write_file(r / "src/b.txt", "one\ntwo\n");
         write_file(r / "a.txt", "one\rtwo\n");
       },
       [&] { fs::remove(home / ".gitconfig"); }, "update-index"},
      {"core.safecrlf beside core.autocrlf",
       [&](const fs::path& r) {
         git(r, "config core.autocrlf input");
         git(r, "config core.safecrlf warn");
         write_file(r / "src/b.txt", "one\ntwo\n");
       },
       [] {}, "hash-object"},
      {"core.autocrlf in the user's XDG settings",
       [&](const fs::path& r) { write_file(xdg / "git/config", "[core]\nautocrlf=true\n"); write_file(r / "a.txt", crlf); },
       [&] { fs::remove(xdg / "git/config"); }, "update-index"},
      {"core.autocrlf given through the environment",
       [&](const fs::path& r) {
         ::setenv("GIT_CONFIG_COUNT", "1", 1);
         ::setenv("GIT_CONFIG_KEY_0", "core.autocrlf", 1);
         ::setenv("GIT_CONFIG_VALUE_0", "true", 1);
         write_file(r / "src/b.txt", crlf);
       },
       [] {
         for (const char* v : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) ::unsetenv(v);
       },
       "update-index"},
      {"core.autocrlf in a settings file the repository's includes",
       [&](const fs::path& r) {
         write_file(r / ".git/more.cfg", "[core]\n\tautocrlf = true\n");
         git(r, "config include.path more.cfg");
         write_file(r / "src/b.txt", crlf);
       },
       [] {}, "update-index"},
      {"an untracked .gitattributes at the top", [&](const fs::path& r) { text_attr(r / ".gitattributes"); write_file(r / "src/b.txt", crlf); },
       [] {}, "update-index"},
      {"an ignored .gitattributes in the changed file's folder",
       [&](const fs::path& r) {
         write_file(r / ".git/info/exclude", ".gitattributes\n");
         text_attr(r / "src/.gitattributes");
         write_file(r / "src/new.txt", crlf);
       },
       [] {}, "hash-object"},
      {"a tracked .gitattributes gone from the working copy",
       [&](const fs::path& r) {
         text_attr(r / "src/.gitattributes");
         git(r, "add src/.gitattributes");
         git(r, "commit -q -m attributes");
         fs::remove(r / "src/.gitattributes");
         write_file(r / "a.txt", crlf);
       },
       [] {}, "update-index"},
      {"attributes in the repository's info folder", [&](const fs::path& r) { text_attr(r / ".git/info/attributes"); write_file(r / "a.txt", crlf); },
       [] {}, "update-index"},
      {"attributes in the user's attributes file",
       [&](const fs::path& r) { text_attr(xdg / "git/attributes"); write_file(r / "a.txt", crlf); },
       [&] { fs::remove(xdg / "git/attributes"); }, "update-index"},
      {"attributes in a file core.attributesFile names",
       [&](const fs::path& r) {
         text_attr(r.parent_path() / "attrs");
         git(r, "config core.attributesFile " + quote((r.parent_path() / "attrs").string()));
         write_file(r / "a.txt", crlf);
       },
       [] {}, "update-index"},
      {"a clean filter",
       [&](const fs::path& r) {
         write_file(r / ".git/info/attributes", "*.txt filter=upper\n");
         git(r, "config filter.upper.clean 'tr a-z A-Z'");
         write_file(r / "src/b.txt", "lower case\n");
       },
       [] {}, "hash-object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path r = tmp / ("c" + std::to_string(n++));
    make_repo(r, base);
    c.setup(r);
    (void)commands();
    auto wt = counted().work_tree(r / "src", scratch);
    const auto ran = commands();
    const std::string expected = own_tree(r, tmp / "own-index");
    c.undo();
    ASSERT_TRUE(wt) << c.what << ": " << wt.error();
    EXPECT_EQ(wt->tree, expected) << c.what;
    auto hashed_by = [&](std::string_view h) { return c.hasher && c.hasher == h ? 1u : 0u; };
    // (a hash-object started beside status, in case, is dropped unused)
    if (!hashed_by("update-index")) EXPECT_EQ(ran.count("hash-object"), hashed_by("hash-object")) << c.what;
    EXPECT_EQ(ran.count("update-index"), hashed_by("update-index")) << c.what;
    EXPECT_EQ(scratch_files(), 0u) << c.what;
  }
}

// Under text=auto or core.autocrlf git converts a file's CR LF only when
// the index's blob of it holds no CR, which git hash-object does not look
// at: three contents over such a blob are three trees, each git's own.
TEST_F(CountedGitTest, LineEndingsOverABlobWithCRsFollowTheIndex) {
  for (const bool attributes : {true, false}) {
    const fs::path r = tmp / (attributes ? "auto" : "autocrlf");
    make_repo(r, {{"f.txt", "a\r\nc\r\n"}, {"g.txt", "g\n"}});
    if (attributes) {
      write_file(r / ".gitattributes", "* text=auto\n");
      git(r, "add .gitattributes");
      git(r, "commit -q -m attributes");
    } else {
      git(r, "config core.autocrlf true");
    }
    std::set<std::string> trees;
    for (const std::string content : {"a\nc\r\n", "a\nc\n", "a\r\nc\r\nd\r\n", "a\r\nc\n"}) {
      write_file(r / "f.txt", content);
      write_file(r / "g.txt", "g\r\n");  // a blob without CRs: converted
      auto wt = counted().work_tree(r, scratch);
      ASSERT_TRUE(wt) << wt.error();
      (void)commands();
      EXPECT_EQ(wt->tree, reference_tree(r, true)) << (attributes ? "text=auto, " : "core.autocrlf, ") << content;
      trees.insert(wt->tree);
    }
    EXPECT_EQ(trees.size(), 4u);
  }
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

// The top level and the index are known without rev-parse only where git
// would find them beside the first ".git" above: a linked work tree is
// such a place; a repository whose settings move its work tree elsewhere,
// or a ".git" folder that is no repository (git looks further up), is
// asked of rev-parse, and the top level and tree are still git's.
TEST_F(CountedGitTest, PlacesGitFindsElsewhereAreAskedOfGit) {
  const std::map<std::string, std::string> base{{"a.txt", "a\n"}, {"src/b.txt", "b\n"}};
  struct Case {
    const char* what;
    // Makes the case under `root`; answers the folder to ask in and the top level git sees.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> make;
    bool asks;
  } cases[] = {
      {"a linked work tree",
       [&](const fs::path& root) {
         make_repo(root / "main", base);
         git(root / "main", "worktree add -q " + quote((root / "linked").string()));
         write_file(root / "linked/src/b.txt", "linked\n");
         write_file(root / "linked/new.txt", "n\n");
         return std::pair{root / "linked/src", root / "linked"};
       },
       false},
      {"a work tree that the repository's settings put elsewhere",
       [&](const fs::path& root) {
         make_repo(root / "files", base);
         fs::create_directories(root / "meta");
         fs::rename(root / "files/.git", root / "meta/.git");
         must("git --git-dir=" + quote((root / "meta/.git").string()) + " config core.worktree " +
              quote((root / "files").string()));
         write_file(root / "meta/a.txt", "not in the work tree\n");
         write_file(root / "files/src/b.txt", "moved\n");
         return std::pair{root / "meta", root / "files"};
       },
       true},
      {"a .git folder that is no repository, below the top level",
       [&](const fs::path& root) {
         make_repo(root / "r", base);
         // Everything a repository has but a HEAD git accepts.
         for (const char* part : {"objects", "refs"}) fs::create_directories(root / "r/src/.git" / part);
         fs::copy_file(root / "r/.git/index", root / "r/src/.git/index");
         write_file(root / "r/src/.git/HEAD", "not a ref\n");
         write_file(root / "r/src/b.txt", "edited\n");
         return std::pair{root / "r/src", root / "r"};
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = tmp / ("p" + std::to_string(n++));
    auto [ask, top] = c.make(root);
    (void)commands();
    auto wt = counted().work_tree(ask, scratch);
    const auto ran = commands();
    ASSERT_TRUE(wt) << c.what << ": " << wt.error();
    EXPECT_EQ(fs::canonical(wt->top), fs::canonical(top)) << c.what;
    EXPECT_EQ(wt->tree, own_tree(ask, tmp / "own-index")) << c.what;
    EXPECT_EQ(ran.count("rev-parse"), c.asks ? 1u : 0u) << c.what;
    EXPECT_EQ(scratch_files(), 0u) << c.what;
  }
}

// A git (or something standing in for it) whose status output is not what
// git writes: every malformed record ends the tree with an error at once,
// a well-formed type-2 record (name and original name) is still read, and
// the record after it too.
TEST_F(GitTest, MalformedStatusRecordsAreErrorsNotLoops) {
  make_repo(repo, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  leave_to_status(repo);
  write_file(repo / "a.txt", "edited\n");
  write_file(repo / "b.txt", "edited\n");
  const fs::path canned = tmp / "status.out";
  write_script(tmp / "oddgit",
               "#!/bin/bash\n"
               "if [ \"$3\" = status ]; then cat " + quote(canned.string()) + "; exit 0; fi\n"
               "exec git \"$@\"\n");
  const std::string head = "# branch.oid " + git(repo, "rev-parse HEAD") + std::string(1, '\0');
  const std::string fields = " N... 100644 100644 100644 " + git(repo, "rev-parse HEAD:a.txt") + " " +
                             git(repo, "rev-parse HEAD:a.txt");
  const std::string nul(1, '\0');
  struct Case {
    std::string what, bytes;
    bool ok;
  } cases[] = {
      {"a type-2 record without its original name", head + "2 .M" + fields + " R100 a.txt", false},
      {"a type-2 record whose original name has no NUL", head + "2 .M" + fields + " R100 a.txt" + nul + "a.txt", false},
      {"a type-2 record as the last bytes", head + "1 .M" + fields + " b.txt" + nul + "2 .M", false},
      {"a type-1 record with too few fields", head + "1 .M N... 100644" + nul, false},
      {"a record of a type git never writes", head + "z a.txt" + nul, false},
      {"a well-formed type-2 record, then a type-1 record",
       head + "2 .M" + fields + " R100 a.txt" + nul + "a.txt" + nul + "1 .M" + fields + " b.txt" + nul, true},
  };
  const Git odd((tmp / "oddgit").string());
  for (const auto& c : cases) {
    write_file(canned, c.bytes);
    auto wt = odd.work_tree(repo, scratch);
    if (c.ok) {
      ASSERT_TRUE(wt) << c.what << ": " << wt.error();
      EXPECT_EQ(wt->tree, reference_tree(repo, true)) << c.what;
    } else {
      ASSERT_FALSE(wt) << c.what;
      EXPECT_TRUE(wt.error().starts_with("git status gave a malformed record: ")) << c.what << ": " << wt.error();
    }
    EXPECT_EQ(scratch_files(), 0u) << c.what;
  }
}

// A clean copy's tree is HEAD's only when status compared with the commit
// whose tree rev-parse gave: here HEAD moves back one commit (the files
// stay) after status has found everything clean and before rev-parse reads
// it. (An included settings file is one reason to ask rev-parse at all.)
TEST_F(GitTest, AHeadThatMovedBetweenStatusAndRevParseIsNotTaken) {
  make_repo(repo, {{"a.txt", "a\n"}});
  git(repo, "config include.path no-such-file");
  write_file(repo / "a.txt", "second\n");
  git(repo, "commit -q -am second");
  const std::string second = git(repo, "rev-parse HEAD^{tree}");
  const fs::path mark = tmp / "status-done";
  write_script(tmp / "movinggit",
               "#!/bin/bash\n"
               "if [ \"$3\" = status ]; then git \"$@\"; rc=$?; touch " + quote(mark.string()) + "; exit $rc; fi\n"
               "if [ \"$3\" = rev-parse ] && [ \"$4\" = --show-toplevel ] && [ ! -e " + quote((tmp / "moved").string()) + " ]; then\n"
               "  while [ ! -e " + quote(mark.string()) + " ]; do sleep 0.01; done\n"
               "  touch " + quote((tmp / "moved").string()) + "\n"
               "  git -C \"$2\" reset -q --soft HEAD~1\n"
               "fi\n"
               "exec git \"$@\"\n");
  auto wt = Git((tmp / "movinggit").string()).work_tree(repo, scratch);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_NE(git(repo, "rev-parse HEAD^{tree}"), second) << "HEAD moved";
  EXPECT_EQ(wt->tree, second) << "the files did not";
  EXPECT_EQ(scratch_files(), 0u);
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
    write_script(tmp / "slowgit",
                 "#!/bin/bash\n"
                 "if [ \"$3\" = rev-parse ] || [ \"$3\" = status ]; then\n"
                 "  sleep 300 & echo $! >> " + pids.string() + "; echo $$ >> " + pids.string() + "\n"
                 "  wait; exit 0\n"
                 "fi\n"
                 "exec git \"$@\"\n");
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

TEST_F(GitTest, StopKillsGitWithItsChildrenAndRemovesTheScratchIndex) {
  make_repo(repo, {{"a.txt", "a\n"}});
  // A git that hangs in "add", with a child of its own holding the pipes.
  auto pids = tmp / "pids";
  write_script(tmp / "slowgit",
               "#!/bin/bash\n"
               "for a in \"$@\"; do if [ \"$a\" = add ]; then\n"
               "  sleep 300 & echo $! >> " + pids.string() + "; echo $$ >> " + pids.string() + "\n"
               "  wait; exit 0\n"
               "fi; done\n"
               "exec git \"$@\"\n");
  Git slow((tmp / "slowgit").string());
  Stop stop;
  std::expected<std::string, std::string> result;
  std::thread t([&] { result = slow.staged_tree(repo, true, scratch, &stop); });
  ASSERT_TRUE(eventually([&] { return read_file(pids).find('\n') != read_file(pids).rfind('\n'); }));
  EXPECT_EQ(scratch_files(), 1u) << "the scratch index exists while git runs";
  stop.stop();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "git add -A -- :/ was stopped");
  EXPECT_EQ(scratch_files(), 0u);
  std::istringstream in(read_file(pids));
  for (pid_t p; in >> p;) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " survived";

  // A token stopped before the run starts stops the run at once.
  Stop early;
  early.stop();
  auto r = g.run(repo, {"status"}, {}, &early);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git status was stopped");
}

TEST_F(GitTest, GitlinksListSubmodulePinsWithFullPaths) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto head = git(repo, "rev-parse HEAD");
  auto none = gitlinks(g, repo, head);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  std::string pin1(40, '1'), pin2(40, '2');
  git(repo, "update-index --add --cacheinfo 160000," + pin1 + ",libs/deep/sub");
  git(repo, "update-index --add --cacheinfo 160000," + pin2 + ",top");
  git(repo, "commit -q -m subs");
  auto links = gitlinks(g, repo, git(repo, "rev-parse HEAD"));
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(*links, (std::vector<std::pair<std::string, std::string>>{{"libs/deep/sub", pin1}, {"top", pin2}}));

  auto bad = gitlinks(g, repo, std::string(40, 'f'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("git ls-tree -r -z " + std::string(40, 'f') + " failed: ")) << bad.error();
}

TEST_F(GitTest, HasCommitAndSnapshotAt) {
  make_repo(repo, {{"a.txt", "a\n"}});
  auto head = git(repo, "rev-parse HEAD");
  auto tree = git(repo, "rev-parse HEAD^{tree}");
  EXPECT_TRUE(has_commit(g, repo, head));
  EXPECT_FALSE(has_commit(g, repo, tree)) << "a tree is not a commit";
  EXPECT_FALSE(has_commit(g, repo, std::string(40, '3')));
  EXPECT_FALSE(has_commit(Git("/nonexistent/git"), repo, head));

  auto at = snapshot_at(g, repo, head);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(*at, (Snapshot{head, tree, head, {}, false}));
  auto missing = snapshot_at(g, repo, std::string(40, '3'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "commit " + std::string(40, '3') + " is not in " + kilnet::util::tilde(repo) +
                                 " (git submodule update)");
}

TEST_F(GitTest, EnsureBareMakesAMirrorOnceAndFinishesHalfMadeOnes) {
  auto mirror = tmp / "data/mirrors/r.git";
  ASSERT_TRUE(ensure_bare(g, mirror));
  EXPECT_EQ(git(mirror, "rev-parse --is-bare-repository"), "true");
  EXPECT_EQ(git(mirror, "config core.logAllRefUpdates"), "false");
  // An existing mirror runs no git at all.
  EXPECT_TRUE(ensure_bare(Git("/nonexistent/git"), mirror));

  auto half = tmp / "data/mirrors/half.git";
  fs::create_directories(half);
  write_file(half / "stray", "x");
  ASSERT_TRUE(ensure_bare(g, half));
  EXPECT_EQ(git(half, "rev-parse --is-bare-repository"), "true");

  write_file(tmp / "file", "x");
  auto under_file = ensure_bare(g, tmp / "file/m.git");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("cannot create " + (tmp / "file/m.git").string() + ": "))
      << under_file.error();
}

TEST_F(GitTest, PrepareWorktreeLeavesSlotsCleanAtTheCommit) {
  make_repo(repo, {{"a.txt", "a\n"}, {".gitignore", "*.o\n"}, {"src/m.c", "int m;\n"}});
  auto c1 = git(repo, "rev-parse HEAD");
  write_file(repo / "a.txt", "second\n");
  git(repo, "commit -q -am second");
  auto c2 = git(repo, "rev-parse HEAD");
  auto mirror = tmp / "data/mirrors/r.git";
  ASSERT_TRUE(ensure_bare(g, mirror));
  git(repo, "push -q " + quote(mirror.string()) + " HEAD:refs/heads/main");
  auto slot = tmp / "data/work/r/s0";

  ASSERT_TRUE(prepare_worktree(g, mirror, slot, c1));
  EXPECT_EQ(read_file(slot / "a.txt"), "a\n");

  // Leftovers of every kind, then a reuse at another commit.
  write_file(slot / "a.txt", "modified\n");
  write_file(slot / "src/m.o", "object");
  write_file(slot / "untracked/x.txt", "u");
  fs::create_directories(slot / "nested");
  git(slot / "nested", "init -q");
  write_file(slot / "nested/f", "n");
  ASSERT_TRUE(prepare_worktree(g, mirror, slot, c2));
  EXPECT_EQ(read_file(slot / "a.txt"), "second\n");
  EXPECT_FALSE(fs::exists(slot / "src/m.o"));
  EXPECT_FALSE(fs::exists(slot / "untracked"));
  EXPECT_FALSE(fs::exists(slot / "nested"));
  EXPECT_TRUE(verify_clean(g, slot, c2));

  // A slot folder without .git holding junk is replaced.
  auto plain = tmp / "data/work/r/s1";
  write_file(plain / "junk/j", "j");
  ASSERT_TRUE(prepare_worktree(g, mirror, plain, c1));
  EXPECT_FALSE(fs::exists(plain / "junk"));
  EXPECT_TRUE(verify_clean(g, plain, c1));

  // A slot whose registration in the mirror is gone cannot be reused: recreated.
  fs::remove_all(mirror / "worktrees/s0");
  ASSERT_TRUE(prepare_worktree(g, mirror, slot, c1));
  EXPECT_TRUE(verify_clean(g, slot, c1));

  auto other = verify_clean(g, slot, c2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "worktree is at " + c1 + ", not " + c2);
  write_file(slot / "dirty.txt", "d");
  auto dirty = verify_clean(g, slot, c1);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error(), "worktree is not clean after checkout: ?? dirty.txt");

  auto missing = prepare_worktree(g, mirror, tmp / "data/work/r/s2", std::string(40, '9'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("git -c submodule.recurse=false worktree add -q -f --detach ")) << missing.error();
}

TEST_F(GitTest, RelativeFoldersMeanTheCallersWorkingDirectoryNotGits) {
  // KILNET_STATE_DIR and KILNET_DATA_DIR are used verbatim and may be relative.
  make_repo(repo, {{"a.txt", "a\n"}});
  write_file(repo / "b.txt", "b\n");
  auto want = reference_tree(repo, true);
  auto c1 = git(repo, "rev-parse HEAD");
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto tree = g.staged_tree("repo", true, "state/tmp");
  auto mirror_ok = ensure_bare(g, "data/m.git");
  if (mirror_ok) git(repo, "push -q " + quote((tmp / "data/m.git").string()) + " HEAD:refs/heads/main");
  auto slot_ok = prepare_worktree(g, "data/m.git", "data/work/s0", c1);
  fs::current_path(cwd);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, want);
  EXPECT_EQ(scratch_files(), 0u);
  EXPECT_FALSE(fs::exists(repo / "state")) << "the scratch index went under the repository";
  ASSERT_TRUE(mirror_ok) << mirror_ok.error();
  ASSERT_TRUE(slot_ok) << slot_ok.error();
  EXPECT_EQ(read_file(tmp / "data/work/s0/a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(tmp / "data/m.git/data"));
}
