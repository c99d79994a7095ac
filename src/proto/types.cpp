/*
 * Gives resource lookup and small derived values for the protocol records.
 */
#include "proto/types.hpp"

#include <string>

namespace kilnet::proto {

namespace {
// Scans in order and returns the first entry whose key matches, so a duplicated key shows only its
// first state; the result is nullptr when absent.
const ResourceState* find(const std::vector<ResourceState>& rs, std::string_view key) {
  for (const ResourceState& r : rs)
    if (r.key == key) return &r;
  return nullptr;
}
}  // namespace

const ResourceState* StatusReport::resource(std::string_view key) const { return find(resources, key); }

const ResourceState* NodeInfo::resource(std::string_view key) const { return find(resources, key); }

std::optional<double> NodeInfo::load_per_core() const {
  // Zero cores gives no value rather than dividing by zero; load1 3.0 on 4 cores gives 0.75.
  if (!load1 || cores == 0) return std::nullopt;
  return *load1 / static_cast<double>(cores);
}

std::string TestSummary::line() const {
  std::string s = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  // The ignored count appears only when nonzero, for example "12 passed, 1 failed".
  if (ignored != 0) s += ", " + std::to_string(ignored) + " ignored";
  return s;
}

}  // namespace kilnet::proto
