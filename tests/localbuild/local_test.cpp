// The local build driver in this process: real children, real lock files,
// and a scripted daemon on a real Unix socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "slots/conn.hpp"
#include "slots/fsslots.hpp"
#include "localbuild/local.hpp"
#include "support/fake_daemon.hpp"
#include "support/gitrepo.hpp"
#include "support/child.hpp"
#include "support/envvar.hpp"
#include "support/rec_sink.hpp"
#include "util/host.hpp"

using namespace kilnet::slots;
using namespace kilnet::localbuild;
namespace localbuild = kilnet::localbuild;
using namespace kilnet::exec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fd_ = kilnet::proto::from_daemon;
namespace td = kilnet::proto::to_daemon;
using kilnet::proto::JobInfo;

namespace {

using kilnet::test::RecSink;

// An environment variable set for one test and restored afterwards.
using kilnet::test::EnvGuard;

// Each test gets a fresh temporary folder holding the driver's state folder, the legacy lock root
// and the work folder "w", and builds run in "w" unless a test says otherwise. The daemon socket
// is cfg.socket_path(), so a FakeDaemon or Greeter bound at socket() is the daemon the driver
// dials. With nothing bound there, the driver finds no daemon.
class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver must see only this test's folders, whatever runs the tests.
    for (const char* v : {"KILNET_STATE_DIR", "KILNET_SOCKET", "KILNET_NO_DAEMON", "KILNET_LOCKROOT", "KILNET_HELD",
                          "KILNET_CONFIG", "KILNET_GIT"})
      ::unsetenv(v);
    // Lock files and hangs.log land under this folder, and the tests read them back through
    // cfg.state_dir(). UnusableLockFilesRunWithoutSlot moves it under a regular file to make lock
    // files unusable.
    cfg.local.state_dir = (tmp.path() / "st").string();
    cfg.local.legacy_lock_root = (tmp.path() / "legacy").string();
    // This name starts the line the hang test looks for in hangs.log ("here pid …").
    cfg.local.name = "here";
    // Both folders must exist before a run: "w" is the working directory of the builds, and the
    // legacy root is where the legacy bridge test expects the holders folder.
    fs::create_directories(tmp.path() / "legacy");
    fs::create_directories(tmp.path() / "w");
  }

  // The only slot of capacity 1, held on lock files by this process.
  auto take_the_only_slot() const {
    // Every callback gives the same answer for any resource, so the outcome does not depend on the
    // machine. The pid is this test process's, which stays alive for the whole test. Callers keep
    // the result in a local for the rest of the test, so the driver then finds the slot busy and
    // has to queue.
    return FsSlots::in(cfg.state_dir())
        .acquire(kilnet::proto::AcquireReq{.pid = static_cast<uint32_t>(::getpid()),
                                           .resources = {{"cpu", std::nullopt}}},
                 [](const auto&) { return 1u; }, [](const auto&) { return 0u; }, 0ms,
                 [](const auto&) { return true; });
  }

  // Coalescing is off and the hang limit is cleared, so a plain run sends no coalescing key and is
  // never stopped as hung. Tests that need either set it again on the returned options.
  LocalOpts opts(std::vector<std::string> argv) const {
    LocalOpts o(std::move(argv), tmp.path() / "w");
    o.coalesce = false;
    o.hang_after.reset();
    return o;
  }
  // Options whose request carries a coalescing key (piped output, in a work
  // tree, coalescing on): only such a request may be told to follow another.
  LocalOpts followable(std::vector<std::string> argv) const {
    // The repository is created only if missing, so calling this once per loop pass reuses one
    // repository. A work tree is needed because outside one the request carries no key, as the
    // coalescing-key test shows.
    if (!fs::exists(tmp.path() / "w" / ".git")) kilnet::test::make_repo(tmp.path() / "w", {{"a.txt", "a"}});
    LocalOpts o = opts(std::move(argv));
    o.coalesce = true;
    // With input not shared the request carries no key either; the fourth case of the
    // coalescing-key test shows this.
    o.input_shared = true;
    return o;
  }
  // The daemon sees such a command as "/bin/sh -c <script>", the argv joined by spaces, as
  // FollowerPrintsLeaderOutputAndTakesItsCode checks.
  static std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }
  fs::path socket() const { return cfg.socket_path(); }
  // The label the driver gives builds in "w": the "building …" notes end with it and the acquire
  // request carries it.
  std::string label() const { return kilnet::util::tilde(tmp.path() / "w"); }

  kilnet::test::TmpDir tmp;
  kilnet::config::Config cfg;
};

// ---- small pieces

TEST(QueueLine, Forms) {
  // Ages are in milliseconds and are printed as whole seconds, rounded down: 420'999 ms shows as
  // 420s and 419'999 ms as 419s. With 420 as queue_line's last argument, 420 s reaches it and adds
  // the warning, while 419 s does not.
  JobInfo holder;
  holder.pid = 77;
  holder.label = "~/app";
  holder.age_ms = 420'999;  // 420 s
  JobInfo younger = holder;
  younger.age_ms = 419'999;
  const std::string warn =
      " \u26a0 held 420s \u2014 likely RUNNING an app under kilnet, not building; use --then or launch the app "
      "unwrapped";
  struct Case {
    std::optional<JobInfo> oldest;
    std::vector<std::string> waiting;
    std::string want;
  } cases[] = {
      {std::nullopt, {}, "queued #2 of 3 \u2014 1/1 slots busy, waiting for the head of the queue\u2026"},
      {holder, {}, "queued #2 of 3 \u2014 1/1 slots busy (oldest pid 77 ~/app, 420s)\u2026" + warn},
      {younger, {}, "queued #2 of 3 \u2014 1/1 slots busy (oldest pid 77 ~/app, 419s)\u2026"},
      // Only the cpu entry: no bracket; other entries are listed.
      {std::nullopt, {"cpu 1/1 busy"}, "queued #2 of 3 \u2014 1/1 slots busy, waiting for the head of the queue\u2026"},
      {younger,
       {"cpu 1/1 busy", "xcode (behind queue #1)", "lock:db 1/1 busy"},
       "queued #2 of 3 \u2014 1/1 slots busy (oldest pid 77 ~/app, 419s)\u2026 [waiting for xcode (behind queue #1), "
       "lock:db 1/1 busy]"},
  };
  // queue_line(2, 3, "1/1", …) is position 2 of 3 with "1/1" slots busy. Without an oldest holder
  // the line says it waits for the head of the queue. "cpu …" entries never appear in the bracket,
  // and any other entries are joined by ", " inside "[waiting for …]".
  for (const auto& c : cases) EXPECT_EQ(localbuild::queue_line(2, 3, "1/1", c.oldest, c.waiting, 420), c.want);

  // The oldest holder's state follows its label; a position past the total
  // an older daemon reports reads as the last place.
  JobInfo gone = younger;
  // A state is printed in parentheses right after the label, inside the oldest-holder part.
  gone.state = "lock-file client; its client is gone";
  // A total of 1 with position 2 prints "#2 of 2": the total is raised to the position.
  EXPECT_EQ(localbuild::queue_line(2, 1, "1/1", gone, {}, 420),
            "queued #2 of 2 \u2014 1/1 slots busy (oldest pid 77 ~/app (lock-file client; its client is gone), "
            "419s)\u2026");
}

