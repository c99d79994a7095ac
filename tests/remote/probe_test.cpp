// Probing nodes in parallel, the memory of unreachable nodes, and node choice.
#include "remote/probe.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <thread>

#include "remote/choose.hpp"
#include "support/fake_ssh.hpp"
#include "support/gitrepo.hpp"
#include "support/nobody.hpp"
#include "support/nodecfg.hpp"
#include "util/time.hpp"

namespace kilnet::remote {
namespace {

using namespace std::chrono_literals;
using kilnet::test::node;
using kilnet::test::TmpDir;
using nlohmann::json;
namespace fs = std::filesystem;

const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// KILNET_SSH pointing at a stand-in for ssh whose host name says how the
// "node" behaves; every call is recorded.
class Probing : public testing::Test {
 protected:
  TmpDir t;
  config::Config cfg;
  std::optional<kilnet::test::FakeSsh> stand_in;

  void SetUp() override {
    const auto info = kilnet::test::sample_info("okn");
    auto refusing = kilnet::test::sample_info("full");
    refusing.accepting = false;
    refusing.reason = "low on disk: 1.0 GiB free, minimum 20 GiB";
    auto shy = kilnet::test::sample_info("shy");
    shy.accepting = false;
    const std::string welcome = "frame '" + kilnet::test::welcome_json() + "'";
    stand_in.emplace(t / "fakessh",
                     kilnet::test::info_case("ok", info) + kilnet::test::info_case("full", refusing) +
                         kilnet::test::info_case("shy", shy) + "  slow) " + welcome + "; exec sleep 10;;\n"
                         "  bare) echo 'bash: line 1: /h/.kilnet/bin/kilnet: No such file or directory' >&2; exit 127;;\n",
                     t / "calls");
    cfg.local.name = "box";
    cfg.local.state_dir = (t / "state").string();
    cfg.local.daemon = false;
  }
  void TearDown() override {
    // A probe past its deadline still decodes with the message tables that
    // the process's exit would destroy under it.
    EXPECT_TRUE(kilnet::test::eventually([] { return detached_workers() == 0; }, std::chrono::seconds(60)));
  }

  fs::path file() const { return t / "state" / "unreachable.json"; }
  json unreachable() const { return json::parse(kilnet::test::read_file(file())); }
  std::string calls() const { return kilnet::test::read_file(t / "calls"); }
  void remember(const std::string& name, const std::string& ssh, int64_t age_ms, const std::string& error) {
    json doc = fs::exists(file()) ? unreachable() : json::object();
    doc[name] = {{"at_ms", static_cast<uint64_t>(static_cast<int64_t>(util::now_ms()) - age_ms)},
                 {"error", error},
                 {"ssh", ssh}};
    kilnet::test::write_file(file(), doc.dump());
  }
};

TEST_F(Probing, EveryNodeInOrderWithOneDeadline) {
  const std::vector<config::NodeCfg> nodes = {node("box", std::nullopt), node("okn", "ok"), node("deadn", "dead"),
                                              node("slown", "slow"), node("fulln", "full"), node("shyn", "shy")};
  testing::internal::CaptureStderr();
  auto c = probe_all(cfg, nodes, 1s, false);
  const std::string echoed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(c.size(), nodes.size());
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].node.name, nodes[i].name);

  ASSERT_TRUE(c[0].info);  // this machine answers without an agent
  EXPECT_EQ(c[0].info->name, "box");
  EXPECT_FALSE(c[0].error);
  ASSERT_TRUE(c[1].info);
  EXPECT_EQ(*c[1].info, kilnet::test::sample_info("okn"));
  EXPECT_FALSE(c[1].error);
  EXPECT_FALSE(c[2].info);
  EXPECT_EQ(c[2].error, "unreachable (deadn: connection closed (ssh dead): ssh: connect to host dead port 22: "
                        "Connection refused)");
  EXPECT_NE(echoed.find("kilnet[deadn]: ssh: connect to host dead port 22: Connection refused\n"), std::string::npos);
  EXPECT_FALSE(c[3].info);
  EXPECT_EQ(c[3].error, "unreachable (no answer within 1s)");
  ASSERT_TRUE(c[4].info);
  EXPECT_EQ(c[4].error, "low on disk: 1.0 GiB free, minimum 20 GiB");
  EXPECT_EQ(c[5].error, "not accepting");
  EXPECT_EQ(line(c[5]), "shyn: not accepting");

  // Failures are remembered with the ssh value they happened with; nodes
  // that answered (even refusing work) are not.
  auto doc = unreachable();
  EXPECT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc["slown"]["error"], "no answer within 1s");
  EXPECT_EQ(doc["slown"]["ssh"], "slow");
  EXPECT_TRUE(doc["deadn"]["at_ms"].is_number_unsigned());
  // Keys ascending at both levels, compact.
  EXPECT_TRUE(kilnet::test::read_file(file()).starts_with("{\"deadn\":{\"at_ms\":")) << kilnet::test::read_file(file());
}

