// A node job's environment and the taking of the node's build slot: through
// a scripted daemon, through lock files, and the ways a wait ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "agent/env.hpp"
#include "agent/harness.hpp"
#include "config/config.hpp"
#include "slots/fsslots.hpp"
#include "support/fake_daemon.hpp"
#include "util/host.hpp"

namespace {

using namespace kilnet::test;
using namespace std::chrono_literals;
namespace proto = kilnet::proto;
namespace agent = kilnet::agent;
using kilnet::config::Config;

// A parse error throws with the parser's text, so the test fails naming it instead of running on
// an empty config.
Config parse(const std::string& toml) {
  auto c = Config::parse(toml);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

std::map<std::string, std::string> as_map(const agent::EnvList& env) {
  std::map<std::string, std::string> m;
  // emplace fails on a repeated name, so a variable emitted twice is reported instead of one value
  // hiding the other.
  for (const auto& [k, v] : env) EXPECT_TRUE(m.emplace(k, v).second) << "twice: " << k;
  return m;
}

// The job id is what both KILNET_HELD and KILNET_JOB are expected to carry.
proto::RunSpec spec_with(std::vector<std::pair<std::string, std::string>> env) {
  proto::RunSpec s;
  s.job_id = "k1-5-abcd";
  s.env = std::move(env);
  return s;
}

TEST(JobEnv, FixedRowsInOrderThenNodeVariablesThenTheOrders) {
  auto cfg = parse("[local]\nname = \"nodeA\"\njobs = 6\nisolate_cargo_home = true\n"
                   "[local.env]\nLANG = \"C.UTF-8\"\nNODE_ONLY = \"~/x\"\n");
  kilnet::node::Dirs dirs{"/d", "/s"};
  // The lookup gives only HOME and LOGNAME, so USER is expected to come from LOGNAME and
  // RUSTUP_HOME from /h, the same on every machine.
  auto lookup = kilnet::config::fixed_env({{"HOME", "/h"}, {"LOGNAME", "lg"}});
  auto env = agent::job_env(cfg, dirs, spec_with({{"NODE_ONLY", "from order"}, {"EXTRA", "1"}, {"HOME", "/other"}}),
                            "/d/cache/r/target-w0", "/tmp/kn-x", lookup);
  std::vector<std::string> names;
  for (const auto& kv : env) names.push_back(kv.first);
  // The order of names is checked, not only the set: NODE_ONLY appears once, at its [local.env]
  // place, though the order's value wins below.
  EXPECT_EQ(names, (std::vector<std::string>{"USER", "LOGNAME", "PATH", "TMPDIR", "TERM", "CI", "KILNET_HELD",
                                             "KILNET_JOB", "KILNET_NODE", "CARGO_TARGET_DIR", "CARGO_BUILD_JOBS",
                                             "MAKEFLAGS", "CARGO_HOME", "RUSTUP_HOME", "LANG", "NODE_ONLY", "EXTRA",
                                             "HOME"}));
  auto m = as_map(env);
  EXPECT_EQ(m["USER"], "lg");
  EXPECT_EQ(m["LOGNAME"], "lg");
  EXPECT_EQ(m["TMPDIR"], "/tmp/kn-x");
  EXPECT_EQ(m["TERM"], "dumb");
  EXPECT_EQ(m["CI"], "1");
  EXPECT_EQ(m["KILNET_HELD"], "k1-5-abcd");
  EXPECT_EQ(m["KILNET_JOB"], "k1-5-abcd");
  EXPECT_EQ(m["KILNET_NODE"], "nodeA");
  EXPECT_EQ(m["CARGO_TARGET_DIR"], "/d/cache/r/target-w0");
  EXPECT_EQ(m["CARGO_BUILD_JOBS"], "6");
  EXPECT_EQ(m["MAKEFLAGS"], "-j6");
  // Under the data folder "/d" because isolate_cargo_home is set; without it no CARGO_HOME row
  // appears.
  EXPECT_EQ(m["CARGO_HOME"], "/d/cache/cargo-home");
  // The order's HOME replaces the variable, not what was derived from the real one.
  EXPECT_EQ(m["HOME"], "/other");
  // Taken from the lookup's HOME, not from the order's HOME.
  EXPECT_EQ(m["RUSTUP_HOME"], "/h/.rustup");
  EXPECT_EQ(m["LANG"], "C.UTF-8");
  EXPECT_EQ(m["NODE_ONLY"], "from order");
}

TEST(JobEnv, EdgeRows) {
  kilnet::node::Dirs dirs{"/d", "/s"};
  // jobs = 0 adds neither jobs variable; no user variables give empty texts.
  auto m = as_map(agent::job_env(parse("[local]\njobs = 0\n"), dirs, spec_with({}), "/t", "/tmp/kn-y",
                                 kilnet::config::fixed_env({{"HOME", "/h"}, {"USER", "bad\xff"}})));
  EXPECT_EQ(m.count("CARGO_BUILD_JOBS"), 0u);
  EXPECT_EQ(m.count("MAKEFLAGS"), 0u);
  EXPECT_EQ(m.count("CARGO_HOME"), 0u);
  // The lookup's USER is not valid UTF-8, and both user rows come out empty rather than carrying
  // it.
  EXPECT_EQ(m["USER"], "");
  EXPECT_EQ(m["LOGNAME"], "");
  EXPECT_EQ(m["HOME"], "/h");

  // The order's PATH replaces the node's search path.
  m = as_map(agent::job_env(parse(""), dirs, spec_with({{"PATH", "/only"}}), "/t", "/x", kilnet::config::fixed_env({})));
  EXPECT_EQ(m["PATH"], "/only");
  // The empty lookup has no HOME, so the row falls back to "/".
  EXPECT_EQ(m["HOME"], "/");

  // [local] path entries first, expanded, without repeats of the usual folders.
  m = as_map(agent::job_env(parse("[local]\npath = [\"~/bin\", \"/usr/bin\"]\n"), dirs, spec_with({}), "/t", "/x"));
  // With no lookup passed, "~" is expected to expand to util::home(), which the expected prefix is
  // built from too.
  const std::string home = kilnet::util::home().string();
  EXPECT_TRUE(m["PATH"].starts_with(home + "/bin:/usr/bin:" + home + "/.cargo/bin:")) << m["PATH"];
  // Searching again just past the first "/usr/bin" must find nothing: the configured entry may not
  // be followed by another copy from the usual folders.
  EXPECT_EQ(m["PATH"].find("/usr/bin", m["PATH"].find("/usr/bin") + 1), std::string::npos) << m["PATH"];
}

// A job's LANG is a locale this machine has: en_US.UTF-8 where `locale -a`
// lists it, else C.UTF-8; and `locale` run with it has nothing to complain about.
TEST(JobEnv, LangIsAUtf8LocaleThisNodeHas) {
  // Dropping '-' and lowercasing makes "en_US.UTF-8" and the "en_US.utf8" form that locale -a
  // prints compare equal.
  auto normal = [](std::string name) {
    std::string out;
    for (char c : name)
      if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
  };
  std::set<std::string> have;
  std::istringstream listed(must("locale -a"));
  for (std::string line; std::getline(listed, line);) have.insert(normal(line));
  auto m = as_map(agent::job_env(parse(""), kilnet::node::Dirs{"/d", "/s"}, spec_with({}), "/t", "/x",
                                 kilnet::config::fixed_env({{"HOME", "/h"}})));
  const std::string lang = m["LANG"];
  EXPECT_EQ(lang, have.count("en_us.utf8") ? "en_US.UTF-8" : "C.UTF-8");
  EXPECT_EQ(have.count(normal(lang)), 1u) << lang << " is not in locale -a";
  // stderr goes to the captured pipe and stdout to /dev/null, so any output is locale complaining
  // about the LANG it was given.
  EXPECT_EQ(must("env -i LANG=" + lang + " locale 2>&1 >/dev/null"), "");
}

// ---- the node's build slot

struct SlotEnv {
  // Each test gets its own state and data folders, so the socket path and lock files never meet
  // another test's.
  TmpDir dir;
  Config cfg;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<agent::Writer> w;
  std::shared_ptr<agent::Input> input = std::make_shared<agent::Input>();
  // Declared after input, so it is built from an Input that already exists; tests push Cancel into
  // that same Input.
  agent::CancelCheck cancel{*input};

  explicit SlotEnv(const std::string& extra = "") {
    cfg = parse("[local]\nname = \"nodeA\"\nstate_dir = \"" + (dir / "st").string() + "\"\ndata_dir = \"" +
                (dir / "d").string() + "\"\nlegacy_bridge = false\n" + extra);
    // The read end is non-blocking so sent() can drain what is there and stop instead of waiting
    // for more.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    w = std::make_unique<agent::Writer>(pipe_[1]);
  }
  ~SlotEnv() {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  fs::path socket() const { return dir / "st" / "kilnet.sock"; }
  // The messages the agent wrote so far.
  std::vector<proto::FromAgent> sent() {
    std::vector<proto::FromAgent> out;
    for (;;) {
      auto f = kilnet::proto::frame::read_frame(pipe_[0]);
      // An error or end of stream ends the drain; a frame that does not decode as FromAgent is
      // skipped.
      if (!f || !*f) return out;
      if (auto m = (*f)->decode<proto::FromAgent>()) out.push_back(*m);
    }
  }
  proto::AcquireReq req() const {
    proto::AcquireReq r;
    r.pid = static_cast<uint32_t>(::getpid());
    r.label = "tester";
    r.command = "true";
    // The cpu resource is what the lock-file tests count with held("cpu").
    r.resources = {{"cpu", std::nullopt}};
    return r;
  }
};

struct NoDaemonEnv {
  // A member initializer runs before the constructor body, so the old value is saved before
  // unsetenv clears it.
  std::optional<std::string> saved = [] {
    const char* v = ::getenv("KILNET_NO_DAEMON");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  // Clearing the variable lets acquire reach the fake daemon's socket; the destructor puts back a
  // value only if there was one.
  NoDaemonEnv() { ::unsetenv("KILNET_NO_DAEMON"); }
  ~NoDaemonEnv() {
    if (saved) ::setenv("KILNET_NO_DAEMON", saved->c_str(), 1);
  }
};

TEST(Acquire, DaemonQueuePositionsReachTheRequesterAndTheGrantIsHeldUntilReleased) {
  NoDaemonEnv nd;
  SlotEnv e;
  FakeDaemon d(e.socket(), "nodeA", [](FakeDaemon::Peer& p) {
    // Position 2 of 3 with its reason is expected to reach the requester as the agent's own Queued
    // message.
    p.send(proto::from_daemon::Queued{2, 3, {"cpu 1/1 busy"}, std::nullopt, "1/1"});
    p.send(proto::from_daemon::Granted{false, 7, "other", "1/1"});  // following is not holding: ignored
    p.send(proto::from_daemon::Granted{true, std::nullopt, std::nullopt, "1/1"});
    p.until<proto::to_daemon::Finished>();
  });
  ASSERT_TRUE(d.ok());
  // 30 is the wait limit in seconds, as the "timed out after 1s" text in the follower test shows
  // for 1.
  auto hold = agent::acquire(e.cfg, e.req(), 30, *e.w, e.cancel);
  ASSERT_TRUE(hold) << hold.error();
  EXPECT_TRUE(hold->daemon());
  // release(5) should send Finished with code 5, which the fake daemon waits for before join() can
  // return.
  hold->started(4242);
  hold->release(5);
  d.join();
  auto got = d.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::get<proto::to_daemon::Finished>(got.back()).code, 5);
  EXPECT_EQ(d.acquired()->label, "tester");
  auto sent = e.sent();
  // Only the Queued message is forwarded; neither grant produces one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::from_agent::Queued>(sent[0]), (proto::from_agent::Queued{2, 3, {"cpu 1/1 busy"}}));
}

TEST(Acquire, DaemonErrorEndsTheWaitWithoutLockFiles) {
  NoDaemonEnv nd;
  SlotEnv e;
  FakeDaemon d(e.socket(), "nodeA", [](FakeDaemon::Peer& p) {
    p.send(proto::from_daemon::Error{"request refused: no such lock"});
    p.wait_closed(5s);
  });
  auto hold = agent::acquire(e.cfg, e.req(), 30, *e.w, e.cancel);
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error(), "request refused: no such lock");
  // No queue folder under the state folder means the lock-file path was never tried after the
  // refusal.
  EXPECT_FALSE(fs::exists(e.dir / "st" / "queue"));
}

TEST(Acquire, AFollowerGrantIsNotASlotAndTheWaitTimesOut) {
  NoDaemonEnv nd;
  SlotEnv e;
  FakeDaemon d(e.socket(), "nodeA", [](FakeDaemon::Peer& p) {
    p.send(proto::from_daemon::Granted{false, 7, "other", "1/1"});
    p.wait_closed(10s);
  });
  // The fake daemon stays open for 10s, so a 1s limit ends the wait by timeout, not by the daemon
  // leaving.
  auto hold = agent::acquire(e.cfg, e.req(), 1, *e.w, e.cancel);
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error(), "timed out after 1s waiting for a slot on nodeA");
}

TEST(Acquire, ADaemonThatGoesAwayLeavesTheWaitToTheLockFiles) {
  NoDaemonEnv nd;
  SlotEnv e;
  FakeDaemon d(e.socket(), "nodeA", [](FakeDaemon::Peer&) {});  // hangs up after the acquire
  // With the daemon gone, acquire still succeeds through lock files, and daemon() tells which path
  // holds the slot.
  auto hold = agent::acquire(e.cfg, e.req(), 30, *e.w, e.cancel);
  ASSERT_TRUE(hold) << hold.error();
  EXPECT_FALSE(hold->daemon());
  // A second FsSlots on the same state folder sees the agent's lock files, so its count shows the
  // slot taken and then freed by release.
  kilnet::slots::FsSlots files = kilnet::slots::FsSlots::in(e.dir / "st");
  EXPECT_EQ(files.held("cpu"), 1u);
  hold->release(0);
  EXPECT_EQ(files.held("cpu"), 0u);
}

// A requester that cancels while its job waits for a lock-file slot is
// noticed at the next progress call.
TEST(Acquire, CancelWhileQueuedThroughLockFilesGivesClientLeft) {
  // slots = 1 with KILNET_NO_DAEMON set gives the lock-file path a single slot.
  SlotEnv e("slots = 1\n");
  ::setenv("KILNET_NO_DAEMON", "1", 1);
  kilnet::slots::FsSlots files = kilnet::slots::FsSlots::in(e.dir / "st");
  // The test takes that slot itself first, so the agent's acquire has to queue behind it.
  auto held = files.acquire(
      e.req(), [](const proto::ResourceReq&) { return 1u; }, [](const std::string&) { return 0u; }, 0ms,
      [](const kilnet::slots::WaitState&) { return true; });
  ASSERT_TRUE(held);
  // The Cancel comes after 300ms, far inside the 60s limit, so the wait can end only through the
  // cancel check.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    e.input->chan.send(proto::ToAgent{proto::to_agent::Cancel{}});
  });
  auto hold = agent::acquire(e.cfg, e.req(), 60, *e.w, e.cancel);
  later.join();
  ::unsetenv("KILNET_NO_DAEMON");
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error(), "client left");
  auto sent = e.sent();
  ASSERT_FALSE(sent.empty());
  // The agent reported position 1 before it noticed the cancel.
  EXPECT_EQ(std::get<proto::from_agent::Queued>(sent[0]).position, 1u);
}

}  // namespace
