// This machine's status report, from a real daemon and from lock files held
// and queued for by other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "proto/msg.hpp"
#include "slots/fsslots.hpp"
#include "slots/local_status.hpp"
#include "support/child.hpp"
#include "support/daemon_harness.hpp"
#include "util/time.hpp"

using namespace kilnet;
using namespace kilnet::test::daemon;
namespace fdm = proto::from_daemon;
namespace tdm = proto::to_daemon;

namespace {

// A lock-file slot client in a process of its own (the slots helper program),
// holding or waiting for slots until it is released or killed.
class Client {
 public:
  Client(const fs::path& state, const std::string& keys, const std::string& label,
         std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {SLOTS_HELPER, state.string(), keys, "--label", label, "--cap", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Client(const Client&) = delete;
  ~Client() {
    kill9();
    close(in_);
    close(out_);
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // The first word of the helper's next line ("granted", "wait", ...).
  std::string next_word(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line.substr(0, line.find(' '));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[256];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A process that only sleeps, for entries that need a live pid.
struct Sleeper : kilnet::test::Proc {
  Sleeper() : Proc(kilnet::test::start_process({.argv = {"sleep", "300"}})) {}
};

pid_t reaped_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// The report with every age set to 0, for comparing two readings.
proto::StatusReport ageless(proto::StatusReport r) {
  for (auto* jobs : {&r.running, &r.queued, &r.following, &r.remote, &r.foreign})
    for (auto& j : *jobs) j.age_ms = 0;
  return r;
}

class LocalStatus : public ::testing::Test {
 protected:
  TmpDir t;
  DaemonEnv env{t};

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    env.apply();
  }

  config::Config load(const std::string& text) {
    write_file(env.config, text);
    auto cfg = config::Config::load();
    EXPECT_TRUE(cfg) << cfg.error();
    return cfg ? *cfg : config::Config{};
  }

  // A holder entry of the older shell tool: "<root>/kilnet-build.holders.d/<entry>/info".
  void legacy_holder(const std::string& entry, const std::string& info) {
    const fs::path dir = env.lockroot / "kilnet-build.holders.d" / entry;
    fs::create_directories(dir);
    write_file(dir / "info", info);
  }
};

constexpr const char* kNoBridge = "[local]\nname = \"box\"\nlegacy_bridge = false\n[resources]\ncpu = 3\n";

}  // namespace

TEST_F(LocalStatus, NothingHeldGivesIdleCpuAndTouchesNothing) {
  const auto cfg = load(kNoBridge);
  const proto::StatusReport r = slots::local::lockfile_status(cfg);
  EXPECT_EQ(r, (proto::StatusReport{"box", "lockfile", "0.2.0", {{"cpu", 3, 0}}, {}, {}, {}, {}, {}}));
  EXPECT_FALSE(fs::exists(env.state));  // a report creates no slot folders
}

TEST_F(LocalStatus, HoldersAreMergedByPidAndCountedPerKey) {
  const auto cfg = load(kNoBridge);
  const std::string home = config::home(config::process_env()).string();
  const std::string cargo = "cargo-target:" + home + "/proj/target";

  Client both(env.state, "cpu,xcode", "both");
  ASSERT_EQ(both.next_word(), "granted");
  Client cargo_only(env.state, cargo, "cargo");
  ASSERT_EQ(cargo_only.next_word(), "granted");

  const auto r = slots::local::lockfile_status(cfg);
  const std::string cargo_shown = "cargo-target:~/proj/target";
  EXPECT_EQ(r.resources, (std::vector<proto::ResourceState>{{"cpu", 3, 1}, {cargo_shown, 1, 1}, {"xcode", 1, 1}}));
  ASSERT_EQ(r.running.size(), 2u);
  EXPECT_LT(r.running[0].pid, r.running[1].pid);
  const auto& b = r.running[0].pid == both.pid() ? r.running[0] : r.running[1];
  const auto& c = r.running[0].pid == both.pid() ? r.running[1] : r.running[0];
  EXPECT_EQ(b.pid, both.pid());
  EXPECT_EQ(b.label, "both");
  EXPECT_EQ(b.command, "slots_helper both");
  EXPECT_EQ(b.cwd, "/");
  EXPECT_EQ(b.resources, (std::vector<std::string>{"cpu", "xcode"}));
  EXPECT_LT(b.age_ms, 60'000u);
  EXPECT_EQ(c.pid, cargo_only.pid());
  EXPECT_EQ(c.resources, std::vector<std::string>{cargo_shown});
  EXPECT_TRUE(r.queued.empty());
  EXPECT_TRUE(r.foreign.empty());

  // A holder that is gone holds nothing.
  both.kill9();
  const auto after = slots::local::lockfile_status(cfg);
  EXPECT_EQ(after.resources, (std::vector<proto::ResourceState>{{"cpu", 3, 0}, {cargo_shown, 1, 1}}));
  ASSERT_EQ(after.running.size(), 1u);
  EXPECT_EQ(after.running[0].pid, cargo_only.pid());
}

TEST_F(LocalStatus, TicketsAreTheQueueInArrivalOrderAndDeadWaitersAreRemoved) {
  const auto cfg = load("[local]\nname = \"box\"\nlegacy_bridge = false\n");
  Client holder(env.state, "cpu", "holder");
  ASSERT_EQ(holder.next_word(), "granted");

  // Each waiter has written its ticket once it reports its first wait.
  // Waiters sweep the queue of gone waiters on their periodic look, which
  // a slow test could let come before the report: with an hour between
  // looks, only the report removes the dead ticket.
  const std::vector<std::string> no_pass = {"--pass-ms", "3600000", "--timeout-ms", "3600000"};
  Client first(env.state, "cpu", "first", no_pass);
  ASSERT_EQ(first.next_word(), "wait");
  Client second(env.state, "cpu,xcode", "second", no_pass);
  ASSERT_EQ(second.next_word(), "wait");
  Client third(env.state, "cpu", "third", no_pass);
  ASSERT_EQ(third.next_word(), "wait");
  // Last in line, so that no waiter behind it sweeps it away at once.
  Client dead(env.state, "cpu", "dead", no_pass);
  ASSERT_EQ(dead.next_word(), "wait");
  dead.kill9();  // killed while waiting: its ticket stays behind, unlocked
  size_t tickets = 0;
  for (auto& e : fs::directory_iterator(env.state / "queue")) tickets += e.path().extension() == ".json";
  ASSERT_EQ(tickets, 4u);

  const auto r = slots::local::lockfile_status(cfg);
  ASSERT_EQ(r.queued.size(), 3u);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {first.pid(), "first"}, {second.pid(), "second"}, {third.pid(), "third"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& q = r.queued[i];
    EXPECT_EQ(q.pid, want[i].first) << i;
    EXPECT_EQ(q.label, want[i].second);
    EXPECT_EQ(q.position, std::optional<uint32_t>(static_cast<uint32_t>(i + 1)));
    EXPECT_EQ(q.id, 0u);
    EXPECT_EQ(q.cwd, "/");
    EXPECT_EQ(q.command, "slots_helper " + want[i].second);
    EXPECT_LT(q.age_ms, 60'000u);
    EXPECT_TRUE(q.waiting_for.empty());
    EXPECT_TRUE(q.followers.empty());
    EXPECT_FALSE(q.leader);
    EXPECT_FALSE(q.remote);
  }
  EXPECT_EQ(r.queued[1].resources, (std::vector<std::string>{"cpu", "xcode"}));
  // Waiting takes no slot: only the holder counts, and only held keys are listed.
  EXPECT_EQ(r.resources, (std::vector<proto::ResourceState>{{"cpu", 1, 1}}));
  ASSERT_EQ(r.running.size(), 1u);
  EXPECT_EQ(r.running[0].pid, holder.pid());

  tickets = 0;
  for (auto& e : fs::directory_iterator(env.state / "queue")) tickets += e.path().extension() == ".json";
  EXPECT_EQ(tickets, 3u);
}

TEST_F(LocalStatus, LegacyHoldersAreForeignAndCountOnCpu) {
  Sleeper live;
  const uint64_t now_s = util::now_ms() / 1000;
  // Written once its process ran, as every holder's entry is (an entry
  // older than its process names a pid taken since).
  legacy_holder("a", fmt::format("{}|~/old/app|{}\n", live.pid, now_s));
  legacy_holder("b", fmt::format("{}|gone|{}\n", reaped_pid(), now_s));
  legacy_holder("kn." + std::to_string(live.pid), fmt::format("{}|ours|{}\n", live.pid, now_s));
  legacy_holder("c", fmt::format("{}|future|{}\n", live.pid, now_s + 3600));

  const auto on = slots::local::lockfile_status(load("[local]\nname = \"box\"\n[resources]\ncpu = 4\n"));
  EXPECT_EQ(on.resources, (std::vector<proto::ResourceState>{{"cpu", 4, 2}}));
  EXPECT_TRUE(on.running.empty());
  ASSERT_EQ(on.foreign.size(), 2u);
  auto foreign = on.foreign;
  std::sort(foreign.begin(), foreign.end(), [](auto& x, auto& y) { return x.label < y.label; });
  const auto& old = foreign[1];
  EXPECT_EQ(old.label, "~/old/app");
  EXPECT_EQ(old.pid, static_cast<uint32_t>(live.pid));
  EXPECT_EQ(old.id, 0u);
  EXPECT_EQ(old.cwd, "");
  EXPECT_EQ(old.command, "(bash kilnet)");
  EXPECT_EQ(old.resources, std::vector<std::string>{"cpu"});
  EXPECT_LT(old.age_ms, 60'000u);
  EXPECT_FALSE(old.position);
  EXPECT_EQ(foreign[0].label, "future");
  EXPECT_EQ(foreign[0].age_ms, 0u);  // a start in the future is no negative age

  const auto off = slots::local::lockfile_status(load(kNoBridge));
  EXPECT_EQ(off.resources, (std::vector<proto::ResourceState>{{"cpu", 3, 0}}));
  EXPECT_TRUE(off.foreign.empty());
}

TEST_F(LocalStatus, DaemonReportWithOneRunningAndOneQueuedBuild) {
  const auto cfg = load("[local]\nname = \"box\"\n[resources]\ncpu = 1\n");
  DaemonProc d = DaemonProc::start(env, t / "daemon.log");
  ASSERT_TRUE(d.running()) << read_file(t / "daemon.log");

  RawClient running(env.socket());
  ASSERT_TRUE(running.hello());
  auto req = request({"cpu", "xcode"});
  req.label = "~/app";
  req.command = "xcodebuild build";
  ASSERT_TRUE(running.send(tdm::Acquire{req}));
  ASSERT_TRUE(running.expect<fdm::Granted>());
  RawClient waiting(env.socket());
  ASSERT_TRUE(waiting.hello());
  auto wreq = request({"cpu"});
  wreq.label = "~/lib";
  wreq.command = "cargo build";
  ASSERT_TRUE(waiting.send(tdm::Acquire{wreq}));
  ASSERT_TRUE(waiting.expect<fdm::Queued>());

  ::testing::internal::CaptureStderr();
  const auto r = slots::local::status(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.mode, "daemon");
  EXPECT_EQ(r.node, "box");
  ASSERT_EQ(r.running.size(), 1u);
  EXPECT_EQ(r.running[0].label, "~/app");
  EXPECT_EQ(r.running[0].command, "xcodebuild build");
  EXPECT_EQ(r.running[0].resources, (std::vector<std::string>{"cpu", "xcode"}));
  ASSERT_EQ(r.queued.size(), 1u);
  EXPECT_EQ(r.queued[0].label, "~/lib");
  EXPECT_EQ(r.queued[0].position, std::optional<uint32_t>(1));
  ASSERT_NE(r.resource("cpu"), nullptr);
  EXPECT_EQ(r.resource("cpu")->busy, 1u);
  EXPECT_EQ(r.resources.front().key, "cpu");

  // Told not to use a daemon, the lock files answer even while one serves.
  setenv("KILNET_NO_DAEMON", "1", 1);
  const auto files = slots::local::status(cfg);
  unsetenv("KILNET_NO_DAEMON");
  EXPECT_EQ(files.mode, "lockfile");
  EXPECT_TRUE(files.running.empty());
}

// A daemon that is configured but cannot be asked: the lock files answer,
// and nothing is printed about why.
TEST_F(LocalStatus, DaemonNotAnsweringFallsBackSilently) {
  const auto cfg = load(kNoBridge);
  fs::create_directories(env.state);
  Client holder(env.state, "cpu", "holder");
  ASSERT_EQ(holder.next_word(), "granted");
  const proto::StatusReport want = slots::local::lockfile_status(cfg);
  ASSERT_EQ(want.running.size(), 1u);

  enum Case { NoSocket, StaleSocket, StartingDaemon };
  for (Case c : {NoSocket, StaleSocket, StartingDaemon}) {
    int fd = -1;
    if (c == StaleSocket) {
      // A socket file that nobody listens on, as a killed daemon leaves it.
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, env.socket().c_str(), sizeof a.sun_path - 1);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      close(fd);
      fd = -1;
    } else if (c == StartingDaemon) {
      // "daemon.lock" held but no socket yet: the client waits a little, then gives up.
      fs::remove(env.socket());
      fd = open((env.state / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ::testing::internal::CaptureStderr();
    const auto r = slots::local::status(cfg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c;
    EXPECT_EQ(ageless(r), ageless(want)) << c;
    if (fd >= 0) close(fd);
  }
}

// A client killed mid-build leaves its build running on a free slot file:
// it is shown, and counted, until it is gone. A waiter stopped with Ctrl-Z
// is shown as stopped, keeping its place.
TEST_F(LocalStatus, ADeadClientsBuildCountsAndAStoppedWaiterShowsAsStopped) {
  const auto cfg = load(kNoBridge);
  Client ghost(env.state, "cpu", "ghost", {"--run-build"});
  ASSERT_EQ(ghost.next_word(), "build");
  ASSERT_EQ(ghost.next_word(), "granted");
  const uint32_t ghost_pid = ghost.pid();
  Client holder(env.state, "xcode", "holder");
  ASSERT_EQ(holder.next_word(), "granted");
  Client waiter(env.state, "xcode", "waiter");
  ASSERT_EQ(waiter.next_word(), "wait");
  ghost.kill9();
  ASSERT_EQ(kill(static_cast<pid_t>(waiter.pid()), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return slots::local::lockfile_status(cfg).queued.at(0).state == "stopped"; }, 20s));

  const auto r = slots::local::lockfile_status(cfg);
  EXPECT_EQ(r.resources, (std::vector<proto::ResourceState>{{"cpu", 3, 1}, {"xcode", 1, 1}}));
  ASSERT_EQ(r.running.size(), 2u);
  const auto& g = r.running[0].pid == ghost_pid ? r.running[0] : r.running[1];
  EXPECT_EQ(g.pid, ghost_pid);
  EXPECT_EQ(g.label, "ghost");
  EXPECT_EQ(g.state, "its client is gone");
  ASSERT_EQ(r.queued.size(), 1u);
  EXPECT_EQ(r.queued[0].label, "waiter");
  EXPECT_EQ(r.queued[0].state, "stopped");
  EXPECT_EQ(r.queued[0].position, std::optional<uint32_t>(1));

  // Once its build is gone, the slot is free again.
  const std::string note = read_file(env.state / "locks" / ("0." + slots::fsslots::slug("cpu") + ".lock"));
  const auto at = note.find("\"pgid\":");
  ASSERT_NE(at, std::string::npos) << note;
  const pid_t build = std::stoi(note.substr(at + 7));
  kill(-build, SIGKILL);
  EXPECT_TRUE(eventually([&] { return slots::local::lockfile_status(cfg).resources[0].busy == 0; }, 20s));
  kill(static_cast<pid_t>(waiter.pid()), SIGCONT);
}
