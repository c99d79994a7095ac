/*
 * Counts the processors in this process's affinity mask, read with sched_getaffinity.
 */
#include "platform/cpus.hpp"

#include <sched.h>

namespace kilnet::platform {

std::optional<uint32_t> cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  // A zero count is reported as unknown rather than as no processors.
  if (n <= 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace kilnet::platform