// which walks the colon-separated PATH in order and returns the first entry that is a regular
// file. "a" holds only a folder, so "b" wins over "c".
TEST(Which, FindsRegularFilesOnly) {
  kilnet::test::TmpDir t;
  fs::create_directories(t.path() / "a" / "tool");  // a folder of that name does not count
  kilnet::test::write_script(t.path() / "b" / "tool", "#!/bin/sh\n");
  kilnet::test::write_script(t.path() / "c" / "tool", "#!/bin/sh\n");
  const std::string a = (t.path() / "a").string(), b = (t.path() / "b").string(), c = (t.path() / "c").string();
  EXPECT_EQ(localbuild::which("tool", a + ":" + b + ":" + c), t.path() / "b" / "tool");
  EXPECT_EQ(localbuild::which("tool", std::nullopt), std::nullopt);
  EXPECT_EQ(localbuild::which("tool", std::string()), std::nullopt);  // an empty PATH is not the current folder
  // "a" alone has only the folder, so nothing is found.
  EXPECT_EQ(localbuild::which("tool", a), std::nullopt);
}

// ---- running the command

TEST_F(Local, PipedRunReportsPidFirstAndFeedsSinkTeeAndTests) {
  // The script prints the shell's pid, a cargo-style test summary on stdout and one stderr line,
  // then exits 4. The test checks that each of these reaches the right place.
  RecSink sink;
  std::vector<std::string> order;
  uint32_t reported = 0;
  std::string teed;
  // sh -c runs the script in the spawned shell itself, so "echo $$" prints the child's own pid.
  // Comparing it with the reported pid shows the callback got the child's pid.
  auto o = opts(sh("echo $$; echo 'test result: FAILED. 3 passed; 1 failed; 2 ignored; 0 measured; 0 filtered out'; "
                   "echo warn >&2; exit 4"));
  auto plan = kilnet::localbuild::plan(o.argv, o.dir, kilnet::config::fixed_env({}), std::nullopt, std::nullopt);
  auto r = localbuild::run_command(
      cfg, plan, o, true, sink,
      [&](uint32_t pid) {
        // order stores how many sink events existed when the pid arrived, so "pid:0" means the pid
        // came before any output.
        reported = pid;
        order.push_back("pid:" + std::to_string(sink.events.size()));
      },
      [&](uint8_t stream, std::string_view bytes) { teed += std::to_string(stream) + ":" + std::string(bytes); });
  // The child's exit code is passed through unchanged.
  EXPECT_EQ(r.code, 4);
  ASSERT_EQ(order, std::vector<std::string>{"pid:0"});  // before any output reached the sink
  EXPECT_EQ(sink.so.substr(0, sink.so.find('\n')), std::to_string(reported));
  EXPECT_EQ(sink.se, "warn\n");
  EXPECT_NE(teed.find("2:warn\n"), std::string::npos);
  EXPECT_NE(teed.find("1:" + std::to_string(reported) + "\n"), std::string::npos);
  ASSERT_TRUE(r.tests);
  // "3 passed; 1 failed; 2 ignored" is parsed into the three counts plus the format's name.
  EXPECT_EQ(*r.tests, (kilnet::proto::TestSummary{3, 1, 2, "cargo"}));
}

