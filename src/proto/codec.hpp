/*
 * Encodes records and tagged message variants to JSON, decodes them back and renders them for
 * debugging, all by walking each type's Desc table of Field entries through each_field. Decoding
 * runs json::parse with a Shape built from the family's tags, known keys and arities. read_by_tag
 * then dispatches to read_variant for the alternative the tag names, which fills fields through
 * the overloaded read functions from an object or an array. Trailing text is checked last.
 * Encoding writes the tag under key t first, then the fields in declaration order, skipping those
 * their Pres omits; debug output follows the same table.
 */
#pragma once
// Table-driven JSON encoding, decoding and debug rendering of records and
// message variants. Each record or variant describes its fields once
// (Desc<T>: name, key, member, presence) and the three operations walk that
// table, so the key order, the presence rules and the texts cannot drift
// apart between them.
//
// Internal to kilnet_proto: include only from the library's sources.
#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json.hpp"

namespace kilnet::proto::codec {

using json::Value;

// How a reader treats an absent key, and when a writer leaves a key out.
enum class Pres : uint8_t {
  Required,   // absent fails
  Default,    // absent gives the empty value; null is refused
  Optional,   // absent or null gives none; written as null
  OmitNone,   // optional, and left out when none
  OmitEmpty,  // default, and left out when empty
};

template <class C, class M>
struct Field {
  // The JSON key of the member, and its label in debug output.
  std::string_view name;
  // Member pointer through which read, write and debug all reach the value inside a C.
  M C::*ptr;
  Pres pres;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr, Pres pres) {
  return {name, ptr, pres};
}

// Specialised for every record and variant: `name`, `fields` (a tuple of
// Field), for variants also `tag`, and for variants that carry a whole
// record `carried` (pointer to that member) instead of `fields`.
template <class T>
struct Desc;

template <class T>
concept HasFields = requires { Desc<T>::fields; };
template <class T>
concept Carries = requires { Desc<T>::carried; };

// Calls f(index, field) over Desc<T>::fields in declaration order; the && fold stops at the first
// false, which is how a caller ends the walk early, and the result is then false.
template <class T, class F>
bool each_field(F&& f) {
  return std::apply(
      [&](const auto&... fs) {
        size_t i = 0;
        return (f(i++, fs) && ...);
      },
      Desc<T>::fields);
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Desc<T>::fields)>>;
}

// elements(1) is "1 element", elements(3) is "3 elements", for the length messages below.
inline std::string elements(size_t n) { return n == 1 ? "1 element" : std::to_string(n) + " elements"; }
inline std::string wrong_type(const Value& v, std::string_view expected) {
  return "invalid type: " + json::unexpected(v) + ", expected " + std::string(expected);
}

// ---- decoding --------------------------------------------------------------

bool read(const Value& v, bool& out, std::string& err);
bool read(const Value& v, uint32_t& out, std::string& err);
bool read(const Value& v, uint64_t& out, std::string& err);
bool read(const Value& v, int32_t& out, std::string& err);
bool read(const Value& v, double& out, std::string& err);
bool read(const Value& v, std::string& out, std::string& err);
bool read(const Value& v, std::pair<std::string, std::string>& out, std::string& err);
bool read(const Value& v, std::map<std::string, std::string>& out, std::string& err);
template <class T>
bool read(const Value& v, std::optional<T>& out, std::string& err);
template <class T>
bool read(const Value& v, std::vector<T>& out, std::string& err);
template <HasFields T>
bool read(const Value& v, T& out, std::string& err);

inline bool read(const Value& v, bool& out, std::string& err) {
  // The comma expression sets err and yields false in one return.
  if (v.type() != Value::Type::Bool) return err = wrong_type(v, "a boolean"), false;
  out = v.boolean();
  return true;
}

template <class I>
bool read_int(const Value& v, I& out, std::string_view name, std::string& err) {
  if (v.type() == Value::Type::Uint) {
    // Fits only up to I's maximum: for u32, 4294967295 is taken and 4294967296 fails with an
    // invalid value message.
    if (v.uint() > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      err = "invalid value: integer `" + std::to_string(v.uint()) + "`, expected " + std::string(name);
      return false;
    }
    out = static_cast<I>(v.uint());
    return true;
  }
  if (v.type() == Value::Type::Int) {
    // For u32 and u64 the minimum is 0, so any value below zero fails; for i32 the bound is
    // -2147483648.
    if (v.negative() < static_cast<int64_t>(std::numeric_limits<I>::min())) {
      err = "invalid value: integer `" + std::to_string(v.negative()) + "`, expected " + std::string(name);
      return false;
    }
    out = static_cast<I>(v.negative());
    return true;
  }
  err = wrong_type(v, name);
  return false;
}

