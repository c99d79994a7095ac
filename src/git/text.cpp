#include "git/text.hpp"

#include "config/util.hpp"
#include "platform/utf8.hpp"

namespace kilnet::git {

namespace util = kilnet::config::util;

namespace {

// The scalar at s[i] (U+FFFD for an invalid sequence); sets len.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto st = platform::decode_utf8(s, i);
  len = st.len;
  return st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD';
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string trim_text(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t len = 1;
    if (!is_white(decode_at(s, a, len))) break;
    a += len;
  }
  size_t b = s.size();
  while (b > a) {
    size_t start = b - 1;
    while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    if (!is_white(decode_at(s, start, len))) break;
    b = start;
  }
  return std::string(s.substr(a, b - a));
}

}  // namespace

std::string decode(std::string_view bytes) { return trim_text(util::lossy_utf8(bytes)); }

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::vector<std::string> split_nul(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) out.push_back(util::lossy_utf8(raw.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace kilnet::git
