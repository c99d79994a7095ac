#include "config/toml_text.hpp"

#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace kilnet::config {

bool toml_unclassifiable(char32_t c) noexcept {
  // The same steps as toml++'s is_non_ascii_horizontal_whitespace: the
  // characters its early exits do not answer and its switch has no case for.
  if (c <= U'\xA0' || c > U'\uFEFF' || c == U'\u3000' || c == U'\uFEFF') return false;
  const uint64_t child = (static_cast<uint64_t>(c) - 0xA0u) / 0x3FAu;
  if ((uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  return child != 0x05 && child != 0x07;
}

namespace {

std::string utf8(char32_t c) {
  std::string out;
  util::append_utf8(out, c);
  return out;
}

// How toml++ writes a non-ASCII character in an error: as it is, or escaped.
std::string escaped(char32_t c) { return fmt::format("\\u{:04X}", static_cast<uint32_t>(c)); }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct Swaps {
  std::map<char32_t, char32_t> stand_in;  // original -> stand-in
  std::map<std::string, std::string> back;  // stand-in bytes -> original bytes
};

// A stand-in for each character toml++ cannot classify: unused in the text,
// of the same UTF-8 length (two bytes: U+049A–U+07FF; three: the private
// use area), classified safely. Nothing when there are none to swap or not
// enough stand-ins.
std::optional<Swaps> plan_swaps(std::string_view text) {
  std::set<char32_t> present, originals;
  for (size_t i = 0; i < text.size();) {
    const auto st = util::decode_utf8(text, i);
    if (st.valid()) {
      present.insert(static_cast<char32_t>(st.cp));
      if (toml_unclassifiable(static_cast<char32_t>(st.cp))) originals.insert(static_cast<char32_t>(st.cp));
    }
    i += st.len;
  }
  if (originals.empty()) return std::nullopt;
  Swaps swaps;
  char32_t two = U'\u049A', three = U'\uE000';
  for (char32_t c : originals) {
    char32_t& next = c <= U'\u07FF' ? two : three;
    const char32_t last = c <= U'\u07FF' ? U'\u07FF' : U'\uF8FF';
    while (next <= last && present.count(next)) ++next;
    if (next > last) return std::nullopt;
    swaps.stand_in[c] = next;
    swaps.back[utf8(next)] = utf8(c);
    ++next;
  }
  return swaps;
}

std::string swapped(std::string_view text, const Swaps& swaps) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto st = util::decode_utf8(text, i);
    auto it = st.valid() ? swaps.stand_in.find(static_cast<char32_t>(st.cp)) : swaps.stand_in.end();
    if (it != swaps.stand_in.end())
      util::append_utf8(out, it->second);
    else
      out.append(text.substr(i, st.len));
    i += st.len;
  }
  return out;
}

std::string swapped_back(std::string text, const Swaps& swaps) {
  for (const auto& [original, stand_in] : swaps.stand_in) {
    replace_all(text, utf8(stand_in), utf8(original));
    replace_all(text, escaped(stand_in), escaped(original));
  }
  return text;
}

bool holds_stand_in(std::string_view text, const Swaps& swaps) {
  for (const auto& [stand_in, original] : swaps.back)
    if (text.find(stand_in) != std::string_view::npos) return true;
  return false;
}

// Puts the originals back into every string value and key (a key moves to
// its restored name with its value and position).
void restore(toml::node& node, const Swaps& swaps) {
  if (auto* table = node.as_table()) {
    std::vector<std::string> renamed;
    for (auto&& [key, value] : *table) {
      restore(value, swaps);
      if (holds_stand_in(key.str(), swaps)) renamed.emplace_back(key.str());
    }
    for (const auto& name : renamed) {
      auto it = table->find(name);
      toml::key fresh(swapped_back(name, swaps), it->first.source());
      table->insert_or_assign(std::move(fresh), std::move(it->second));
      table->erase(name);
    }
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) restore(value, swaps);
  } else if (auto* text = node.as_string()) {
    if (holds_stand_in(text->get(), swaps)) text->get() = swapped_back(std::move(text->get()), swaps);
  }
}

bool bare_key_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '"' || c == '\'';
}

// The character at `at` as toml++ names it in an error.
std::string seen(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c < 0x20 || c == 0x7F) return fmt::format("\\u{:04X}", c);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return std::string(text.substr(at, len));
}

// Where toml++ ends a value: white space as toml++ classifies it (which the
// stand-ins keep), `]`, `}`, `,` or `#`.
bool ends_value(char32_t c) {
  if (c == ']' || c == '}' || c == ',' || c == '#') return true;
  return !toml_unclassifiable(c) && toml::impl::is_whitespace(c);
}

// What toml++ takes for a value's end but neither steps over nor closes an
// array with, where the array expects a value: `}` and the line separators
// of Unicode (U+0085, U+2028, U+2029).
bool ends_array_value(std::string_view rest) {
  return rest.starts_with('}') || rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
         rest.starts_with("\xE2\x80\xA9");
}