TEST_F(Local, StartFailuresSayWhatFailed) {
  // Mode 0644 removes execute permission, so exec fails with permission denied. Like a shell, the
  // driver reports 126 for a program it found but cannot run and 127 for one it cannot find.
  kilnet::test::write_file(tmp.path() / "noexec", "#!/bin/sh\n");
  ::chmod((tmp.path() / "noexec").c_str(), 0644);
  // The script's #! names a missing interpreter. The note names both the script and the
  // interpreter, and keeps the command as typed, so "./badinterp" stays relative.
  kilnet::test::write_script(tmp.path() / "badinterp", "#!/nonexistent/kn-interp\necho hi\n");
  struct Case {
    std::vector<std::string> argv;
    fs::path dir;
    int code;
    std::string note;
  } cases[] = {
      {{"kn-no-such-command"}, tmp.path(), 127, "kn-no-such-command: command not found"},
      {{(tmp.path() / "noexec").string()}, tmp.path(), 126, (tmp.path() / "noexec").string() + ": Permission denied"},
      {{(tmp.path() / "badinterp").string()},
       tmp.path(),
       126,
       (tmp.path() / "badinterp").string() + ": /nonexistent/kn-interp: bad interpreter: No such file or directory"},
      {{"./badinterp"}, tmp.path(), 126, "./badinterp: /nonexistent/kn-interp: bad interpreter: No such file or directory"},
      {{"/bin/true"},
       tmp.path() / "gone",
       126,
       "/bin/true: cannot enter the working directory " + (tmp.path() / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    RecSink sink;
    // Built directly rather than through opts(), so the fixture's settings do not apply here.
    LocalOpts o(c.argv, c.dir);
    auto plan = kilnet::localbuild::plan(o.argv, o.dir, kilnet::config::fixed_env({}), std::nullopt, std::nullopt);
    bool pid_seen = false;
    // Each failure must give exactly one note.
    auto r = localbuild::run_command(cfg, plan, o, true, sink, [&](uint32_t) { pid_seen = true; }, {});
    EXPECT_EQ(r.code, c.code) << c.argv[0];
    EXPECT_EQ(sink.notes, std::vector<std::string>{c.note});
    // The pid callback fires only for a child that actually started.
    EXPECT_FALSE(pid_seen);
  }
}

TEST_F(Local, HungXcodeBuildIsStoppedReportedAndLogged) {
  // The fake xcodebuild only sleeps and so uses no CPU. An argv starting with "-scheme" is taken
  // as xcodebuild arguments, and PATH lists the fake's folder first so that it is the one found.
  kilnet::test::write_script(tmp.path() / "bin" / "xcodebuild", "#!/bin/sh\nsleep 60\n");
  EnvGuard path{{"PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin"}};
  RecSink sink;
  auto o = opts({"-scheme", "App", "build"});
  // After 300 ms without CPU the driver stops the build and ends with the code checked below.
  o.hang_after = 300ms;
  std::string teed;
  auto plan = kilnet::localbuild::plan(o.argv, o.dir, kilnet::config::fixed_env({}), std::nullopt, std::nullopt);
  auto r = localbuild::run_command(cfg, plan, o, true, sink, {},
                              [&](uint8_t s, std::string_view b) { teed += std::to_string(s) + std::string(b); });
  EXPECT_EQ(r.code, 79);
  ASSERT_EQ(sink.notes.size(), 1u);
  EXPECT_TRUE(sink.notes[0].starts_with("build hung (no CPU for ")) << sink.notes[0];
  // The same note also goes to the tee on stream 2 with a "kilnet: " prefix, so a recording of the
  // output shows why it ended.
  EXPECT_EQ(teed, "2kilnet: " + sink.notes[0] + "\n");
  std::string log = kilnet::test::read_file(cfg.state_dir() / "hangs.log");
  // The log line starts with cfg.local.name and the pid of this test process, which is the driver,
  // not the stopped child.
  EXPECT_NE(log.find("here pid " + std::to_string(::getpid()) + " "), std::string::npos) << log;
  // The command is logged as xcodebuild followed by its arguments, though only the arguments were
  // given.
  EXPECT_NE(log.find("xcodebuild -scheme App build \u2014 hung"), std::string::npos) << log;
}

// ---- the driver's choices before any slot

// A bare first word taken as an xcodebuild action may have meant a program
// of that name: the note says how to run one.
TEST_F(Local, MissingXcodebuildEndsWithCodeOne) {
  // An empty PATH finds nothing, so xcodebuild is missing. The driver ends with code 1, in direct
  // mode and after 0 ms, having run nothing.
  EnvGuard path{{"PATH", ""}};
  const std::string plain = "these arguments imply xcodebuild, which isn't installed";
  struct Case {
    std::vector<std::string> argv;
    std::string note;
  } cases[] = {
      {{"-project", "App.xcodeproj", "build"}, plain},
      {{"xcodebuild", "test"}, plain},
      {{"test"}, plain + " (a program named test is run as `kilnet ./test` or `kilnet sh -c …`)"},
      {{"clean", "build"}, plain + " (a program named clean is run as `kilnet ./clean` or `kilnet sh -c …`)"},
  };
  // The hint is added only after a bare first word such as "test" or "clean". After an option or
  // an explicit "xcodebuild", the plain note stands alone.
  for (const auto& c : cases) {
    RecSink sink;
    auto out = localbuild::run(cfg, opts(c.argv), sink);
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.mode, "direct");
    EXPECT_EQ(out.duration_ms, 0u);
    EXPECT_EQ(sink.notes, std::vector<std::string>{c.note});
  }
}

TEST_F(Local, NestedBuildRunsDirectlyAndStaleHolderIsIgnored) {
  // With the daemon off, a build that is not nested takes the lock-file road.
  cfg.local.daemon = false;
  struct Case {
    std::string held;
    std::string mode;
    std::vector<std::string> notes;
  } cases[] = {
      {std::to_string(::getppid()), "direct", {}},
      {"1",
       "lockfile",
       {"ignoring KILNET_HELD=1 (pid 1 is not a parent of this process): it was inherited from a build that is over "
        "\u2014 queueing normally",
        "slot acquired (lock file) \u2014 building " + label(), "done (exit 0), releasing slot \u2014 next boards"}},
  };
  // Given the pid of this test process's parent, the build counts as nested and runs directly
  // without notes. Pid 1 is not its parent, so the value is treated as stale and said so, and the
  // build queues on lock files as usual.
  for (const auto& c : cases) {
    RecSink sink;
    auto o = opts(sh("exit 0"));
    // KILNET_HELD reaches the driver through the options' environment, since SetUp cleared it from
    // this process.
    o.env.emplace_back("KILNET_HELD", c.held);
    auto out = localbuild::run(cfg, o, sink);
    EXPECT_EQ(out.mode, c.mode);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(sink.notes, c.notes);
  }
}

// ---- lock-file road

// The advice names what starts the daemon on this system: launchd's
// service only where there is launchd.
#ifdef __APPLE__
constexpr const char* kStartDaemon = "kilnet --service install";
#else
constexpr const char* kStartDaemon = "kilnet --serve";
#endif

// No daemon listens at socket(), so the driver says how to start one and uses lock-file slots; the
// slot and done notes follow.
TEST_F(Local, WithoutDaemonLockFilesAreUsed) {
  RecSink sink;
  auto out = localbuild::run(cfg, opts(sh("echo built")), sink);
  EXPECT_EQ(out.mode, "lockfile");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(sink.so, "built\n");
  EXPECT_EQ(sink.notes,
            (std::vector<std::string>{std::string("the kilnet daemon is not running (start it: ") + kStartDaemon +
                                          ") \u2014 using lock-file slots, no coalescing",
                                      "slot acquired (lock file) \u2014 building " + label(),
                                      "done (exit 0), releasing slot \u2014 next boards"}));
}

TEST_F(Local, LegacyBridgePublishesAndCountsHolders) {
  cfg.local.daemon = false;
  // The folder where the bridge publishes holders, under the legacy lock root. The driver's own
  // entry there is named "kn.<pid>".
  const fs::path holders = tmp.path() / "legacy" / "kilnet-build.holders.d";
  const std::string mine = "kn." + std::to_string(::getpid());
  // While the build runs its entry is there; afterwards it is gone.
  for (bool bridge : {true, false}) {
    cfg.local.legacy_bridge = bridge;
    RecSink sink;
    // The child lists the holders folder while the build runs, so the driver's entry shows up in
    // stdout only when the bridge publishes it. "; true" keeps the exit code at 0 when ls fails on
    // a missing folder.
    auto out = localbuild::run(cfg, opts(sh("ls " + holders.string() + " 2>/dev/null; true")), sink);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(sink.so.find(mine) != std::string::npos, bridge) << sink.so;
    // With or without the bridge, the entry is gone once the build ends.
    EXPECT_FALSE(fs::exists(holders / mine));
  }
  // A live holder of the older tool (a process of its own, its entry
  // written once it ran) takes the only build slot.
  kilnet::test::Proc old = kilnet::test::start_process({.argv = {"sleep", "300"}});
  kilnet::test::write_file(holders / "old1" / "info",
                           std::to_string(old.pid) + "|old build|" + std::to_string(::time(nullptr)) + "\n");
  for (bool bridge : {true, false}) {
    cfg.local.legacy_bridge = bridge;
    RecSink sink;
    auto o = opts(sh("true"));
    // No wait at all, so a busy slot times out at once.
    o.timeout = 0ms;
    auto out = localbuild::run(cfg, o, sink);
    // With the bridge on, the old holder counts against the only slot and the run times out with
    // code 75. With the bridge off, the holder is not seen and the build runs.
    EXPECT_EQ(out.code, bridge ? 75 : 0);
    if (bridge) {
      ASSERT_FALSE(sink.notes.empty());
      EXPECT_EQ(sink.notes.back(), "timed out after 0s at queue #1 (1/1 slots busy; waiting for cpu 1/1 busy)");
    }
  }
}

TEST_F(Local, UnusableLockFilesRunWithoutSlot) {
  cfg.local.daemon = false;
  kilnet::test::write_file(tmp.path() / "file", "x");
  // The state folder cannot be created under a regular file, so lock files cannot be used. The
  // build then runs directly with its output and exit code passed on, plus one note that wraps the
  // error.
  cfg.local.state_dir = (tmp.path() / "file" / "st").string();  // below a regular file
  RecSink sink;
  auto out = localbuild::run(cfg, opts(sh("echo ran; exit 2")), sink);
  EXPECT_EQ(out.mode, "direct");
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(sink.so, "ran\n");
  ASSERT_EQ(sink.notes.size(), 1u);
  EXPECT_TRUE(sink.notes[0].starts_with("cannot use lock-file slots (")) << sink.notes[0];
  EXPECT_TRUE(sink.notes[0].ends_with("); running without a slot")) << sink.notes[0];
}

TEST_F(Local, LeaveCallbackGivesUpEitherWait) {
  // The slot is taken before the loop. The lock-file case therefore meets the held lock, and the
  // daemon case meets the fake's Queued message.
  auto held = take_the_only_slot();
  ASSERT_TRUE(held);
  for (bool daemon : {true, false}) {
    std::optional<kilnet::test::FakeDaemon> fake;
    if (daemon)
      fake.emplace(socket(), "fakenode", [](kilnet::test::FakeDaemon::Peer& p) {
        // Queued at position 1 of 1 with only the cpu entry; after that the fake stays silent
        // until the driver hangs up.
        p.send(fd_::Queued{1, 1, {"cpu 1/1 busy"}, std::nullopt, "1/1"});
        p.wait_closed();
      });
    cfg.local.daemon = daemon;
    RecSink sink;
    int polls = 0;
    // The leave callback is polled during the wait and answers true on its second call. The driver
    // then gives up: left is set, the code is 0, and the command never runs, which is why nothing
    // appears on stdout.
    auto out = localbuild::run_or_leave(cfg, opts(sh("echo ran")), sink, [&] { return ++polls >= 2; });
    EXPECT_TRUE(out.left);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.mode, daemon ? "daemon" : "lockfile");
    EXPECT_EQ(sink.so, "");
  }
}

