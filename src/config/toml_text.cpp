#include "config/toml_text.hpp"

#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.hpp"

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
  platform::append_utf8(out, c);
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
    const auto st = platform::decode_utf8(text, i);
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
    const auto st = platform::decode_utf8(text, i);
    auto it = st.valid() ? swaps.stand_in.find(static_cast<char32_t>(st.cp)) : swaps.stand_in.end();
    if (it != swaps.stand_in.end())
      platform::append_utf8(out, it->second);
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

}  // namespace

toml::table parse_toml(std::string_view text, std::string_view source) {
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
