/*
 * Turns git's bytes into text: decode converts lossily and trims, and split_nul cuts at each NUL
 * and drops empty names, so "a\0\0b\0" gives {"a", "b"}.
 */
#include "git/text.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::git {

std::string decode(std::string_view bytes) { return std::string(util::trim_unicode(util::lossy_utf8(bytes))); }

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
