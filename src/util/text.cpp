/*
 * Text helpers for messages and identifiers: trimming ASCII or Unicode space, strict number
 * parsing, clipping to a number of characters, escaping controls and reordering marks for display,
 * id checks, byte sizes and lowercasing. Most walks step through the text with decode_utf8. They
 * turn invalid sequences into U+FFFD or '_' rather than copying them through.
 */
#include "util/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace kilnet::util {

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view trim(std::string_view text) {
  const size_t a = text.find_first_not_of(kAsciiSpace);
  if (a == std::string_view::npos) return {};
  // find_last_not_of cannot miss here, since position a holds a non-space. For example, "  a \n"
  // gives substr(2, 1), which is "a".
  return text.substr(a, text.find_last_not_of(kAsciiSpace) - a + 1);
}

std::string_view trim_end(std::string_view text) {
  const size_t e = text.find_last_not_of(kAsciiSpace);
  return e == std::string_view::npos ? std::string_view{} : text.substr(0, e + 1);
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  // One walk forward: stepping back from the end cannot tell where an
  // invalid sequence begins.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const Utf8Step st = decode_utf8(text, i);
    i += st.len;
    // Invalid bytes count as content, so they stay inside the trimmed range.
    if (!st.valid() || !unicode_space(static_cast<char32_t>(st.cp))) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The bound is checked before multiplying: n * 10 + d fits only when n <= (max - d) / 10. So
    // "18446744073709551616" returns nothing instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string clip(std::string_view text, size_t n) {
  std::string valid = valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  // The length is counted in code points of the repaired text, not in bytes.
  if (char_count(valid) <= n) return valid;
  std::string out;
  // One place is kept for the ellipsis, so clip("abcdef", 4) gives "abc…", four characters. With n
  // == 0 only the ellipsis is left.
  size_t keep = n == 0 ? 0 : n - 1;
  size_t i = 0;
  for (size_t c = 0; c < keep; ++c) i += decode_utf8(valid, i).len;
  out.assign(valid, 0, i);
  out += "\u2026";
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  escape_controls(out, text, true);
  out += '"';
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  escape_controls(out, text, false);
  return out;
}

std::string escaped_clip(std::string_view text, size_t n) { return escaped(clip(text, n)); }

bool escaped_char(uint32_t cp) {
  // Control characters, and the marks that reorder text on a terminal that
  // lays out bidirectional text (embeddings, overrides, isolates, the
  // directional marks): with them "exit 1" can show as another text.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void escape_controls(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = decode_utf8(s, i);
    if (!st.valid()) {
      out += "\xEF\xBF\xBD";
      i += st.len;
      continue;
    }
    const auto cp = static_cast<uint32_t>(st.cp);
    // Unquoted output leaves quotes and backslashes as they are; they are escaped only inside
    // quoted(), where they could end or blur the quotes.
    if (!quoting && (cp == '"' || cp == '\\')) {
      out += static_cast<char>(cp);
      i += st.len;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped_char(cp)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, static_cast<size_t>(r.ptr - buf));
          out += '}';
        } else {
          out.append(s.substr(i, st.len));
        }
    }
    i += st.len;
  }
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Only digits may follow the optional '+'. from_chars reports a value above 4294967295 as out of
  // range, which also returns nothing.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_id(std::string_view text) {
  // "." and ".." are made only of allowed characters, so they are refused by name.
  if (text.empty() || text.size() > 80 || text == "." || text == "..") return false;
  for (unsigned char c : text)
    if (!id_char(c)) return false;
  return true;
}

std::string sanitize_id(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto st = decode_utf8(text, i);
    // Each code point becomes one character, not each byte: "é" turns into a single '_', and so
    // does an invalid sequence.
    out.push_back(st.cp >= 0 && st.cp < 0x80 && id_char(static_cast<unsigned char>(st.cp)) ? static_cast<char>(st.cp)
                                                                                          : '_');
    i += st.len;
  }
  // Leading and trailing dots are stripped. Empty text, or text of dots only, becomes "x". The
  // result is all ASCII, so the cut to 48 bytes cannot split a character.
  size_t a = out.find_first_not_of('.');
  if (a == std::string::npos) return "x";
  size_t b = out.find_last_not_of('.');
  out = out.substr(a, b - a + 1);
  if (out.size() > 48) out.resize(48);
  return out;
}

std::string human_bytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB would show as "1024.0 KiB": the next unit says it.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

namespace {

// The C library's wide-character lowercasing under a UTF-8 locale. It maps
// one code point to one, so it differs from full Unicode lowercasing where
// that changes the length or depends on context: "İ" (U+0130) becomes "i"
// here, not "i̇" (i and a combining dot), and a final capital sigma becomes
// "σ", never "ς". Without a UTF-8 locale only ASCII letters are lowered.
locale_t utf8_locale() {
  static locale_t loc = [] {
    // The locale is created once, on first use. When the system lacks it, newlocale gives 0 and
    // lowercase skips towlower_l.
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string lowercase(std::string_view text) {
  // Pure ASCII takes a fast path: A-Z are shifted by 32, without any locale.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    // ASCII bytes inside non-ASCII text are lowered the same way without decoding.
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    const auto st = decode_utf8(valid, i);
    i += st.len;
    char32_t c = st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD';
    if (loc) c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    append_utf8(out, c);
  }
  return out;
}


}  // namespace kilnet::util
