#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "slots/sched.hpp"

using namespace kilnet::slots;
using kilnet::proto::AcquireReq;
using kilnet::proto::ResourceReq;
using kilnet::proto::ResourceState;

namespace {

struct Line {
  std::string key;
  std::optional<uint32_t> cap;
};

AcquireReq req(uint32_t pid, uint64_t enq, std::vector<Line> lines, std::optional<std::string> coalesce = {}) {
  AcquireReq r;
  r.pid = pid;
  r.label = "job" + std::to_string(pid);
  r.cwd = "/w";
  r.command = "make";
  for (auto& l : lines) r.resources.push_back(ResourceReq{l.key, l.cap});
  r.coalesce_key = std::move(coalesce);
  r.enqueued_at_ms = enq;
  return r;
}

AcquireReq running(AcquireReq r) {
  r.running = true;
  return r;
}

std::vector<uint64_t> grant_ids(const std::vector<Event>& evs) {
  std::vector<uint64_t> ids;
  for (const auto& e : evs) {
    EXPECT_EQ(e.kind, Event::Grant);
    ids.push_back(e.job);
  }
  return ids;
}

// One scheduling pass over a small table of jobs; names are one letter, jobs
// are submitted in table order, holders first registered as running.
struct PassCase {
  const char* name;
  Counts caps;
  Counts foreign;
  struct J {
    std::string name;
    uint64_t enq;
    std::vector<Line> lines;
    bool running = false;
  };
  std::vector<J> jobs;
  std::vector<std::string> granted;  // in grant order
  Counts busy_after;                 // only the keys listed are checked
};

}  // namespace

