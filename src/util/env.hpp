#pragma once
// The one way kilnet reads its environment: a lookup, so that every reader
// can be given another environment (a node job's, a test's) instead of
// this process's.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kilnet::util {

// Looks up one environment variable: its raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup process_env();
// A fixed environment: exactly the given variables are set.
EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars);

}  // namespace kilnet::util
