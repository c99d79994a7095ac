#pragma once
// The KILNET_* variables that hold a number or the lock name: each read one
// way, with the default that applies when it is unset or cannot be read,
// and the words a note uses when a value is not what it looks like. Every
// road that reads one of them (a local build, a node's, the notes, the
// status) reads it here, so that a default never differs between them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.hpp"

namespace kilnet::config {

// A number read from the environment: trimmed, one optional leading "+",
// decimal digits without overflow. Unset, empty, non-Unicode or anything
// else counts as unset.
struct Number {
  std::string_view name;
  uint64_t fallback;      // used when the variable is unset or cannot be read
  std::string_view unit;  // what the number counts, as a note says it
};

inline constexpr Number kWait{"KILNET_TIMEOUT", 1800, "seconds"};          // longest wait for a slot
inline constexpr Number kHoldWarn{"KILNET_HOLD_WARN", 420, "seconds"};     // a holder's time before queue lines warn
inline constexpr Number kHangAfter{"KILNET_HANG_AFTER", 600, "seconds"};   // silence before the watchdog; 0: none
inline constexpr Number kRemoteTimeout{"KILNET_REMOTE_TIMEOUT", 7200, "seconds"};  // longest run on a node
// Capacity of the build's main resource; unset, the configuration's.
inline constexpr Number kSlots{"KILNET_SLOTS", 0, "slots"};

// The number given, none when unset or unreadable.
std::optional<uint64_t> env_u64(std::string_view name, const EnvLookup& env = process_env());
// The number given, else the variable's default.
uint64_t number(const Number& n, const EnvLookup& env = process_env());
// The note for a value that is set, not blank and not a number ("… is not a
// number of seconds; using {instead}"); none when the value reads.
std::optional<std::string> number_note(const Number& n, std::string_view instead,
                                       const EnvLookup& env = process_env());

// KILNET_LOCK: a lock name to take in place of the build slot. Counts only
// when set, not empty and valid UTF-8; it is used exactly as written.
std::optional<std::string> lock_name(const EnvLookup& env = process_env());

// The variable's value as a line of kilnet's may show it: it may hold anything.
std::string shown(std::string_view name, std::string_view raw);
// An empty (or blank) value is how people unset a variable for one command:
// it counts as unset without a word.
bool blank(const std::optional<std::string>& raw);

}  // namespace kilnet::config