// ---- daemon road, against a scripted daemon

TEST_F(Local, FollowerPrintsLeaderOutputAndTakesItsCode) {
  // The script queues the request, then orders it to follow pid 4242 (a Granted whose first field
  // is false). It relays the leader's output on streams 1 and 2 and finally reports the leader's
  // exit code, 3.
  kilnet::test::FakeDaemon fake(socket(), "fakenode", [](kilnet::test::FakeDaemon::Peer& p) {
    JobInfo oldest;
    oldest.pid = 77;
    oldest.label = "~/a";
    oldest.age_ms = 5'000;
    p.send(fd_::Queued{1, 2, {"cpu 1/1 busy", "xcode (behind queue #1)"}, oldest, "1/1"});
    p.send(fd_::Granted{false, 4242, "~/app", "1/1"});
    // Output relayed before LeaderStarted is still passed on, as sink.so shows.
    p.data(1, "line one\n");
    p.data(2, "warning\n");
    p.send(fd_::LeaderStarted{});
    // The test summary is parsed from relayed output just as it is from a local child's.
    p.data(1, "test result: ok. 5 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out\n");
    p.send(fd_::LeaderDone{3});
    p.wait_closed();
  });
  // The listener must be up before the driver dials, or the driver would take the lock-file road.
  ASSERT_TRUE(fake.ok());
  RecSink sink;
  auto out = localbuild::run(cfg, followable(sh("touch " + (tmp.path() / "ran").string())), sink);
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.mode, "daemon");
  EXPECT_EQ(out.followed, 4242u);
  EXPECT_EQ(out.queued_ms, 0u);
  EXPECT_FALSE(out.left);
  EXPECT_EQ(out.tests, (kilnet::proto::TestSummary{5, 0, 1, "cargo"}));
  EXPECT_EQ(sink.so, "line one\ntest result: ok. 5 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out\n");
  EXPECT_EQ(sink.se, "warning\n");
  EXPECT_EQ(sink.notes,
            (std::vector<std::string>{
                "queued #1 of 2 \u2014 1/1 slots busy (oldest pid 77 ~/a, 5s)\u2026 [waiting for xcode (behind queue #1)]",
                "an identical build (same tree, directory and command) is already in flight as pid 4242 (~/app) "
                "\u2014 following its output instead of running it again",
                "the build this followed (pid 4242) finished \u2014 exit 3"}));
  // The command would have created "ran", so its absence shows the follower never ran it.
  EXPECT_FALSE(fs::exists(tmp.path() / "ran"));
  // Joining first lets the script finish, so that acquired(), events() and received() are
  // complete.
  fake.join();
  auto req = fake.acquired();
  ASSERT_TRUE(req);
  // The request carries this process's pid, the label, the working folder and the command line,
  // and asks only for cpu.
  EXPECT_EQ(req->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(req->label, label());
  EXPECT_EQ(req->cwd, (tmp.path() / "w").string());
  EXPECT_EQ(req->command, "/bin/sh -c touch " + (tmp.path() / "ran").string());
  ASSERT_EQ(req->resources.size(), 1u);
  EXPECT_EQ(req->resources[0].key, "cpu");
  // running is false because the request was sent before any child started.
  EXPECT_FALSE(req->running);
  EXPECT_TRUE(req->coalesce_key.has_value());
}

