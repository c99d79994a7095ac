/*
 * Reads the numeric KILNET_* variables and the lock name through an EnvLookup. env_u64 accepts
 * only valid UTF-8, trimmed and parsed as unsigned, number falls back on the default, and
 * number_note speaks only for a value that is set, not blank and unreadable.
 */
#include "config/variables.hpp"

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::config {

std::optional<uint64_t> env_u64(std::string_view name, const EnvLookup& env) {
  auto raw = env(name);
  if (!raw || !util::valid_utf8(*raw)) return std::nullopt;
  return util::parse_u64(util::trim_unicode(*raw));
}

uint64_t number(const Number& n, const EnvLookup& env) { return env_u64(n.name, env).value_or(n.fallback); }

std::optional<std::string> number_note(const Number& n, std::string_view instead, const EnvLookup& env) {
  auto raw = env(n.name);
  // A blank value counts as unset, and a readable one needs no note. So KILNET_TIMEOUT=abc gives a
  // note, while KILNET_TIMEOUT=" " gives none.
  if (blank(raw) || env_u64(n.name, env)) return std::nullopt;
  return fmt::format("{} is not a number of {}; using {}", shown(n.name, *raw), n.unit, instead);
}

std::optional<std::string> lock_name(const EnvLookup& env) {
  auto l = env("KILNET_LOCK");
  if (!l || l->empty() || !util::valid_utf8(*l)) return std::nullopt;
  return l;
}

std::string shown(std::string_view name, std::string_view raw) {
  return fmt::format("{}={}", name, util::escaped(raw));
}

bool blank(const std::optional<std::string>& raw) {
  return !raw || util::trim_unicode(util::lossy_utf8(*raw)).empty();
}

}  // namespace kilnet::config
