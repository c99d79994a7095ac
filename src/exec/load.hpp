#pragma once
#include <cstdint>
#include <optional>

namespace kilnet::exec {

// The holder age (seconds) after which queue lines and status warn that a
// build holds its slot suspiciously long: `base` scaled by this machine's
// load per core, between 1x and 8x, so a loaded machine warns later.
uint64_t hold_warn_for_load(uint64_t base_s);

// The same rule with the readings given: the 1-minute load (none when the
// load average could not be read) and the number of available cores.
uint64_t hold_warn_scaled(uint64_t base_s, std::optional<double> load1, long cores);

}  // namespace kilnet::exec