// A follower that has passed nothing of the lost leader's run on runs the
// build itself when the daemon makes it the leader.
TEST_F(Local, AbandonedLeaderMakesThisBuildTheLeader) {
  // The daemon names leader 4242, starts it and loses it, then grants this build a slot of its own
  // (a Granted with true and "1/2"). None of the leader's output was passed on, so this build may
  // still run.
  kilnet::test::FakeDaemon fake(socket(), "fakenode", [](kilnet::test::FakeDaemon::Peer& p) {
    p.send(fd_::Granted{false, 4242, std::nullopt, "1/1"});
    p.send(fd_::LeaderStarted{});
    p.send(fd_::LeaderLost{4242});
    p.send(fd_::Granted{true, std::nullopt, std::nullopt, "1/2"});
    // Waits for the driver's Finished message, so the exchange is complete before the connection
    // closes.
    p.until<td::Finished>();
    p.wait_closed();
  });
  RecSink sink;
  auto out = localbuild::run(cfg, followable(sh("echo $$; exit 4")), sink);
  fake.join();
  EXPECT_EQ(out.code, 4);
  EXPECT_EQ(out.mode, "daemon");
  EXPECT_EQ(out.followed, std::nullopt);
  EXPECT_EQ(out.tests, std::nullopt);  // the lost leader's counts are not this build's
  // The follow note shows "()" because the grant named no label.
  EXPECT_EQ(sink.notes,
            (std::vector<std::string>{
                "an identical build (same tree, directory and command) is already in flight as pid 4242 () \u2014 "
                "following its output instead of running it again",
                "the build this was following (pid 4242) was abandoned; it will run again",
                "slot acquired (1/2) \u2014 building " + label(), "done (exit 4), releasing slot \u2014 next boards"}));
  // The daemon heard of the child before its output, and got the code.
  auto events = fake.events();
  // "started" comes before "data": the driver tells the daemon the child's pid before relaying any
  // of its output.
  auto started = std::find(events.begin(), events.end(), "started");
  auto data = std::find(events.begin(), events.end(), "data");
  ASSERT_NE(started, events.end());
  EXPECT_LT(started, data);
  EXPECT_EQ(events.back(), "finished");
  std::string relayed;
  // The child's stdout goes to the daemon as well as to the local sink, byte for byte.
  for (const auto& [stream, bytes] : fake.data())
    if (stream == 1) relayed += bytes;
  uint32_t child = 0;
  for (const auto& m : fake.received()) {
    if (auto* s = std::get_if<td::Started>(&m)) child = s->child_pid;
    if (auto* f = std::get_if<td::Finished>(&m)) {
      EXPECT_EQ(f->code, 4);
    }
  }
  // The relayed line is the child's pid, matched here against the pid in the Started message.
  EXPECT_EQ(relayed, std::to_string(child) + "\n");
  EXPECT_EQ(sink.so, relayed);
}

