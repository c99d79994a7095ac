// Scratch indexes and folders: one per run, and swept once their process is gone.
#include "git/scratch.hpp"

#include "gittest.hpp"

TEST_F(GitTest, LinkedWorktreeUsesItsOwnIndex) {
  make_repo(repo, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  auto wt = tmp / "wt";
  git(repo, "worktree add -q --detach " + quote(wt.string()));
  git(wt, "rm -q --cached b.txt");  // only in the linked worktree's index
  write_file(wt / "a.txt", "in the worktree\n");
  auto main_before = fingerprint(repo);
  auto wt_index = read_file(repo / ".git/worktrees/wt/index");

  auto tree = staged_tree(g, wt, false, scratch);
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
        auto t = staged_tree(g, repos[i], true, scratch);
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

  ASSERT_TRUE(staged_tree(g, repo, true, scratch));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(scratch)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"index." + std::to_string(getppid()) + ".1700000000000.0", "index.notes",
                                         "index." + d + ".1700000000001.0"}));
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
    (void)tree_id(Git((tmp / "slowgit").string()), repo, scratch);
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

  ASSERT_TRUE(tree_id(g, repo, scratch));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(scratch)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{held.filename().string()});
  ::close(fd);
  ASSERT_TRUE(tree_id(g, repo, scratch));
  EXPECT_EQ(scratch_files(), 0u);
}

TEST_F(GitTest, RelativeFoldersMeanTheCallersWorkingDirectoryNotGits) {
  // KILNET_STATE_DIR is used verbatim and may be relative.
  make_repo(repo, {{"a.txt", "a\n"}});
  write_file(repo / "b.txt", "b\n");
  auto want = reference_tree(repo, true);
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto tree = staged_tree(g, "repo", true, "state/tmp");
  fs::current_path(cwd);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, want);
  EXPECT_EQ(scratch_files(), 0u);
  EXPECT_FALSE(fs::exists(repo / "state")) << "the scratch index went under the repository";
}
