#include "proto/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::proto::json {
namespace {

using njson = nlohmann::json;
using Node = Doc::Node;

// How far the parser has read. nlohmann's lexer reads numbers one byte
// ahead, so positions of number events are corrected with `eof`: whether
// the lexer has already asked for a byte past the end.
struct Track {
  size_t count = 0;
  bool eof = false;
};

// An input iterator over the text that counts the bytes handed out.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  Track* t = nullptr;

  reference operator*() const { return *p; }
  Cursor& operator++() {
    ++p;
    ++t->count;
    return *this;
  }
  Cursor operator++(int) {
    Cursor c = *this;
    ++*this;
    return c;
  }
  friend bool operator==(const Cursor& a, const Cursor& b) {
    if (a.p != b.p) return false;
    a.t->eof = true;
    return true;
  }
  friend bool operator!=(const Cursor& a, const Cursor& b) { return !(a == b); }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the value tree from SAX events, checks the depth and, for a
// message, takes the tag out of the document as it streams by so that tag
// errors carry the position where they were noticed.
class Builder {
 public:
  Builder(std::string_view text, const Shape& shape, Track& t, Doc& doc)
      : doc(doc), text_(text), shape_(shape), t_(t) {}

  Doc& doc;
  int tag = -1;
  std::string error;

  bool null() { return scalar(Node{}, {}, t_.count); }
  bool boolean(bool b) { return scalar(Node{Value::Type::Bool, 0, b ? 1u : 0u}, {}, t_.count); }
  bool number_integer(int64_t i) {
    if (i >= 0) return scalar(Node{Value::Type::Uint, 0, static_cast<uint64_t>(i)}, {}, num_pos());
    return scalar(Node{Value::Type::Int, 0, static_cast<uint64_t>(i)}, {}, num_pos());
  }
  bool number_unsigned(uint64_t u) { return scalar(Node{Value::Type::Uint, 0, u}, {}, num_pos()); }
  bool number_float(double d, const std::string&) {
    return scalar(Node{Value::Type::Float, 0, std::bit_cast<uint64_t>(d)}, {}, num_pos());
  }
  bool string(std::string& s) { return scalar(Node{Value::Type::String, 0, 0}, s, t_.count); }
  bool binary(njson::binary_t&) { return fail("unexpected binary value", t_.count); }
  bool start_object(size_t) { return open(Value::Type::Object); }
  bool start_array(size_t) { return open(Value::Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    last_ = t_.count;
    if (skipping_) return true;
    if (family() && stack_.size() == 1 && k == "t") {
      if (tag >= 0) return fail("duplicate field `t`", t_.count);
      expect_tag_ = true;
      return true;
    }
    if (stack_.size() == 1 && !shape_.fields.empty() &&
        std::find(shape_.fields.begin(), shape_.fields.end(), k) == shape_.fields.end()) {
      skipping_ = true;  // until this member's value is complete
      return true;
    }
    doc.nodes[stack_.back()].n += 1;
    append(Node{Value::Type::String, 0, 0}, k);
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (ex.id == 406) {
      error = "number out of range" + at(text_, position);
      return false;
    }
    const bool lexer = what.find("; last read: '") != std::string_view::npos;
    const bool in_string = lexer && what.find("invalid string") != std::string_view::npos;
    if (t_.eof) {
      // The input ended inside the document.
      std::string_view where;
      if (in_string) {
        where = "a string";
      } else if (lexer) {
        where = "a value";  // a literal or number cut short
      } else {
        size_t i = text_.size();
        while (i > 0 && is_ws(text_[i - 1])) --i;
        const char last = i > 0 ? text_[i - 1] : '\0';
        if (stack_.empty() || last == ',' || last == ':')
          where = "a value";
        else if (doc.nodes[stack_.back()].type == Value::Type::Array)
          where = "a list";
        else
          where = "an object";
      }
      error = "EOF while parsing " + std::string(where) + at(text_, text_.size());
      return false;
    }
    // nlohmann reports where it stopped reading: the bad byte for a token it
    // could not read, the end of an unexpected token otherwise. An
    // unexpected token is reported where it begins instead.
    const bool value_ctx = what.find("while parsing value") != std::string_view::npos;
    const bool key_ctx = what.find("while parsing object key") != std::string_view::npos;
    const size_t pos = lexer ? std::min(position, text_.size()) : token_start(value_ctx || key_ctx);
    std::string msg;
    if (in_string) {
      if (what.find("control character") != std::string_view::npos)
        msg = "control character (\\u0000-\\u001F) found while parsing a string";
      else if (what.find("UTF-8") != std::string_view::npos)
        msg = "invalid unicode code point";
      else if (what.find("must follow") != std::string_view::npos)
        msg = "invalid unicode code point";  // a trailing surrogate alone
      else if (what.find("surrogate") != std::string_view::npos)
        msg = "lone leading surrogate in hex escape";
      else
        msg = "invalid escape";
    } else if (value_ctx) {
      if (trailing_comma(pos))
        msg = "trailing comma";
      else if (lexer && what.find("invalid number") != std::string_view::npos)
        msg = "invalid number";
      else if (lexer && what.find("invalid literal") != std::string_view::npos && ident_start(pos))
        msg = "expected ident";
      else
        msg = "expected value";
    } else if (key_ctx) {
      msg = trailing_comma(pos) ? "trailing comma" : "key must be a string";
    } else if (what.find("while parsing object separator") != std::string_view::npos) {
      msg = "expected `:`";
    } else if (what.find("while parsing array") != std::string_view::npos) {
      msg = "expected `,` or `]`";
    } else if (what.find("while parsing object") != std::string_view::npos) {
      msg = "expected `,` or `}`";
    } else {
      msg = "expected value";
    }
    error = msg + at(text_, pos);
    return false;
  }

 private:
  bool family() const { return !shape_.tags.empty(); }
  size_t num_pos() const { return t_.eof ? t_.count : t_.count - 1; }

  bool fail(std::string msg, size_t pos) {
    error = std::move(msg) + at(text_, pos);
    return false;
  }

  // The next value at the top level of a message is its tag.
  bool at_tag() const { return family() && stack_.size() == 1 && (expect_tag_ || first_is_tag_); }

  // Position just past the first byte of the token after the last good
  // one, stepping over the separator that was read in between.
  size_t token_start(bool after_separator) const {
    size_t i = last_;
    while (i < text_.size() && is_ws(text_[i])) ++i;
    if (after_separator && i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
      ++i;
      while (i < text_.size() && is_ws(text_[i])) ++i;
    }
    return std::min(i + 1, text_.size());
  }

  // The literal that ended at `pos` began like true, false or null.
  bool ident_start(size_t pos) const {
    if (pos == 0 || pos > text_.size()) return false;
    size_t i = pos - 1;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i > 0 && alpha(text_[i - 1])) --i;
    const char c = text_[i];
    return c == 't' || c == 'f' || c == 'n';
  }