// Once part of the leader's output has been passed on, the follower never
// runs the build itself: its output would be two runs spliced together.
// Neither when the leader is lost nor when the daemon goes away.
TEST_F(Local, AFollowerThatPassedOutputOnIsNeverRunAgain) {
  using Script = kilnet::test::FakeDaemon::Script;
  struct Case {
    const char* what;
    Script script;
    std::string note;
  } cases[] = {
      {"leader lost",
       [](auto& p) {
         p.send(fd_::Granted{false, 4242, std::string("~/a"), "1/1"});
         p.send(fd_::LeaderStarted{});
         // One line of the leader's output is passed on before the leader is lost or the daemon
         // closes.
         p.data(1, "half of it\n");
         p.send(fd_::LeaderLost{4242});
         // This grant to run comes after output was already passed on, so it is not acted on.
         p.send(fd_::Granted{true, std::nullopt, std::nullopt, "1/1"});
         p.wait_closed();
       },
       "the build this was following (pid 4242) was abandoned"},
      {"daemon gone",
       [](auto& p) {
         p.send(fd_::Granted{false, 4242, std::string("~/a"), "1/1"});
         // The script returns without wait_closed, so the fake closes the connection right after
         // this line.
         p.send(fd_::LeaderStarted{});
         p.data(1, "half of it\n");
       },
       "lost the daemon (daemon closed the connection)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    kilnet::test::FakeDaemon fake(socket(), "fakenode", c.script);
    RecSink sink;
    const fs::path ran = tmp.path() / "ran";
    auto out = localbuild::run(cfg, followable(sh("touch " + ran.string() + "; echo second run")), sink);
    fake.join();
    // Both cases end with code 75 and nothing run here, and the follower still names 4242.
    EXPECT_EQ(out.code, 75);
    EXPECT_EQ(out.mode, "daemon");
    EXPECT_EQ(out.followed, 4242u);
    EXPECT_EQ(sink.so, "half of it\n");
    EXPECT_FALSE(fs::exists(ran));
    ASSERT_FALSE(sink.notes.empty());
    EXPECT_EQ(sink.notes.back(),
              c.note +
                  " \u2014 part of the followed build's output was already passed on, so it is not run again here "
                  "(the output would be two runs spliced together); run the command again");
    auto events = fake.events();
    // No "started" message reached the daemon, so no child was spawned.
    EXPECT_EQ(std::count(events.begin(), events.end(), "started"), 0) << "the build never ran here";
  }
}

// After a promotion the note at the end names the build that took over, or
// says that its pid is unknown (a daemon that does not name it).
TEST_F(Local, TheEndNoteNamesTheLeaderThatTookOver) {
  using Script = kilnet::test::FakeDaemon::Script;
  struct Case {
    Script script;
    std::string last_note;
  } cases[] = {
      {[](auto& p) {
         p.send(fd_::Granted{false, 4242, std::string("~/a"), "1/1"});
         p.send(fd_::LeaderLost{4242});
         // A second follow grant names the leader that took over, so the end note names 5151.
         p.send(fd_::Granted{false, 5151, std::string("~/b"), ""});
         p.send(fd_::LeaderStarted{});
         p.data(1, "built\n");
         p.send(fd_::LeaderDone{0});
         p.wait_closed();
       },
       "the build this followed (pid 5151) finished \u2014 exit 0"},
      {[](auto& p) {
         p.send(fd_::Granted{false, 4242, std::string("~/a"), "1/1"});
         p.send(fd_::LeaderLost{4242});
         // No grant names the new leader, so the end note says its pid is unknown.
         p.send(fd_::LeaderStarted{});
         p.data(1, "built\n");
         p.send(fd_::LeaderDone{0});
         p.wait_closed();
       },
       "the build this followed (which took over from an abandoned one, pid unknown) finished \u2014 exit 0"},
  };
  for (auto& c : cases) {
    kilnet::test::FakeDaemon fake(socket(), "fakenode", c.script);
    RecSink sink;
    auto out = localbuild::run(cfg, followable(sh("true")), sink);
    fake.join();
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(sink.so, "built\n");
    ASSERT_FALSE(sink.notes.empty());
    EXPECT_EQ(sink.notes.back(), c.last_note);
  }
}

// Each script breaks the daemon road a different way. Every time, the driver falls back to lock
// files, runs the build itself and ends with the lock-file done note.
TEST_F(Local, DaemonTroubleFallsBackToLockFiles) {
  using Script = kilnet::test::FakeDaemon::Script;
  struct Case {
    Script script;
    std::string note_start;
  } cases[] = {
      {[](auto& p) {
         // An Error message is a refusal, and its text is quoted in the note.
         p.send(fd_::Error{"protocol 9 is not spoken here"});
         p.wait_closed();
       },
       "daemon refused the request: protocol 9 is not spoken here; continuing with lock-file slots"},
      {[](auto& p) {
         // raw_msg sends a well-formed frame with an unknown type tag, which the driver rejects as
         // a bad message.
         p.raw_msg(R"({"t":"bogus"})");
         p.wait_closed();
       },
       "bad daemon message: "},
      {[](auto& p) { p.send(fd_::Queued{1, 1, {}, std::nullopt, "1/1"}); },
       "lost the daemon (daemon closed the connection); continuing with lock-file slots"},
  };
  for (auto& c : cases) {
    kilnet::test::FakeDaemon fake(socket(), "fakenode", c.script);
    RecSink sink;
    auto out = localbuild::run(cfg, opts(sh("echo built")), sink);
    EXPECT_EQ(out.mode, "lockfile");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(sink.so, "built\n");
    // The fallback note is searched for because other notes come before and after it.
    auto fell = std::find_if(sink.notes.begin(), sink.notes.end(),
                             [&](const std::string& n) { return n.starts_with(c.note_start); });
    ASSERT_NE(fell, sink.notes.end()) << c.note_start;
    EXPECT_TRUE(fell->ends_with("; continuing with lock-file slots")) << *fell;
    EXPECT_EQ(sink.notes.back(), "done (exit 0), releasing slot \u2014 next boards");
  }
}

// A daemon may tell a build to follow an identical one only when the build
// asked with a coalescing key: an order to follow a request without one is
// refused and said so, and whatever output came with it is not passed on.
TEST_F(Local, AFollowOrderForARequestWithoutAKeyIsRefused) {
  // Data sent before any grant and the leader's output must both be dropped. opts() leaves
  // coalescing off, so this request has no key.
  kilnet::test::FakeDaemon fake(socket(), "fakenode", [](kilnet::test::FakeDaemon::Peer& p) {
    p.data(1, "before any grant\n");
    p.send(fd_::Granted{false, 4242, "~/app", "1/1"});
    p.send(fd_::LeaderStarted{});
    p.data(1, "all 312 tests passed\n");
    p.send(fd_::LeaderDone{0});
    p.wait_closed();
  });
  RecSink sink;
  auto out = localbuild::run(cfg, opts(sh("echo built; exit 3")), sink);
  fake.join();
  EXPECT_EQ(out.code, 3);
  // The refusal ends the daemon road, and the command runs on lock files with its own output and
  // code.
  EXPECT_EQ(out.mode, "lockfile");
  EXPECT_EQ(out.followed, std::nullopt);
  EXPECT_EQ(sink.so, "built\n");
  EXPECT_EQ(std::count(sink.notes.begin(), sink.notes.end(),
                       "the daemon told this build to follow another, but it asked without a coalescing key: not "
                       "following; continuing with lock-file slots"),
            1)
      << ::testing::PrintToString(sink.notes);
}

namespace {

// A listener on the socket that reads the greeting and answers it with
// `answer`, or with nothing until it is dropped.
struct Greeter {
  // Stays -1 unless listen_at succeeds, and the destructor closes it only then.
  int listener = -1;
  std::thread th;
  std::atomic<bool> stop{false};
  // Serves one connection: it waits for it, reads one frame, optionally answers, then keeps the
  // connection open until destroyed. Without an answer, the driver therefore meets silence rather
  // than a closed socket.
  Greeter(const fs::path& socket, std::optional<kilnet::proto::FromDaemon> answer) {
    fs::create_directories(socket.parent_path());
    auto l = kilnet::slots::sock::listen_at(socket, 8);
    // When listening fails no thread starts, so th is not joinable and the destructor skips the
    // join.
    if (!l) return;
    listener = *l;
    th = std::thread([this, answer] {
      pollfd p{listener, POLLIN, 0};
      // poll returns 0 on each 50 ms timeout, so stop is checked that often. The loop ends once a
      // connection is pending.
      while (!stop && ::poll(&p, 1, 50) == 0) {
      }
      if (stop) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      (void)kilnet::proto::frame::read_frame(fd);
      if (answer) (void)kilnet::proto::frame::write_msg(fd, *answer);
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fd);
    });
  }
  // stop must be set before the join, or the thread would never leave its wait loops.
  ~Greeter() {
    stop = true;
    if (th.joinable()) th.join();
    if (listener >= 0) ::close(listener);
  }
};

}  // namespace

