#pragma once
// The one UTF-8 decoder (and its encoder): every check, lossy conversion,
// character count and scalar-by-scalar walk over text goes through
// decode_utf8, so that all of kilnet agrees on what is valid and on how much
// an invalid sequence takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kilnet::platform {

// One decoding step: the scalar value and the bytes it takes, or, for an
// invalid sequence, cp = -1 and the length of its longest prefix that could
// still have begun a valid sequence (at least one byte). Overlong forms,
// surrogates and values past U+10FFFF are invalid.
struct Utf8Step {
  int32_t cp = -1;
  size_t len = 1;
  bool valid() const { return cp >= 0; }
};

// Decodes at s[i]; i < s.size().
Utf8Step decode_utf8(std::string_view s, size_t i) noexcept;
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

}  // namespace kilnet::platform
