// Running git: its environment, its output and errors, and stopping it.
#include "git/git.hpp"

#include "gittest.hpp"

TEST_F(GitTest, RunTrimsOutputAndReportsFailuresWithTheirArguments) {
  make_repo(repo, {{"a.txt", "a\n"}});
  // rev-parse prints forty hex digits and a newline, so a size of exactly 40 shows that the
  // trailing newline is trimmed from the output.
  auto head = g.run(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->size(), 40u);

  auto bad = g.run(repo, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad);
  // The error joins the word git, the arguments separated by single spaces, "failed:" and the
  // child's error output, and the "fatal:" prefix is kept.
  EXPECT_EQ(bad.error(), "git rev-parse --verify no-such-ref failed: fatal: Needed a single revision");

  struct Case {
    std::string program;
  };
  // A path that does not exist and a bare name that names no program both fail before anything
  // runs, and the message uses the program exactly as it was passed to Git.
  for (const auto& c : {Case{"/nonexistent/git"}, Case{"kilnet-no-such-git"}}) {
    auto r = Git(c.program).run(repo, {"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot run " + c.program + ": No such file or directory");
  }
  // A failure of any program is reported as git's, whatever it is called.
  write_script(tmp / "fails", "#!/bin/sh\necho '  broken pipe dreams  ' >&2\nexit 3\n");
  // The script pads its error text with spaces and exits 3, and the message keeps none of the
  // padding, the newline or the exit code.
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
  // dup2 leaves descriptor 77 without close-on-exec, so only the runner can keep it from the
  // child, which looks for it under /proc.
  int leaky = ::dup2(opened, 77);
  ::close(opened);
  // KN_EXTRA is given twice and the probe expects 2, so a later entry overrides an earlier one.
  // The three GIT_ variables set above must not reach the child.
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
  // The probe ends with a newline, a tab and spaces, so this holds only if all trailing white
  // space is trimmed and descriptor 77 was absent.
  EXPECT_TRUE(out->ends_with("\nleak=no")) << "descriptors leaked, or trailing white space kept: " << *out;
}

TEST_F(GitTest, GitProgramComesFromKilnetGitWhenSetAndNotEmpty) {
  struct Case {
    const char* value;
    std::string want;
  };
  // Unset and empty both give git, and a path is used as it stands. Surrounding spaces are kept
  // rather than trimmed, and a value ending in byte 0xff falls back to git.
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

TEST_F(GitTest, StopKillsGitWithItsChildrenAndRemovesTheScratchIndex) {
  make_repo(repo, {{"a.txt", "a\n"}});
  // A git that hangs in "add", with a child of its own holding the pipes.
  auto pids = tmp / "pids";
  write_hanging_git(tmp / "slowgit", "printf '%s\\n' \"$@\" | grep -qx add", pids);
  Git slow((tmp / "slowgit").string());
  Stop stop;
  std::expected<std::string, std::string> result;
  // staged_tree blocks until it is stopped, so it runs on its own thread. result is written only
  // there and read after join.
  std::thread t([&] { result = staged_tree(slow, repo, true, scratch, &stop); });
  // Two or more newlines in the pids file mean that both the hanging git and its child have
  // recorded their ids. With fewer, find and rfind give the same position and the wait goes on.
  ASSERT_TRUE(eventually([&] { return read_file(pids).find('\n') != read_file(pids).rfind('\n'); }));
  EXPECT_EQ(scratch_files(), 1u) << "the scratch index exists while git runs";
  stop.stop();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "git add -A -- :/ was stopped");
  EXPECT_EQ(scratch_files(), 0u);
  std::istringstream in(read_file(pids));
  // Every recorded pid, the child's included, must disappear, so the stop reaches beyond the git
  // process itself.
  for (pid_t p; in >> p;) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " survived";

  // A token stopped before the run starts stops the run at once.
  Stop early;
  early.stop();
  auto r = g.run(repo, {"status"}, {}, &early);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git status was stopped");
}
