#pragma once
// Saturating arithmetic for sizes, counts and times that users, files and
// peers give: a sum or product that would wrap stays at the largest value
// instead, so a huge limit means "no limit" rather than a tiny one.
#include <chrono>
#include <cstdint>
#include <limits>

namespace kilnet::util {

constexpr uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

constexpr uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

constexpr uint32_t sat_add32(uint32_t a, uint32_t b) noexcept {
  uint32_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint32_t>::max() : r;
}

// The longest wait a user's number of seconds may ask for: far beyond any
// build (about 34 years), yet small enough that a clock's now() plus it,
// counted in nanoseconds, cannot wrap.
inline constexpr uint64_t kMaxWaitMs = uint64_t{1} << 40;

// User seconds as a duration: never negative, never past kMaxWaitMs.
constexpr std::chrono::milliseconds sat_seconds(uint64_t seconds) noexcept {
  const uint64_t ms = sat_mul(seconds, 1000);
  return std::chrono::milliseconds(static_cast<int64_t>(ms < kMaxWaitMs ? ms : kMaxWaitMs));
}

}  // namespace kilnet::util
