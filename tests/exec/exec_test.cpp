/*
 * Runs real children through exec::spawn and checks what a caller sees: exit codes, start errors,
 * PATH lookup, environment, working directory, niceness, process groups and the signals and
 * descriptors a child starts with. Piped children go through Running::pump, which delivers each
 * chunk with its stream id and then an Outcome, while unpiped ones go through wait_watched. Both
 * waits can serve a Side descriptor, stop at a deadline or when a leave callback says so, and
 * report a hang when watch_hangs is on. stop, kill_group and the destructor reach the child's
 * group and its descendants. The helpers sh, pump_all and run_piped build and drive those runs,
 * while gone and zombie_children read the process table to confirm what was stopped and reaped.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/procs.hpp"
#include "proto/hash.hpp"
#include "exec/exec.hpp"
#include "exec/hang.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

using namespace kilnet;
using namespace kilnet::exec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using exec::Outcome;
using exec::Spec;
using Step = platform::LaunchError::Step;

namespace {

using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;
using kilnet::test::write_script;

// The script runs under /bin/sh -c with no env, cwd or stdin settings, so exit codes and signal
// deaths come from the shell itself.
Spec sh(const std::string& script) { return Spec{.argv = {"/bin/sh", "-c", script}}; }

// What one pumped child produced: both streams kept apart by their stream id, and either the
// Outcome or the error text that pump returned.
struct Run {
  std::string out, err;
  std::expected<Outcome, std::string> outcome;
};

// Chunks tagged exec::STDOUT go to out and every other stream to err. The deadline and leave are
// passed through unchanged, so with neither given this waits for the child's natural end.
Run pump_all(exec::Running& r, std::optional<exec::Instant> deadline = std::nullopt, const exec::LeaveFn& leave = {}) {
  Run run;
  run.outcome = r.pump(
      [&](uint8_t stream, std::string_view bytes) { (stream == exec::STDOUT ? run.out : run.err).append(bytes); },
      deadline, leave);
  return run;
}

// Spawns piped and pumps to the end; fails the test on a start error.
Run run_piped(const Spec& spec) {
  // True asks for piped output, which pump needs: on an unpiped child pump fails (see
  // LeaveCallbackStopsTheChild).
  auto r = exec::spawn(spec, true);
  if (!r) {
    ADD_FAILURE() << "spawn: " << r.error().message;
    // A start error still gives a Run whose outcome holds the message, so a caller asserting on
    // the outcome fails there instead of comparing empty output.
    return Run{{}, {}, std::unexpected(r.error().message)};
  }
  return pump_all(*r);
}

// A process that ended (gone, or a zombie nobody reaped yet) counts as gone.
bool gone(pid_t pid) {
  // 500 tries of 10 ms give a signalled process about five seconds to die. A zombie no longer
  // runs, so it counts as gone here.
  for (int i = 0; i < 500; ++i) {
    auto info = kilnet::platform::system_processes().info(pid);
    if (!info || info->zombie) return true;
    usleep(10000);
  }
  return false;
}

// Non-numeric entries such as "self" give atoi 0 and are skipped. Only zombies whose parent is
// this test process are listed.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t p = atoi(e.path().filename().c_str());
    if (p <= 0) continue;
    auto info = kilnet::platform::system_processes().info(p);
    if (info && info->ppid == getpid() && info->zombie) out.push_back(p);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// A death by signal still comes back as Exited, with 128 plus the signal number: KILL (9) gives
// 137 and TERM (15) gives 143. Every case runs both piped and unpiped, so pump and wait_watched
// must agree.
TEST(Exec, ExitCodesOfRealChildren) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 137},
      {"kill -TERM $$", 143},
      {"exit 255", 255},
  };
  for (bool piped : {true, false}) {
    for (const auto& c : cases) {
      auto r = exec::spawn(sh(c.script), piped);
      ASSERT_TRUE(r) << r.error().message;
      auto o = piped ? pump_all(*r).outcome : r->wait_watched();
      ASSERT_TRUE(o) << o.error();
      EXPECT_EQ(o->kind, Outcome::Kind::Exited) << c.script;
      EXPECT_EQ(o->code, c.code) << c.script << (piped ? " piped" : " unpiped");
    }
  }
}

// The raw fork makes real wait statuses for exit_code. WUNTRACED lets waitpid return the stop
// status, which maps to 1, and the later SIGKILL status maps to 137.
TEST(Exec, ExitCodeOfWaitStatuses) {
  // A stopped child's status gives 1.
  pid_t pid = fork();
  if (pid == 0) {
    raise(SIGSTOP);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(st));
  EXPECT_EQ(exec::exit_code(st), 1);
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  EXPECT_EQ(exec::exit_code(st), 137);
}

TEST(Exec, StartErrors) {
  TmpDir tmp;
  // write_file leaves "plain" without execute permission, which the "not executable" cases rely on
  // for Permission denied.
  write_file(tmp.path() / "plain", "#!/bin/sh\nexit 0\n");
  write_file(tmp.path() / "file", "x");
  struct Case {
    std::string name;
    Spec spec;
    Step step;
    int code;
    std::string message;
  };
  // step tells where the start failed, and exit_code gives what a shell would report: 127 for a
  // command that is not found, 126 for one that cannot be run, including an empty argv and a
  // working directory that cannot be entered.
  const Case cases[] = {
      {"empty", Spec{}, Step::Input, 126, "empty command"},
      {"not on PATH", Spec{.argv = {"kn-no-such-program"}}, Step::Exec, 127, "command not found"},
      {"no such path", Spec{.argv = {(tmp.path() / "missing").string()}}, Step::Exec, 127,
       "command not found"},
      {"not executable", Spec{.argv = {(tmp.path() / "plain").string()}}, Step::Exec, 126,
       "Permission denied"},
      {"not executable on PATH",
       Spec{.argv = {"plain"}, .env = {{"PATH", tmp.path().string()}}}, Step::Exec, 126,
       "Permission denied"},
      // A missing working directory is not a missing command.
      {"missing cwd", Spec{.argv = {"/bin/true"}, .cwd = tmp.path() / "nowhere"}, Step::Cwd, 126,
       "cannot enter the working directory " + (tmp.path() / "nowhere").string() + ": No such file or directory"},
      {"cwd is a file", Spec{.argv = {"/bin/true"}, .cwd = tmp.path() / "file"}, Step::Cwd, 126,
       "cannot enter the working directory " + (tmp.path() / "file").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    for (bool piped : {true, false}) {
      auto r = exec::spawn(c.spec, piped);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().step, c.step) << c.name;
      EXPECT_EQ(r.error().exit_code(), c.code) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
  // The failed children were reaped.
  EXPECT_TRUE(zombie_children().empty());
}

// The search uses the PATH given in Spec.env, not the test's own.
TEST(Exec, ProgramIsLookedUpOnTheChildsPath) {
  TmpDir tmp;
  write_script(tmp.path() / "kn-tool", "#!/bin/sh\necho \"tool $1\"\n");
  // A file without #! runs through the shell, as execvp would run it.
  write_script(tmp.path() / "kn-bare", "echo bare\n");
  // A missing directory listed first on the path is passed over, and the search goes on to tmp.
  auto a = run_piped(Spec{.argv = {"kn-tool", "x"}, .env = {{"PATH", "/nonexistent:" + tmp.path().string()}}});
  EXPECT_EQ(a.out, "tool x\n");
  // With env_clear, PATH is the child's only variable, and the bare file is still found and run
  // through the shell.
  auto b = run_piped(Spec{.argv = {"kn-bare"}, .env = {{"PATH", tmp.path().string()}}, .env_clear = true});
  EXPECT_EQ(b.out, "bare\n");
  // On our PATH but not on the child's: not found.
  auto c = exec::spawn(Spec{.argv = {"sh", "-c", "true"}, .env = {{"PATH", tmp.path().string()}}}, true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().not_found());
}

TEST(Exec, EnvironmentWorkingDirectoryAndStdin) {
  TmpDir tmp;
  // Cleared: only the given pairs, the later of two equal names winning.
  auto a = run_piped(Spec{.argv = {"/usr/bin/env"}, .env = {{"A", "1"}, {"B", "2"}, {"A", "3"}}, .env_clear = true});
  EXPECT_EQ(a.out, "A=3\nB=2\n");
  // Inherited: ours plus the pairs.
  setenv("KN_INHERITED", "yes", 1);
  auto b = run_piped(Spec{.argv = {"/bin/sh", "-c", "echo $KN_INHERITED $KN_SET"}, .env = {{"KN_SET", "set"}}});
  unsetenv("KN_INHERITED");
  EXPECT_EQ(b.out, "yes set\n");
  auto c = run_piped(Spec{.argv = {"/bin/pwd"}, .cwd = tmp.path()});
  EXPECT_EQ(c.out, tmp.path().string() + "\n");
  // readlink on /proc/self/fd/0 shows where stdin_null pointed the child's descriptor 0.
  auto d = run_piped(Spec{.argv = {"readlink", "/proc/self/fd/0"}, .stdin_null = true});
  EXPECT_EQ(d.out, "/dev/null\n");
}

TEST(Exec, NiceAndProcessGroup) {
  // getpriority can legally return -1, so errno is cleared first to tell that value apart from a
  // failure.
  errno = 0;
  int base = getpriority(PRIO_PROCESS, 0);
  auto a = run_piped(Spec{.argv = {"nice"}, .nice = 3});
  // nice adds to the current niceness and is capped at 19: a base of 17 plus 3 prints 19.
  EXPECT_EQ(a.out, std::to_string(std::min(base + 3, 19)) + "\n");
  auto b = run_piped(Spec{.argv = {"nice"}, .nice = 0});
  EXPECT_EQ(b.out, std::to_string(base) + "\n");

  // new_group makes the child's group id its own pid. Without it, the child stays in the test's
  // group (getpgrp). stop(5s) ends each sleep.
  auto g = exec::spawn(Spec{.argv = {"sleep", "30"}, .new_group = true}, false);
  ASSERT_TRUE(g);
  EXPECT_EQ(getpgid(g->pid()), g->pid());
  g->stop(5s);
  auto s = exec::spawn(Spec{.argv = {"sleep", "30"}}, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(getpgid(s->pid()), getpgrp());
  s->stop(5s);
}

// The test process ignores SIGPIPE and SIGHUP and blocks SIGUSR1, then reads the child's masks
// from /proc/self/status. Everything is restored before the checks, which only read output that
// was already captured.
TEST(Exec, ChildStartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
  // What kilnet itself ignores and blocks must not reach the build.
  struct sigaction ign {}, old_pipe{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGHUP, &ign, &old_hup);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // Reads the 16 hex digits after "Key:\t". A missing key gives all ones, so the comparison fails
  // instead of passing by chance.
  auto sig_line = [](const std::string& status, const std::string& key) {
    auto at = status.find(key + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  uint64_t ours = sig_line(read_file("/proc/self/status"), "SigIgn");
  // In the /proc masks, signal n is bit n-1: SIGHUP (1) is bit 0, SIGPIPE (13) is bit 12.
  const uint64_t pipe_bit = 1ull << (SIGPIPE - 1), hup_bit = 1ull << (SIGHUP - 1);
  ASSERT_EQ(ours & (pipe_bit | hup_bit), pipe_bit | hup_bit);

  auto grouped = run_piped(Spec{.argv = {"cat", "/proc/self/status"}, .new_group = true});
  auto plain = run_piped(Spec{.argv = {"cat", "/proc/self/status"}});

  // Descriptors: 0-2, plus only what this process holds without close-on-exec.
  std::set<int> expected{0, 1, 2};
  // Any descriptor above 2 that this process holds without FD_CLOEXEC may rightly survive exec.
  // The child must hold exactly that set plus 0-2.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = atoi(e.path().filename().c_str());
    int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(fd);
  }
  auto listing = run_piped(Spec{.argv = {"ls", "-l", "/proc/self/fd"}, .stdin_null = true});

  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(sig_line(grouped.out, "SigBlk"), 0u);
  // A grouped child has both SIGPIPE and SIGHUP back to default, while anything else the test
  // ignores stays ignored.
  EXPECT_EQ(sig_line(grouped.out, "SigIgn"), ours & ~(pipe_bit | hup_bit));
  EXPECT_EQ(sig_line(plain.out, "SigBlk"), 0u);
  // Without a group of its own the build keeps an ignored SIGHUP (nohup).
  EXPECT_EQ(sig_line(plain.out, "SigIgn"), ours & ~pipe_bit);

  std::set<int> seen;
  std::istringstream lines(listing.out);
  for (std::string l; std::getline(lines, l);) {
    // Each ls -l entry ends "N -> target". The descriptor number is the word just before the
    // arrow, found by searching back for a space from arrow - 1.
    auto arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    if (l.substr(arrow + 4).starts_with("/proc/")) continue;  // ls's own directory handle
    auto sp = l.rfind(' ', arrow - 1);
    seen.insert(std::stoi(l.substr(sp + 1, arrow - sp - 1)));
  }
  EXPECT_EQ(seen, expected) << listing.out;
}

// The shell ends at once, but the background sleep holds the pipe open. pump gives the pipe about
// two seconds to close and then returns: at least 1.9 s, and well short of the sleep's 30 s. $!
// goes to standard error so the sleep's pid can be read.
TEST(Exec, BackgroundProcessHoldingThePipeDelaysTheEndByTwoSeconds) {
  auto r = exec::spawn(Spec{.argv = {"/bin/sh", "-c", "sleep 30 & echo $! >&2; echo hi"}, .new_group = true}, true);
  ASSERT_TRUE(r);
  auto t0 = std::chrono::steady_clock::now();
  auto run = pump_all(*r);
  double took = seconds_since(t0);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->kind, Outcome::Kind::Exited);
  EXPECT_EQ(run.outcome->code, 0);
  EXPECT_EQ(run.out, "hi\n");
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 20.0);
  // The ended leader is still unreaped, so its group id is still its group:
  // what the build left running there dies with it.
  pid_t bg = atoi(run.err.c_str());
  ASSERT_GT(bg, 1);
  EXPECT_EQ(getpgid(bg), r->pid());
  // kill_group signals the group named by the leader's pid, which still exists because the leader
  // is unreaped.
  r->kill_group();
  EXPECT_TRUE(gone(bg));
}

// The build is over once nothing of its process group runs: `ended` comes
// then, after everything the build wrote, and output that a program it
// started in a session of its own still writes is delivered after it. A
// build whose output closes with it gets `ended` once, as it returns.
TEST(Exec, EndedComesWhenTheGroupIsOverAndTheLeftoversOutputAfter) {
  // The setsid child leaves the group and polls for the flag, up to 3000 × 10 ms. Only the ended
  // callback creates the flag, so "late" can only be written after ended, and it must still reach
  // the sink.
  TmpDir t;
  const std::string flag = (t.path() / "ended").string();
  auto r = exec::spawn(Spec{.argv = {"/bin/sh", "-c",
                                     "echo early; setsid sh -c 'i=0; while [ ! -e " + flag +
                                         " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; echo late' &"},
                            .new_group = true},
                       true);
  ASSERT_TRUE(r);
  std::string out, at_end;
  int calls = 0;
  // The arguments are the sink, no deadline, no leave, no side descriptor, and the ended callback,
  // which receives the exit code.
  auto o = r->pump([&](uint8_t, std::string_view b) { out.append(b); }, std::nullopt, {}, nullptr, [&](int code) {
    ++calls;
    at_end = out;
    EXPECT_EQ(code, 0);
    write_file(flag, "");
  });
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Kind::Exited);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(at_end, "early\n");
  EXPECT_EQ(out, "early\nlate\n");

  calls = 0;
  // With no leftover process, ended comes exactly once and carries the exit code 3.
  auto plain = exec::spawn(Spec{.argv = {"/bin/sh", "-c", "echo hi; exit 3"}, .new_group = true}, true);
  ASSERT_TRUE(plain);
  auto p = plain->pump([](uint8_t, std::string_view) {}, std::nullopt, {}, nullptr, [&](int code) {
    ++calls;
    EXPECT_EQ(code, 3);
  });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, 3);
  EXPECT_EQ(calls, 1);
}

TEST(Exec, EverythingReadIsDeliveredAtTheDrainDeadline) {
  // 4 MB written at once, a background process keeping the pipe open and a
  // slow consumer: the 2 s drain window closes long before the consumer
  // has seen it all, and still nothing may be lost.
  auto r = exec::spawn(
      Spec{.argv = {"/bin/sh", "-c", "sleep 30 & head -c 4000000 /dev/zero; echo END"}, .new_group = true}, true);
  ASSERT_TRUE(r);
  std::string out;
  // The 50 ms pause per chunk makes the consumer far slower than the drain window.
  auto o = r->pump([&](uint8_t, std::string_view b) {
    out.append(b);
    std::this_thread::sleep_for(50ms);
  });
  // Once pump has returned, the background sleep is removed through the group.
  r->kill_group();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Kind::Exited);
  // 4,000,000 zero bytes plus the 4 bytes of "END\n".
  EXPECT_EQ(out.size(), 4000004u);
  EXPECT_TRUE(out.ends_with("END\n"));
}

TEST(Exec, NumberedLinesOnBothStreamsArriveWholeAndInOrder) {
  const int n = 20000;
  // 20000 numbered lines on each stream. Both streams must rebuild exactly, with no line split,
  // lost or reordered.
  auto run = run_piped(sh("i=0; while [ $i -lt " + std::to_string(n) +
                          " ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done"));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->code, 0);
  for (auto [text, prefix] : {std::pair{&run.out, "out "}, std::pair{&run.err, "err "}}) {
    std::istringstream lines(*text);
    int i = 0;
    for (std::string l; std::getline(lines, l); ++i) ASSERT_EQ(l, prefix + std::to_string(i));
    EXPECT_EQ(i, n);
  }
}

// One thread reads both pipes: a child that fills one pipe while the other
// waits, then ends at once with a code of its own, loses nothing.
TEST(Exec, BothStreamsBeyondAPipeBufferThenTheExitCode) {
  struct Case {
    std::string script;
    std::string out, err;
    int code;
  };
  // o_alt and e_alt are 400,000 bytes each, the four rounds of 100,000 written by alt.
  const std::string o300k(300000, 'o'), e300k(300000, 'e'), o100k(100000, 'o'), e100k(100000, 'e');
  std::string o_alt, e_alt;
  for (int i = 0; i < 4; ++i) o_alt += o100k, e_alt += e100k;
  const std::string block = "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; ";
  const std::string alt =
      "i=0; while [ $i -lt 4 ]; do head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2; "
      "i=$((i+1)); done; ";
  // block fills standard output past a pipe's capacity before writing standard error, while alt
  // alternates between the streams. The kill -9 case must still yield 137 after all its output
  // arrives.
  const Case cases[] = {
      {block + "exit 7", o300k, e300k, 7},
      {alt + "exit 3", o_alt, e_alt, 3},
      {block + "kill -9 $$", o300k, e300k, 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = run_piped(sh(c.script));
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->kind, Outcome::Kind::Exited);
    EXPECT_EQ(run.outcome->code, c.code);
    // EXPECT_TRUE with a size, not EXPECT_EQ, so a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(run.out == c.out) << run.out.size() << " bytes of standard output";
    EXPECT_TRUE(run.err == c.err) << run.err.size() << " bytes of standard error";
  }
}

namespace {

// A side descriptor: a pipe this test writes into once.
struct PipeSide final : exec::Side {
  // Read and write ends of the pipe. seen counts the bytes read so far.
  int fds[2] = {-1, -1};
  int seen = 0;
  // O_NONBLOCK lets the read loop in ready stop once the pipe is empty, since the write end stays
  // open and no end of file ever comes.
  PipeSide() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~PipeSide() override {
    close(fds[0]);
    close(fds[1]);
  }
  // Offers the read end for POLLIN until a byte has been counted, and -1 after that.
  int fd(short& events) override {
    events = POLLIN;
    return seen == 0 ? fds[0] : -1;
  }
  void ready(short) override {
    char b;
    while (read(fds[0], &b, 1) == 1) ++seen;
  }
};

}  // namespace

// The waits serve another descriptor on the same thread while the child runs.
TEST(Exec, TheWaitsServeASideDescriptor) {
  // One byte is written right after the spawn. The wait, pump or wait_watched, must call ready
  // while the child sleeps for 0.3 s, so seen ends at 1.
  for (bool piped : {true, false}) {
    SCOPED_TRACE(piped ? "piped" : "not piped");
    PipeSide side;
    auto r = exec::spawn(sh(piped ? "sleep 0.3; echo done; exit 5" : "sleep 0.3; exit 5"), piped);
    ASSERT_TRUE(r);
    ASSERT_EQ(write(side.fds[1], "x", 1), 1);
    std::string out;
    auto o = piped ? r->pump([&](uint8_t, std::string_view b) { out.append(b); }, std::nullopt, {}, &side)
                   : r->wait_watched(&side);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->code, 5);
    EXPECT_EQ(side.seen, 1);
    if (piped) EXPECT_EQ(out, "done\n");
  }
}

// 100 MB of varied bytes go to a file and their hash is kept. cat streams the file back, and the
// hash, the byte count and a largest chunk of no more than READ_CHUNK are all checked.
TEST(Exec, HundredMegabytesArriveUnchanged) {
  TmpDir tmp;
  const size_t size = 100'000'000;
  std::string data(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  // A shift-and-xor step fills 8 bytes at a time, and min trims the last copy when size is not a
  // multiple of 8.
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(&data[i], &x, std::min<size_t>(8, size - i));
  }
  std::ofstream(tmp.path() / "blob", std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  std::string want = kilnet::proto::sha256_hex(data);
  // Frees the 100 MB before the child streams it back.
  data.clear();
  data.shrink_to_fit();

  auto r = exec::spawn(Spec{.argv = {"cat", (tmp.path() / "blob").string()}}, true);
  ASSERT_TRUE(r);
  kilnet::proto::Sha256 h;
  size_t got = 0, biggest = 0;
  auto o = r->pump([&](uint8_t stream, std::string_view b) {
    EXPECT_EQ(stream, exec::STDOUT);
    h.update(b);
    got += b.size();
    biggest = std::max(biggest, b.size());
  });
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, 0);
  EXPECT_EQ(got, size);
  EXPECT_LE(biggest, exec::READ_CHUNK);
  EXPECT_EQ(h.hex(), want);
}

TEST(Exec, DeadlineInThePastStopsTheChildAndDeliversWhatArrived) {
  TmpDir tmp;
  auto mark = tmp.path() / "printed";
  auto r = exec::spawn(sh("echo early; echo late >&2; touch " + mark.string() + "; sleep 30"), true);
  ASSERT_TRUE(r);
  // Waits until the mark exists, so both lines are surely in the pipes before the deadline, which
  // has already passed, is applied.
  for (int i = 0; i < 1000 && !fs::exists(mark); ++i) usleep(10000);
  auto run = pump_all(*r, std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->kind, Outcome::Kind::TimedOut);
  EXPECT_EQ(run.out, "early\n");
  EXPECT_EQ(run.err, "late\n");
  // The child was stopped and reaped.
  EXPECT_FALSE(kilnet::platform::system_processes().info(r->pid()));
}

// leave is asked at each wait. The third call returns true, and calls staying at 3 shows it is not
// asked again after that.
TEST(Exec, LeaveCallbackStopsTheChild) {
  auto r = exec::spawn(sh("echo $$; exec sleep 30"), true);
  ASSERT_TRUE(r);
  int calls = 0;
  auto run = pump_all(*r, std::nullopt, [&] { return ++calls >= 3; });
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->kind, Outcome::Kind::Left);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(kilnet::platform::system_processes().info(r->pid()));
  // Pumped once: the output is gone; a child started unpiped has none.
  auto again = r->pump([](uint8_t, std::string_view) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "command was not started piped");
  auto unpiped = exec::spawn(Spec{.argv = {"true"}}, false);
  ASSERT_TRUE(unpiped);
  auto o = unpiped->pump([](uint8_t, std::string_view) {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "command was not started piped");
  EXPECT_EQ(unpiped->wait_watched()->code, 0);
}

TEST(Exec, StopKillsAChildThatIgnoresSigterm) {
  // exec passes the ignored TERM on to sleep. The loop waits for the name to become sleep, so the
  // trap is in place.
  auto r = exec::spawn(sh("trap '' TERM; exec sleep 30"), false);
  ASSERT_TRUE(r);
  // The ignored SIGTERM must be in place before the stop.
  for (int i = 0; i < 500; ++i) {
    if (kilnet::platform::system_processes().name(r->pid()) == "sleep") break;
    usleep(10000);
  }
  auto t0 = std::chrono::steady_clock::now();
  // The child ignores TERM, so stop waits out the full 300 ms before killing it: at least 0.29 s,
  // then 137.
  r->stop(300ms);
  EXPECT_GE(seconds_since(t0), 0.29);
  EXPECT_EQ(r->try_wait().value(), 137);
  EXPECT_FALSE(kilnet::platform::system_processes().info(r->pid()));
}

TEST(Exec, StopEndsEarlyWhenEverythingIsGone) {
  // The shell and its two sleeps all die on TERM, so a 60 s grace ends well under 30 s, with 143.
  auto r = exec::spawn(sh("sleep 30 & sleep 30 & wait"), false);
  ASSERT_TRUE(r);
  std::vector<hang::Proc> t;
  // hang::tree is polled until the shell and both sleeps are listed.
  for (int i = 0; i < 500 && t.size() < 3; ++i) {
    t = hang::tree(r->pid());
    if (t.size() < 3) usleep(10000);
  }
  ASSERT_EQ(t.size(), 3u);
  auto t0 = std::chrono::steady_clock::now();
  r->stop(60s);
  EXPECT_LT(seconds_since(t0), 30.0);
  EXPECT_EQ(r->try_wait().value(), 143);
  for (const auto& p : t) EXPECT_TRUE(gone(static_cast<pid_t>(p.pid))) << p.pid;
}

TEST(Exec, StopReachesADescendantInItsOwnSession) {
  // setsid leaves the process group, not the tree.
  auto r = exec::spawn(sh("setsid sh -c 'echo $$; exec sleep 300' & wait"), true);
  ASSERT_TRUE(r);
  std::string out;
  // leave returns true once the escaped pid's line has arrived.
  auto o = r->pump([&](uint8_t, std::string_view b) { out.append(b); }, std::nullopt,
                   [&] { return out.find('\n') != std::string::npos; });
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Kind::Left);
  pid_t escaped = atoi(out.c_str());
  ASSERT_GT(escaped, 1);
  EXPECT_NE(getsid(escaped), getsid(0));
  EXPECT_TRUE(gone(escaped));
}

TEST(Exec, StopSparesAPidThatNowRunsAnotherProgram) {
  // The descendant answers SIGTERM by becoming another program under the
  // same pid: by the time SIGKILL would go out, the pid no longer names what
  // was recorded, so it is left alone.
  TmpDir tmp;
  auto pidfile = tmp.path() / "pid";
  // The pid goes to a .new file that is then renamed, so the test never reads a half-written pid.
  write_script(tmp.path() / "kn-morph", "#!/bin/sh\ntrap 'exec sleep 31' TERM\necho $$ > " + pidfile.string() +
                                        ".new\nmv " + pidfile.string() + ".new " + pidfile.string() +
                                        "\nwhile :; do sleep 0.05; done\n");
  auto r = exec::spawn(sh(tmp.path().string() + "/kn-morph 2>/dev/null & wait"), false);
  ASSERT_TRUE(r);
  for (int i = 0; i < 1000 && !fs::exists(pidfile); ++i) usleep(10000);
  pid_t morph = atoi(read_file(pidfile).c_str());
  ASSERT_GT(morph, 1);
  // After stop, the morphed pid must still run sleep and not be a zombie, which shows no SIGKILL
  // reached it.
  r->stop(500ms);
  auto info = kilnet::platform::system_processes().info(morph);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->zombie);
  EXPECT_EQ(info->name, "sleep");
  kill(morph, SIGKILL);
  EXPECT_TRUE(gone(morph));
}

TEST(Exec, FailedStatusCheckStopsWhatIsLeft) {
  // Someone else reaped the child: its state cannot be checked any more,
  // and what it left in its group must not run on.
  auto r = exec::spawn(Spec{.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; exec sleep 300"}, .new_group = true}, true);
  ASSERT_TRUE(r);
  std::string out;
  pid_t bg = 0;
  auto o = r->pump(
      [&](uint8_t, std::string_view b) {
        out.append(b);
        // bg == 0 makes the kill and the reap happen only once. After that, pump's own status
        // check on the leader fails.
        if (out.find('\n') != std::string::npos && bg == 0) {
          bg = atoi(out.c_str());
          kill(r->pid(), SIGKILL);
          waitpid(r->pid(), nullptr, 0);
        }
      });
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().find("cannot check on process"), std::string::npos) << o.error();
  ASSERT_GT(bg, 1);
  // The error path still stops the group, so the background sleep is gone.
  EXPECT_TRUE(gone(bg));
}

// a, b and c end through pump, wait_watched and a deadline of now. d has ended but its owner never
// waited for it.
TEST(Exec, NoZombiesRemain) {
  {
    auto a = exec::spawn(sh("exit 1"), true);
    ASSERT_TRUE(a);
    pump_all(*a);
    auto b = exec::spawn(sh("exit 2"), false);
    ASSERT_TRUE(b);
    b->wait_watched();
    auto c = exec::spawn(sh("sleep 30"), true);
    ASSERT_TRUE(c);
    pump_all(*c, std::chrono::steady_clock::now());
    // Ended but never waited for by its owner.
    auto d = exec::spawn(sh("exit 0"), false);
    ASSERT_TRUE(d);
    pid_t dp = d->pid();
    siginfo_t si{};
    // WNOWAIT waits until d has exited without reaping it, so d is a zombie while its Running
    // still exists.
    waitid(P_PID, static_cast<id_t>(dp), &si, WEXITED | WNOWAIT);
    // Until the Running goes, an ended child stays unreaped: its pid and
    // group id cannot be taken by another process meanwhile.
    EXPECT_FALSE(zombie_children().empty());
  }
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

// ---- the watchdog on real processes ----

namespace {

// A stand-in named xcodebuild (a script's name is its file name) that
// waits for a child instead of becoming it.
Spec stub(const TmpDir& tmp, const std::string& body) {
  // The process name is xcodebuild, the name the hang report lists. bash waits for its child
  // rather than being replaced by it.
  write_script(tmp.path() / "xcodebuild", "#!/bin/bash\n" + body);
  return Spec{.argv = {"xcodebuild"}, .env = {{"PATH", tmp.path().string() + ":/usr/bin:/bin"}}};
}

}  // namespace

// watch_hangs(1s) ends the run as Hung once the tree has been quiet for a second. Output and new
// processes each keep it from firing, as the next two tests show. Both processes are killed, and
// one log line per pass gives 2.
TEST(Exec, HungStubIsStoppedAndLogged) {
  TmpDir tmp;
  for (bool piped : {true, false}) {
    auto r = exec::spawn(stub(tmp, "sleep 300 &\nwait\n"), piped);
    ASSERT_TRUE(r);
    r->watch_hangs(1s);
    auto o = piped ? pump_all(*r, std::chrono::steady_clock::now() + 60s).outcome : r->wait_watched();
    ASSERT_TRUE(o);
    ASSERT_EQ(o->kind, Outcome::Kind::Hung);
    const auto& h = *o->hang;
    EXPECT_GE(h.idle, 1s);
    ASSERT_EQ(h.procs.size(), 2u);
    EXPECT_EQ(h.procs[0].name, "xcodebuild");
    EXPECT_EQ(h.procs[0].pid, static_cast<uint32_t>(r->pid()));
    EXPECT_EQ(h.procs[1].name, "sleep");
    EXPECT_EQ(h.engines(), "xcodebuild " + std::to_string(r->pid()));
    EXPECT_NE(hang::message(h).find("exit 79 means kilnet stopped it"), std::string::npos);
    for (const auto& p : h.procs) EXPECT_TRUE(gone(static_cast<pid_t>(p.pid)));
    hang::log(tmp.path(), hang::local_record("here", static_cast<uint32_t>(getpid()), tmp.path(), {"xcodebuild"}, h));
  }
  auto log = read_file(hang::log_path(tmp.path()));
  std::istringstream lines(log);
  int n = 0;
  for (std::string l; std::getline(lines, l); ++n) EXPECT_TRUE(l.ends_with("; exit 79")) << l;
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(zombie_children().empty());
}

// read -t 0.3 on a fifo opened read-write never gets data, so each loop waits 0.3 s. Ten "tick\n"
// lines of 5 bytes give 50, and no gap reaches the 1 s window.
TEST(Exec, StubThatPrintsIsNotStopped) {
  TmpDir tmp;
  // Prints every 0.3 s without starting processes (read waits on a fifo).
  auto r = exec::spawn(stub(tmp,
                            "mkfifo \"$0.fifo\"; exec 3<>\"$0.fifo\"\n"
                            "for i in 1 2 3 4 5 6 7 8 9 10; do echo tick; read -t 0.3 -u 3; done\n"),
                       true);
  ASSERT_TRUE(r);
  r->watch_hangs(1s);
  auto run = pump_all(*r, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->kind, Outcome::Kind::Exited);
  EXPECT_EQ(run.out.size(), 50u);
}

TEST(Exec, StubThatStartsProcessesIsNotStopped) {
  TmpDir tmp;
  for (bool piped : {true, false}) {
    // No output at all, but a new sleep starts every 0.3 s, which is enough to keep the watchdog
    // from stopping the run.
    auto r = exec::spawn(stub(tmp, "for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.3; done\n"), piped);
    ASSERT_TRUE(r);
    r->watch_hangs(1s);
    auto o = piped ? pump_all(*r, std::chrono::steady_clock::now() + 60s).outcome : r->wait_watched();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, Outcome::Kind::Exited);
    EXPECT_EQ(o->code, 0);
  }
}
