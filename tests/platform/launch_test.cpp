// The launcher with real programs: every guarantee is checked with both
// starters, since a vfork-style clone and fork must not differ in what the
// child gets.
#include "platform/launch.hpp"
#include "platform/launch_os.hpp"
#include "support/gitrepo.hpp"
#include "support/platform.hpp"
#include "util/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace kilnet::platform;
using kilnet::util::Fd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;
using kilnet::test::write_script;

std::string read_all(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  return out;
}

int wait_code(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Ran {
  std::string out;
  int code = -1;
};

// Launches with standard output piped, reads it to its end, reaps.
Ran run(LaunchSpec spec, Starter how) {
  spec.out = Output::Pipe;
  auto l = launch_with(spec, how);
  if (!l) {
    ADD_FAILURE() << "launch: " << l.error().message;
    return {};
  }
  Ran r;
  r.out = read_all(l->out);
  r.code = wait_code(l->pid);
  return r;
}

bool has_zombie_children() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') return true;
  }
  return false;
}

uint64_t status_mask(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":\t");
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

class Launch : public ::testing::TestWithParam<Starter> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Starters, Launch, ::testing::Values(Starter::NoCopy, Starter::Fork),
                         [](const auto& info) { return info.param == Starter::NoCopy ? "NoCopy" : "Fork"; });

TEST_P(Launch, FailuresSayWhichStepFailedAndLeaveNoChild) {
  TmpDir tmp;
  write_file(tmp / "plain", "#!/bin/sh\nexit 0\n");
  write_file(tmp / "file", "x");
  fs::create_directory(tmp / "kn-dir");
  using Step = LaunchError::Step;
  struct Case {
    std::string name;
    LaunchSpec spec;
    Step step;
    int code;
    std::string message;
  };
  const std::string path = tmp.path().string();
  const Case cases[] = {
      {"empty", LaunchSpec{}, Step::Input, 126, "empty command"},
      {"NUL in an argument", LaunchSpec{.argv = {"true", std::string("a\0b", 3)}}, Step::Input, 126,
       "command holds a NUL byte"},
      {"bad variable name", LaunchSpec{.argv = {"true"}, .env = {{"A=B", "1"}}}, Step::Input, 126,
       "bad environment variable name \"A=B\""},
      {"not on PATH", LaunchSpec{.argv = {"kn-no-such-program"}}, Step::Exec, 127, "command not found"},
      {"no such path", LaunchSpec{.argv = {path + "/missing"}}, Step::Exec, 127, "command not found"},
      {"not executable", LaunchSpec{.argv = {path + "/plain"}}, Step::Exec, 126, "Permission denied"},
      {"not executable on PATH", LaunchSpec{.argv = {"plain"}, .env = {{"PATH", path}}}, Step::Exec, 126,
       "Permission denied"},
      {"a directory on PATH", LaunchSpec{.argv = {"kn-dir"}, .env = {{"PATH", path}}}, Step::Exec, 126,
       "Permission denied"},
      // The working directory is entered first: a missing one is not a missing command.
      {"missing cwd", LaunchSpec{.argv = {"kn-no-such-program"}, .cwd = tmp / "nowhere"}, Step::Cwd, 126,
       "cannot enter the working directory " + path + "/nowhere: No such file or directory"},
      {"cwd is a file", LaunchSpec{.argv = {"/bin/true"}, .cwd = tmp / "file"}, Step::Cwd, 126,
       "cannot enter the working directory " + path + "/file: Not a directory"},
  };
  for (const auto& c : cases) {
    for (bool detached : {false, true}) {
      LaunchSpec spec = c.spec;
      spec.detached = detached;
      auto l = launch_with(spec, GetParam());
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().step, c.step) << c.name;
      EXPECT_EQ(l.error().exit_code(), c.code) << c.name;
      EXPECT_EQ(l.error().message, c.message) << c.name;
    }
  }
  EXPECT_FALSE(has_zombie_children());
}