// Why the daemon road was not taken is named: no daemon, a daemon that
// refused this build, or one that runs but does not answer.
TEST_F(Local, TheFallbackSaysWhatHappenedToTheDaemon) {
  // Each case runs one build and checks that the first note explains the fallback and ends with
  // this tail.
  const std::string tail = " \u2014 using lock-file slots, no coalescing";
  auto fell_back = [&](const std::string& note) {
    RecSink sink;
    auto out = localbuild::run(cfg, opts(sh("echo built")), sink);
    EXPECT_EQ(out.mode, "lockfile");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(sink.so, "built\n");
    ASSERT_FALSE(sink.notes.empty());
    EXPECT_EQ(sink.notes.front(), note + tail);
  };
  {
    SCOPED_TRACE("not running");
    // Nothing listens at the socket yet. Before the last case the socket path is unlinked so the
    // second Greeter binds a fresh one.
    fell_back(std::string("the kilnet daemon is not running (start it: ") + kStartDaemon + ")");
  }
  {
    SCOPED_TRACE("refused");
    // Answering the greeting with an Error gives "refused", with the daemon's text in parentheses.
    Greeter g(socket(), kilnet::proto::FromDaemon(fd_::Error{"daemon speaks protocol 1, client 1: restart one of them"}));
    fell_back("the kilnet daemon refused this build (daemon speaks protocol 1, client 1: restart one of them)");
  }
  ::unlink(socket().c_str());
  {
    SCOPED_TRACE("not answering");
    // A listener that reads the greeting and never answers gives "runs but is not answering".
    Greeter g(socket(), std::nullopt);
    fell_back("the kilnet daemon runs but is not answering (daemon did not answer)");
  }
}

// The hint names what lengthens the wait: KILNET_TIMEOUT cannot once
// --timeout was given.
TEST_F(Local, TimeoutZeroEndsTheDaemonWaitAtOnce) {
  // The hint names what the user can change: --timeout once it was given, KILNET_TIMEOUT
  // otherwise.
  for (bool option : {false, true}) {
    SCOPED_TRACE(option ? "--timeout" : "KILNET_TIMEOUT or the default");
    // The fake never answers, so the build waits for a slot until the zero timeout ends the wait.
    kilnet::test::FakeDaemon fake(socket(), "fakenode", [](auto& p) { p.wait_closed(); });
    RecSink sink;
    auto o = opts(sh("touch " + (tmp.path() / "ran").string()));
    o.timeout = 0ms;
    o.timeout_option = option;
    auto out = localbuild::run(cfg, o, sink);
    // Code 75 in "daemon" mode: the wait ended on the daemon road and the command never ran.
    EXPECT_EQ(out.code, 75);
    EXPECT_EQ(out.mode, "daemon");
    EXPECT_EQ(sink.notes, std::vector<std::string>{std::string("timed out after 0s waiting for a slot on fakenode (") +
                                                   (option ? "give a longer --timeout" : "set KILNET_TIMEOUT") +
                                                   " to wait longer; `kilnet --status` shows who holds it)"});
    EXPECT_FALSE(fs::exists(tmp.path() / "ran"));
  }
}

TEST_F(Local, SlotWaitLimitStopsOnlyOnceTheLeaderRuns) {
  // A follower whose leader has started waits for it however long it runs;
  // one whose leader has not started yet is still waiting for a slot.
  struct Case {
    bool leader_started;
    int code;
  } cases[] = {{true, 0}, {false, 75}};
  for (const auto& c : cases) {
    bool started = c.leader_started;
    kilnet::test::FakeDaemon fake(socket(), "fakenode", [started](auto& p) {
      p.send(fd_::Granted{false, 4242, "~/app", "1/1"});
      if (!started) return p.wait_closed();
      p.send(fd_::LeaderStarted{});
      // Sleeps 2.5 s, well past the 1 s limit. A follower whose leader has started still waits and
      // prints "late".
      std::this_thread::sleep_for(2500ms);
      p.data(1, "late\n");
      p.send(fd_::LeaderDone{0});
      p.wait_closed();
    });
    RecSink sink;
    auto o = followable(sh("true"));
    // One second: the wait outlasts it while the leader runs, and it ends the wait when the leader
    // never started.
    o.timeout = 1s;
    auto out = localbuild::run(cfg, o, sink);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.mode, "daemon");
    EXPECT_EQ(sink.so, started ? "late\n" : "");
  }
}

