// The offload finder: the overload rule, which nodes may take a build, the
// search over stand-in nodes (free, busy, dead) with a real repository, and
// the background watcher: offers, errors, repeated searches, a stale
// heartbeat, a dropped Offloader and a slow start before the first ready.
#include "remote/offload.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "support/fake_ssh.hpp"
#include "support/gitrepo.hpp"
#include "support/nodecfg.hpp"

namespace kilnet::remote::offload {
namespace {

using namespace std::chrono_literals;
using kilnet::test::node;
using kilnet::test::TmpDir;

const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

localbuild::Plan cargo_plan() {
  localbuild::Plan p;
  p.argv = {"cargo", "build"};
  p.tool = localbuild::Tool::Cargo;
  p.resources = {{"cpu", std::nullopt}};
  return p;
}

TEST(Overloaded, LoadPerCoreAgainstTheLimit) {
  struct Case {
    const char* what;
    exec::Load load;
    std::optional<double> limit;
    bool over;
    std::optional<double> per_core;
  };
  const std::vector<Case> cases = {
      {"7.9 on 8 cores is not over the default 1.0", {7.9, 8}, std::nullopt, false, 7.9 / 8},
      {"8.1 on 8 cores is", {8.1, 8}, std::nullopt, true, 8.1 / 8},
      {"no load figure: never overloaded", {std::nullopt, 8}, std::nullopt, false, std::nullopt},
      {"one core divides by 1", {1.5, 1}, std::nullopt, true, 1.5},
      {"an unreadable core count divides by 1", {0.5, 0}, std::nullopt, false, 0.5},
      {"a configured limit", {4.0, 8}, 0.25, true, 0.5},
      {"a limit of 0 means the default", {4.0, 8}, 0.0, false, 0.5},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.offload.max_load_per_core = c.limit;
    auto got = overloaded(cfg, c.load);
    EXPECT_EQ(got.over, c.over) << c.what;
    EXPECT_EQ(got.per_core, c.per_core) << c.what;
  }
}

TEST(Targets, SshNodesAdmittedAndCapableInOrder) {
  config::Config cfg;
  cfg.local.name = "box";
  cfg.node = {node("c", "c.lan"),         node("loc", "local"), node("blank", "  "),
              node("b", "b.lan"),         node("py", "py.lan", {"node"}),
              node("a", " a.lan ")};
  cfg.node[3].aliases = {"bee"};
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& n : targets(cfg, cargo_plan())) out.push_back(n.name);
    return out;
  };
  // Empty list: every capable ssh node, in configuration order; never this
  // machine, "local" or a blank ssh value; never a node without rust.
  EXPECT_EQ(names(), (std::vector<std::string>{"c", "b", "a"}));
  // Names and aliases admit.
  cfg.offload.nodes = {"bee", "a", "py"};
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  cfg.offload.nodes = {"nobody"};
  EXPECT_TRUE(names().empty());
}

// Stand-in nodes behind KILNET_SSH: "free" answers with an idle node, "full"
// with a busy one, anything else is refused.
class Finding : public testing::Test {
 protected:
  TmpDir t;
  config::Config cfg;
  std::optional<kilnet::test::FakeSsh> stand_in;

  void SetUp() override {
    auto free = kilnet::test::sample_info("free");
    free.busy = 0;
    free.load1 = 0.0;
    auto full = kilnet::test::sample_info("full");
    full.busy = 2;
    stand_in.emplace(t / "fakessh", kilnet::test::info_case("free", free) + kilnet::test::info_case("full", full));
    cfg.local.name = "box";
    cfg.local.state_dir = (t / "state").string();
    cfg.local.daemon = false;
    kilnet::test::make_repo(t / "repo", {{"Cargo.toml", "[package]\nname = \"x\"\n"}, {"src.rs", "fn main() {}\n"}});
  }
};

