// `kilnet --status` run as a child: this machine's report from lock files and
// from a running daemon, as text and as JSON, and another node that cannot
// be reached.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/program.hpp"
#include "proto/msg.hpp"
#include "slots/daemon.hpp"
#include "slots/fsslots.hpp"
#include "support/child.hpp"
#include "support/daemon_harness.hpp"
#include "util/time.hpp"

namespace kilnet::test {
namespace {

using namespace kilnet::test::daemon;
namespace fdm = proto::from_daemon;
namespace tdm = proto::to_daemon;

// This test program can double as the daemon: started again with
// KILNET_TEST_SERVE set, it serves instead of running tests.
const int g_serve_host = [] {
  const char* s = getenv("KILNET_TEST_SERVE");
  if (!s || !*s) return 0;
  auto cfg = config::Config::load();
  if (!cfg) {
    fprintf(stderr, "kilnet: %s\n", cfg.error().c_str());
    _exit(64);
  }
  std::string err = slots::serve(*cfg);
  fprintf(stderr, "kilnet: %s\n", err.c_str());
  _exit(1);
}();

constexpr const char* kConfig =
    "[local]\nname = \"box\"\n[resources]\ncpu = 2\n"
    "[[node]]\nname = \"mini\"\nssh = \"mini.local\"\nplatform = \"macos\"\narch = \"aarch64\"\n";

// Every object's keys, at every depth, in ascending byte order as written.
bool keys_ascending(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first && !(last < it.key())) return false;
      first = false;
      last = it.key();
      if (!keys_ascending(it.value())) return false;
    }
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (!keys_ascending(e)) return false;
  }
  return true;
}

// A waiter's ticket in the queue folder, kept locked as a live waiter does.
struct Ticket {
  fs::path path;
  int fd = -1;
  Ticket(const fs::path& queue, const proto::AcquireReq& r) {
    fs::create_directories(queue);
    path = queue / fmt::format("{:013}-{:010}-abcdef.json", r.enqueued_at_ms, r.pid);
    write_file(path, proto::encode(r));
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~Ticket() {
    unlink(path.c_str());
    close(fd);
  }
};

struct Sleeper : Proc {
  Sleeper() : Proc(start_process({.argv = {"sleep", "300"}})) {}
};

// Whether the executable has its daemon mode yet: a build without it says so;
// one with it fails here, unable to make its state folder under /dev/null.
bool has_serve_mode(const DaemonEnv& env) {
  Ran r = run_program({KILNET_BIN, "--serve"}, {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                               "KILNET_CONFIG=" + env.config.string(), "KILNET_STATE_DIR=/dev/null/kn"});
  EXPECT_NE(r.status, 0) << r.err;
  return r.err.find("not available in this build") == std::string::npos;
}

// The daemon as users start it, `kilnet --serve`; with an executable that
// cannot serve yet, the same daemon module served by this test program.
struct Daemon {
  pid_t pid = -1;

  Daemon(const DaemonEnv& env, const fs::path& log) {
    const bool own = has_serve_mode(env);
    pid = fork();
    if (pid == 0) {
      env.apply();
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (own) {
        execl(KILNET_BIN, "kilnet", "--serve", static_cast<char*>(nullptr));
      } else {
        setenv("KILNET_TEST_SERVE", "1", 1);
        execl("/proc/self/exe", "kilnet-test-daemon", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    // Up once it answers a greeting.
    eventually([&] { return RawClient(env.socket()).hello(); }, 20s);
  }
  Daemon(const Daemon&) = delete;
  ~Daemon() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool running() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) return true;
    pid = -1;
    return false;
  }
};

class Status : public ::testing::Test {
 protected:
  TmpDir t;
  DaemonEnv env{t};
  const std::string me = std::to_string(getpid());

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    write_file(env.config, kConfig);
    // ssh that fails at once and quietly, as for a host that is down.
    write_file(t.path() / "nossh", "#!/bin/sh\nexit 255\n");
    fs::permissions(t.path() / "nossh", fs::perms::owner_all);
  }

  Ran kilnet(std::vector<std::string> args, std::vector<std::string> extra_env = {}) const {
    args.insert(args.begin(), KILNET_BIN);
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + t.path().string(),
                                  "KILNET_CONFIG=" + env.config.string(),
                                  "KILNET_STATE_DIR=" + env.state.string(),
                                  "KILNET_LOCKROOT=" + env.lockroot.string(),
                                  "KILNET_HOLD_WARN=60",
                                  "KILNET_SSH=" + (t.path() / "nossh").string()};
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return run_program(args, e);
  }

  // The JSON document of a run that must have succeeded quietly.
  nlohmann::ordered_json document(const std::vector<std::string>& args) const {
    Ran r = kilnet(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_TRUE(keys_ascending(doc)) << r.out;
    return doc;
  }
};

}  // namespace