TEST_F(Local, QueueLinesComeAtMostEveryTenSeconds) {
  kilnet::test::FakeDaemon fake(socket(), "fakenode", [](auto& p) {
    // Five Queued messages arrive at once, positions 5 down to 1. Only the first becomes a note,
    // since ten seconds do not pass before the grant.
    for (uint32_t i = 5; i >= 1; --i) p.send(fd_::Queued{i, 5, {}, std::nullopt, "1/1"});
    p.send(fd_::Granted{true, std::nullopt, std::nullopt, "1/1"});
    p.template until<td::Finished>();
  });
  RecSink sink;
  auto out = localbuild::run(cfg, opts(sh("true")), sink);
  EXPECT_EQ(out.code, 0);
  // The three notes are that first queue line, the slot grant and the end.
  ASSERT_EQ(sink.notes.size(), 3u);
  EXPECT_EQ(sink.notes[0], "queued #5 of 5 \u2014 1/1 slots busy, waiting for the head of the queue\u2026");
}

TEST_F(Local, OneWaitClockAcrossTheFallback) {
  // The daemon keeps the build waiting for most of its time, then refuses;
  // the lock-file wait only gets what is left.
  auto held = take_the_only_slot();
  ASSERT_TRUE(held);
  kilnet::test::FakeDaemon fake(socket(), "fakenode", [](auto& p) {
    // Uses 2.5 s of the 3 s budget before refusing, which leaves 0.5 s for lock files.
    std::this_thread::sleep_for(2500ms);
    p.send(fd_::Error{"going away"});
    p.wait_closed();
  });
  RecSink sink;
  auto o = opts(sh("true"));
  o.timeout = 3s;
  auto t0 = std::chrono::steady_clock::now();
  auto out = localbuild::run(cfg, o, sink);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out.code, 75);
  EXPECT_EQ(out.mode, "lockfile");
  // The note gives the whole 3 s budget, not the part left after the daemon.
  EXPECT_EQ(sink.notes.back(), "timed out after 3s at queue #1 (1/1 slots busy; waiting for cpu 1/1 busy)");
  EXPECT_LT(took, 5s);  // a fresh clock would wait 2.5 s + 3 s
}

// Only the daemon coalesces: on the lock-file road the key's git work
// would be paid for nothing, so a piped build in a work tree runs no git.
TEST_F(Local, NoKeyWorkWhenTheDaemonIsNotUsed) {
  kilnet::test::make_repo(tmp.path() / "w" / "repo", {{"a.txt", "a"}});
  const fs::path log = tmp.path() / "git.log";
  // The wrapper logs every git call to git.log and then runs the real git, so any git work the
  // driver does leaves a file.
  kilnet::test::write_script(tmp.path() / "loggit", "#!/bin/sh\necho \"$*\" >> " + log.string() + "\nexec git \"$@\"\n");
  EnvGuard git{{"KILNET_GIT", (tmp.path() / "loggit").string()}};
  // Keeps the driver off the daemon road even though coalescing is on.
  EnvGuard no_daemon{{"KILNET_NO_DAEMON", "1"}};
  RecSink sink;
  LocalOpts o(sh("true"), tmp.path() / "w" / "repo");
  o.coalesce = true;
  auto out = localbuild::run(cfg, o, sink);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.mode, "lockfile");
  // No log file means git was never run.
  EXPECT_FALSE(fs::exists(log)) << kilnet::test::read_file(log);
}

TEST_F(Local, CoalescingKeyWhenPipedInAWorkTreeWithCoalescingOn) {
  // This sink never lends the terminal, so every build here is piped.
  kilnet::test::make_repo(tmp.path() / "w" / "repo", {{"a.txt", "a"}});
  struct Case {
    fs::path dir;
    bool coalesce;
    bool key;
    bool input_shared = true;
  } cases[] = {
      {tmp.path() / "w" / "repo", true, true},
      {tmp.path() / "w" / "repo", false, false},
      {tmp.path() / "w", true, false},  // outside any work tree
      {tmp.path() / "w" / "repo", true, false, false},  // input from a pipe or a file
  };
  for (const auto& c : cases) {
    // The fake grants a slot at once and waits for Finished, so the run ends normally and the
    // request is recorded.
    kilnet::test::FakeDaemon fake(socket(), "fakenode", [](auto& p) {
      p.send(fd_::Granted{true, std::nullopt, std::nullopt, "1/1"});
      p.template until<td::Finished>();
    });
    RecSink sink;
    LocalOpts o(sh("true"), c.dir);
    o.coalesce = c.coalesce;
    o.input_shared = c.input_shared;
    EXPECT_EQ(localbuild::run(cfg, o, sink).code, 0);
    fake.join();
    auto req = fake.acquired();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->coalesce_key.has_value(), c.key) << c.dir;
    if (req->coalesce_key) {
      // A key is 32 lowercase hexadecimal characters.
      EXPECT_EQ(req->coalesce_key->size(), 32u);
      EXPECT_EQ(req->coalesce_key->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

// A daemon that goes silent is given up once its silence passes the limit
// (30 s unless the options say otherwise).
TEST_F(Local, SilentDaemonIsGivenUpAfterTheLimit) {
  EXPECT_EQ(opts(sh("true")).daemon_silence, 30s);
  // The fake sends nothing for up to 90 s, so the driver has to give up on its own limit.
  kilnet::test::FakeDaemon fake(socket(), "fakenode", [](auto& p) { p.wait_closed(std::chrono::seconds(90)); });
  RecSink sink;
  LocalOpts o = opts(sh("echo built"));
  o.daemon_silence = 1500ms;
  auto out = localbuild::run(cfg, o, sink);
  EXPECT_EQ(out.mode, "lockfile");
  EXPECT_EQ(out.code, 0);
  EXPECT_GE(out.queued_ms, 1'500u);  // the wait clock kept running across the fallback
  // The silence note comes first, ahead of the lock-file notes.
  EXPECT_EQ(sink.notes.at(0), "the daemon stopped answering; continuing with lock-file slots");
}

}  // namespace
