/*
 * Checks a channel that hands items from sending threads to a receiving one in send order. There
 * are three ways to receive: recv with an out-parameter and a timeout, which reports Item, Timeout
 * or Closed; recv() with no arguments, which gives an optional; and try_recv, which gives an empty
 * optional when nothing is queued. After close(), items already queued still drain and later sends
 * are dropped. Receivers then see Closed or an empty optional, and close() also wakes a receiver
 * that is blocked. send_within bounds how many items a fast producer can leave queued.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <thread>
#include <vector>

using kilnet::util::Channel;
using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndCarriesErrors) {
  using Ch = Channel<std::expected<int, std::string>>;
  Ch ch;
  ch.send(1);
  ch.send(std::unexpected(std::string("worker thread panicked")));
  ch.send(3);
  EXPECT_EQ(ch.size(), 3u);
  std::expected<int, std::string> got;
  // A zero timeout still yields Item because an item is already queued, and the value lands in the
  // out-parameter.
  ASSERT_EQ(ch.recv(got, 0ms), Ch::Recv::Item);
  EXPECT_EQ(got, 1);
  // The error alternative of the expected travels through the channel as an ordinary item, in its
  // place in the order.
  auto second = ch.recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error(), "worker thread panicked");
  auto third = ch.try_recv();
  ASSERT_TRUE(third.has_value());
  // try_recv wraps the expected in an optional, so two dereferences reach the int.
  EXPECT_EQ(**third, 3);
  EXPECT_FALSE(ch.try_recv().has_value());
}

TEST(Channel, TimeoutWhenEmpty) {
  Channel<int> ch;
  int out = -1;
  // On Timeout the out-parameter is left untouched, so the -1 it started with survives.
  EXPECT_EQ(ch.recv(out, 20ms), Channel<int>::Recv::Timeout);
  EXPECT_EQ(out, -1);
}

TEST(Channel, CloseDeliversQueuedItemsThenReportsClosed) {
  Channel<int> ch;
  ch.send(7);
  ch.close();
  ch.send(8);  // dropped: nobody will read after close
  int out = 0;
  EXPECT_EQ(ch.recv(out, 1s), Channel<int>::Recv::Item);
  EXPECT_EQ(out, 7);
  // The one item queued before close drains first. The 8 sent after close was never queued, so the
  // next receive reports Closed instead of yielding it.
  EXPECT_EQ(ch.recv(out, 1s), Channel<int>::Recv::Closed);
  EXPECT_FALSE(ch.recv().has_value());
}

TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> ch;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  // This blocks until the other thread closes about 20ms later. A receive that ignored close would
  // hang the test here.
  EXPECT_FALSE(ch.recv().has_value());  // returns instead of hanging
  closer.join();
}

TEST(Channel, ManyProducersLoseNothing) {
  using Ch = Channel<std::pair<int, int>>;
  Ch ch;
  // 8 producers times 5000 items gives 40000 receives expected in all.
  constexpr int producers = 8, each = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) ch.send({p, i});
    });
  std::vector<int> next(producers, 0);
  int received = 0;
  std::pair<int, int> item;
  while (received < producers * each) {
    // The 10s timeout turns a lost item into a failure instead of a hang.
    ASSERT_EQ(ch.recv(item, 10s), Ch::Recv::Item);
    // Each producer's items arrive in the order it sent them.
    ASSERT_EQ(item.second, next[item.first]);
    // next holds the index expected from each producer. Producers may interleave freely, but each
    // one's sequence must arrive without gaps or repeats.
    next[item.first]++;
    received++;
  }
  for (auto& t : threads) t.join();
  // All 40000 items are received and the producers are joined, so anything still queued here would
  // be a duplicate.
  EXPECT_FALSE(ch.try_recv().has_value());
}

// A producer far faster than its receiver never has more than the limit
// queued, every item arrives in order, and close() frees a producer that
// waits for room.
TEST(Channel, SendWithinHoldsAtMostTheLimit) {
  Channel<int> ch;
  constexpr int kItems = 2000;
  constexpr size_t kLimit = 4;
  size_t most = 0;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      // most records the queue size seen just after each send, which the final check compares with
      // kLimit.
      ch.send_within(i, kLimit);
      most = std::max(most, ch.size());
    }
  });
  for (int i = 0; i < kItems; ++i) {
    auto got = ch.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, i);
  }
  producer.join();
  EXPECT_LE(most, kLimit);

  Channel<int> full;
  full.send(1);
  // With one item queued and a limit of 1, this send has to wait for room. close() must release it
  // without queuing the 2, which is why the size stays 1.
  std::thread stuck([&] { full.send_within(2, 1); });
  full.close();
  stuck.join();  // returns instead of hanging
  EXPECT_EQ(full.size(), 1u);
}
