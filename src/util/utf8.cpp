/*
 * Builds the whole-string UTF-8 helpers on decode_utf8. Each walk advances by the step's len,
 * which is at least one byte even for an invalid sequence, so every loop ends and all helpers
 * split bad input alike. append_utf8 goes the other way, encoding one scalar.
 */
#include "util/utf8.hpp"

namespace kilnet::util {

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
  // n counts steps, not bytes.
  for (size_t i = 0; i < utf8.size(); ++n) i += decode_utf8(utf8, i).len;
  return n;
}

size_t whole_utf8_prefix(std::string_view s) noexcept {
  // A sequence is at most 4 bytes: its start is among the last 4.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const size_t i = s.size() - back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    const auto st = decode_utf8(s, i);
    // Cut only when a lead byte (>= 0xC0) starts a sequence that runs exactly to the end and fails
    // only for being short: "a\xE2\x82" gives 1, but "a\xE0\x80" (bad second byte, len 1) keeps
    // all 3.
    return !st.valid() && i + st.len == s.size() && st.len < 4 && static_cast<unsigned char>(s[i]) >= 0xC0 ? i
                                                                                                          : s.size();
  }
  return s.size();
}

void append_utf8(std::string& out, char32_t c) {
  // Replaced first, so U+FFFD is encoded as 3 bytes by the branch below.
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

}  // namespace kilnet::util
