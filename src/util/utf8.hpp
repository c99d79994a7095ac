#pragma once
// The one UTF-8 decoder (and its encoder): every check, lossy conversion,
// character count and scalar-by-scalar walk over text goes through
// decode_utf8, so that all of kilnet agrees on what is valid and on how much
// an invalid sequence takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kilnet::util {

// One decoding step: the scalar value and the bytes it takes, or, for an
// invalid sequence, cp = -1 and the length of its longest prefix that could
// still have begun a valid sequence (at least one byte). Overlong forms,
// surrogates and values past U+10FFFF are invalid.
struct Utf8Step {
  int32_t cp = -1;
  size_t len = 1;
  bool valid() const { return cp >= 0; }
};

// Decodes at s[i]; i < s.size(). Inline: the JSON writer calls it for every
// character outside ASCII.
inline Utf8Step decode_utf8(std::string_view s, size_t i) noexcept;
bool valid_utf8(std::string_view s) noexcept;
// Each invalid sequence (as decode_utf8 delimits it) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode scalar values, an invalid sequence counting as one.
size_t char_count(std::string_view utf8) noexcept;
// The length of s without a sequence its end cuts short (which a cut
// made by byte count leaves); s itself when it ends on a boundary.
size_t whole_utf8_prefix(std::string_view s) noexcept;
// Appends the encoding of c; a surrogate or a value past U+10FFFF, which
// have none, becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);

// After the Unicode standard's table of well-formed byte sequences: the
// second byte's range depends on the first, which rules out overlong forms,
// surrogates and values past U+10FFFF without a second check.
inline Utf8Step decode_utf8(std::string_view s, size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  int32_t v;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {-1, k};
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {-1, k};
    v = (v << 6) | (c & 0x3F);
  }
  return {v, need + 1};
}

}  // namespace kilnet::util
