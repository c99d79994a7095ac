#include "exec/load.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace kilnet::exec {

uint64_t hold_warn_scaled(uint64_t base_s, std::optional<double> load1, long cores) {
  double ratio = 1.0;
  if (load1) ratio = *load1 / static_cast<double>(cores >= 2 ? cores : 1);
  if (!std::isfinite(ratio)) ratio = 1.0;
  ratio = std::clamp(ratio, 1.0, 8.0);
  double scaled = static_cast<double>(base_s) * ratio;
  // Saturate: a huge user-given base must not wrap around to a tiny one.
  if (scaled >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

uint64_t hold_warn_for_load(uint64_t base_s) {
  double avg[3];
  std::optional<double> load1;
  if (::getloadavg(avg, 3) >= 2) load1 = avg[0];
  return hold_warn_scaled(base_s, load1, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace kilnet::exec