TEST(Scheduler, OneGreedyPassInQueueOrder) {
  const PassCase cases[] = {
      {"full cpu blocks A and B; C on xcode starts past them",
       {{"cpu", 1}, {"xcode", 1}}, {},
       {{"H", 0, {{"cpu"}}, true}, {"A", 1, {{"cpu"}}}, {"B", 2, {{"cpu"}}}, {"C", 3, {{"xcode"}}}},
       {"C"}, {{"cpu", 1}, {"xcode", 1}}},
      {"A full on xcode leaves free cpu open: B starts before A",
       {{"cpu", 1}}, {},
       {{"H", 0, {{"xcode"}}, true}, {"A", 1, {{"xcode"}, {"cpu"}}}, {"B", 2, {{"cpu"}}}},
       {"B"}, {{"cpu", 1}}},
      {"a key with room stays open behind a job blocked elsewhere",
       {{"cpu", 2}}, {},
       {{"H", 0, {{"xcode"}}, true}, {"A", 1, {{"xcode"}, {"cpu"}}}, {"B", 2, {{"cpu"}}}, {"C", 3, {{"cpu"}}},
        {"D", 4, {{"cpu"}}}},
       {"B", "C"}, {{"cpu", 2}}},
      {"a later job never overtakes an earlier one on its full key",
       {{"cpu", 2}}, {{"cpu", 1}},
       {{"H", 0, {{"cpu"}}, true}, {"A", 1, {{"cpu"}, {"xcode"}}}, {"B", 2, {{"cpu"}}}},
       {}, {{"cpu", 2}}},
      {"a job full on one key does not reserve its other keys",
       {{"cpu", 1}}, {},
       {{"A", 1, {{"cpu"}}}, {"B", 2, {{"xcode"}, {"cpu"}}}, {"C", 3, {{"xcode"}}}, {"D", 4, {{"cpu"}}}},
       {"A", "C"}, {{"cpu", 1}, {"xcode", 1}}},
      {"foreign holders take capacity",
       {{"cpu", 2}}, {{"cpu", 2}},
       {{"A", 1, {{"cpu"}}}},
       {}, {{"cpu", 2}}},
      {"configured capacity 0 counts as 1",
       {{"cpu", 0}}, {},
       {{"A", 1, {{"cpu"}}}, {"B", 2, {{"cpu"}}}},
       {"A"}, {{"cpu", 1}}},
      {"a line's own cap 0 counts as 1",
       {{"lock:x", 5}}, {},
       {{"A", 1, {{"lock:x", 0}}}, {"B", 2, {{"lock:x", 0}}}},
       {"A"}, {{"lock:x", 1}}},
      {"a line's own cap overrides the configured capacity",
       {{"lock:db", 1}}, {},
       {{"A", 1, {{"lock:db", 3}}}, {"B", 2, {{"lock:db", 3}}}, {"C", 3, {{"lock:db"}}}},
       {"A", "B"}, {{"lock:db", 2}}},
      {"unconfigured keys have capacity 1",
       {}, {},
       {{"A", 1, {{"cargo-target:/t"}}}, {"B", 2, {{"cargo-target:/t"}}}},
       {"A"}, {{"cargo-target:/t", 1}}},
      {"a job without request lines starts at once",
       {{"cpu", 1}}, {},
       {{"H", 0, {{"cpu"}}, true}, {"A", 1, {{"cpu"}}}, {"B", 2, {}}},
       {"B"}, {{"cpu", 1}}},
      {"enqueue time orders the queue; the id breaks ties",
       {{"cpu", 1}}, {},
       {{"A", 5, {{"cpu"}}}, {"B", 3, {{"cpu"}}}, {"C", 3, {{"cpu"}}}},
       {"B"}, {{"cpu", 1}}},
      {"a key named twice takes one unit, so capacity 1 is not overrun",
       {{"cpu", 1}}, {},
       {{"A", 1, {{"cpu"}, {"cpu"}}}, {"B", 2, {{"cpu"}}}},
       {"A"}, {{"cpu", 1}}},
      {"a key named twice takes one unit, leaving room for the next job",
       {{"cpu", 2}}, {},
       {{"A", 1, {{"cpu"}, {"cpu", 9}}}, {"B", 2, {{"cpu"}}}},
       {"A", "B"}, {{"cpu", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler s;
    s.set_caps(c.caps);
    std::map<uint64_t, std::string> names;
    uint32_t pid = 100;
    for (const auto& j : c.jobs) {
      auto r = req(pid++, j.enq, j.lines);
      if (j.running) r = running(r);
      names[s.submit(r, 1000).id] = j.name;
    }
    std::vector<std::string> got;
    for (uint64_t id : grant_ids(s.schedule(c.foreign, 2000))) got.push_back(names[id]);
    EXPECT_EQ(got, c.granted);
    const Counts busy = s.busy(c.foreign);
    for (const auto& [k, n] : c.busy_after) EXPECT_EQ(busy.contains(k) ? busy.at(k) : 0u, n) << k;
    // A second pass with nothing changed grants nothing more.
    EXPECT_TRUE(s.schedule(c.foreign, 3000).empty());
  }
}

// A paused job keeps its place: it is passed over without closing its keys
// to later jobs, and is first again once it is no longer paused. A grant
// taken back before the build started puts the job back in its old place.
TEST(Scheduler, PausedJobsArePassedOverAndKeepTheirPlace) {
  Scheduler s;
  s.set_caps({{"cpu", 1}});
  const uint64_t a = s.submit(req(1, 10, {{"cpu"}}), 0).id;
  const uint64_t b = s.submit(req(2, 20, {{"cpu"}}), 0).id;
  const uint64_t c = s.submit(req(3, 30, {{"cpu"}}), 0).id;
  auto paused = [](const Job& j) { return j.req.pid == 1; };
  auto ev = s.schedule({}, 0, paused);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].job, b);
  EXPECT_EQ(s.queue_order(), (std::vector<uint64_t>{a, c}));
  s.finish(b, 0);
  ev = s.schedule({}, 0);  // resumed: first again
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].job, a);

  // Taken back before it started: c is granted, a waits first in line again.
  EXPECT_TRUE(s.ungrant(a));
  EXPECT_FALSE(s.ungrant(a));
  ev = s.schedule({}, 0, paused);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].job, c);
  EXPECT_EQ(s.queue_order(), (std::vector<uint64_t>{a}));
  // A started build cannot be taken back.
  s.started(c, 99);
  EXPECT_FALSE(s.ungrant(c));
  // One that started after all holds again.
  s.regrant(a, 5);
  EXPECT_EQ(s.job(a)->state, JobState::holding(5));
  EXPECT_EQ(s.busy({}).at("cpu"), 2u);
}