// A value that starts with ten characters shaped like a date (a digit
// first, dashes fifth and eighth, none of the characters that mark a time
// or a float), then one space and one digit, then the value's end:
// `1979-05-27 1`. toml++ takes the space for a date-time's and asserts when
// the hour stops after one digit. No TOML value has this shape.
bool date_then_lone_digit(std::string_view text, size_t at) {
  std::u32string chars;
  size_t i = at;
  char32_t c = 0;
  while (i < text.size()) {
    const auto st = util::decode_utf8(text, i);
    c = st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD';
    i += st.len;
    if (ends_value(c)) break;
    if (c != '_') chars.push_back(c);
    if (chars.size() > 10) return false;
  }
  if (c != ' ' || chars.size() != 10 || !(chars[0] >= '0' && chars[0] <= '9') || chars[4] != '-' || chars[7] != '-')
    return false;
  if (chars.find_first_of(U"+.:tTzZ") != std::u32string::npos) return false;
  if (i >= text.size() || !(text[i] >= '0' && text[i] <= '9') || i + 1 >= text.size()) return false;
  const auto st = util::decode_utf8(text, i + 1);
  return ends_value(st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD');
}

// toml++ 3.3.0 asserts on these mistakes. Where a compiler (clang) makes an
// assertion compiled out an assumption, that is undefined behaviour, so
// they are refused here, with the error an optimised g++ build of toml++
// gives for them:
// - a table header whose first key starts with anything but a bare-key
//   character or a quote: `[!]`, `[#]`, `[` at the end of a line;
// - a `}` or a Unicode line separator where an array expects a value:
//   `[}]`, `[1, }]`, `[U+2028]`;
// - a date, a space and a lone digit: `d = 1979-05-27 1`.
// Strings and comments are stepped over and values followed bracket by
// bracket, so no valid file is touched: a `[` at the start of a line inside
// a multi-line array or string is no header.
std::optional<toml::parse_error> toml_would_assert(std::string_view text, std::string_view source) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  In in = In::Code;
  bool line_start = true, value = false;
  std::vector<char> open;  // the value's brackets not yet closed
  char last = 0;           // the value's last character outside strings and comments
  uint32_t line = 1;
  // toml++ steps over a byte order mark and counts no column for it, so the
  // first line's first header still starts a line.
  const size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  size_t line_begin = bom;
  const auto error_at = [&](size_t at, std::string description) {
    uint32_t column = 1;
    for (size_t j = line_begin; j < at; ++j)
      if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) ++column;
    const toml::source_position where{line, column};
    toml::source_path_ptr path;
    if (!source.empty()) path = std::make_shared<const std::string>(source);
    return toml::parse_error(description.c_str(), toml::source_region{where, where, std::move(path)});
  };
  for (size_t i = bom; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_begin = i + 1;
      if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Code;
      if (in == In::Code) {
        line_start = true;
        if (open.empty()) value = false;
      }
      continue;
    }
    switch (in) {
      case In::Comment:
        continue;
      case In::Basic:
        if (c == '\\') ++i;
        else if (c == '"') in = In::Code;
        continue;
      case In::Literal:
        if (c == '\'') in = In::Code;
        continue;
      case In::MultiBasic:
      case In::MultiLiteral: {
        const char quote = in == In::MultiBasic ? '"' : '\'';
        if (in == In::MultiBasic && c == '\\') {
          if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
          continue;
        }
        if (text.substr(i, 3) == std::string(3, quote)) {
          // Up to two more quotes belong to the string, before the closing three.
          size_t run = 3;
          while (run < 5 && i + run < text.size() && text[i + run] == quote) ++run;
          i += run - 1;
          in = In::Code;
        }
        continue;
      }
      case In::Code:
        break;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool at_line_start = line_start;
    line_start = false;
    if (c == '#') {
      in = In::Comment;
    } else if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string(3, c);
      in = c == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
      if (multi) i += 2;
      last = c;
    } else if (value) {
      if (!open.empty() && open.back() == '[' && (last == '[' || last == ',') && ends_array_value(text.substr(i)))
        return error_at(i, "Error while parsing value: could not determine value type");
      const bool value_start = last == '=' || last == '[' || last == '{' || last == ',';
      if (value_start && date_then_lone_digit(text, i))
        return error_at(i, "Error while parsing value: could not determine value type");
      if (c == '[' || c == '{') open.push_back(c);
      if ((c == ']' || c == '}') && !open.empty()) open.pop_back();
      last = c;
    } else if (c == '=') {
      value = true;
      last = c;
    } else if (c == '[' && at_line_start && open.empty()) {
      size_t k = i + 1;
      if (k < text.size() && text[k] == '[') ++k;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k < text.size() && !bare_key_start(static_cast<unsigned char>(text[k])))
        return error_at(k, "Error while parsing key: expected bare key starting character or string delimiter, saw '" +
                               seen(text, k) + "'");
    }
  }
  return std::nullopt;
}

}  // namespace

toml::table parse_toml(std::string_view text, std::string_view source) {
  if (auto bad = toml_would_assert(text, source)) throw *bad;
  auto swaps = plan_swaps(text);
  if (!swaps) return toml::parse(text, source);
  const std::string safe = swapped(text, *swaps);
  toml::table table;
  try {
    table = toml::parse(std::string_view(safe), source);
  } catch (const toml::parse_error& e) {
    const std::string description = swapped_back(std::string(e.description()), *swaps);
    throw toml::parse_error(description.c_str(), e.source());
  }
  restore(table, *swaps);
  return table;
}

}  // namespace kilnet::config
