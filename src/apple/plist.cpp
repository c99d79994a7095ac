// Old-style property-list parser: one pass over the bytes, no backtracking.
#include "apple/plist.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"


namespace kilnet::apple {

// A non-dictionary gives null rather than an error.
const Plist* Plist::get(std::string_view key) const {
  const auto* d = dict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

const std::string* Plist::get_str(std::string_view key) const {
  const auto* p = get(key);
  return p ? p->str() : nullptr;
}

std::vector<std::string> Plist::strs(std::string_view key) const {
  std::vector<std::string> out;
  const auto* p = get(key);
  if (!p) return out;
  if (const auto* s = p->str()) {
    out.push_back(*s);
  } else if (const auto* a = p->array()) {
    for (const auto& e : *a)
      if (const auto* s = e.str()) out.push_back(*s);
  }
  return out;
}

namespace {

// Project files are nearly all ASCII: skip the decoder for those texts.
std::string text_of(std::string_view bytes) {
  // One byte of 0x80 or above sends the whole text through lossy_utf8; pure ASCII is copied as is.
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return util::lossy_utf8(bytes);
  return std::string(bytes);
}

bool white(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A bare string stops at any of these characters, so "a=b;" yields the key "a".
bool delimiter(char c) {
  return white(c) || c == '"' || c == '(' || c == ')' || c == ',' || c == ';' || c == '=' || c == '{' || c == '}';
}

class PlistParser {
 public:
  explicit PlistParser(std::string_view text) : text_(text) {}

  // Loops because whitespace and comments may alternate, and stops after a round that consumes
  // nothing. An unterminated block comment consumes the rest of the text.
  void skip() {
    for (;;) {
      size_t before = pos_;
      while (pos_ < text_.size() && white(text_[pos_])) ++pos_;
      if (text_.substr(pos_).starts_with("//")) {
        size_t nl = text_.find('\n', pos_);
        // pos_ stops on the line feed, which the next round skips as whitespace.
        pos_ = nl == std::string_view::npos ? text_.size() : nl;
      } else if (text_.substr(pos_).starts_with("/*")) {
        size_t end = text_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      }
      if (pos_ == before) return;
    }
  }

  std::expected<Plist, std::string> value(int depth) {
    // The top value has depth 0 and each container passes depth+1 to its elements. A value inside
    // 64 containers therefore arrives with depth 64 and is accepted.
    if (depth > PLIST_MAX_DEPTH) return std::unexpected("nested too deeply");
    skip();
    if (at_end()) return std::unexpected("unexpected end");
    if (text_[pos_] == '(') return array(depth);
    if (text_[pos_] == '{') return dict(depth);
    auto s = string();
    if (!s) return std::unexpected(s.error());
    return Plist{std::move(*s)};
  }

  std::expected<std::string, std::string> string() {
    skip();
    if (at_end()) return std::unexpected("unexpected end");
    char c = text_[pos_];
    if (c == '"') return quoted();
    // Angle-bracket data is kept raw, brackets included. Without a closing '>', it runs to the end
    // of the text.
    if (c == '<') {
      size_t end = text_.find('>', pos_);
      end = end == std::string_view::npos ? text_.size() : end + 1;
      std::string out = text_of(text_.substr(pos_, end - pos_));
      pos_ = end;
      return out;
    }
    size_t start = pos_;
    while (pos_ < text_.size() && !delimiter(text_[pos_])) ++pos_;
    // A delimiter where a string should start, such as ';', is reported with its byte position.
    if (pos_ == start) return std::unexpected(fmt::format("unexpected '{}' at byte {}", c, pos_));
    return text_of(text_.substr(start, pos_ - start));
  }

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

 private:
  std::expected<Plist, std::string> array(int depth) {
    ++pos_;
    PlistArray items;
    for (;;) {
      skip();
      // This check covers both an empty array and a trailing comma, as in "(a, b,)".
      if (!at_end() && text_[pos_] == ')') {
        ++pos_;
        return Plist{std::move(items)};
      }
      auto v = value(depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
      skip();
      // A value followed directly by ')' loops back so that the check at the top closes the array.
      if (!at_end() && text_[pos_] == ')') continue;
      if (!at_end() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return std::unexpected(fmt::format("expected ',' or ')' at byte {}", pos_));
    }
  }

  std::expected<Plist, std::string> dict(int depth) {
    ++pos_;
    PlistDict entries;
    for (;;) {
      skip();
      if (!at_end() && text_[pos_] == '}') {
        ++pos_;
        return Plist{std::move(entries)};
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      if (auto e = expect('='); !e) return std::unexpected(e.error());
      auto v = value(depth + 1);
      if (!v) return v;
      if (auto e = expect(';'); !e) return std::unexpected(e.error());
      // A repeated key takes the later value.
      entries.insert_or_assign(std::move(*key), std::move(*v));
    }
  }

  std::expected<void, std::string> expect(char c) {
    skip();
    if (at_end() || text_[pos_] != c) return std::unexpected(fmt::format("expected '{}' at byte {}", c, pos_));
    ++pos_;
    return {};
  }

  std::expected<std::string, std::string> quoted() {
    ++pos_;
    std::string bytes;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      // Escapes are decoded into bytes first, so text_of checks the decoded bytes for UTF-8.
      if (c == '"') return text_of(bytes);
      if (c != '\\') {
        bytes.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        bytes.push_back('\\');  // a final backslash stands for itself
        break;
      }
      char e = text_[pos_++];
      // Only t, r and n are translated; any other escaped character stands for itself, so \" gives
      // ".
      bytes.push_back(e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : e);
    }
    // Also reached after a final backslash, since the closing quote is still missing.
    return std::unexpected("unterminated string");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::expected<Plist, std::string> parse_plist(std::string_view text) {
  PlistParser p(text);
  auto v = p.value(0);
  if (!v) return v;
  p.skip();
  // Whitespace and comments after the single top value are allowed; anything else is an error.
  if (!p.at_end()) return std::unexpected(fmt::format("unexpected text at byte {}", p.pos()));
  return v;
}

}  // namespace kilnet::apple