TEST(Scheduler, SubmitStates) {
  Scheduler s;
  auto both = req(1, 1, {{"cpu"}});
  both.running = true;
  both.remote = "mini";
  EXPECT_EQ(s.submit(both, 50), (Submitted{0, JobState::remote(50)}));

  auto run = running(req(2, 1, {{"cpu"}}, "K"));
  EXPECT_EQ(s.submit(run, 60), (Submitted{1, JobState::holding(60)}));

  // The running job above has key K, but it was never granted here, so its
  // output was never kept: it must not lead (the new job waits on its own).
  EXPECT_EQ(s.submit(req(3, 2, {{"cpu"}}, "K"), 70), (Submitted{2, JobState::waiting()}));
  // Now job 2 leads K.
  EXPECT_EQ(s.submit(req(4, 3, {{"cpu"}}, "K"), 80), (Submitted{3, JobState::following(2)}));
  // A follower and a remote job never lead.
  auto rem = req(5, 0, {{"cpu"}}, "R");
  rem.remote = "mini";
  s.submit(rem, 90);
  EXPECT_EQ(s.submit(req(6, 4, {{"cpu"}}, "R"), 90).state, JobState::waiting());
  // A later identical request follows the leader even when it was enqueued earlier.
  auto a = s.submit(req(7, 20, {{"cpu"}}, "Z"), 100).id;
  EXPECT_EQ(s.submit(req(8, 10, {{"cpu"}}, "Z"), 100).state, JobState::following(a));
  // A job without a key never coalesces.
  EXPECT_EQ(s.submit(req(10, 30, {{"cpu"}}), 100).state, JobState::waiting());
  // A holding (granted) leader is still followed.
  Scheduler t;
  auto l = t.submit(req(1, 1, {{"cpu"}}, "K"), 0).id;
  ASSERT_EQ(grant_ids(t.schedule({}, 5)), std::vector<uint64_t>{l});
  EXPECT_EQ(t.submit(req(2, 2, {{"cpu"}}, "K"), 6).state, JobState::following(l));
}

TEST(Scheduler, SubmitKeepsTheFirstLineOfARepeatedKey) {
  Scheduler s;
  auto id = s.submit(req(1, 1, {{"cpu", 3}, {"xcode"}, {"cpu", 1}}), 0).id;
  const auto& lines = s.job(id)->req.resources;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (ResourceReq{"cpu", 3}));
  EXPECT_EQ(lines[1].key, "xcode");
}

TEST(Scheduler, RemovingALeaderPromotesItsFirstFollower) {
  Scheduler s;
  s.set_caps({{"cpu", 4}});
  // Ids 0..5 and 8, 10, 11 are unrelated jobs; the leader is 6, its followers 7, 9 and 12.
  for (int i = 0; i < 6; ++i) s.submit(req(10 + i, 1, {{"xcode"}}), 0);
  const uint64_t leader = s.submit(req(500, 100, {{"cpu"}}, "K"), 0).id;
  ASSERT_EQ(leader, 6u);
  std::vector<uint64_t> fs;
  for (int i = 7; i <= 12; ++i) {
    if (i == 7 || i == 9 || i == 12) {
      fs.push_back(s.submit(req(600 + i, 200 + i, {{"cpu"}}, "K"), 0).id);
    } else {
      s.submit(req(600 + i, 1, {{"lock:other"}}), 0);
    }
  }
  ASSERT_EQ(fs, (std::vector<uint64_t>{7, 9, 12}));
  s.schedule({}, 10);  // the leader is granted
  ASSERT_EQ(s.job(leader)->state, JobState::holding(10));

  auto removed = s.remove(leader);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->job.id, leader);
  EXPECT_EQ(removed->events, (std::vector<Event>{{Event::LeaderLost, 500, 7, 7},
                                                 {Event::LeaderLost, 500, 9, 7},
                                                 {Event::LeaderLost, 500, 12, 7}}));
  // Job 7 waits again, in the old leader's place; the others follow it; no grant yet.
  EXPECT_EQ(s.job(7)->state, JobState::waiting());
  EXPECT_EQ(s.job(7)->req.enqueued_at_ms, 100u);
  EXPECT_EQ(s.job(9)->state, JobState::following(7));
  EXPECT_EQ(s.job(12)->state, JobState::following(7));
  EXPECT_EQ(s.busy({}).count("cpu") ? s.busy({}).at("cpu") : 0u, 0u);
  EXPECT_EQ(grant_ids(s.schedule({}, 20)), std::vector<uint64_t>{7});

  // Removing a follower or an unknown id.
  auto f = s.remove(9);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->events.empty());
  EXPECT_FALSE(s.remove(9));
  EXPECT_FALSE(s.remove(4242));
  // A promoted leader enqueued earlier than the old one keeps its own time.
  Scheduler t;
  auto l2 = t.submit(req(1, 50, {{"cpu"}}, "Q"), 0).id;
  auto f2 = t.submit(req(2, 40, {{"cpu"}}, "Q"), 0).id;  // follows: l2 is the only candidate
  ASSERT_EQ(t.job(f2)->state, JobState::following(l2));
  t.remove(l2);
  EXPECT_EQ(t.job(f2)->req.enqueued_at_ms, 40u);
}

