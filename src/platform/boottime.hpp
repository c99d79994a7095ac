#pragma once
// The clock that process start times are given on (ProcInfo::start_time:
// clock ticks since boot), read now, so that a process can be told to have
// started before or after a moment this process saw.
#include <cstdint>

namespace kilnet::platform {

// Now in clock ticks since boot; 0 when the clock cannot be read.
uint64_t boot_ticks();

}  // namespace kilnet::platform
