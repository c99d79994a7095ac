#pragma once
// Reader for old-style (bracket-and-semicolon) property lists, the notation
// of Xcode's project.pbxproj. Lenient where project files vary (comments,
// trailing commas, quoted, bare or angle-bracket strings), strict about the
// structure, and bounded in nesting so that any input parses in bounded stack.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kilnet::apple {

struct Plist;
using PlistArray = std::vector<Plist>;
using PlistDict = std::map<std::string, Plist, std::less<>>;

struct Plist {
  std::variant<std::string, PlistArray, PlistDict> v;

  const std::string* str() const { return std::get_if<std::string>(&v); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&v); }
  const PlistDict* dict() const { return std::get_if<PlistDict>(&v); }
  // The value under key of a dictionary; null for a missing key or a non-dictionary.
  const Plist* get(std::string_view key) const;
  // The text under key of a dictionary; null unless it is a text.
  const std::string* get_str(std::string_view key) const;
  // The value under key as a list of texts: a text is a list of one, an
  // array gives its text elements; anything else gives nothing.
  std::vector<std::string> strs(std::string_view key) const;
};

// Deepest nesting accepted: a value inside 64 containers parses, one more fails.
inline constexpr int PLIST_MAX_DEPTH = 64;

// The whole text as one value. Errors: "nested too deeply", "unexpected end",
// "unterminated string", "expected ',' or ')' at byte {}", "expected '{}' at
// byte {}", "unexpected '{}' at byte {}", "unexpected text at byte {}"
// (byte positions from 0).
std::expected<Plist, std::string> parse_plist(std::string_view text);

}  // namespace kilnet::apple
