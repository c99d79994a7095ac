// The offload decision over stand-in nodes behind KILNET_SSH and a real
// repository: which builds are considered, an overloaded machine sending the
// build away at once (or queueing here when no node is free, or building
// here when the search fails), a build waiting here that leaves the queue
// for a freed node, and the fall-back when the remote run fails.
#include "cli/offload.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "support/child.hpp"
#include "support/fake_ssh.hpp"
#include "support/gitrepo.hpp"
#include "support/nodecfg.hpp"
#include "support/rec_sink.hpp"

namespace kilnet::cli {
namespace {

using namespace std::chrono_literals;
namespace offload = remote::offload;
namespace fs = std::filesystem;

const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

using kilnet::test::node;
using kilnet::test::RecSink;

config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OffloadPlan, WhichBuildsAreConsidered) {
  kilnet::test::TmpDir t;
  config::Config cfg;
  cfg.local.state_dir = (t / "st").string();
  struct Case {
    const char* what;
    std::optional<bool> flag;  // --offload / --no-offload
    std::map<std::string, std::string> env;
    std::vector<std::string> command;
    bool then_or_clean;
    bool considered;
  };
  const std::vector<Case> cases = {
      {"--offload on cargo build", true, {}, {"cargo", "build"}, false, true},
      {"--no-offload wins over KILNET_OFFLOAD=1", false, {{"KILNET_OFFLOAD", "1"}}, {"cargo", "build"}, false, false},
      {"KILNET_OFFLOAD=1", std::nullopt, {{"KILNET_OFFLOAD", "1"}}, {"cargo", "build"}, false, true},
      {"KILNET_OFFLOAD=' 0 '", std::nullopt, {{"KILNET_OFFLOAD", " 0 "}}, {"cargo", "build"}, false, false},
      {"KILNET_OFFLOAD=00", std::nullopt, {{"KILNET_OFFLOAD", "00"}}, {"cargo", "build"}, false, true},
      {"KILNET_OFFLOAD=no", std::nullopt, {{"KILNET_OFFLOAD", "no"}}, {"cargo", "build"}, false, true},
      {"KILNET_OFFLOAD blank", std::nullopt, {{"KILNET_OFFLOAD", "  "}}, {"cargo", "build"}, false, false},
      {"KILNET_OFFLOAD not UTF-8", std::nullopt, {{"KILNET_OFFLOAD", "\xff"}}, {"cargo", "build"}, false, false},
      {"nothing asked", std::nullopt, {}, {"cargo", "build"}, false, false},
      {"--then or --clean", true, {}, {"cargo", "build"}, true, false},
      {"not an offloadable command", true, {}, {"make", "-j8"}, false, false},
      {"a stale KILNET_HELD is ignored", true, {{"KILNET_HELD", "gone"}}, {"cargo", "build"}, false, true},
  };
  for (const auto& c : cases) {
    BuildArgs args;
    args.command = c.command;
    args.offload = c.flag;
    if (c.then_or_clean) {
      args.then = "echo done";
      EXPECT_FALSE(offload_plan(cfg, args, t.path(), env_of(c.env))) << c.what;
      args.then.reset();
      args.clean = true;
    }
    EXPECT_EQ(offload_plan(cfg, args, t.path(), env_of(c.env)).has_value(), c.considered) << c.what;
  }
}

// Stand-in nodes: "free" is idle, anything else refuses connections.
class Offloading : public testing::Test {
 protected:
  kilnet::test::TmpDir t;
  config::Config cfg;
  std::optional<kilnet::test::FakeSsh> stand_in;
  std::vector<std::string> sent;  // "node commit" per remote run asked for
  std::expected<int32_t, std::string> remote_answer = 3;

