#pragma once
// A small JSON value tree for wire input, and the text helpers shared by the
// message encoder, decoder and debug rendering.
//
// Wire input is parsed with nlohmann's SAX interface into this tree instead
// of nlohmann::json: the tree keeps every key of an object in order, also a
// key given twice, and keeps integers as int64/uint64 so that range checks
// see the value that was written (nlohmann's get<uint32_t>() wraps -1). It
// keeps no more than a reader takes and costs memory in proportion to the
// text, so any document that fits a frame can be read.
#include <bit>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::proto::json {

class Doc;

// One value of a parsed document, as a view into the document that owns it.
class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  Value() = default;
  Value(const Doc* doc, uint32_t at) : doc_(doc), at_(at) {}

  Type type() const;
  bool boolean() const;
  int64_t negative() const;  // Int holds negative integers only
  uint64_t uint() const;
  double real() const;
  std::string_view str() const;
  // Kept elements of an array, members of an object.
  size_t size() const;
  // The number of elements an array had in the text, kept or not.
  size_t length() const;

  // Elements of an array (members of an object: key, value, key, ...).
  class Iter {
   public:
    Iter(const Doc* doc, uint32_t at) : doc_(doc), at_(at) {}
    Value operator*() const { return Value(doc_, at_); }
    Iter& operator++();
    bool operator==(const Iter& o) const { return at_ == o.at_; }

   private:
    const Doc* doc_;
    uint32_t at_;
  };
  struct Range {
    Iter b, e;
    Iter begin() const { return b; }
    Iter end() const { return e; }
  };
  Range children() const;

 private:
  const Doc* doc_ = nullptr;
  uint32_t at_ = 0;
};

// A parsed document: every value is one 16-byte node in document order (a
// container before what it holds, an object's key before its value) and
// every string's bytes sit in one shared buffer, so the tree never costs
// more than about eight times the text it came from, whatever its shape.
class Doc {
 public:
  struct Node {
    Value::Type type = Value::Type::Null;
    // String: byte length; Array: elements kept; Object: members.
    uint32_t n = 0;
    // Bool, Int, Uint, Float: the value's bits; String: offset into the
    // string buffer; Array, Object: the index just past everything inside.
    uint64_t x = 0;
  };
  std::vector<Node> nodes;
  std::string strings;
  // Elements of the top-level array after the ones a reader can use,
  // counted while parsing but never kept, so an oversized sequence costs no
  // memory and its length error still names the real count.
  size_t surplus = 0;
};

inline Value::Type Value::type() const { return doc_ ? doc_->nodes[at_].type : Type::Null; }
inline bool Value::boolean() const { return doc_->nodes[at_].x != 0; }
inline int64_t Value::negative() const { return static_cast<int64_t>(doc_->nodes[at_].x); }
inline uint64_t Value::uint() const { return doc_->nodes[at_].x; }
inline double Value::real() const { return std::bit_cast<double>(doc_->nodes[at_].x); }
inline std::string_view Value::str() const {
  const Doc::Node& n = doc_->nodes[at_];
  return std::string_view(doc_->strings).substr(static_cast<size_t>(n.x), n.n);
}
inline size_t Value::size() const {
  const Type t = type();
  return t == Type::Array || t == Type::Object ? doc_->nodes[at_].n : 0;
}
inline size_t Value::length() const {
  if (type() != Type::Array) return 0;
  return doc_->nodes[at_].n + (at_ == 0 ? doc_->surplus : 0);
}
inline Value::Iter& Value::Iter::operator++() {
  const Doc::Node& n = doc_->nodes[at_];
  at_ = n.type == Type::Array || n.type == Type::Object ? static_cast<uint32_t>(n.x) : at_ + 1;
  return *this;
}
inline Value::Range Value::children() const {
  const Type t = type();
  if (t != Type::Array && t != Type::Object) return {Iter(doc_, 0), Iter(doc_, 0)};
  return {Iter(doc_, at_ + 1), Iter(doc_, static_cast<uint32_t>(doc_->nodes[at_].x))};
}

// Deepest nesting of arrays and objects that a document may have.
inline constexpr size_t MAX_DEPTH = 128;

// What the top level of a document must be. With tags, the document is a
// message of a family: an object with a "t" key naming one of the tags, or
// an array whose first element is the tag. Without tags it is a record (an
// object or an array). `expected` names the shape in wrong-type errors
// ("internally tagged enum ToAgent", "struct JobResult").
struct Shape {
  std::span<const std::string_view> tags;
  std::string_view expected;
  // The keys a reader takes from the top-level object; empty: all. The
  // values of other top-level keys are checked as JSON but never stored, so
  // a large unknown member costs no memory.
  std::span<const std::string_view> fields = {};
  // For the array form: how many elements after the tag (per tag, in the
  // order of `tags`) or of a record (`arity[0]` without tags) a reader takes.
  // Further elements are only counted. Empty: all are kept.
  std::span<const size_t> arity = {};
};

struct Parsed {
  // The document; for a message, without its tag ("t" member or first
  // element). Moving a Parsed keeps root valid.
  std::unique_ptr<Doc> doc;
  Value root;
  int tag = -1;    // index into Shape::tags
  size_t end = 0;  // byte offset just past the document
};

// Parses one document. Errors about the JSON text and the tag carry
// " at line L column C"; the caller checks what follows `end` with
// `trailing` after it has read the fields.
std::expected<Parsed, std::string> parse(std::string_view text, const Shape& shape);

// "trailing characters at line L column C" when anything but whitespace
// follows the document, else the empty string.
std::string trailing(std::string_view text, size_t end);

// " at line L column C" for the position just past the first `pos` bytes.
std::string at(std::string_view text, size_t pos);

// What a wrong-type error says was found: "integer `5`", "string \"x\"",
// "null", "sequence", "map", ...
std::string unexpected(const Value& v);

// Floats as error texts show them ("1.0", "1e20") and as debug renderings
// show them ("6.0", "1e16", "NaN").
std::string float_text(double d);
std::string float_debug(double d);
// Floats as JSON numbers: shortest form that reads back, never an integer
// form ("6.0", "1e+20"); non-finite values are null.
void write_float(std::string& out, double d);

// A JSON string literal. Invalid UTF-8 becomes U+FFFD instead of failing.
void write_string(std::string& out, std::string_view s);
// A quoted, backslash-escaped rendering for people, the one that messages
// quote texts with.
void debug_string(std::string& out, std::string_view s);

}  // namespace kilnet::proto::json