TEST_F(Status, FromLockFilesAsTextAndJson) {
  // This process holds cpu and xcode through two slot files.
  const auto slots = slots::FsSlots::in(env.state);
  proto::AcquireReq held;
  held.pid = static_cast<uint32_t>(getpid());
  held.label = "~/app";
  held.cwd = "/w/app";
  held.command = "make all";
  held.resources = {{"cpu", std::nullopt}, {"xcode", std::nullopt}};
  auto grant = slots.acquire(held, nullptr, nullptr, std::chrono::milliseconds(0), nullptr);
  ASSERT_TRUE(grant);
  // One waiter, and one build of the older shell tool.
  proto::AcquireReq waiting = held;
  waiting.label = "~/lib";
  waiting.command = "cargo build";
  waiting.resources = {{"cpu", std::nullopt}};
  waiting.enqueued_at_ms = util::now_ms() - 5000;
  Ticket ticket(slots.queue, waiting);
  Sleeper old;
  const fs::path legacy = env.lockroot / "kilnet-build.holders.d" / "e1";
  fs::create_directories(legacy);
  // Written once it ran: an entry older than its process names a pid taken since.
  write_file(legacy / "info", fmt::format("{}|~/old|{}\n", old.pid, util::now_ms() / 1000));

  const std::string here = fmt::format(
      "slots: 2/2 busy\n"
      "  building: pid {0} — ~/app (Ns)  [make all; xcode]\n"
      "  building: pid {1} — ~/old (Ns)  [(bash kilnet)]\n"
      "  queue #1: pid {0} — ~/lib (waiting Ns)  [cargo build]\n"
      "  resources: xcode 1/1\n"
      "node box (this machine) · lockfile · kilnet 0.2.0\n",
      me, old.pid);
  const std::string mini = "mini (ssh mini.local) · unreachable: mini: connection closed (ssh mini.local)\n";
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--status", "--local"}, here}, {{"--status"}, here + mini}}) {
    Ran r = kilnet(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ageless(r.out), want) << args.size();
  }

  const auto local = document({"--status", "--local", "--json"});
  ASSERT_EQ(local["nodes"].size(), 1u);
  const auto& entry = local["nodes"][0];
  EXPECT_EQ(entry.size(), 4u);
  EXPECT_EQ(entry["here"], true);
  EXPECT_EQ(entry["name"], "box");
  EXPECT_EQ(entry["ok"], true);
  const auto& st = entry["status"];
  EXPECT_EQ(st["mode"], "lockfile");
  EXPECT_EQ(st["node"], "box");
  EXPECT_EQ(st["version"], "0.2.0");
  EXPECT_EQ(st["resources"].dump(),
            R"([{"busy":2,"cap":2,"key":"cpu"},{"busy":1,"cap":1,"key":"xcode"}])");
  ASSERT_EQ(st["running"].size(), 1u);
  EXPECT_EQ(st["running"][0]["pid"], getpid());
  EXPECT_EQ(st["running"][0]["cwd"], "/w/app");
  EXPECT_EQ(st["running"][0]["position"], nullptr);
  EXPECT_EQ(st["running"][0]["resources"].dump(), R"(["cpu","xcode"])");
  ASSERT_EQ(st["queued"].size(), 1u);
  EXPECT_EQ(st["queued"][0]["position"], 1);
  EXPECT_GE(st["queued"][0]["age_ms"].get<uint64_t>(), 5000u);
  ASSERT_EQ(st["foreign"].size(), 1u);
  EXPECT_EQ(st["foreign"][0]["command"], "(bash kilnet)");
  EXPECT_EQ(st["foreign"][0]["pid"], old.pid);
  EXPECT_EQ(st["following"].size(), 0u);
  EXPECT_EQ(st["remote"].size(), 0u);

  const auto all = document({"--status", "--json"});
  ASSERT_EQ(all["nodes"].size(), 2u);
  EXPECT_EQ(all["nodes"][0]["status"]["running"][0]["pid"], getpid());
  // Asked a moment ago and remembered as unreachable: not asked again.
  EXPECT_EQ(ageless(all["nodes"][1].dump()),
            R"x({"error":"mini: connection closed (ssh mini.local) (Ns ago; retried after Ns)","name":"mini",)x"
            R"x("ok":false,"ssh":"mini.local"})x");
}

TEST_F(Status, FromADaemonWithOneRunningAndOneQueuedBuild) {
  write_file(env.config, "[local]\nname = \"box\"\n[resources]\ncpu = 1\n");
  Daemon d(env, t / "daemon.log");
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

  Ran text = kilnet({"--status", "--local"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  const std::string out = ageless(text.out);
  EXPECT_TRUE(out.starts_with("slots: 1/1 busy\n  building: pid " + me + " — ~/app (Ns)  [xcodebuild build; xcode]\n"))
      << out;
  EXPECT_NE(out.find("\n  queue #1: pid " + me + " — ~/lib (waiting Ns)  [cargo build]"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n  resources: xcode 1/1\nnode box (this machine) · daemon · kilnet 0.2.0\n")) << out;

  const auto doc = document({"--status", "--json"});
  ASSERT_EQ(doc["nodes"].size(), 1u);  // no other node configured
  const auto& st = doc["nodes"][0]["status"];
  EXPECT_EQ(st["mode"], "daemon");
  ASSERT_EQ(st["running"].size(), 1u);
  EXPECT_EQ(st["running"][0]["label"], "~/app");
  ASSERT_EQ(st["queued"].size(), 1u);
  EXPECT_EQ(st["queued"][0]["label"], "~/lib");
  EXPECT_EQ(st["queued"][0]["position"], 1);

  // Told to do without the daemon, kilnet reads the lock files: no slot file
  // is held (these clients take none), but the daemon's waiting client has
  // its place in the one queue of both roads.
  Ran files = kilnet({"--status", "--local"}, {"KILNET_NO_DAEMON=1"});
  EXPECT_EQ(files.status, 0);
  EXPECT_EQ(ageless(files.out), "slots: 0/1 busy\n  queue #1: pid " + me +
                                    " — ~/lib (waiting Ns)  [cargo build]\nnode box (this machine) · lockfile · kilnet 0.2.0\n");
}

}  // namespace kilnet::test
