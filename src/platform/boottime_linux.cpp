/*
 * Converts CLOCK_BOOTTIME, which keeps counting through suspend, into clock ticks since boot.
 */
#include "platform/boottime.hpp"

#include <time.h>
#include <unistd.h>

namespace kilnet::platform {

uint64_t boot_ticks() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  const long hz = sysconf(_SC_CLK_TCK);
  // Assumes 100 ticks per second when sysconf reports no tick rate.
  const uint64_t per = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  return static_cast<uint64_t>(ts.tv_sec) * per + static_cast<uint64_t>(ts.tv_nsec) * per / 1000000000ull;
}

}  // namespace kilnet::platform
