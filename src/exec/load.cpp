/*
 * Reads the load averages and the usable cores, and scales the hold-warning age by the load per
 * core.
 */
#include "exec/load.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "platform/cpus.hpp"

namespace kilnet::exec {

std::optional<double> Load::per_core() const {
  if (!load1) return std::nullopt;
  // Zero or one core counts as one, which also keeps the division from being by zero.
  return *load1 / static_cast<double>(cores >= 2 ? cores : 1);
}

Load read_load() {
  Load l;
  double avg[3];
  // getloadavg returns how many samples it filled. Fewer than two leaves both loads absent.
  if (::getloadavg(avg, 3) >= 2) {
    l.load1 = avg[0];
    l.load5 = avg[1];
  }
  if (auto n = platform::cpus_allowed()) l.cores = *n;
  return l;
}

uint64_t hold_warn_for_load(uint64_t base_s, const Load& load) {
  double ratio = load.per_core().value_or(1.0);
  if (!std::isfinite(ratio)) ratio = 1.0;
  // Example: base 600 s with load 12 on 4 cores gives ratio 3 and 1800 s. A ratio of 0.5 is raised
  // to 1, giving 600 s.
  ratio = std::clamp(ratio, 1.0, 8.0);
  double scaled = static_cast<double>(base_s) * ratio;
  // Saturate: a huge user-given base must not wrap around to a tiny one.
  if (scaled >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

}  // namespace kilnet::exec
