#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/procs.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

using namespace kilnet::platform;

namespace {

// A child that runs a program; killed and reaped when the guard goes.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      execv(a[0], a.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Waits (bounded) until the table sees pid running the expected program:
// right after fork the child still carries this process's name.
bool wait_for_name(pid_t pid, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    if (system_processes().name(pid) == name) return true;
    usleep(10000);
  }
  return false;
}

bool contains(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

}  // namespace

TEST(Procs, ReadsARealChild) {
  Child c({"/bin/sleep", "30"});
  ASSERT_GT(c.pid, 0);
  ASSERT_TRUE(wait_for_name(c.pid, "sleep"));
  const auto& t = system_processes();
  EXPECT_EQ(t.parent(c.pid), getpid());
  EXPECT_TRUE(contains(t.children(getpid()), c.pid));
  EXPECT_TRUE(contains(children_by_scan(getpid()), c.pid));
  auto info = t.info(c.pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sleep");
  EXPECT_EQ(info->ppid, getpid());
  EXPECT_FALSE(info->zombie);
  EXPECT_GT(info->start_time, 0u);
  EXPECT_EQ(t.start_time(c.pid), info->start_time);
  // A later process started later.
  auto self = t.start_time(getpid());
  ASSERT_TRUE(self);
  EXPECT_GE(info->start_time, *self);
}

TEST(Procs, NameWithBlanksAndParenthesesDoesNotShiftTheFields) {
  kilnet::test::TmpDir dir;
  const std::string script = (dir / "a) b (c").string();
  kilnet::test::write_script(script, "#!/bin/sh\nsleep 30\n");
  Child c({script});
  ASSERT_TRUE(wait_for_name(c.pid, "a) b (c"));
  auto info = system_processes().info(c.pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "a) b (c");
  EXPECT_EQ(info->ppid, getpid());
  EXPECT_GT(info->start_time, 0u);
  // Its sleep is its child, found through the per-thread children files and the scan alike.
  std::vector<pid_t> kids;
  for (int i = 0; i < 500 && kids.empty(); ++i) {
    kids = system_processes().children(c.pid);
    if (kids.empty()) usleep(10000);
  }
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(children_by_scan(c.pid), kids);
  kill(kids[0], SIGKILL);
}

TEST(Procs, ChildrenOfEveryThreadAreListed) {
  // A child started by another thread hangs off that thread's children
  // file for as long as the thread lives.
  int go[2], done[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t from_thread = -1;
  std::thread th([&] {
    from_thread = fork();
    if (from_thread == 0) {
      execl("/bin/sleep", "sleep", "30", nullptr);
      _exit(127);
    }
    (void)!write(go[1], "x", 1);
    char x;
    (void)!read(done[0], &x, 1);
  });
  char x;
  ASSERT_EQ(read(go[0], &x, 1), 1);
  Child mine({"/bin/sleep", "30"});
  auto kids = system_processes().children(getpid());
  (void)!write(done[1], "x", 1);
  th.join();
  EXPECT_TRUE(contains(kids, from_thread));
  EXPECT_TRUE(contains(kids, mine.pid));
  EXPECT_TRUE(std::is_sorted(kids.begin(), kids.end()));
  kill(from_thread, SIGKILL);
  waitpid(from_thread, nullptr, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST(Procs, CpuTimeCountsWhatTheProcessUsed) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Burn 300 ms of CPU by this process's own clock, then idle.
    timespec ts{};
    do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    while (ts.tv_sec == 0 && ts.tv_nsec < 300000000);
    (void)!write(p[1], "x", 1);
    pause();
    _exit(0);
  }
  close(p[1]);
  char x;
  ASSERT_EQ(read(p[0], &x, 1), 1);
  close(p[0]);
  auto cpu = system_processes().cpu_ns(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(cpu);
  // Clock ticks are 10 ms: allow for the last one.
  EXPECT_GE(*cpu, 250000000u);
  EXPECT_LT(*cpu, 30000000000u);
}

TEST(Procs, ZombieAndGoneProcesses) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Ended but not reaped: still readable, marked as a zombie.
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);
  auto info = system_processes().info(pid);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->zombie);
  waitpid(pid, nullptr, 0);
  // Reaped: gone.
  EXPECT_FALSE(system_processes().info(pid));
  EXPECT_FALSE(system_processes().name(pid));
  EXPECT_TRUE(system_processes().children(pid).empty());
  for (pid_t bad : {0, -1}) {
    EXPECT_FALSE(system_processes().info(bad));
    EXPECT_TRUE(system_processes().children(bad).empty());
  }
}

TEST(Procs, MonotonicClockAdvances) {
  uint64_t a = monotonic_ns();
  usleep(2000);
  uint64_t b = monotonic_ns();
  EXPECT_GE(b - a, 2000000u);
}