TEST(Scheduler, FinishEndsTheLeaderAndItsFollowers) {
  Scheduler s;
  EXPECT_TRUE(s.finish(3, 0).empty());
  const auto l = s.submit(req(1, 1, {{"cpu"}}, "K"), 0).id;
  s.schedule({}, 1);
  const auto f1 = s.submit(req(2, 2, {{"cpu"}}, "K"), 2).id;
  const auto other = s.submit(req(3, 3, {{"cpu"}}), 3).id;
  const auto f2 = s.submit(req(4, 4, {{"cpu"}}, "K"), 4).id;

  EXPECT_EQ(s.started(l, 777), (std::vector<Event>{{Event::LeaderStarted, 0, f1, 0}, {Event::LeaderStarted, 0, f2, 0}}));
  EXPECT_EQ(s.job(l)->child_pid, 777u);
  EXPECT_TRUE(s.started(999, 1).empty());
  EXPECT_TRUE(s.started(other, 5).empty());  // records the pid whatever the state
  EXPECT_EQ(s.job(other)->child_pid, 5u);

  for (int32_t code : {-9, 2}) {
    Scheduler t = s;
    auto evs = t.finish(l, code);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].kind, Event::LeaderDone);
    EXPECT_EQ(evs[0].job, f1);
    EXPECT_EQ(evs[1].job, f2);
    EXPECT_EQ(evs[0].code(), code);  // negative codes survive the round trip
    EXPECT_EQ(t.jobs().size(), 1u);
    EXPECT_TRUE(t.job(other));
    // With the leader gone, the other job gets the slot.
    EXPECT_EQ(grant_ids(t.schedule({}, 9)), std::vector<uint64_t>{other});
  }
}

TEST(Scheduler, WaitInfoCountsCompetitorsAndNamesWhatIsFull) {
  Scheduler s;
  s.set_caps({{"cpu", 1}});
  s.submit(req(1, 1, {{"xcode"}}), 0);
  s.submit(req(2, 2, {{"lock:a"}}), 0);
  s.submit(req(3, 3, {{"cpu"}}), 0);
  s.submit(req(4, 4, {{"lock:b"}}), 0);
  const auto me = s.submit(req(5, 5, {{"cpu"}, {"lock:c"}}), 0).id;
  EXPECT_EQ(s.wait_info(me, {}), (WaitInfo{std::nullopt, {"cpu (behind queue #3)"}, "0/1", 2, 5}));

  // With cpu full the entry names it busy and the longest-running holder.
  const auto h1 = s.submit(running(req(6, 0, {{"cpu"}})), 500).id;
  s.submit(running(req(7, 0, {{"cpu"}})), 400);  // a later id, but since 400
  const auto wi = s.wait_info(me, {{"cpu", 1}, {"lock:c", 1}});
  ASSERT_TRUE(wi);
  // More holders than the capacity (registered builds, a foreign one) were
  // given more: the count is never shown above its total.
  EXPECT_EQ(wi->waiting_for, (std::vector<std::string>{"cpu 3/3 busy", "lock:c 1/1 busy"}));
  EXPECT_EQ(wi->slots, "3/3");
  EXPECT_EQ(wi->holder, h1 + 1);  // the one holding since 400
  EXPECT_EQ(wi->position, 2u);

  // A job waiting for nothing shared; a job with no lines.
  Scheduler t;
  const auto a = t.submit(req(1, 1, {{"cpu"}}), 0).id;
  const auto b = t.submit(req(2, 2, {}), 0).id;
  EXPECT_EQ(t.wait_info(a, {}), (WaitInfo{std::nullopt, {}, "0/1", 1, 2}));
  EXPECT_EQ(t.wait_info(b, {{"cpu", 4}}), (WaitInfo{std::nullopt, {}, "", 1, 2}));
  EXPECT_FALSE(t.wait_info(77, {}));
  t.schedule({}, 1);
  EXPECT_FALSE(t.wait_info(a, {}));  // holding
}

