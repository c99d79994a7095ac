/*
 * Builds the two environment lookups: one asks getenv on every call, the other answers from a map
 * it owns.
 */
#include "util/env.hpp"

#include <cstdlib>

namespace kilnet::util {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The transparent std::less<> lets a string_view name be searched without building a string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kilnet::util
