#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/procs.hpp"
#include "exec/hang.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

using namespace kilnet::exec::hang;
using kilnet::platform::FakeProcessTable;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Instant T0 = Instant{} + 1000s;

std::vector<Proc> procs(std::initializer_list<std::tuple<uint32_t, const char*, uint64_t>> list) {
  std::vector<Proc> out;
  for (auto [pid, name, cpu] : list) out.push_back(Proc{name, cpu, pid});
  return out;
}

}  // namespace

TEST(Hang, LimitIntervalAndThresholdFollowTheLimit) {
  struct Case {
    Nanos limit, hang_after, interval;
    uint64_t threshold;
  };
  const Case cases[] = {
      {0ms, 100ms, 50ms, 100'000},
      {50ms, 100ms, 50ms, 100'000},
      {100ms, 100ms, 50ms, 100'000},
      {150ms, 150ms, 50ms, 150'000},
      {1s, 1s, 100ms, 1'000'000},
      {600s, 600s, 5s, 600'000'000},
      {3600s, 3600s, 5s, 3'600'000'000},
      {Nanos(-5), 100ms, 50ms, 100'000},
  };
  for (const auto& c : cases) {
    Watch w(c.limit);
    EXPECT_EQ(w.hang_after, c.hang_after) << c.limit.count();
    EXPECT_EQ(w.interval, c.interval) << c.limit.count();
    EXPECT_EQ(w.cpu_threshold, c.threshold) << c.limit.count();
    EXPECT_FALSE(w.quiet_since);
    EXPECT_FALSE(w.next_sample);
  }
}

TEST(Hang, QuietEngineTreeHangsAfterTheLimit) {
  Watch w(1s);
  auto s = procs({{10, "xcodebuild", 5}, {11, "clang", 7}});
  EXPECT_FALSE(w.feed(T0, s));  // starts the quiet period
  EXPECT_EQ(w.quiet_since, T0);
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(w.feed(T0 + i * 100ms, s)) << i;
  auto idle = w.feed(T0 + 1s, s);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 1s);
}

TEST(Hang, TreeWithoutAnEngineIsNeverHung) {
  Watch w(1s);
  auto s = procs({{10, "xcodebuildx", 0}, {11, "Xcodebuild", 0}, {12, "SWBBuildServic", 0}});
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(w.feed(T0 + i * 100ms, s));
  EXPECT_FALSE(w.quiet_since);
  // SWBBuildService alone is an engine.
  Watch v(1s);
  auto e = procs({{10, "make", 0}, {12, "SWBBuildService", 0}});
  for (int i = 0; i < 10; ++i) v.feed(T0 + i * 100ms, e);
  EXPECT_TRUE(v.feed(T0 + 1s, e));
}

TEST(Hang, RuleOverMadeUpSamples) {
  // Each case: samples at 100 ms steps from T0 with a 1 s limit; the index
  // of the first sample reported hung (-1: none).
  struct Case {
    std::string name;
    std::vector<std::vector<Proc>> samples;
    int hung_at;
  };
  auto base = procs({{10, "xcodebuild", 0}, {11, "sh", 0}});
  auto other_pid = procs({{10, "xcodebuild", 0}, {12, "sh", 0}});
  auto more = procs({{10, "xcodebuild", 0}, {11, "sh", 0}, {13, "cc", 0}});
  std::vector<Case> cases;
  cases.push_back({"steady", std::vector(12, base), 10});
  {
    // Same size, another pid: a new quiet period at sample 5.
    auto s = std::vector(16, base);
    s[5] = other_pid;
    for (int i = 6; i < 16; ++i) s[i] = other_pid;
    cases.push_back({"pid set changed", s, 15});
  }
  {
    auto s = std::vector(16, base);
    s[4] = more;  // one more process: restart at 4, and again at 5 when it is gone
    cases.push_back({"process came and went in view", s, 15});
  }
  {
    // CPU below the threshold (1 ms in total) does not end the quiet period.
    std::vector<std::vector<Proc>> s;
    for (int i = 0; i < 12; ++i) s.push_back(procs({{10, "xcodebuild", uint64_t(i) * 90'000}, {11, "sh", 0}}));
    cases.push_back({"little cpu", s, 10});
  }
  {
    // 1 ms reached at sample 6 (6 * 170 us = 1.02 ms): restart there.
    std::vector<std::vector<Proc>> s;
    for (int i = 0; i < 20; ++i)
      s.push_back(procs({{10, "xcodebuild", uint64_t(std::min(i, 6)) * 170'000}, {11, "sh", 0}}));
    cases.push_back({"cpu threshold", s, 16});
  }
  {
    // A counter that goes down counts 0 for that sample.
    std::vector<std::vector<Proc>> s;
    for (int i = 0; i < 16; ++i) s.push_back(procs({{10, "xcodebuild", i == 3 ? 0u : 5'000'000u}, {11, "sh", 0}}));
    // 5 ms -> 0 counts 0; 0 -> 5 ms counts 5 ms, over the threshold: restart at sample 4.
    cases.push_back({"cpu going down then up", s, 14});
    std::vector<std::vector<Proc>> d;
    for (int i = 0; i < 12; ++i)
      d.push_back(procs({{10, "xcodebuild", uint64_t(50'000'000 - i * 1'000'000)}, {11, "sh", 0}}));
    cases.push_back({"cpu only going down", d, 10});
  }
  for (const auto& c : cases) {
    Watch w(1s);
    int hung = -1;
    for (size_t i = 0; i < c.samples.size() && hung < 0; ++i)
      if (w.feed(T0 + int(i) * 100ms, c.samples[i])) hung = int(i);
    EXPECT_EQ(hung, c.hung_at) << c.name;
  }
}

TEST(Hang, OutputRestartsOnlyARunningQuietPeriod) {
  Watch w(1s);
  auto s = procs({{10, "xcodebuild", 0}});
  w.output(T0);  // nothing to restart yet
  EXPECT_FALSE(w.quiet_since);
  w.feed(T0, s);
  w.feed(T0 + 500ms, s);
  w.output(T0 + 900ms);
  EXPECT_EQ(w.quiet_since, T0 + 900ms);
  EXPECT_FALSE(w.feed(T0 + 1500ms, s));
  EXPECT_TRUE(w.feed(T0 + 1900ms, s));
}

TEST(Hang, ResumedAfterSuspensionStartsAnewQuietPeriod) {
  // Ctrl-Z for a minute, then fg: the first sample after it must not find a
  // minute of quiet.
  Watch w(1s);
  auto s = procs({{10, "xcodebuild", 0}});
  w.feed(T0, s);
  w.feed(T0 + 100ms, s);
  EXPECT_FALSE(w.feed(T0 + 60s, s));
  EXPECT_EQ(w.quiet_since, T0 + 60s);
  // Up to 2 x interval + 1 s between samples still counts.
  Watch v(1s);
  v.feed(T0, s);
  EXPECT_TRUE(v.feed(T0 + 1200ms, s));
}

TEST(Hang, PollSamplesOncePerIntervalThroughTheTable) {
  FakeProcessTable t;
  t.set(100, 1, "xcodebuild");
  t.set(101, 100, "sleep");
  Watch w(1s, t);
  EXPECT_FALSE(w.poll(100, T0));
  EXPECT_EQ(w.next_sample, T0 + 100ms);
  // Within the interval nothing is sampled: a change now goes unseen.
  t.set(102, 100, "cc");
  EXPECT_FALSE(w.poll(100, T0 + 50ms));
  EXPECT_EQ(w.last_cpu.size(), 2u);
  t.remove(102);
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(w.poll(100, T0 + i * 100ms));
  auto h = w.poll(100, T0 + 1s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->idle, 1s);
  ASSERT_EQ(h->procs.size(), 2u);
  EXPECT_EQ(h->tree(), "100 xcodebuild, 101 sleep");
  EXPECT_EQ(h->engines(), "xcodebuild 100");
  // A child that is gone gives no sample and no hang.
  t.remove(100);
  t.remove(101);
  EXPECT_FALSE(w.poll(100, T0 + 20s));
}

TEST(Hang, TreeWalkIsBreadthFirstAndSkipsWhatItCannotUse) {
  FakeProcessTable t;
  t.set(10, 1, "root");
  t.set(12, 10, "b");
  t.set(11, 10, "a");
  t.set(20, 11, "a1");
  t.set(30, 12, "b1");
  t.set(21, 20, "a11");
  t.set(1, 12, "init?");  // pid 1 is never part of a tree
  std::vector<uint32_t> pids;
  for (const auto& p : tree(10, t)) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<uint32_t>{10, 11, 12, 20, 30, 21}));
  EXPECT_TRUE(tree(1, t).empty());
  EXPECT_TRUE(tree(0, t).empty());
  EXPECT_TRUE(tree(99, t).empty());  // unreadable root
  auto sub = tree(20, t);
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].name, "a1");
}

TEST(Hang, TreeWalkKeepsTheRootsChildrenAndIsCapped) {
  FakeProcessTable wide;
  wide.set(2, 1, "root");
  for (pid_t p = 10; p < 5010; ++p) wide.set(p, 2, "c");
  for (pid_t p = 6000; p < 6010; ++p) wide.set(p, 10, "grandchild");
  auto w = tree(2, wide);
  EXPECT_EQ(w.size(), 5001u);  // all 5,000 children, and no further

  FakeProcessTable deep;
  deep.set(2, 1, "root");
  pid_t next = 1000;
  for (int i = 0; i < 100; ++i) {
    pid_t c = next++;
    deep.set(c, 2, "c");
    for (int j = 0; j < 100; ++j) deep.set(next++, c, "g");
  }
  // Root (1) + its 100 children, then 100 per expanded child until 4,096 are reached.
  EXPECT_EQ(tree(2, deep).size(), 4101u);
}

TEST(Hang, Texts) {
  Hang h{procs({{500, "make", 0}, {501, "xcodebuild", 0}, {502, "SWBBuildService", 0}}), 600s};
  EXPECT_EQ(h.tree(), "500 make, 501 xcodebuild, 502 SWBBuildService");
  EXPECT_EQ(h.engines(), "xcodebuild 501, SWBBuildService 502");
  EXPECT_EQ(message(h),
            "build hung (no CPU for 10m00s), killed: xcodebuild 501, SWBBuildService 502 used no CPU and printed "
            "nothing for 10m00s; the slot is released. Re-run the build: exit 79 means kilnet stopped it, not that it "
            "failed. A step that is rightly idle and silent that long can raise the limit (KILNET_HANG_AFTER=<seconds>, "
            "[local] hang_after_s)");
  Hang none{procs({{7, "make", 0}, {8, "cc", 0}}), 61s};
  EXPECT_EQ(none.engines(), "make 7");
  EXPECT_EQ(job_record("mini", "kabc-1-ffff", "laptop", {"xcodebuild", "-scheme", "App"}, none),
            "mini job kabc-1-ffff for laptop: xcodebuild -scheme App \u2014 hung, no CPU for 1m01s; killed 7 make, 8 "
            "cc; exit 79");
  std::vector<std::string> long_argv(100, "abcdefgh");
  auto rec = local_record("host", 42, "/nonexistent/dir", long_argv, none);
  EXPECT_TRUE(rec.starts_with("host pid 42 /nonexistent/dir: abcdefgh abcdefgh")) << rec;
  // The command is cut to 200 characters, the last being the ellipsis.
  auto cmd = rec.substr(rec.find(": ") + 2, rec.find(" \u2014 ") - rec.find(": ") - 2);
  EXPECT_TRUE(cmd.ends_with("\u2026"));
  EXPECT_EQ(cmd.size(), 199u + 3u);
}

TEST(Hang, LogLinesAreStampedAndAppendedOldestFirst) {
  kilnet::test::TmpDir t;
  const fs::path& dir = t.path();
  // The state folder need not exist yet.
  log(dir / "state", "first; exit 79", 1'700'000'000'000);
  log(dir / "state", "second; exit 79", 1'700'000'061'000);
  EXPECT_EQ(kilnet::test::read_file(log_path(dir / "state")),
            "2023-11-14 22:13:20Z first; exit 79\n2023-11-14 22:14:21Z second; exit 79\n");
  EXPECT_EQ(log_path(dir), dir / "hangs.log");
  // A log that cannot be written is not an error.
  log(dir / "state" / "hangs.log" / "x", "lost", 0);
}
