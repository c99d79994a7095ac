#pragma once
// A small JSON value tree for wire input, and the text helpers shared by the
// message encoder, decoder and debug rendering.
//
// Wire input is parsed with nlohmann's SAX interface into this tree instead
// of nlohmann::json: the tree keeps every key of an object in order, also a
// key given twice, and keeps integers as int64/uint64 so that range checks
// see the value that was written (nlohmann's get<uint32_t>() wraps -1).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::proto::json {

struct Member;

struct Value {
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  union {
    bool b;
    int64_t i;  // Int holds negative integers only
    uint64_t u;
    double d;
    // Array only: elements after the ones a reader can use, counted while
    // parsing but never kept, so an oversized sequence costs no memory and
    // its length error still names the real count.
    size_t surplus;
  };
  std::string s;
  std::vector<Value> arr;
  std::vector<Member> obj;

  Value();
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: clang instantiates obj's destructor here.
inline Value::Value() : u(0) {}

// Deepest nesting of arrays and objects that a document may have.
inline constexpr size_t MAX_DEPTH = 128;

// Most values one document may keep. A value costs about fifty times the
// bytes it takes in the text (`0,` becomes a tree node), so without a bound a
// single 4 MiB frame would cost hundreds of megabytes before any reader
// looked at it; no message the system sends comes near this many.
inline constexpr size_t MAX_VALUES = 32768;

// The number of elements an array had in the text, kept or not.
inline size_t length(const Value& v) { return v.type == Value::Type::Array ? v.arr.size() + v.surplus : 0; }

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
  // The document; for a message, without its tag ("t" member or first element).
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
// Whether a scalar is shown as \u{..} in texts for people: the control
// characters and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069).
bool escaped_char(uint32_t cp);
// A quoted, backslash-escaped rendering for people: \" \\ \n \r \t \0 and
// \u{..} for other characters escaped_char names; invalid UTF-8 becomes U+FFFD.
void debug_string(std::string& out, std::string_view s);
// The same escapes without the quotes; with `quoting` false, '"' and '\\'
// stay as they are, for text that is shown bare.
void escape_controls(std::string& out, std::string_view s, bool quoting);

}  // namespace kilnet::proto::json