inline bool read(const Value& v, uint32_t& out, std::string& err) { return read_int(v, out, "u32", err); }
inline bool read(const Value& v, uint64_t& out, std::string& err) { return read_int(v, out, "u64", err); }
inline bool read(const Value& v, int32_t& out, std::string& err) { return read_int(v, out, "i32", err); }

inline bool read(const Value& v, double& out, std::string& err) {
  switch (v.type()) {
    case Value::Type::Float: out = v.real(); return true;
    // Integers are taken as f64 too; a u64 above 2^53 may lose its lowest bits in the conversion.
    case Value::Type::Uint: out = static_cast<double>(v.uint()); return true;
    case Value::Type::Int: out = static_cast<double>(v.negative()); return true;
    default: err = wrong_type(v, "f64"); return false;
  }
}

inline bool read(const Value& v, std::string& out, std::string& err) {
  if (v.type() != Value::Type::String) return err = wrong_type(v, "a string"), false;
  out.assign(v.str());
  return true;
}

inline bool read(const Value& v, std::pair<std::string, std::string>& out, std::string& err) {
  static constexpr std::string_view expected = "a tuple of size 2";
  if (v.type() != Value::Type::Array) return err = wrong_type(v, expected), false;
  const size_t n = v.length();
  auto it = v.children().begin();
  if (n < 1) return err = "invalid length 0, expected " + std::string(expected), false;
  // Each element is read before the next length check, so a bad first element reports its own
  // error rather than the length.
  if (!read(*it, out.first, err)) return false;
  if (n < 2) return err = "invalid length 1, expected " + std::string(expected), false;
  if (!read(*++it, out.second, err)) return false;
  // Surplus elements fail only after the first two have both been read.
  if (n > 2) return err = "invalid length " + std::to_string(n) + ", expected 2 elements in sequence", false;
  return true;
}

inline bool read(const Value& v, std::map<std::string, std::string>& out, std::string& err) {
  if (v.type() != Value::Type::Object) return err = wrong_type(v, "a map"), false;
  out.clear();
  const auto members = v.children();
  // Object children alternate key and value, so the loop advances the iterator twice per member.
  for (auto it = members.begin(); it != members.end(); ++it) {
    const Value key = *it;
    std::string val;
    if (!read(*++it, val, err)) return false;
    out.insert_or_assign(std::string(key.str()), std::move(val));  // a repeated key: the last one counts
  }
  return true;
}

template <class T>
bool read(const Value& v, std::optional<T>& out, std::string& err) {
  if (v.type() == Value::Type::Null) {
    out.reset();
    return true;
  }
  // Reads into a fresh T, so out keeps its previous value when reading fails.
  T t{};
  if (!read(v, t, err)) return false;
  out = std::move(t);
  return true;
}