TEST_P(Launch, ProgramIsLookedUpOnTheChildsPath) {
  TmpDir tmp;
  write_script(tmp / "kn-tool", "#!/bin/sh\necho \"tool $1\"\n");
  // A file without #! runs through the shell, as execvp runs it.
  write_script(tmp / "kn-bare", "echo \"bare $1\"\n");
  fs::create_directory(tmp / "bin");
  write_script(tmp / "bin" / "kn-rel", "#!/bin/sh\necho rel\n");
  const std::string path = tmp.path().string();

  EXPECT_EQ(run({.argv = {"kn-tool", "x"}, .env = {{"PATH", "/nonexistent:" + path}}}, GetParam()).out, "tool x\n");
  EXPECT_EQ(run({.argv = {"kn-bare", "y"}, .env_clear = true, .env = {{"PATH", path}}}, GetParam()).out,
            "bare y\n");
  // A relative PATH entry counts from the child's working directory.
  EXPECT_EQ(run({.argv = {"kn-rel"}, .env = {{"PATH", "bin"}}, .cwd = tmp.path()}, GetParam()).out, "rel\n");
  // On our PATH but not on the child's: not found.
  auto l = launch_with({.argv = {"sh", "-c", "true"}, .env = {{"PATH", path}}}, GetParam());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().not_found());
}

TEST_P(Launch, EnvironmentIsInheritedClearedOrChanged) {
  setenv("KN_KEEP", "kept", 1);
  setenv("KN_DROP", "dropped", 1);
  auto changed = run({.argv = {"/bin/sh", "-c", "echo ${KN_KEEP-none} ${KN_DROP-none} ${KN_SET-none}"},
                      .env = {{"KN_SET", "a"}, {"KN_DROP", std::nullopt}, {"KN_SET", "b"}}},
                     GetParam());
  auto cleared = run({.argv = {"/usr/bin/env"}, .env_clear = true, .env = {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
                     GetParam());
  unsetenv("KN_KEEP");
  unsetenv("KN_DROP");
  EXPECT_EQ(changed.out, "kept none b\n");
  EXPECT_EQ(cleared.out, "A=3\nB=2\n");
}

TEST_P(Launch, StandardStreams) {
  // Input through a pipe, error joined to output.
  auto l = launch_with({.argv = {"/bin/sh", "-c", "cat; echo err >&2"}, .in = Input::Pipe, .out = Output::Pipe,
                   .err = Output::Stdout},
                  GetParam());
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(write(l->in.get(), "in\n", 3), 3);
  l->in.reset();
  EXPECT_EQ(read_all(l->out), "in\nerr\n");
  EXPECT_EQ(wait_code(l->pid), 0);

  // Separate pipes, and the null device.
  auto both = launch_with({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}, .out = Output::Pipe, .err = Output::Pipe},
                     GetParam());
  ASSERT_TRUE(both);
  EXPECT_EQ(read_all(both->out), "out\n");
  EXPECT_EQ(read_all(both->err), "err\n");
  EXPECT_EQ(wait_code(both->pid), 0);
  auto null = run({.argv = {"readlink", "/proc/self/fd/0", "/proc/self/fd/2"}, .in = Input::Null, .err = Output::Null},
                  GetParam());
  EXPECT_EQ(null.out, "/dev/null\n/dev/null\n");
}

TEST_P(Launch, DescriptorsStayHereUnlessPassedOnPurpose) {
  // One descriptor without close-on-exec, as a caller's caller may leave.
  int open_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 0);
  auto listing = [&](bool close_other) {
    auto l = launch_with({.argv = {"ls", "-l", "/proc/self/fd"}, .in = Input::Null, .out = Output::Pipe, .err = Output::Pipe,
                     .close_other_fds = close_other},
                    GetParam());
    EXPECT_TRUE(l);
    if (!l) return std::set<int>{};
    // What this side got back is close-on-exec.
    for (const Fd* fd : {&l->out, &l->err}) EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    std::set<int> seen;
    std::istringstream lines(read_all(l->out));
    for (std::string line; std::getline(lines, line);) {
      auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      if (line.substr(arrow + 4).starts_with("/proc/")) continue;  // ls's handle on the directory it lists
      auto space = line.rfind(' ', arrow - 1);
      seen.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
    }
    read_all(l->err);
    wait_code(l->pid);
    return seen;
  };
  std::set<int> expected{0, 1, 2, open_fd};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = atoi(e.path().filename().c_str());
    int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(fd);
  }
  auto passed = listing(false);
  auto kept = listing(true);
  close(open_fd);
  EXPECT_EQ(passed, expected);
  EXPECT_EQ(kept, (std::set<int>{0, 1, 2}));
}

