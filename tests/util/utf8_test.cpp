// The UTF-8 decoder and saturating arithmetic every other module relies on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "util/saturating.hpp"
#include "util/utf8.hpp"

using namespace kilnet::util;

TEST(Utf8, Table) {
  struct {
    std::string in;
    std::string lossy;
    size_t chars;
    int32_t first_cp;  // the first decoding step
    size_t first_len;
  } cases[] = {
      {"plain", "plain", 5, 'p', 1},
      {"a\xff" "b", "a\uFFFD" "b", 3, 'a', 1},
      {"\xe2\x82", "\uFFFD", 1, -1, 2},                       // truncated three-byte character
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", 3, -1, 1},       // an encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD", 2, -1, 1},                 // overlong
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD", 3, -1, 1},       // overlong, three bytes
      {"\xf0\x9f\x98", "\uFFFD", 1, -1, 3},
      {"\xf0\x9f\x98\x80", "\U0001F600", 1, 0x1F600, 4},
      {"\xc3\xa9t\xc3\xa9", "\u00e9t\u00e9", 3, 0xE9, 2},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4, -1, 1},  // beyond U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\U0010FFFF", 1, 0x10FFFF, 4},
      {std::string("\0", 1), std::string("\0", 1), 1, 0, 1},
  };
  // Each row checks the lossy text, the character count, validity and the first decoding step.
  // Input is valid exactly when the lossy text equals it. A truncated but otherwise valid prefix
  // is one step of its full length and becomes one replacement. A surrogate, an overlong form or a
  // value past U+10FFFF fails at the first byte, so each of its bytes becomes its own replacement.
  for (auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    EXPECT_EQ(char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.lossy == c.in) << c.in;
    const Utf8Step st = decode_utf8(c.in, 0);
    EXPECT_EQ(st.cp, c.first_cp) << c.in;
    EXPECT_EQ(st.len, c.first_len) << c.in;
  }
  // The empty string is valid and has no characters.
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_EQ(char_count(""), 0u);
}

TEST(Saturating, Table) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(sat_add(1, 2), 3u);
  // sat_add clamps at the maximum instead of wrapping around to small values.
  EXPECT_EQ(sat_add(max - 1, 1), max);
  EXPECT_EQ(sat_add(max, max), max);
  EXPECT_EQ(sat_mul(3, 1000), 3000u);
  // max/2 times 3 exceeds the range, so the result clamps to max.
  EXPECT_EQ(sat_mul(max / 2, 3), max);
  EXPECT_EQ(sat_mul(0, max), 0u);
  // 18446744073709552 times 1000 is 18446744073709552000, just above the maximum of
  // 18446744073709551615, so it saturates.
  EXPECT_EQ(sat_mul(18446744073709552ull, 1000), max);
  constexpr uint32_t max32 = std::numeric_limits<uint32_t>::max();
  // The 32-bit variant clamps at the 32-bit maximum in the same way.
  EXPECT_EQ(sat_add32(max32 - 1, 1), max32);
  EXPECT_EQ(sat_add32(max32, max32), max32);
  EXPECT_EQ(sat_add32(2, 3), 5u);
}

// User seconds as a wait: `[offload] after_s = 9300000000000000` once
// wrapped to a negative delay and offloaded at once.
TEST(Saturating, SecondsBecomeAWaitThatNeverWrapsAndFitsOnTheClocks) {
  using std::chrono::milliseconds;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t seconds;
    milliseconds wait;
  } cases[] = {
      {0, milliseconds(0)},
      {30, milliseconds(30000)},
      {kilnet::util::kMaxWaitMs / 1000, milliseconds(kilnet::util::kMaxWaitMs / 1000 * 1000)},
      {9300000000000000ull, milliseconds(kilnet::util::kMaxWaitMs)},
      {max, milliseconds(kilnet::util::kMaxWaitMs)},
  };
  for (const auto& c : cases) {
    // Seconds become milliseconds, capped at kMaxWaitMs; kMaxWaitMs/1000 seconds still converts
    // exactly. 9300000000000000 seconds would be 9.3e18 ms, more than a signed 64-bit count can
    // hold, so it gets the cap. Adding the wait to either clock's current time must not go
    // backwards.
    const auto wait = kilnet::util::sat_seconds(c.seconds);
    EXPECT_EQ(wait, c.wait) << c.seconds;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now + wait, now) << c.seconds;
    const auto wall = std::chrono::system_clock::now();
    EXPECT_GE(wall + wait, wall) << c.seconds;
  }
}

TEST(Utf8, EncodingRoundTripsAndRefusesWhatHasNoEncoding) {
  // Each valid scalar, from one byte up to four bytes at the top of the range, decodes back to
  // itself and uses exactly the bytes written.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, c);
    const Utf8Step st = decode_utf8(out, 0);
    EXPECT_EQ(st.cp, static_cast<int32_t>(c));
    EXPECT_EQ(st.len, out.size());
  }
  // Surrogate halves and values past U+10FFFF have no UTF-8 form, so append_utf8 writes the
  // replacement character instead.
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, c);
    EXPECT_EQ(out, "\uFFFD") << static_cast<uint32_t>(c);
  }
}
