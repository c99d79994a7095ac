#pragma once
// Text helpers every part of kilnet shares: trimming, joining, clipping,
// quoting for display, escaping what came from elsewhere, lowercasing, small
// numbers and identifiers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kilnet::util {

// The text without ASCII white space (space, \t \n \v \f \r) at either end.
std::string_view trim(std::string_view text);
// The text without ASCII white space at its end.
std::string_view trim_end(std::string_view text);
// Whether c has the Unicode White_Space property.
bool unicode_space(char32_t c);
// The text without Unicode white space at either end, as git trims the
// words of its messages; an invalid sequence is never white space.
std::string_view trim_unicode(std::string_view text);

// Decimal digits after at most one leading "+", without overflow; none for
// anything else (blanks included).
std::optional<uint64_t> parse_u64(std::string_view text);

// The parts with sep between each two (any range of strings or views).
template <class Range>
std::string join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

// At most n characters (Unicode scalar values), "…" marking a cut.
std::string clip(std::string_view text, size_t n);

// A text as messages show it: in double quotes with \" \\ \n \r \t \0 and
// \u{..} for other control characters and for bidirectional controls;
// invalid UTF-8 becomes U+FFFD.
std::string quoted(std::string_view text);
// Text that came from elsewhere (a node, another account) for a line of
// kilnet's own: control and bidirectional characters escaped as quoted()
// does, so it can neither drive or reorder the terminal nor start a line;
// no quotes around it.
std::string escaped(std::string_view text);
// escaped() of the text's first n characters ("…" marking a cut): a node's
// words quoted in one of kilnet's lines, however much it sent.
std::string escaped_clip(std::string_view text, size_t n = 1000);
// Appends s escaped as quoted() (quoting) or escaped() (not quoting) has
// it, without the quotes.
void escape_controls(std::string& out, std::string_view s, bool quoting);
// The characters quoted() and escaped() write as \u{..}: control
// characters and the marks that reorder bidirectional text.
bool escaped_char(uint32_t cp);

// Lowercasing of UTF-8 text (invalid bytes become U+FFFD first).
std::string lowercase(std::string_view text);

// Unsigned 32-bit decimal with one optional leading "+"; nothing else.
std::optional<uint32_t> parse_u32(std::string_view text);
// An identifier kilnet names files after: 1 to 80 of [A-Za-z0-9._-], not
// "." or "..".
bool valid_id(std::string_view text);
// Any text as such an identifier: other characters become "_", dots at
// either end go, at most 48 characters remain ("x" when none would).
std::string sanitize_id(std::string_view text);

// A byte count for people: "512 B", "4.0 KiB", "12.3 MiB", "1.5 GiB".
std::string human_bytes(uint64_t bytes);

}  // namespace kilnet::util
