/*
 * Checks that caught turns what a call throws into the error side of a std::expected string
 * result, and that Worker runs a call on another thread and, when moved into get, hands back the
 * same kind of result.
 */
#include "util/worker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

using kilnet::util::caught;
using kilnet::util::Thrown;
using kilnet::util::Worker;

// What a call throws becomes its error, worded as the caller asks; what it
// returns (an expected included) comes back as it was.
TEST(Caught, ResultsAndThrownThingsBecomeValuesAndSentences) {
  EXPECT_EQ(caught([] { return 7; }), 7);
  using E = std::expected<int, std::string>;
  EXPECT_EQ(caught([]() -> E { return std::unexpected(std::string("its own")); }).error(), "its own");
  const auto throws = []() -> int { throw std::runtime_error("disk full"); };
  EXPECT_EQ(caught(throws, {.prefix = "hashing failed: "}).error(), "hashing failed: disk full");
  // With tell_what false the exception's own message is dropped and only the otherwise text
  // remains.
  EXPECT_EQ(caught(throws, {.otherwise = "push thread panicked", .tell_what = false}).error(), "push thread panicked");
  // A thrown int carries no message, so the otherwise text is the whole error.
  EXPECT_EQ(caught([]() -> int { throw 3; }, {.otherwise = "hashing failed"}).error(), "hashing failed");
  // A void call still yields an expected that holds a value.
  EXPECT_TRUE(caught([] {}).has_value());
}

TEST(Worker, RunsOnAnotherThreadAndHandsBackTheResultOrTheError) {
  const auto here = std::this_thread::get_id();
  // The thread id taken on the test thread lets the body prove it runs elsewhere.
  Worker<bool> elsewhere([here] { return std::this_thread::get_id() != here; });
  // get is called on an rvalue, so the worker is used up by it.
  EXPECT_EQ(std::move(elsewhere).get(), true);
  Worker<int> failing([]() -> int { throw std::runtime_error("no"); }, {.prefix = "the search failed: "});
  EXPECT_EQ(std::move(failing).get().error(), "the search failed: no");
}