  // A closing bracket right after a comma.
  bool trailing_comma(size_t pos) const {
    if (pos == 0 || pos > text_.size()) return false;
    const char c = text_[pos - 1];
    if (c != ']' && c != '}') return false;
    size_t i = pos - 1;
    while (i > 0 && is_ws(text_[i - 1])) --i;
    return i > 0 && text_[i - 1] == ',';
  }

  // A new node at the end, counted as an element of the open array; an
  // object counted its member at the key.
  uint32_t append(Node node, std::string_view bytes) {
    if (!stack_.empty()) {
      Node& top = doc.nodes[stack_.back()];
      if (top.type == Value::Type::Array) top.n += 1;
    }
    if (node.type == Value::Type::String) {
      node.n = static_cast<uint32_t>(bytes.size());
      node.x = doc.strings.size();
      doc.strings += bytes;
    }
    doc.nodes.push_back(node);
    return static_cast<uint32_t>(doc.nodes.size() - 1);
  }

  bool scalar(Node node, std::string_view bytes, size_t pos) {
    last_ = pos;
    if (skipping_) {
      if (skip_depth_ == 0) skipping_ = false;  // the skipped member was this scalar
      return true;
    }
    if (stack_.empty()) {
      Doc one;
      one.nodes.push_back(node);
      if (node.type == Value::Type::String) {
        one.nodes[0].n = static_cast<uint32_t>(bytes.size());
        one.strings = bytes;
      }
      return fail("invalid type: " + unexpected(Value(&one, 0)) + ", expected " + std::string(shape_.expected), pos);
    }
    if (at_tag()) return take_tag(node, bytes, pos);
    if (beyond_arity()) {
      ++doc.surplus;
      return true;
    }
    append(node, bytes);
    return true;
  }

  // An element of a message or record array past the fields its reader
  // takes: only its count matters to the length error.
  bool beyond_arity() const {
    if (stack_.size() != 1 || doc.nodes[0].type != Value::Type::Array || shape_.arity.empty()) return false;
    size_t cap;
    if (family()) {
      if (tag < 0 || static_cast<size_t>(tag) >= shape_.arity.size()) return false;
      cap = shape_.arity[static_cast<size_t>(tag)];
    } else {
      cap = shape_.arity[0];
    }
    return doc.nodes[0].n >= cap;
  }

  bool take_tag(Node node, std::string_view bytes, size_t pos) {
    expect_tag_ = false;
    first_is_tag_ = false;
    if (node.type != Value::Type::String) {
      Doc one;
      one.nodes.push_back(node);
      return fail("invalid type: " + unexpected(Value(&one, 0)) + ", expected variant identifier", pos);
    }
    for (size_t i = 0; i < shape_.tags.size(); ++i) {
      if (shape_.tags[i] == bytes) {
        tag = static_cast<int>(i);
        return true;
      }
    }
    std::string msg = "unknown variant `" + std::string(bytes) + "`, expected one of ";
    for (size_t i = 0; i < shape_.tags.size(); ++i) {
      if (i) msg += ", ";
      msg += '`';
      msg += shape_.tags[i];
      msg += '`';
    }
    return fail(std::move(msg), pos);
  }

