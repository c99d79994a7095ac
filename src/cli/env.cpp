#include "cli/env.hpp"

#include "config/util.hpp"

namespace kilnet::cli {

std::optional<uint64_t> env_u64(std::string_view name, const config::EnvLookup& env) {
  auto raw = env(name);
  if (!raw || config::util::lossy_utf8(*raw) != *raw) return std::nullopt;
  std::string_view v = config::trim_ws(*raw);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace kilnet::cli
