// The daemon's thread pool: every task runs at once on a thread of its own,
// parked threads take the next tasks, and only so many park for so long.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "slots/pool.hpp"
#include "support/daemon_harness.hpp"

using namespace kilnet;
using namespace std::chrono_literals;
using kilnet::test::daemon::eventually;

TEST(ThreadPool, TasksThatWaitForEachOtherAllRun) {
  slots::ThreadPool pool(2, 60s);
  const int n = 24;
  std::latch all_started(n);
  std::atomic<int> finished{0};
  for (int i = 0; i < n; ++i)
    pool.run([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  EXPECT_TRUE(eventually([&] { return finished.load() == n; }, 30s));
}

TEST(ThreadPool, AParkedThreadTakesTheNextTask) {
  slots::ThreadPool pool(4, 60s);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    // The last task ended and its thread parked again.
    ASSERT_TRUE(eventually([&] { return done.load() == i && pool.idle() == (i == 0 ? 0u : 1u); }));
    pool.run([&] {
      {
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
      }
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 6 && pool.idle() == 1; }));
  EXPECT_EQ(ids.size(), 1u);
}

TEST(ThreadPool, OnlySoManyParkAndNotForLong) {
  std::atomic<size_t> most{0};
  {
    slots::ThreadPool pool(3, 2s);
    std::latch go(1);
    std::atomic<int> finished{0};
    for (int i = 0; i < 10; ++i)
      pool.run([&] {
        go.wait();
        ++finished;
      });
    go.count_down();
    ASSERT_TRUE(eventually([&] { return finished.load() == 10; }));
    ASSERT_TRUE(eventually([&] {
      size_t now = pool.idle();
      most = std::max(most.load(), now);
      return now == 3;
    }));
    // Then they leave: nothing parks for good.
    EXPECT_TRUE(eventually([&] {
      most = std::max(most.load(), pool.idle());
      return pool.idle() == 0;
    }));
  }
  EXPECT_LE(most.load(), 3u);
}

// A held task has its thread from the moment it is held: busy tasks, the
// number kept and the linger take it from none of them, and it runs when
// started. One given up unstarted lets its thread go.
TEST(ThreadPool, AHeldTaskKeepsItsThreadUntilStarted) {
  slots::ThreadPool pool(1, 200ms);
  std::latch go(1);
  std::atomic<int> busy_done{0}, held_ran{0};
  std::vector<slots::ThreadPool::Held> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.hold([&] { ++held_ran; }));
  for (int i = 0; i < 4; ++i)
    pool.run([&] {
      go.wait();
      ++busy_done;
    });
  // Every held task has a parked thread of its own while the others run,
  // and past the linger.
  ASSERT_TRUE(eventually([&] { return pool.idle() == 3; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(pool.idle(), 3u);
  EXPECT_EQ(held_ran.load(), 0);
  go.count_down();
  ASSERT_TRUE(eventually([&] { return busy_done.load() == 4; }));
  pool.start(held[0]);
  pool.start(held[1]);
  EXPECT_FALSE(held[0]);
  ASSERT_TRUE(eventually([&] { return held_ran.load() == 2; }));
  held.pop_back();  // given up: its thread is no longer kept
  EXPECT_TRUE(eventually([&] { return pool.idle() == 0; }));
  EXPECT_EQ(held_ran.load(), 2);
}
