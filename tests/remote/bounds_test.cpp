// The requester's bounds on each part of a job, with the times given: when
// it gives up, what it says meanwhile, and what does not stretch a bound.
#include "remote/bounds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kilnet::remote {
namespace {

using namespace std::chrono_literals;
using Clock = RunBounds::Clock;

// One job watched through a list of steps: at each, the time since the
// order, the bytes heard by then, and an event (started, exited) or a check.
struct Step {
  std::chrono::milliseconds at;
  uint64_t bytes = 0;
  enum { Check, Started, Exited } what = Check;
};

struct Watched {
  std::vector<std::string> said;
  std::optional<std::string> gave_up;
  std::chrono::milliseconds at{0};  // when it gave up
};

Watched watch(uint64_t wait_s, uint64_t run_s, const std::vector<Step>& steps) {
  Patience p;
  p.grace = 10s;
  p.quiet = 30s;
  p.window = 60s;
  p.window_bytes = 4096;
  const auto t0 = Clock::now();
  RunBounds b("n1", wait_s, run_s, p, t0, 0);
  Watched w;
  for (const auto& s : steps) {
    if (s.what == Step::Started) b.started(t0 + s.at, s.bytes);
    if (s.what == Step::Exited) b.exited(t0 + s.at, s.bytes);
    if (s.what != Step::Check) continue;
    w.gave_up = b.check(t0 + s.at, s.bytes, [&](const std::string& line) { w.said.push_back(line); });
    if (w.gave_up) {
      w.at = s.at;
      break;
    }
  }
  return w;
}

// Checks every second up to `until`, the count growing by `per_s` bytes.
std::vector<Step> every_second(std::chrono::seconds from, std::chrono::seconds until, uint64_t base, uint64_t per_s) {
  std::vector<Step> out;
  for (auto t = from; t <= until; t += 1s) out.push_back({t, base + per_s * static_cast<uint64_t>((t - from).count())});
  return out;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RunBounds, EachPartGivesUpAtItsOwnBound) {
  struct Case {
    std::string what;
    uint64_t wait_s, run_s;
    std::vector<Step> steps;
    std::optional<std::string> want;
    std::chrono::milliseconds at;
  };
  const std::vector<Case> cases = {
      {"never started: the slot wait and the grace", 50, 7200, every_second(1s, 100s, 0, 0),
       "n1: the build had not started after a slot wait of 50s and 10s more; gave up waiting", 60s},
      {"queue messages do not stretch the slot wait", 50, 7200, every_second(1s, 100s, 0, 100),
       "n1: the build had not started after a slot wait of 50s and 10s more; gave up waiting", 60s},
      {"a wait of 0 is a second", 0, 7200, every_second(1s, 100s, 0, 0),
       "n1: the build had not started after a slot wait of 1s and 10s more; gave up waiting", 11s},
      {"started in time: the run limit counts from there", 50, 5,
       std::vector<Step>{{40s, 10, Step::Started}} + every_second(41s, 100s, 10, 0),
       "n1: the build had not ended after a run limit of 5s and 10s more; gave up waiting", 55s},
      {"output trickling on does not stretch the run limit", 50, 5,
       std::vector<Step>{{1s, 10, Step::Started}} + every_second(2s, 100s, 10, 1),
       "n1: the build had not ended after a run limit of 5s and 10s more; gave up waiting", 16s},
      {"after exited: bytes that keep coming keep it going", 50, 5,
       std::vector<Step>{{1s, 10, Step::Started}, {3s, 20, Step::Exited}} + every_second(4s, 600s, 20, 1000),
       std::nullopt, 0s},
      {"after exited: a trickle is given up a window after the last few KiB", 50, 5,
       std::vector<Step>{{1s, 10, Step::Started}, {3s, 20, Step::Exited}} + every_second(4s, 20s, 20, 5000) +
           every_second(21s, 600s, 20 + 16 * 5000, 10),
       "n1: 590 B arrived in the last 60s after the build ended, less than 4.0 KiB; gave up waiting", 80s},
      {"after exited: silence", 50, 5,
       std::vector<Step>{{1s, 10, Step::Started}, {3s, 20, Step::Exited}} + every_second(4s, 600s, 20, 0),
       "n1: 0 B arrived in the last 60s after the build ended, less than 4.0 KiB; gave up waiting", 63s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Watched w = watch(c.wait_s, c.run_s, c.steps);
    EXPECT_EQ(w.gave_up, c.want);
    if (c.want) EXPECT_EQ(w.at, c.at);
  }
}

// Thirty seconds of silence are said once per part of the job (after
// `exited`, once per stretch, since the bound moves with what arrives),
// naming the node and when kilnet gives up.
TEST(RunBounds, SilenceIsSaidWithWhenItEnds) {
  const Watched ordered = watch(1800, 7200, every_second(1s, 100s, 0, 0));
  EXPECT_EQ(ordered.said, std::vector<std::string>{"n1: nothing heard for 30s; kilnet gives up on it in 29m40s unless "
                                                   "the build starts"});
  const Watched running = watch(1800, 60, std::vector<Step>{{5s, 10, Step::Started}} + every_second(6s, 200s, 10, 0));
  EXPECT_EQ(running.said, std::vector<std::string>{"n1: nothing heard for 30s; kilnet gives up on it in 40s unless "
                                                   "the build ends"});
  const Watched two_parts =
      watch(1800, 60, every_second(1s, 40s, 0, 0) + std::vector<Step>{{41s, 10, Step::Started}} +
                          every_second(42s, 200s, 10, 0));
  EXPECT_EQ(two_parts.said.size(), 2u);
  // After `exited`: silent, then 8 KiB, then silent again.
  const Watched ending = watch(1800, 60,
                               std::vector<Step>{{1s, 10, Step::Started}, {2s, 10, Step::Exited}} +
                                   every_second(3s, 40s, 10, 0) + std::vector<Step>{{41s, 10 + 8192}} +
                                   every_second(42s, 200s, 10 + 8192, 0));
  EXPECT_EQ(ending.said,
            (std::vector<std::string>{"n1: nothing heard for 30s; kilnet gives up on it in 30s unless more arrives",
                                      "n1: nothing heard for 30s; kilnet gives up on it in 30s unless more arrives"}));
  EXPECT_EQ(ending.at, 101s);
}

// Output that keeps coming is no silence, however long the build runs.
TEST(RunBounds, OutputIsNoSilence) {
  const Watched w = watch(1800, 7200, std::vector<Step>{{1s, 10, Step::Started}} + every_second(2s, 3600s, 10, 1));
  EXPECT_EQ(w.said, std::vector<std::string>{});
  EXPECT_EQ(w.gave_up, std::nullopt);
}

}  // namespace
}  // namespace kilnet::remote
