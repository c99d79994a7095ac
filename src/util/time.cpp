/*
 * Turns the system clock and millisecond counts into the texts kilnet shows. It produces a clamped
 * epoch time, a short duration, a limit in seconds or milliseconds, and a UTC date stamp computed
 * by integer arithmetic alone.
 */
#include "util/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kilnet::util {

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch gives a negative count, which the cast would wrap; it is clamped
  // to 0 instead.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string human_ms(uint64_t ms) {
  uint64_t s = ms / 1000;
  if (ms < 60000) return fmt::format("{}s", s);
  // E.g. 187000 ms: 187000/60000 = 3 minutes, s = 187, 187 % 60 = 7, giving "3m07s".
  if (ms < 3600000) return fmt::format("{}m{:02}s", ms / 60000, s % 60);
  // E.g. 7500000 ms: 2 hours, s = 7500, 7500 % 3600 = 300, /60 = 5, giving "2h05m"; seconds are
  // dropped.
  return fmt::format("{}h{:02}m", ms / 3600000, (s % 3600) / 60);
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 60000 gives "60s", 2500 gives "2500ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

std::string utc_stamp(uint64_t ms) {
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  int64_t z = static_cast<int64_t>(ms / 86400000) + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, so January and February belong to the next civil year.
  if (m <= 2) ++y;
  uint64_t t = (ms / 1000) % 86400;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", y, m, d, t / 3600, (t / 60) % 60, t % 60);
}

}  // namespace kilnet::util