TEST(Scheduler, WaitInfoOfFollowers) {
  Scheduler s;
  s.set_caps({{"cpu", 1}});
  s.submit(running(req(1, 0, {{"cpu"}})), 0);
  const auto waiting_leader = s.submit(req(2, 1, {{"cpu"}}, "W"), 0).id;
  const auto fw = s.submit(req(3, 2, {{"cpu"}}, "W"), 0).id;
  EXPECT_EQ(s.wait_info(fw, {}), s.wait_info(waiting_leader, {}));
  EXPECT_TRUE(s.wait_info(fw, {}));

  Scheduler t;
  const auto l = t.submit(req(1, 0, {{"cpu"}}, "H"), 0).id;
  t.schedule({}, 0);
  const auto fh = t.submit(req(2, 1, {{"cpu"}}, "H"), 0).id;
  ASSERT_EQ(t.job(fh)->state, JobState::following(l));
  EXPECT_FALSE(t.wait_info(fh, {}));
}

TEST(Scheduler, InfoAndSnapshot) {
  Scheduler s;
  s.set_caps({{"cpu", 1}});
  const auto old = s.submit(running(req(1, 0, {{"cpu"}})), 1000).id;
  const auto young = s.submit(running(req(2, 0, {{"xcode"}})), 5000).id;
  const auto same_age = s.submit(running(req(3, 0, {{"lock:z"}})), 5000).id;
  const auto w2 = s.submit(req(4, 30, {{"cpu"}}, "K"), 6000).id;
  const auto w1 = s.submit(req(5, 20, {{"cpu"}}), 6000).id;
  const auto f = s.submit(req(6, 40, {{"cpu"}}, "K"), 7000).id;
  auto rr = req(7, 0, {{"cpu"}});
  rr.remote = "mini";
  const auto r = s.submit(rr, 2000).id;

  auto snap = s.snapshot(9000, {});
  auto ids = [](const std::vector<kilnet::proto::JobInfo>& v) {
    std::vector<uint64_t> out;
    for (const auto& i : v) out.push_back(i.id);
    return out;
  };
  EXPECT_EQ(ids(snap.running), (std::vector<uint64_t>{old, young, same_age}));
  EXPECT_EQ(ids(snap.queued), (std::vector<uint64_t>{w1, w2}));
  EXPECT_EQ(ids(snap.following), std::vector<uint64_t>{f});
  EXPECT_EQ(ids(snap.remote), std::vector<uint64_t>{r});
  EXPECT_EQ(snap.running[0].age_ms, 8000u);
  EXPECT_EQ(snap.remote[0].age_ms, 7000u);
  EXPECT_EQ(snap.remote[0].remote, "mini");
  EXPECT_EQ(snap.queued[0].position, 1u);
  EXPECT_EQ(snap.queued[1].position, 2u);
  EXPECT_EQ(snap.queued[1].waiting_for, (std::vector<std::string>{"cpu 1/1 busy"}));
  EXPECT_EQ(snap.queued[1].followers, std::vector<uint32_t>{6});
  EXPECT_EQ(snap.following[0].leader, 4u);
  EXPECT_EQ(snap.following[0].age_ms, 2000u);
  EXPECT_FALSE(snap.following[0].position);
  EXPECT_TRUE(snap.running[0].waiting_for.empty());
  EXPECT_EQ(s.info(w2, 9000, {}), snap.queued[1]);

  // A clock that went backwards gives age 0, never a wrapped number.
  auto back = s.snapshot(10, {});
  for (const auto* list : {&back.running, &back.queued, &back.following, &back.remote}) {
    for (const auto& i : *list) EXPECT_EQ(i.age_ms, 0u) << i.id;
  }
  EXPECT_FALSE(s.info(4242, 0, {}));
}