template <class T>
bool read(const Value& v, std::vector<T>& out, std::string& err) {
  if (v.type() != Value::Type::Array) return err = wrong_type(v, "a sequence"), false;
  // On failure out holds the elements read before the bad one.
  out.clear();
  out.reserve(v.size());
  for (const Value item : v.children()) {
    T t{};
    if (!read(item, t, err)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// The fields of T from the members of an object, in the members' order:
// unknown keys are skipped, a known key given twice fails, absent required
// keys fail in declaration order.
template <class T>
bool read_members(const Value& object, T& out, std::string& err) {
  // One flag per field, indexed as each_field counts them.
  std::array<bool, field_count<T>()> seen{};
  const auto members = object.children();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string_view key = (*it).str();
    const Value value = *++it;
    bool ok = true;
    // Linear search of the fields for this key; returning false from the lambda stops at the
    // match, and a key matching none leaves ok true.
    each_field<T>([&](size_t i, const auto& f) {
      if (f.name != key) return true;
      if (seen[i]) {
        err = "duplicate field `" + std::string(key) + "`";
        ok = false;
      } else {
        seen[i] = true;
        ok = read(value, out.*f.ptr, err);
      }
      return false;  // found: stop looking
    });
    if (!ok) return false;
  }
  // Runs only after every member has been read, so a member error is reported before any missing
  // field; a field that is absent and not Required keeps whatever out held.
  return each_field<T>([&](size_t i, const auto& f) {
    if (!seen[i] && f.pres == Pres::Required) {
      err = "missing field `" + std::string(f.name) + "`";
      return false;
    }
    return true;
  });
}

// The fields of T from array elements in declaration order. Absent trailing
// fields are allowed when they are optional or defaulted; surplus elements fail.
template <class T>
bool read_elements(const Value& v, T& out, std::string_view expected, std::string& err) {
  // n counts the declared fields; the array may hold fewer.
  constexpr size_t n = field_count<T>();
  const size_t kept = v.size();
  auto item = v.children().begin();
  const bool ok = each_field<T>([&](size_t i, const auto& f) {
    // Positional: element k goes to the k-th declared field.
    if (i < kept) {
      const Value here = *item;
      ++item;
      return read(here, out.*f.ptr, err);
    }
    if (f.pres == Pres::Required) {
      // Example: three fields, the third Required, and two elements give invalid length 2,
      // expected ... with 3 elements.
      err = "invalid length " + std::to_string(i) + ", expected " + std::string(expected) + " with " + elements(n);
      return false;
    }
    return true;
  });
  if (!ok) return false;
  // Checked after all fields are read, so an element's own error is reported before the surplus.
  if (v.length() > n) {
    err = "invalid length " + std::to_string(v.length()) + ", expected " + elements(n) + " in sequence";
    return false;
  }
  return true;
}

template <class T>
bool read_record(const Value& v, T& out, std::string_view expected, std::string& err) {
  // A record may come as an object keyed by field name or as an array in field order.
  if (v.type() == Value::Type::Object) return read_members<T>(v, out, err);
  if (v.type() == Value::Type::Array) return read_elements<T>(v, out, expected, err);
  err = wrong_type(v, expected);
  return false;
}

template <HasFields T>
bool read(const Value& v, T& out, std::string& err) {
  // The expected text names the record as struct Name for error messages.
  return read_record(v, out, "struct " + std::string(Desc<T>::name), err);
}

// ---- encoding --------------------------------------------------------------

inline void write(std::string& o, bool v) { o += v ? "true" : "false"; }
template <class I>
  requires std::is_integral_v<I>
void write(std::string& o, I v) {
  // Any 64-bit integer, sign included, takes at most 20 characters in decimal.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.append(buf, static_cast<size_t>(r.ptr - buf));
}
inline void write(std::string& o, double v) { json::write_float(o, v); }
inline void write(std::string& o, const std::string& v) { json::write_string(o, v); }
inline void write(std::string& o, const std::pair<std::string, std::string>& v);
inline void write(std::string& o, const std::map<std::string, std::string>& v);
template <class T>
void write(std::string& o, const std::optional<T>& v);
template <class T>
void write(std::string& o, const std::vector<T>& v);
template <HasFields T>
void write(std::string& o, const T& v);

inline void write(std::string& o, const std::pair<std::string, std::string>& v) {
  o += '[';
  write(o, v.first);
  // A pair is written as a two-element JSON array, the form its reader expects.
  o += ',';
  write(o, v.second);
  o += ']';
}

// std::map orders std::string keys by unsigned bytes: the byte order wanted.
inline void write(std::string& o, const std::map<std::string, std::string>& v) {
  o += '{';
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) o += ',';
    first = false;
    // Keys are escaped as JSON strings just like the values.
    write(o, k);
    o += ':';
    write(o, val);
  }
  o += '}';
}

template <class T>
void write(std::string& o, const std::optional<T>& v) {
  // An empty optional writes null; OmitNone fields never reach here when empty, since write_fields
  // drops them first.
  if (v)
    write(o, *v);
  else
    o += "null";
}

template <class T>
void write(std::string& o, const std::vector<T>& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ',';
    write(o, v[i]);
  }
  o += ']';
}

// Only OmitNone and OmitEmpty ever drop a key; every other Pres writes it, an empty optional as
// null.
template <class M>
bool omitted(const M& v, Pres p) {
  // Each check applies only where the member type has the needed function: an optional under
  // OmitEmpty or a string under OmitNone is never left out.
  if constexpr (requires { v.has_value(); }) {
    if (p == Pres::OmitNone) return !v.has_value();
  }
  if constexpr (requires { v.empty(); }) {
    if (p == Pres::OmitEmpty) return v.empty();
  }
  return false;
}

// first is the caller's flag, so fields continue a list that may already hold the tag and get
// commas between them.
template <class T>
void write_fields(std::string& o, const T& v, bool& first) {
  each_field<T>([&](size_t, const auto& f) {
    const auto& m = v.*f.ptr;
    if (omitted(m, f.pres)) return true;
    if (!first) o += ',';
    first = false;
    o += '"';
    o += f.name;  // keys are plain ASCII
    o += "\":";
    write(o, m);
    return true;
  });
}