  bool open(Value::Type type) {
    last_ = t_.count;
    if (stack_.size() + skip_depth_ + 1 > MAX_DEPTH) return fail("recursion limit exceeded", t_.count);
    if (skipping_) {
      ++skip_depth_;
      return true;
    }
    if (!stack_.empty() && at_tag()) return take_tag(Node{type, 0, 0}, {}, t_.count);
    if (beyond_arity()) {
      ++doc.surplus;
      skipping_ = true;
      skip_depth_ = 1;
      return true;
    }
    stack_.push_back(append(Node{type, 0, 0}, {}));
    if (stack_.size() == 1 && family() && type == Value::Type::Array) first_is_tag_ = true;
    return true;
  }

  bool close() {
    last_ = t_.count;
    if (skipping_) {
      if (--skip_depth_ == 0) skipping_ = false;
      return true;
    }
    if (family() && stack_.size() == 1 && tag < 0) return fail("missing field `t`", t_.count);
    doc.nodes[stack_.back()].x = doc.nodes.size();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const Shape& shape_;
  Track& t_;
  std::vector<uint32_t> stack_;  // the open arrays and objects
  bool skipping_ = false;      // inside the value of a top-level key nobody reads
  size_t skip_depth_ = 0;      // arrays and objects open inside it
  bool expect_tag_ = false;    // the "t" key of a message object was just read
  bool first_is_tag_ = false;  // a message array has not given its first element yet
  size_t last_ = 0;            // offset just past the last token an event reported
};

// Splits a finite double into its shortest round-trip decimal digits and
// the exponent of the first digit: d = 0.D... * 10^(point).
void shortest(double d, std::string& digits, int& point, bool& neg) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  const size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  point = exp + 1;
}

std::string exponent_form(const std::string& digits, int point, bool neg) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(point - 1);
  return out;
}

std::string decimal_form(const std::string& digits, int point, bool neg) {
  std::string out = neg ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

std::string at(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

std::expected<Parsed, std::string> parse(std::string_view text, const Shape& shape) {
  // nlohmann skips a byte-order mark; a JSON text may not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + at(text, 1));
  // Node indices and string offsets are 32-bit.
  if (text.size() > UINT32_MAX / 2) return std::unexpected("document too long" + at(text, 0));
  auto doc = std::make_unique<Doc>();
  // Every kept value takes at least two bytes of the text (itself and a
  // separator or bracket), and no string grows when decoded: reserving
  // that much up front means no reallocation copies, and pages never
  // filled cost nothing.
  doc->nodes.reserve(text.size() / 2 + 1);
  doc->strings.reserve(text.size());
  Track track;
  Builder b(text, shape, track, *doc);
  bool ok = false;
  try {
    ok = njson::sax_parse(Cursor{text.data(), &track}, Cursor{text.data() + text.size(), &track}, &b,
                          njson::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    if (b.error.empty()) b.error = "expected value" + at(text, track.count);
    return std::unexpected(std::move(b.error));
  }
  Parsed p;
  p.doc = std::move(doc);
  if (!p.doc->nodes.empty()) p.root = Value(p.doc.get(), 0);
  p.tag = b.tag;
  // The last event closed the top-level object or array: no lookahead.
  p.end = track.count;
  return p;
}

std::string trailing(std::string_view text, size_t end) {
  size_t i = end;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i >= text.size()) return {};
  return "trailing characters" + at(text, i + 1);
}

std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int:
      return "integer `" + std::to_string(v.negative()) + "`";
    case Value::Type::Uint:
      return "integer `" + std::to_string(v.uint()) + "`";
    case Value::Type::Float:
      return "floating point `" + float_text(v.real()) + "`";
    case Value::Type::String: {
      std::string out = "string ";
      debug_string(out, v.str());
      return out;
    }
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string digits;
  int point;
  bool neg;
  shortest(d, digits, point, neg);
  const int n = static_cast<int>(digits.size());
  const int k = point - n;
  if ((k >= 0 && point <= 16) || (point > 0 && point <= 16) || (point > -5 && point <= 0))
    return decimal_form(digits, point, neg);
  return exponent_form(digits, point, neg);
}

std::string float_debug(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string digits;
  int point;
  bool neg;
  shortest(d, digits, point, neg);
  const double a = std::fabs(d);
  if (a < 1e-4 || a >= 1e16) return exponent_form(digits, point, neg);
  return decimal_form(digits, point, neg);
}

void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto e = p + s.size();
  while (p < e) {
    // Copy the longest run that needs no care in one go.
    const unsigned char* q = p;
    while (q < e && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    p = q;
    if (p >= e) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
      }
      ++p;
      continue;
    }
    const size_t at = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(s.data()));
    const util::Utf8Step st = util::decode_utf8(s, at);
    if (st.valid())
      out.append(s.data() + at, st.len);
    else
      out += "\xEF\xBF\xBD";
    p += st.len;
  }
  out += '"';
}

void debug_string(std::string& out, std::string_view s) {
  out += '"';
  util::escape_controls(out, s, true);
  out += '"';
}

}  // namespace kilnet::proto::json