TEST(Procs, MadeUpTable) {
  FakeProcessTable t;
  t.set(10, 1, "root", 5);
  t.set(30, 10, "b");
  t.set(20, 10, "a");
  t.set(40, 20, "c");
  EXPECT_EQ(t.children(10), (std::vector<pid_t>{20, 30}));
  EXPECT_EQ(t.parent(40), 20);
  EXPECT_EQ(t.cpu_ns(10), 5u);
  t.set_cpu(10, 9);
  EXPECT_EQ(t.info(10)->cpu_ns, 9u);
  // Moving a process to another parent leaves no trace under the old one.
  t.set(30, 20, "b");
  EXPECT_EQ(t.children(10), (std::vector<pid_t>{20}));
  EXPECT_EQ(t.children(20), (std::vector<pid_t>{30, 40}));
  t.remove(20);
  EXPECT_TRUE(t.children(10).empty());
  EXPECT_FALSE(t.name(20));
}

// What tells a stopped waiter and a build's own processes: the stopped state,
// the process group, and whole entries of the environment it started with.
TEST(Procs, StoppedStateGroupAndEnvironmentEntries) {
  const pid_t p = fork();
  if (p == 0) {
    setpgid(0, 0);
    std::string a = "KILNET_HELD=42", b = "OTHER=KILNET_HELD=4", path = "PATH=/usr/bin:/bin";
    char* env[] = {path.data(), a.data(), b.data(), nullptr};
    char sleep[] = "sleep", secs[] = "300";
    char* argv[] = {sleep, secs, nullptr};
    execve("/bin/sleep", argv, env);
    _exit(127);
  }
  ASSERT_GT(p, 0);
  setpgid(p, p);
  // The new name shows before the new environment does: wait for both.
  for (int i = 0; i < 2000 && (system_processes().name(p) != "sleep" || !environ_has(p, "PATH=/usr/bin:/bin")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto info = system_processes().info(p);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->stopped);
  EXPECT_EQ(info->pgrp, p);
  EXPECT_TRUE(environ_has(p, "KILNET_HELD=42"));
  for (const char* no : {"KILNET_HELD=4", "KILNET_HELD=420", "KILNET_HELD", "HELD=42", ""})
    EXPECT_FALSE(environ_has(p, no)) << no;
  EXPECT_FALSE(environ_has(-1, "KILNET_HELD=42"));

  ASSERT_EQ(kill(p, SIGSTOP), 0);
  int st = 0;
  ASSERT_EQ(waitpid(p, &st, WUNTRACED), p);  // reported stopped: /proc says so too
  EXPECT_TRUE(system_processes().info(p)->stopped);
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
}

// Every state a pid goes through, as each liveness question answers it: a
// zombie still has its pid but runs nothing, a process that got the number
// later is not the one recorded, and a reaped pid is nobody's.
TEST(Procs, LivenessThroughAProcessLife) {
  Child c({"/bin/sleep", "30"});
  ASSERT_GT(c.pid, 0);
  const auto started = system_processes().start_time(c.pid);
  ASSERT_TRUE(started);
  struct Row {
    const char* state;
    bool exists, running, running_since_start, running_since_other;
  };
  auto look = [&](const Row& r) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(process_exists(c.pid), r.exists);
    EXPECT_EQ(process_running(c.pid), r.running);
    EXPECT_EQ(process_running(c.pid, *started), r.running_since_start);
    EXPECT_EQ(process_running(c.pid, *started + 1), r.running_since_other);
  };
  look({"running", true, true, true, false});
  EXPECT_TRUE(contains(process_ids(), c.pid));
  EXPECT_EQ(process_uid(c.pid), geteuid());

  kilnet::util::Fd end = process_end_fd(c.pid);
  ASSERT_TRUE(end);
  EXPECT_TRUE(fcntl(end.get(), F_GETFD) & FD_CLOEXEC);
  pollfd p{end.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // not readable while it runs
  kill(c.pid, SIGKILL);
  EXPECT_EQ(poll(&p, 1, 60'000), 1);  // readable once it has ended, before anyone reaps it
  end.reset();

  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOWAIT), 0);
  look({"zombie", true, false, false, false});
  waitpid(c.pid, nullptr, 0);
  look({"reaped", false, false, false, false});
  c.pid = -1;

  for (pid_t bad : {0, -1}) {
    EXPECT_FALSE(process_exists(bad));
    EXPECT_FALSE(process_running(bad));
  }
  // Another account's process (as root: any process) exists all the same.
  EXPECT_TRUE(process_exists(1));
  EXPECT_TRUE(contains(process_ids(), getpid()));
}

TEST(Procs, OwnExecutableIsThisTestProgram) {
  const auto self = own_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "platform_tests");
  EXPECT_TRUE(self->is_absolute());
}
