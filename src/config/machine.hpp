#pragma once
// What kilnet takes from this process and machine for its defaults and
// records: job ids and the processors it may use.
#include <cstdint>
#include <string>

namespace kilnet::config {

// A new job id, unique on this machine: "k<time base 36>-<pid>-<4 hex>".
std::string new_job_id();
// Processors this process may run on; 1 when that cannot be told.
uint32_t available_cores();

}  // namespace kilnet::config