TEST_F(Probing, RecentFailuresAreNotRetriedWithTheCacheOn) {
  struct Case {
    std::string entry_ssh;
    int64_t age_ms;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"dead", 59000, false},     // remembered
      {"dead", 60000, true},      // a minute old: asked again
      {"elsewhere", 1000, true},  // the node's ssh changed since
      {"dead", -3600000, true},   // dated in the future: a clock stepped back must not hide the node
  };
  for (const auto& c : cases) {
    fs::remove(t / "calls");
    fs::remove(file());
    remember("deadn", c.entry_ssh, c.age_ms, "boom");
    auto got = probe_all(cfg, {node("deadn", "dead")}, 5s, true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(calls().find("dead") != std::string::npos, c.probed) << c.entry_ssh << " " << c.age_ms;
    if (!c.probed) {
      EXPECT_EQ(got[0].error, "unreachable (boom \u2014 59s ago, not retried yet); --node deadn tries it now");
    }
  }
  // With the cache off, the node is asked whatever the file says, and the
  // file is still updated.
  fs::remove(t / "calls");
  remember("deadn", "dead", 1000, "boom");
  auto got = probe_all(cfg, {node("deadn", "dead")}, 5s, false);
  EXPECT_NE(calls().find("dead"), std::string::npos);
  EXPECT_NE(unreachable()["deadn"]["error"].get<std::string>().find("Connection refused"), std::string::npos);
}

// A wait past a few seconds is said once, naming whom it waits for.
TEST_F(Probing, ALongWaitIsSaidOnceWithTheNodesStillOut) {
  std::vector<std::string> said;
  auto got = probe_all(cfg, {node("slown", "slow")}, 5s, false, [&](const std::string& l) { said.push_back(l); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "unreachable (no answer within 5s)");
  EXPECT_EQ(said, std::vector<std::string>{"no answer yet from slown after 3s; waiting up to 5s"});
}

// A node where ssh finds no kilnet was reached: it is not "unreachable",
// and it is told how to mend it; remembered, it stays so.
TEST_F(Probing, ANodeWithoutKilnetIsToldToInstallIt) {
  testing::internal::CaptureStderr();
  auto got = probe_all(cfg, {node("baren", "bare")}, 5s, true);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "baren: kilnet is not installed there (kilnet --install-node baren)");
  auto again = probe_all(cfg, {node("baren", "bare")}, 5s, true);
  EXPECT_TRUE(again[0].error->starts_with(
      "baren: kilnet is not installed there (kilnet --install-node baren) \u2014 "))
      << *again[0].error;
  const std::string asked = calls();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
  EXPECT_EQ(unreachable_text("n: no answer within 5s (ssh n)"), "unreachable (n: no answer within 5s (ssh n))");
}

TEST_F(Probing, ASuccessClearsTheEntryAndWritesNothingWhenThereWasNone) {
  probe_all(cfg, {node("okn", "ok")}, 5s, true);
  EXPECT_FALSE(fs::exists(file()));
  remember("okn", "ok", 70000, "old failure");
  remember("other", "x", 1000, "keep me");
  probe_all(cfg, {node("okn", "ok")}, 5s, true);
  auto doc = unreachable();
  EXPECT_FALSE(doc.contains("okn"));
  EXPECT_EQ(doc["other"]["error"], "keep me");
}

