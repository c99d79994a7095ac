#pragma once
// Wall-clock times as kilnet records and shows them.
#include <chrono>
#include <cstdint>
#include <string>

namespace kilnet::util {

// Milliseconds since the Unix epoch; 0 for a clock set before it.
uint64_t now_ms();
// A duration the way a person reads it: "42s", "3m07s", "2h05m".
std::string human_ms(uint64_t ms);
// A time limit as error texts give it: "60s" in whole seconds, else "2500ms"
// (tests shorten limits below a second).
std::string limit_text(std::chrono::milliseconds limit);
// A time in UTC: "2024-03-09 14:05:00Z".
std::string utc_stamp(uint64_t ms);

}  // namespace kilnet::util
