#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/paths.hpp"

namespace kilnet::cli {

// A number from the environment: trimmed, one optional leading "+", decimal
// digits without overflow. Unset, empty, non-Unicode or anything else: none.
std::optional<uint64_t> env_u64(std::string_view name, const config::EnvLookup& env = config::process_env());

}  // namespace kilnet::cli