TEST_F(Finding, NothingWithoutAFreeTarget) {
  auto none = find(cfg, cargo_plan(), t / "repo", {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);  // no target at all
  cfg.node = {node("fulln", "full"), node("deadn", "dead")};
  auto busy = find(cfg, cargo_plan(), t / "repo", {});
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(*busy);
}

TEST_F(Finding, OffersTheFreeNodeWithThePreparedSource) {
  cfg.node = {node("deadn", "dead"), node("fulln", "full"), node("freen", "free")};
  auto got = find(cfg, cargo_plan(), t / "repo", {});
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  const Offer& o = **got;
  EXPECT_EQ(o.target_node.name, "freen");
  EXPECT_EQ(o.candidate_line.rfind("freen 0/2 busy", 0), 0u) << o.candidate_line;
  EXPECT_EQ(o.prepared_source.snapshot.commit, kilnet::test::git(t / "repo", "rev-parse HEAD"));
}

TEST_F(Finding, AnUnpreparableSourceIsAnError) {
  cfg.node = {node("freen", "free")};
  fs::create_directories(t / "plain");
  auto got = find(cfg, cargo_plan(), t / "plain", {});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
}

TEST_F(Finding, ACommittedSecretIsRefused) {
  kilnet::test::write_file(t / "repo" / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  kilnet::test::git(t / "repo", "add -A");
  kilnet::test::git(t / "repo", "commit -q -m key");
  cfg.node = {node("freen", "free")};
  auto got = find(cfg, cargo_plan(), t / "repo", {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("id_rsa"), std::string::npos) << got.error();
}

// ---- the watcher, over a search the test controls

Offer fake_offer(const std::string& name) {
  Offer o;
  o.target_node.name = name;
  o.candidate_line = name + " 0/2 busy";
  return o;
}

// Calls ready every 20 ms until it answers true or a bound passes.
bool ready_within(Offloader& o, std::chrono::milliseconds bound) {
  return kilnet::test::eventually([&] { return o.ready(); }, bound);
}

TEST(Watcher, AnOfferStaysReady) {
  std::atomic<int> calls{0};
  auto o = Offloader::start_with([&]() -> Found { return ++calls < 3 ? Found{} : Found{fake_offer("lo")}; }, 0ms,
                                 50ms);
  ASSERT_TRUE(ready_within(o, 30s));
  EXPECT_EQ(calls.load(), 3);  // searched again after each empty answer
  ASSERT_TRUE(o.offer);
  EXPECT_EQ(o.offer->target_node.name, "lo");
  EXPECT_TRUE(o.ready());
  EXPECT_TRUE(o.ready());
  EXPECT_FALSE(o.pending_note);
  EXPECT_TRUE(kilnet::test::eventually([&] { return o.shared->ended.load(); }));
}

TEST(Watcher, AnErrorBecomesTheNoteAndTheWaitGoesOn) {
  auto o = Offloader::start_with([] { return Found{std::unexpected("cannot prepare the source.")}; }, 0ms);
  ASSERT_TRUE(kilnet::test::eventually([&] { return o.ready() || o.pending_note.has_value(); }));
  EXPECT_EQ(o.pending_note, "cannot prepare the source.");
  EXPECT_FALSE(o.ready());
  EXPECT_FALSE(o.offer);
  EXPECT_TRUE(kilnet::test::eventually([&] { return o.shared->ended.load(); }));
}

TEST(Watcher, EndsWithoutSendingOnceTheBuildStopsWaiting) {
  std::atomic<int> calls{0};
  auto o = Offloader::start_with([&] { return ++calls, Found{}; }, 0ms, 100ms);
  // The build waits (calls ready) while searches keep coming back empty...
  ASSERT_TRUE(kilnet::test::eventually([&] { return o.ready(), calls.load() >= 3; }));
  // ...then gets its slot and stops calling: the heartbeat goes stale.
  ASSERT_TRUE(kilnet::test::eventually([&] { return o.shared->ended.load(); }, 60s));
  EXPECT_EQ(o.shared->rx.size(), 0u);
  EXPECT_FALSE(o.ready());
}

TEST(Watcher, DroppingTheOffloaderStopsIt) {
  std::shared_ptr<Offloader::Shared> shared;
  {
    auto o = Offloader::start_with([] { return Found{}; }, 1h);
    shared = o.shared;
  }
  EXPECT_TRUE(shared->stop.load());
  EXPECT_TRUE(kilnet::test::eventually([&] { return shared->ended.load(); }));
}

// The steps before the slot wait (coalescing key, daemon connection) may
// take longer than the heartbeat's 5 s: the watcher must still search.
TEST(Watcher, ASlowStartBeforeTheFirstReadyStillOffloads) {
  auto o = Offloader::start_with([] { return Found{fake_offer("lo")}; }, 6s);
  std::this_thread::sleep_for(std::chrono::milliseconds(STALE_MS + 1500));
  // The first ready comes late; the search ran anyway and its offer waits.
  EXPECT_TRUE(ready_within(o, 60s));
}

}  // namespace
}  // namespace kilnet::remote::offload