template <HasFields T>
void write(std::string& o, const T& v) {
  o += '{';
  bool first = true;
  write_fields(o, v, first);
  o += '}';
}

// ---- debug rendering -------------------------------------------------------

inline void debug(std::string& o, bool v) { o += v ? "true" : "false"; }
template <class I>
  requires std::is_integral_v<I>
void debug(std::string& o, I v) {
  // Integers render the same in debug output as in JSON.
  write(o, v);
}
inline void debug(std::string& o, double v) { o += json::float_debug(v); }
inline void debug(std::string& o, const std::string& v) { json::debug_string(o, v); }
inline void debug(std::string& o, const std::pair<std::string, std::string>& v);
inline void debug(std::string& o, const std::map<std::string, std::string>& v);
template <class T>
void debug(std::string& o, const std::optional<T>& v);
template <class T>
void debug(std::string& o, const std::vector<T>& v);
template <HasFields T>
void debug(std::string& o, const T& v);

inline void debug(std::string& o, const std::pair<std::string, std::string>& v) {
  o += '(';
  debug(o, v.first);
  o += ", ";
  debug(o, v.second);
  o += ')';
}

inline void debug(std::string& o, const std::map<std::string, std::string>& v) {
  o += '{';
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) o += ", ";
    first = false;
    debug(o, k);
    o += ": ";
    debug(o, val);
  }
  o += '}';
}

template <class T>
void debug(std::string& o, const std::optional<T>& v) {
  if (!v) {
    o += "None";
    return;
  }
  o += "Some(";
  debug(o, *v);
  o += ')';
}

template <class T>
void debug(std::string& o, const std::vector<T>& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ", ";
    debug(o, v[i]);
  }
  o += ']';
}

// `Name { field: value, ... }`, or the name alone without fields.
template <HasFields T>
void debug(std::string& o, const T& v) {
  // Example: a record named Job with fields id and tags renders as Job { id: 7, tags: [] }.
  o += Desc<T>::name;
  if constexpr (field_count<T>() > 0) {
    o += " { ";
    each_field<T>([&](size_t i, const auto& f) {
      if (i) o += ", ";
      o += f.name;
      o += ": ";
      debug(o, v.*f.ptr);
      return true;
    });
    o += " }";
  }
}

// ---- message families ------------------------------------------------------

template <class V>
struct Family;

template <class V, size_t... I>
constexpr auto family_tags(std::index_sequence<I...>) {
  // Tags in alternative order, so a tag's position is the variant index that read_by_tag
  // dispatches on.
  return std::array<std::string_view, sizeof...(I)>{Desc<std::variant_alternative_t<I, V>>::tag...};
}

template <class V>
inline constexpr auto tags_of = family_tags<V>(std::make_index_sequence<std::variant_size_v<V>>{});

template <class V>
std::string encode_message(const V& m) {
  std::string o;
  o.reserve(128);
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        // The tag is written first under key t, which is why first starts false: every field then
        // gets a leading comma.
        o += "{\"t\":\"";
        o += Desc<A>::tag;
        o += '"';
        bool first = false;
        // A carrying alternative writes its record's fields flat beside t, not as a nested object.
        if constexpr (Carries<A>)
          write_fields(o, alt.*Desc<A>::carried, first);
        else
          write_fields(o, alt, first);
        o += '}';
      },
      m);
  return o;
}

template <class V>
std::string debug_message(const V& m) {
  std::string o;
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (Carries<A>) {
          // Carrying alternatives render as Name(...) around the record's own debug form.
          o += Desc<A>::name;
          o += '(';
          debug(o, alt.*Desc<A>::carried);
          o += ')';
        } else {
          debug(o, alt);
        }
      },
      m);
  return o;
}

