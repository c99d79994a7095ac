#pragma once
// This machine's load, read one way for every use of it: the hold warning
// of queue lines, the offload decision and what this machine says of
// itself as a node.
#include <cstdint>
#include <optional>

namespace kilnet::exec {

// The 1- and 5-minute loads when at least two samples could be read, and
// the available cores.
struct Load {
  std::optional<double> load1;
  uint32_t cores = 1;
  std::optional<double> load5;
  // The 1-minute load per core, fewer than 2 cores counting as 1; none
  // without a load figure.
  std::optional<double> per_core() const;
};
Load read_load();

// The holder age (seconds) after which queue lines and status warn that a
// build holds its slot suspiciously long: `base` scaled by the load per
// core, between 1x and 8x, so a loaded machine warns later.
uint64_t hold_warn_for_load(uint64_t base_s, const Load& load = read_load());

}  // namespace kilnet::exec