extern "C" void kn_noop_handler(int) {}

TEST_P(Launch, SignalsStartAtTheirDefaultsExceptIgnoredOnesKeptOnPurpose) {
  struct sigaction ign {}, handler{}, old[4];
  ign.sa_handler = SIG_IGN;
  handler.sa_handler = kn_noop_handler;
  const int ignored[] = {SIGPIPE, SIGHUP, SIGINT};
  for (int i = 0; i < 3; ++i) sigaction(ignored[i], &ign, &old[i]);
  sigaction(SIGUSR2, &handler, &old[3]);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto status = [&](std::vector<int> keep) {
    return run({.argv = {"cat", "/proc/self/status"}, .keep_ignored = std::move(keep)}, GetParam()).out;
  };
  auto none_kept = status({});
  auto hup_kept = status({SIGHUP, SIGUSR2});

  for (int i = 0; i < 3; ++i) sigaction(ignored[i], &old[i], nullptr);
  sigaction(SIGUSR2, &old[3], nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  for (const auto* s : {&none_kept, &hup_kept}) {
    EXPECT_EQ(status_mask(*s, "SigBlk"), 0u);
    EXPECT_EQ(status_mask(*s, "SigCgt"), 0u);
  }
  EXPECT_EQ(status_mask(none_kept, "SigIgn"), 0u);
  // A handled signal asked to be kept is not ignored: only ignored ones stay so.
  EXPECT_EQ(status_mask(hup_kept, "SigIgn"), 1ull << (SIGHUP - 1));
}

TEST_P(Launch, GroupNiceAndGroupKill) {
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(run({.argv = {"nice"}, .nice = 3}, GetParam()).out, std::to_string(std::min(base + 3, 19)) + "\n");
  // A huge increment saturates instead of wrapping around.
  EXPECT_EQ(run({.argv = {"nice"}, .nice = INT32_MAX}, GetParam()).out, "19\n");

  auto plain = launch_with({.argv = {"sleep", "30"}}, GetParam());
  ASSERT_TRUE(plain);
  EXPECT_EQ(getpgid(plain->pid), getpgrp());
  kill(plain->pid, SIGKILL);
  wait_code(plain->pid);

  // Killing the group ends what the program started in the background.
  auto g = launch_with({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, .new_group = true, .out = Output::Pipe},
                  GetParam());
  ASSERT_TRUE(g);
  EXPECT_EQ(getpgid(g->pid), g->pid);
  std::string line;
  char c;
  while (read(g->out.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t background = std::stoi(line);
  EXPECT_EQ(getpgid(background), g->pid);
  ASSERT_EQ(kill(-g->pid, SIGKILL), 0);
  EXPECT_EQ(wait_code(g->pid), 128 + SIGKILL);
  // The background sleeper was its child: gone once its group was killed
  // (reaped by init, which may take a moment).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = read_file("/proc/" + std::to_string(background) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_P(Launch, DetachedProgramIsInASessionOfItsOwnAndNobodysChildHere) {
  TmpDir tmp;
  const fs::path out = tmp / "out";
  auto l = launch_with({.argv = {"/bin/sh", "-c", "set -- $(cat /proc/$$/stat); echo $$ $6 > out.tmp; mv out.tmp out"},
                   .cwd = tmp.path(),
                   .in = Input::Null,
                   .out = Output::Null,
                   .err = Output::Null,
                   .detached = true},
                  GetParam());
  ASSERT_TRUE(l) << l.error().message;
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::istringstream words(read_file(out));
  pid_t pid = 0, sid = 0;
  words >> pid >> sid;
  EXPECT_EQ(pid, l->pid);
  EXPECT_EQ(sid, pid);
  // Not our child: nothing to reap now, nothing left as a zombie.
  EXPECT_EQ(waitpid(l->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(has_zombie_children());
}

// Starts from many threads at once: no child may inherit a pipe end meant
// for another, or a `cat` would never see the end of its input.
TEST_P(Launch, ConcurrentStartsKeepTheirPipesApart) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto l = launch_with({.argv = {"cat"}, .in = Input::Pipe, .out = Output::Pipe}, GetParam());
        if (!l) return;
        const std::string word = std::to_string(t) + "." + std::to_string(i) + "\n";
        if (write(l->in.get(), word.data(), word.size()) != static_cast<ssize_t>(word.size())) return;
        l->in.reset();
        // A minute is no timing assertion: it only keeps a fault from hanging the suite.
        pollfd p{l->out.get(), POLLIN, 0};
        std::string got;
        char buf[64];
        for (;;) {
          if (poll(&p, 1, 60000) <= 0) break;
          ssize_t n = read(l->out.get(), buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        if (got != word) {
          kill(l->pid, SIGKILL);
          wait_code(l->pid);
          return;  // one stuck child is enough: no need to wait out the others
        }
        if (wait_code(l->pid) == 0) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

// A requester killed with -9 must not leave children working for nobody: a
// child asked to die with its parent gets the signal when the process that
// started it is killed, and one not asked keeps running. This test becomes
// the orphans' reaper, so it can see how each of them ended.
TEST_P(Launch, ChildAskedToDieWithItsParentDiesWhenTheParentIsKilled) {
  kilnet::test::OrphansAdopted adopted;
  ASSERT_TRUE(adopted.ok());
  struct Case {
    int signal;
    bool dies;
  };
  for (const Case c : {Case{SIGKILL, true}, Case{SIGTERM, true}, Case{0, false}}) {
    SCOPED_TRACE(c.signal);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      auto l = launch_with({.argv = {"sleep", "600"}, .in = Input::Null, .orphan_signal = c.signal}, GetParam());
      pid_t pid = l ? l->pid : -1;
      (void)!write(fds[1], &pid, sizeof pid);
      for (;;) pause();
    }
    close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(fds[0]);
    ASSERT_GT(child, 0);
    kill(parent, SIGKILL);
    wait_code(parent);
    if (c.dies) {
      // Bounded only so that a fault cannot hang the suite.
      int st = 0;
      pid_t got = 0;
      for (int i = 0; i < 6000 && (got = waitpid(child, &st, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(got, child) << "the child outlived its parent";
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), c.signal);
    } else {
      // The kernel sends the signal before the parent's end is reported.
      EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
      kill(child, SIGKILL);
      wait_code(child);
    }
  }
}

namespace {
std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }
}  // namespace

// A wait cut short by a signal this process catches must go on, or the
// child is left a zombie and its status lost; a pid that is no child of
// this process any more gives nothing rather than a made-up status.
TEST(Reap, GoesOnThroughCaughtSignalsAndGivesTheStatusOnce) {
  struct sigaction sa {}, old {};
  sa.sa_handler = count_interrupt;  // no SA_RESTART: the wait is interrupted
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  auto l = launch({.argv = {"sh", "-c", "sleep 0.3; exit 3"}});
  ASSERT_TRUE(l) << l.error().message;
  std::optional<int> status;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    status = reap(l->pid);
    done = true;
  });
  const int before = g_interrupts.load();
  while (!done) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(g_interrupts.load(), before);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(reap(l->pid), std::nullopt);
}
