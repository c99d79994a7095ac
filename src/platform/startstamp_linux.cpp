#include "platform/startstamp.hpp"

#include <time.h>
#include <unistd.h>

namespace kilnet::platform {

namespace {

// The length of a clock tick, which /proc gives start times in.
uint64_t ticks_per_second() {
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<uint64_t>(hz) : 100;
}

}  // namespace

uint64_t start_stamp_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  const uint64_t per = ticks_per_second();
  return static_cast<uint64_t>(ts.tv_sec) * per + static_cast<uint64_t>(ts.tv_nsec) * per / 1000000000ull;
}

uint64_t seconds_between(uint64_t earlier, uint64_t later) {
  return later > earlier ? (later - earlier) / ticks_per_second() : 0;
}

}  // namespace kilnet::platform