// The fields of the variant named by the tag, from the rest of the document.
template <class V, size_t I>
bool read_variant(const Value& rest, V& out, std::string& err) {
  using A = std::variant_alternative_t<I, V>;
  // alt starts value-initialised, so fields absent from the input keep their defaults.
  A alt{};
  if constexpr (Carries<A>) {
    using R = std::decay_t<decltype(alt.*Desc<A>::carried)>;
    // The carried record is read from the rest directly, with its own struct name in the expected
    // text.
    if (!read_record(rest, alt.*Desc<A>::carried, "struct " + std::string(Desc<R>::name), err)) return false;
  } else if constexpr (field_count<A>() == 0) {
    // A variant without fields ignores other keys but takes the tag alone
    // in the array form.
    if (rest.length() > 0) {
      err = "invalid length " + std::to_string(rest.length()) + ", expected 0 elements in sequence";
      return false;
    }
  } else {
    // Field errors name the alternative as struct variant Family::Name.
    const std::string expected =
        "struct variant " + std::string(Family<V>::name) + "::" + std::string(Desc<A>::name);
    if (!read_record(rest, alt, expected, err)) return false;
  }
  // out changes only after every field read succeeded, so a failed decode leaves it as it was.
  out.template emplace<I>(std::move(alt));
  return true;
}

template <class V, size_t... I>
bool read_by_tag(int tag, const Value& rest, V& out, std::string& err, std::index_sequence<I...>) {
  using Fn = bool (*)(const Value&, V&, std::string&);
  // One reader per alternative, built once; the tag index from the parser selects which one runs.
  static constexpr Fn table[] = {&read_variant<V, I>...};
  return table[tag](rest, out, err);
}

// The keys any reader of T takes from an object.
template <class T>
void add_field_names(std::vector<std::string_view>& out) {
  if constexpr (Carries<T>) {
    using R = std::decay_t<decltype(std::declval<T&>().*Desc<T>::carried)>;
    add_field_names<R>(out);
  } else if constexpr (HasFields<T>) {
    // Names repeat across alternatives as they occur; the list is not deduplicated.
    std::apply([&](const auto&... f) { (out.push_back(f.name), ...); }, Desc<T>::fields);
  }
}

// The top-level keys of every message of a family, and "t".
template <class V, size_t... I>
std::vector<std::string_view> family_fields(std::index_sequence<I...>) {
  // The tag key leads the list.
  std::vector<std::string_view> out{"t"};
  (add_field_names<std::variant_alternative_t<I, V>>(out), ...);
  return out;
}

// How many elements after the tag the array form of T can use.
template <class T>
constexpr size_t arity() {
  // A carrying alternative's array form uses the carried record's fields.
  if constexpr (Carries<T>)
    return field_count<std::decay_t<decltype(std::declval<T&>().*Desc<T>::carried)>>();
  else
    return field_count<T>();
}

template <class V, size_t... I>
constexpr auto family_arity(std::index_sequence<I...>) {
  // Arities line up with the tags, index for index.
  return std::array<size_t, sizeof...(I)>{arity<std::variant_alternative_t<I, V>>()...};
}

template <class V>
std::expected<V, std::string> decode_message(std::string_view text) {
  // These statics are built once per family on the first decode, and later calls share them.
  static constexpr auto tags = tags_of<V>;
  static constexpr auto arities = family_arity<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  static const std::string expected = "internally tagged enum " + std::string(Family<V>::name);
  static const std::vector<std::string_view> fields =
      family_fields<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  // The parser is given the tags, known keys and arities, and returns the tag index, the value the
  // reader works on, and where the document ended.
  auto parsed = json::parse(text, json::Shape{tags, expected, fields, arities});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  V out;
  std::string err;
  if (!read_by_tag(parsed->tag, parsed->root, out, err, std::make_index_sequence<std::variant_size_v<V>>{}))
    return std::unexpected(std::move(err));
  // Trailing text is checked only after a successful read, so a field error wins over junk after
  // the document.
  if (std::string t = json::trailing(text, parsed->end); !t.empty()) return std::unexpected(std::move(t));
  return out;
}

template <HasFields T>
std::expected<T, std::string> decode_record(std::string_view text) {
  // The same expected text serves both the parser and the record reader.
  static const std::string expected = "struct " + std::string(Desc<T>::name);
  static const std::vector<std::string_view> fields = [] {
    std::vector<std::string_view> out;
    add_field_names<T>(out);
    return out;
  }();
  // A lone record has one shape and no tags.
  static constexpr std::array<size_t, 1> arities{field_count<T>()};
  auto parsed = json::parse(text, json::Shape{{}, expected, fields, arities});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  T out{};
  std::string err;
  // The object and array forms are both accepted here, as inside a message.
  if (!read_record(parsed->root, out, expected, err)) return std::unexpected(std::move(err));
  if (std::string t = json::trailing(text, parsed->end); !t.empty()) return std::unexpected(std::move(t));
  return out;
}

template <HasFields T>
std::string encode_record(const T& v) {
  std::string o;
  o.reserve(128);
  write(o, v);
  return o;
}

}  // namespace kilnet::proto::codec