TEST(Scheduler, ResourceStatesShowTheCapacitiesTheHoldersWereGiven) {
  Scheduler s;
  s.set_caps({{"xcode", 0}, {"lock:b", 3}, {"cpu", 2}});
  s.submit(running(req(1, 0, {{"lock:b", 9}, {"cpu"}})), 0);
  s.submit(req(2, 0, {{"cargo-target:/t", 5}}), 0);  // a waiter's own cap does not show
  const auto states = s.resource_states({{"lock:a", 1}, {"cpu", 1}});
  EXPECT_EQ(states, (std::vector<ResourceState>{{"cpu", 2, 2},
                                                {"cargo-target:/t", 1, 0},
                                                {"lock:a", 1, 1},
                                                {"lock:b", 9, 1},
                                                {"xcode", 1, 0}}));
  EXPECT_EQ(Scheduler{}.resource_states({}), std::vector<ResourceState>{});

  // Two builds started with KILNET_SLOTS=2 under a configured 1 read 2/2,
  // as do holders outside the table that took their slots under 2; a busy
  // count above every capacity (an older tool's holders) is its own total.
  Scheduler k;
  k.set_caps({{"cpu", 1}});
  k.submit(running(req(1, 0, {{"cpu", 2}})), 0);
  k.submit(running(req(2, 0, {{"cpu", 2}})), 0);
  EXPECT_EQ(k.resource_states({}), (std::vector<ResourceState>{{"cpu", 2, 2}}));
  Scheduler f;
  f.set_caps({{"cpu", 1}});
  EXPECT_EQ(f.resource_states({{"cpu", 1}}, {{"cpu", 2}}), (std::vector<ResourceState>{{"cpu", 2, 1}}));
  EXPECT_EQ(f.resource_states({{"cpu", 3}}, {{"cpu", 2}}), (std::vector<ResourceState>{{"cpu", 3, 3}}));
}

TEST(Scheduler, OneKeysCapacityIsSetAndForgottenAlone) {
  Scheduler s;
  s.set_caps({{"cpu", 2}});
  s.set_cap("lock:a", 3);
  s.set_cap("lock:b", 1);
  EXPECT_EQ(s.caps(), (Counts{{"cpu", 2}, {"lock:a", 3}, {"lock:b", 1}}));
  EXPECT_EQ(s.effective_cap({"lock:a", std::nullopt}), 3u);
  s.drop_cap("lock:a");
  s.drop_cap("lock:none");
  EXPECT_EQ(s.caps(), (Counts{{"cpu", 2}, {"lock:b", 1}}));
  EXPECT_EQ(s.effective_cap({"lock:a", std::nullopt}), 1u);
  // A forgotten key has no row of its own; one in use has.
  EXPECT_EQ(s.resource_states({}).size(), 2u);
}