// In a state folder others can write to, another user's memory of failures
// does not keep a node from being asked, and a named pipe or another user's
// lock file in place of the memory's files holds nothing up.
TEST_F(Probing, AnotherUsersMemoryOfFailuresIsNotBelieved) {
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(t.path().c_str(), 0755);
  fs::create_directories(t / "state");
  ::chmod((t / "state").c_str(), 01777);
  const std::string planted =
      R"({"deadn":{"at_ms":)" + std::to_string(util::now_ms()) + R"(,"error":"planted","ssh":"dead"}})";
  const fs::path lock = fs::path(file()) += ".lock";
  kilnet::test::NobodyProc squatter([&](int ready) {
    FILE* f = std::fopen(file().c_str(), "w");
    const int l = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (!f || std::fputs(planted.c_str(), f) < 0 || std::fclose(f) != 0 || l < 0 || ::flock(l, LOCK_EX) != 0)
      ::_exit(1);
    (void)!::write(ready, "r", 1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(squatter.ready());
  auto got = probe_all(cfg, {node("deadn", "dead")}, 5s, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(calls().find("dead"), std::string::npos);
  EXPECT_EQ(got[0].error.value_or("").find("planted"), std::string::npos);

  // A named pipe in its place is neither waited on nor believed.
  squatter.stop();
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  fs::remove(t / "calls");
  got = probe_all(cfg, {node("okn", "ok")}, 5s, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].info);
}

// Many processes update the file at once: each read-modify-write holds the
// lock, so no update is lost.
TEST_F(Probing, ConcurrentUpdatesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) mark_reachable(cfg, node("n" + std::to_string(i), "h"), "down " + std::to_string(k));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(unreachable().size(), 24u);
  // And a clear racing with failures of other nodes takes only its own entry.
  threads.clear();
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&, i] { mark_reachable(cfg, node("n" + std::to_string(i), "h"), std::nullopt); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(unreachable().size(), 0u);
}

TEST(Capable, PlatformAndTags) {
  auto plan_for = [](localbuild::Tool tool) {
    localbuild::Plan p;
    p.tool = tool;
    return p;
  };
  config::NodeCfg here;
  here.name = "here";
  config::NodeCfg linux_box;
  linux_box.name = "lin";
  linux_box.ssh = "lin";
  linux_box.platform = "linux";
  config::NodeCfg tagged = linux_box;
  tagged.tags = {"rust"};
  struct Case {
    const config::NodeCfg* node;
    localbuild::Tool tool;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {&linux_box, localbuild::Tool::Xcode, "needs macos, is linux"},
      {&linux_box, localbuild::Tool::Swift, "needs macos, is linux"},
      {&linux_box, localbuild::Tool::Cargo, "has no rust"},  // a remote node has no default tags
      {&tagged, localbuild::Tool::Cargo, std::nullopt},
      {&tagged, localbuild::Tool::Other, std::nullopt},
      {&here, localbuild::Tool::Cargo, std::nullopt},  // this machine has the default tags
      {&here, localbuild::Tool::Zig, "has no zig"},
  };
  for (const auto& c : cases) EXPECT_EQ(capable(*c.node, plan_for(c.tool)), c.want) << c.node->name;
}

TEST(Rank, FreeBeforeBusyThenLocalNonGuestLoadAndCores) {
  localbuild::Plan plan;
  plan.resources = {{"cpu", std::nullopt}, {"xcode", std::nullopt}};
  auto cand = [](std::string name, bool remote, bool guest, uint32_t busy, uint32_t cores, double load1) {
    Candidate c;
    c.node.name = std::move(name);
    if (remote) c.node.ssh = c.node.name;
    c.node.guest = guest;
    c.info = kilnet::test::sample_info(c.node.name);
    c.info->slots = 2;
    c.info->busy = busy;
    c.info->cores = cores;
    c.info->load1 = load1;
    return c;
  };
  std::vector<Candidate> cs = {cand("full", true, false, 2, 8, 0.0),   cand("guest", true, true, 0, 8, 0.0),
                               cand("loaded", true, false, 0, 8, 4.0), cand("small", true, false, 0, 4, 2.0),
                               cand("big", true, false, 0, 16, 4.0),   cand("here", false, false, 0, 2, 1.0)};
  std::stable_sort(cs.begin(), cs.end(),
                   [&](const Candidate& a, const Candidate& b) { return rank(a, plan, 1.0) < rank(b, plan, 1.0); });
  std::vector<std::string> order;
  for (const auto& c : cs) order.push_back(c.node.name);
  EXPECT_EQ(order, (std::vector<std::string>{"here", "big", "loaded", "small", "guest", "full"}));

  // Why a node cannot take the build now.
  auto xbusy = cand("x", true, false, 0, 8, 16.0);
  xbusy.info->resources = {{"cpu", 2, 0}, {"xcode", 1, 1}};
  EXPECT_EQ(busy(xbusy, plan, 1.0), "xcode 1/1 busy");
  xbusy.info->resources = {};
  EXPECT_EQ(busy(xbusy, plan, 1.0), "load 2.0/core");
  EXPECT_EQ(busy(cs.back(), plan, 1.0), "2/2 busy");
  EXPECT_EQ(line(cs.back()), "full 2/2 busy, load 0.0/core");
  Candidate none;
  none.node.name = "gone";
  EXPECT_EQ(busy(none, plan, 1.0), "no answer");
  EXPECT_EQ(line(none), "gone: no answer");
}

TEST_F(Probing, ChooseExplainsItsChoiceAndItsRefusals) {
  cfg.node = {node("okn", "ok"), node("deadn", "dead")};
  cfg.node[0].tags = {"rust"};
  cfg.node[1].tags = {"rust"};
  cfg.local.slots = 4;
  // This machine's real load must not decide the choice.
  cfg.offload.max_load_per_core = 1e9;
  localbuild::Plan xcode;
  xcode.tool = localbuild::Tool::Xcode;
  auto none = choose(cfg, xcode);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no configured node can run this (box: needs macos, is " +
                              std::string(config::build_platform()) + "; okn: has no xcode; deadn: has no xcode)");

  localbuild::Plan cargo;
  cargo.tool = localbuild::Tool::Cargo;
  cargo.resources = {{"cpu", std::nullopt}};
  testing::internal::CaptureStderr();
  auto got = choose(cfg, cargo);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first.name, "box");
  EXPECT_TRUE(got->second.starts_with("auto \u2192 box (box 0/4 busy")) << got->second;
  EXPECT_NE(got->second.find("; okn 1/2 busy, load 0.2/core; deadn: unreachable (deadn: connection closed"),
            std::string::npos)
      << got->second;
}

}  // namespace
}  // namespace kilnet::remote