  void SetUp() override {
    for (const char* v : {"KILNET_STATE_DIR", "KILNET_SOCKET", "KILNET_NO_DAEMON", "KILNET_LOCKROOT", "KILNET_HELD",
                          "KILNET_CONFIG", "KILNET_GIT"})
      ::unsetenv(v);
    auto free = kilnet::test::sample_info("free");
    free.busy = 0;
    free.load1 = 0.0;
    const std::string welcome = "frame '" + kilnet::test::welcome_json() + "'";
    stand_in.emplace(t / "fakessh", kilnet::test::info_case("free", free) + "  slow) sleep 4; " + welcome +
                                        "; frame '" + kilnet::test::msg_json(proto::from_agent::Info{free}) +
                                        "'; cat >/dev/null;;\n");
    cfg.local.name = "box";
    cfg.local.slots = 1;
    cfg.local.daemon = false;
    cfg.local.state_dir = (t / "st").string();
    cfg.local.legacy_lock_root = (t / "legacy").string();
    fs::create_directories(t / "legacy");
    kilnet::test::make_repo(t / "repo", {{"Cargo.toml", "[package]\nname = \"x\"\n"}});
  }
  RemoteFn remote() {
    return [this](const config::NodeCfg& n, const remote::Source& src) {
      sent.push_back(n.name + " " + src.snapshot.commit);
      return remote_answer;
    };
  }
  BuildArgs args() const {
    BuildArgs a;
    a.command = {"cargo", "build"};
    a.offload = true;
    return a;
  }
  // The local road runs a harmless command in the repository.
  localbuild::LocalOpts opts() const {
    localbuild::LocalOpts o({"/bin/sh", "-c", "echo built here"}, t / "repo");
    o.coalesce = false;
    o.hang_after.reset();
    return o;
  }
  localbuild::Plan plan() const {
    return localbuild::plan(args().command, t / "repo", config::process_env(), std::nullopt, std::nullopt);
  }
  std::string head() { return kilnet::test::git(t / "repo", "rev-parse HEAD"); }
};

const kilnet::exec::Load kOverloaded{8.1, 8};
const kilnet::exec::Load kIdle{0.0, 8};

TEST_F(Offloading, AnOverloadedMachineSendsTheBuildAwayAtOnce) {
  cfg.node = {node("deadn", "dead"), node("freen", "free")};
  RecSink sink;
  auto got = offloaded(cfg, args(), t / "repo", opts(), plan(), sink, remote(), kOverloaded);
  ASSERT_TRUE(std::holds_alternative<int32_t>(got));
  EXPECT_EQ(std::get<int32_t>(got), 3);  // the remote code
  EXPECT_EQ(sent, std::vector<std::string>{"freen " + head()});
  ASSERT_EQ(sink.notes.size(), 1u);
  EXPECT_TRUE(sink.notes[0].starts_with("offload \u2192 freen: box is loaded (1.0/core, limit 1); freen 0/2 busy"))
      << sink.notes[0];
  EXPECT_TRUE(sink.notes[0].ends_with(" (products stay on freen; --no-offload builds here)")) << sink.notes[0];
  EXPECT_EQ(sink.so, "");
}

// A candidate slow to answer is said while the build waits for it, as
// --node auto says it, instead of a silence of up to ten seconds.
TEST_F(Offloading, ASlowCandidateIsSaidWhileItIsAwaited) {
  cfg.node = {node("slown", "slow")};
  RecSink sink;
  auto got = offloaded(cfg, args(), t / "repo", opts(), plan(), sink, remote(), kOverloaded);
  ASSERT_TRUE(std::holds_alternative<int32_t>(got));
  EXPECT_EQ(sent, std::vector<std::string>{"slown " + head()});
  ASSERT_EQ(sink.notes.size(), 2u);
  EXPECT_EQ(sink.notes[0], "no answer yet from slown after 3s; waiting up to 10s");
  EXPECT_TRUE(sink.notes[1].starts_with("offload \u2192 slown: ")) << sink.notes[1];
}

TEST_F(Offloading, AFailedRemoteRunBuildsHere) {
  cfg.node = {node("freen", "free")};
  remote_answer = std::unexpected("the node went away");
  RecSink sink;
  auto got = offloaded(cfg, args(), t / "repo", opts(), plan(), sink, remote(), kOverloaded);
  ASSERT_TRUE(std::holds_alternative<localbuild::LocalOutcome>(got));
  EXPECT_EQ(std::get<localbuild::LocalOutcome>(got).code, 0);
  EXPECT_EQ(sink.so, "built here\n");
  ASSERT_GE(sink.notes.size(), 2u);
  EXPECT_EQ(sink.notes[1], "offload to freen failed (the node went away) \u2014 building here");
}

TEST_F(Offloading, OverloadedWithoutAFreeNodeQueuesHere) {
  cfg.node = {node("deadn", "dead")};
  RecSink sink;
  auto got = offloaded(cfg, args(), t / "repo", opts(), plan(), sink, remote(), kOverloaded);
  ASSERT_TRUE(std::holds_alternative<localbuild::LocalOutcome>(got));
  EXPECT_EQ(sink.so, "built here\n");
  ASSERT_FALSE(sink.notes.empty());
  EXPECT_EQ(sink.notes[0], "box is loaded (1.0/core, limit 1) but no offload node is free \u2014 queueing here");
  EXPECT_TRUE(sent.empty());
}

// A limit prints as the decimals the user wrote, never in exponent form.
TEST_F(Offloading, TheLoadLimitPrintsAsDecimals) {
  cfg.node = {node("deadn", "dead")};
  for (const auto& [limit, text] : std::vector<std::pair<double, std::string>>{
           {0.00001, "0.00001"}, {0.25, "0.25"}, {1e-9, "0.000000001"}}) {
    SCOPED_TRACE(text);
    cfg.offload.max_load_per_core = limit;
    RecSink sink;
    offloaded(cfg, args(), t / "repo", opts(), plan(), sink, remote(), kOverloaded);
    ASSERT_FALSE(sink.notes.empty());
    EXPECT_EQ(sink.notes[0],
              "box is loaded (1.0/core, limit " + text + ") but no offload node is free \u2014 queueing here");
  }
}

TEST_F(Offloading, ASearchErrorIsANoteAndTheBuildRunsHere) {
  cfg.node = {node("freen", "free")};
  fs::create_directories(t / "plain");
  RecSink sink;
  auto got = offloaded(cfg, args(), t / "plain", opts(), plan(), sink, remote(), kOverloaded);
  ASSERT_TRUE(std::holds_alternative<localbuild::LocalOutcome>(got));
  ASSERT_FALSE(sink.notes.empty());
  EXPECT_TRUE(sink.notes[0].starts_with("not offloading: ")) << sink.notes[0];
  EXPECT_TRUE(sent.empty());
}

// This machine's only slot is held by a live build of the older tool; with
// after_s 0 the finder offers the free node and the build leaves the queue.
TEST_F(Offloading, AWaitingBuildLeavesTheQueueForAFreeNode) {
  cfg.node = {node("freen", "free")};
  cfg.offload.after_s = 0;
  // A process of its own, its entry written once it ran.
  kilnet::test::Proc old = kilnet::test::start_process({.argv = {"sleep", "300"}});
  kilnet::test::write_file(t / "legacy" / "kilnet-build.holders.d" / "old1" / "info",
                           std::to_string(old.pid) + "|old build|" + std::to_string(::time(nullptr)) + "\n");
  RecSink sink;
  auto got = offloaded(cfg, args(), t / "repo", opts(), plan(), sink, remote(), kIdle);
  ASSERT_TRUE(std::holds_alternative<int32_t>(got));
  EXPECT_EQ(std::get<int32_t>(got), 3);
  EXPECT_EQ(sent, std::vector<std::string>{"freen " + head()});
  EXPECT_EQ(sink.so, "");
  ASSERT_FALSE(sink.notes.empty());
  // The time queued depends on the machine's speed; the words do not.
  const std::string& note = sink.notes.back();
  EXPECT_TRUE(note.starts_with("offload \u2192 freen: queued here for ")) << note;
  EXPECT_NE(note.find("s; freen 0/2 busy"), std::string::npos) << note;
}

}  // namespace
}  // namespace kilnet::cli
