#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "exec/load.hpp"

using kilnet::exec::hold_warn_for_load;
using kilnet::exec::Load;

TEST(HoldWarn, ScalesWithLoadPerCoreBetweenOneAndEightTimes) {
  struct Case {
    uint64_t base;
    std::optional<double> load1;
    uint32_t cores;
    uint64_t want;
  } cases[] = {
      {420, std::nullopt, 8, 420},    // no load reading: the base
      {420, 0.5, 8, 420},             // idle machine: never below the base
      {420, 16.0, 8, 840},            // load 2 per core
      {420, 100.0, 8, 3360},          // capped at 8x (56 minutes)
      {420, 3.0, 1, 1260},            // one core counts as one
      {420, 3.0, 0, 1260},            // unreadable core count counts as one
      {10, 15.0, 10, 15},             // 1.5x truncated to whole seconds
      {UINT64_MAX, 64.0, 8, UINT64_MAX},  // saturates instead of wrapping
  };
  for (const auto& c : cases)
    EXPECT_EQ(hold_warn_for_load(c.base, Load{c.load1, c.cores}), c.want) << c.base << " " << c.cores;
}
