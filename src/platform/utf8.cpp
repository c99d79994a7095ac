// UTF-8 decoding, after the Unicode standard's table of well-formed byte
// sequences: the second byte's range depends on the first, which rules out
// overlong forms, surrogates and values past U+10FFFF without a second check.
#include "platform/utf8.hpp"

namespace kilnet::platform {

Utf8Step decode_utf8(std::string_view s, size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t need;
  // lo and hi bound only the second byte; later continuation bytes take the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  int32_t v;
  // A lead below 0xC2 (a continuation byte, or an overlong two-byte start) or above 0xF4 is one
  // invalid byte.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    v = b & 0x0F;
    // After E0 the second byte must be A0 or more, or the form is overlong; after ED it stops at
    // 9F, excluding surrogates.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    v = b & 0x07;
    // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    // The string ends mid-sequence: the k bytes present form the invalid step.
    if (i + k >= s.size()) return {-1, k};
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Example: E0 80 fails here at k=1 with len 1, so the 80 is decoded next as its own invalid
    // byte.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {-1, k};
    v = (v << 6) | (c & 0x3F);
  }
  return {v, need + 1};
}

bool valid_utf8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = decode_utf8(s, i);
    if (!st.valid()) return false;
    i += st.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Step st = decode_utf8(bytes, i);
    if (st.valid())
      out.append(bytes.substr(i, st.len));
    else
      out += "\uFFFD";
    i += st.len;
  }
  return out;
}

size_t char_count(std::string_view utf8) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) i += decode_utf8(utf8, i).len;
  return n;
}

size_t whole_utf8_prefix(std::string_view s) noexcept {
  // A sequence is at most 4 bytes: its start is among the last 4.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const size_t i = s.size() - back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    const auto st = decode_utf8(s, i);
    // Cut only when a lead byte starts a sequence that fails solely because the string ends: for
    // "ab" E2 82, decoding at 2 returns len 2 reaching the end, so 2 is returned; E0 80 at the end
    // gives len 1 and is kept.
    return !st.valid() && i + st.len == s.size() && st.len < 4 && static_cast<unsigned char>(s[i]) >= 0xC0 ? i
                                                                                                          : s.size();
  }
  return s.size();
}

void append_utf8(std::string& out, char32_t c) {
  // Values with no encoding are replaced first, so U+FFFD then takes the three-byte branch.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kilnet::platform