TEST(Scheduler, ShowKeyShortensPathsUnderHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  const std::pair<std::string, std::string> cases[] = {
      {"cargo-target:/home/u/p/target", "cargo-target:~/p/target"},
      {"cargo-target:/home/u", "cargo-target:~"},
      {"cargo-target:/home/uv/t", "cargo-target:/home/uv/t"},
      {"lock:/etc/x", "lock:/etc/x"},
      {"lock:db", "lock:db"},
      {"lock:a:/home/u/x", "lock:a:/home/u/x"},
      {"cpu", "cpu"},
      {"x:", "x:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(show_key(in), want) << in;
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

// Random sequences of submit, schedule, started, finish and remove, checked
// after every step against the scheduler's promises.
TEST(Scheduler, RandomSequencesKeepCapacityAndLeadership) {
  const std::vector<std::string> keys = {"cpu", "xcode", "lock:a", "cargo-target:/t"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    Scheduler s;
    Counts caps;
    for (const auto& k : keys) caps[k] = pick(4);  // 0 counts as 1
    s.set_caps(caps);
    auto cap_of = [&](const std::string& k) { return std::max<uint32_t>(caps[k], 1); };
    uint64_t now = 1000;
    Counts foreign;
    for (int step = 0; step < 400; ++step) {
      now += pick(50);
      const uint32_t op = pick(10);
      std::vector<uint64_t> ids;
      for (const auto& [id, j] : s.jobs()) ids.push_back(id);
      if (op < 4) {
        std::vector<Line> lines;
        const uint32_t n = pick(4);
        for (uint32_t i = 0; i < n; ++i) lines.push_back({keys[pick(keys.size())]});
        std::optional<std::string> ck;
        if (pick(3) == 0) ck = "K" + std::to_string(pick(3));
        s.submit(req(100 + step, now - pick(100), lines, ck), now);
      } else if (op < 6) {
        if (pick(4) == 0) {
          foreign.clear();
          for (const auto& k : keys) if (pick(3) == 0) foreign[k] = pick(3);
        }
        auto before = s.busy({});
        auto evs = s.schedule(foreign, now);
        const auto busy = s.busy(foreign);
        std::set<std::string> granted_keys;
        for (const auto& e : evs) {
          ASSERT_EQ(e.kind, Event::Grant);
          ASSERT_EQ(s.job(e.job)->state, JobState::holding(now));
          for (const auto& l : s.job(e.job)->req.resources) granted_keys.insert(l.key);
        }
        // Granting never pushes a key past its capacity, foreign holders included.
        for (const auto& k : granted_keys) ASSERT_LE(busy.at(k), cap_of(k)) << k;
        // Work conserving: a job left waiting is full on some key, or waits
        // behind an earlier waiter that is full on one of its keys.
        std::set<std::string> full_before_me;
        for (uint64_t id : s.queue_order()) {
          bool reason = false;
          for (const auto& l : s.job(id)->req.resources) {
            const uint32_t b = busy.contains(l.key) ? busy.at(l.key) : 0;
            if (b >= cap_of(l.key) || full_before_me.contains(l.key)) reason = true;
          }
          ASSERT_TRUE(reason) << "job " << id << " could have started";
          for (const auto& l : s.job(id)->req.resources) {
            const uint32_t b = busy.contains(l.key) ? busy.at(l.key) : 0;
            if (b >= cap_of(l.key)) full_before_me.insert(l.key);
          }
        }
        (void)before;
      } else if (op < 8 && !ids.empty()) {
        const uint64_t id = ids[pick(ids.size())];
        const auto fs = s.followers(id);
        auto evs = s.finish(id, static_cast<int32_t>(pick(300)) - 150);
        ASSERT_EQ(evs.size(), fs.size());
        ASSERT_FALSE(s.job(id));
        for (auto f : fs) ASSERT_FALSE(s.job(f));
      } else if (op < 9 && !ids.empty()) {
        const uint64_t id = ids[pick(ids.size())];
        auto holding_before = s.busy({});
        auto r = s.remove(id);
        ASSERT_TRUE(r);
        for (const auto& e : r->events) ASSERT_EQ(e.kind, Event::LeaderLost);
        // Removing never grants: nothing new holds.
        auto after = s.busy({});
        for (const auto& [k, n] : after) ASSERT_LE(n, holding_before[k]);
      } else if (!ids.empty()) {
        s.started(ids[pick(ids.size())], 4242);
      }
      // Every follower follows a job that exists, waits or holds, and was not
      // registered as already running; no request names a key twice.
      for (const auto& [id, j] : s.jobs()) {
        std::set<std::string> seen;
        for (const auto& l : j.req.resources) ASSERT_TRUE(seen.insert(l.key).second);
        if (j.state.kind != JobState::Following) continue;
        const Job* l = s.job(j.state.leader());
        ASSERT_TRUE(l) << "follower " << id << " lost its leader";
        ASSERT_TRUE(l->state.kind == JobState::Waiting || l->state.kind == JobState::Holding);
        ASSERT_FALSE(l->req.running);
      }
    }
  }
}
