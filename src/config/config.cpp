// Loading, validating and writing the configuration file. toml++ does the
// syntax (and UTF-8, duplicate keys); the schema is ours, so that unknown
// keys, wrong types and out-of-range numbers are refused with the same
// framed message and advice whatever the table, and the first error in the
// file is the one reported.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "config/toml_text.hpp"

#include "kilnet_stamp.hpp"
#include "platform/procs.hpp"
#include "proto/msg.hpp"
#include "util/errno.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::config {

namespace {

// ------------------------------------------------------------ text helpers

// A float the way a person reads it: shortest digits that read back, no
// exponent, and always a decimal point for finite values.
std::string float_text(double v) {
  // Infinities and NaN are named here, because the digit handling below expects the
  // mantissa-and-exponent form.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back, e.g. 0.05
  // becomes "5e-02" and 1500 becomes "1.5e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  // The digits are the mantissa without its point: "1.5e+03" gives digits "15" and exp 3.
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string out;
  int point = exp + 1;  // digits before the decimal point
  // With point = exp + 1: "5e-02" gives point -1 and "0.05"; "1.5e+03" gives point 4, padded to
  // "1500.0"; "1.25e+00" gives point 1 and "1.25".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view n) { return fmt::format("`{}`", n); };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + q(names[i]);
  return out;
}

// ------------------------------------------------------------ decoding

struct DecodeError {
  // The source region is later passed to `frame` to mark the offending text.
  toml::source_region where;
  std::string message;
};
using Result = std::optional<DecodeError>;

// Describes the value actually found for "invalid type" messages; arrays are called "sequence" and
// every other non-scalar "map".
std::string unexpected(const toml::node& n) {
  if (auto s = n.as_string()) return "string " + util::quoted(s->get());
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (n.is_array()) return "sequence";
  return "map";  // tables, and dates and times
}

DecodeError invalid_type(const toml::node& n, std::string_view expected) {
  return {n.source(), fmt::format("invalid type: {}, expected {}", unexpected(n), expected)};
}

template <class T>
Result get_int(const toml::node& n, std::optional<T>& out, std::string_view what) {
  // A float is refused here even when it is whole, e.g. 2.0 for a u32.
  auto i = n.as_integer();
  if (!i) return invalid_type(n, what);
  int64_t v = i->get();
  // TOML integers are int64; the upper bound is compared as unsigned so a u64 maximum cannot wrap.
  // For u32, -1 and 4294967296 are both refused with "invalid value", and for u64 only negatives
  // are.
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return DecodeError{n.source(), fmt::format("invalid value: integer `{}`, expected {}", v, what)};
  // `out` is set only after the range check passes, so a refused value leaves the field as it was.
  out = static_cast<T>(v);
  return std::nullopt;
}

Result get_u32(const toml::node& n, std::optional<uint32_t>& out) { return get_int(n, out, "u32"); }
Result get_i32(const toml::node& n, std::optional<int32_t>& out) { return get_int(n, out, "i32"); }
Result get_u64(const toml::node& n, std::optional<uint64_t>& out) { return get_int(n, out, "u64"); }

// For fields that are not optional, such as a node's slots.
Result get_u32(const toml::node& n, uint32_t& out) {
  std::optional<uint32_t> v;
  if (auto e = get_u32(n, v)) return e;
  out = *v;
  return std::nullopt;
}

Result get_f64(const toml::node& n, std::optional<double>& out) {
  // An integer is a fine float setting ("2" for 2.0).
  if (auto f = n.as_floating_point()) {
    out = f->get();
    return std::nullopt;
  }
  if (auto i = n.as_integer()) {
    out = static_cast<double>(i->get());
    return std::nullopt;
  }
  return invalid_type(n, "f64");
}

Result get_bool(const toml::node& n, bool& out) {
  auto b = n.as_boolean();
  if (!b) return invalid_type(n, "a boolean");
  out = b->get();
  return std::nullopt;
}

Result get_bool(const toml::node& n, std::optional<bool>& out) {
  bool v = false;
  if (auto e = get_bool(n, v)) return e;
  out = v;
  return std::nullopt;
}

Result get_string(const toml::node& n, std::string& out) {
  auto s = n.as_string();
  if (!s) return invalid_type(n, "a string");
  out = s->get();
  return std::nullopt;
}

Result get_string(const toml::node& n, std::optional<std::string>& out) {
  std::string v;
  if (auto e = get_string(n, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

// The list replaces what was there; the first non-string element returns its own error, with the
// elements before it already stored.
Result get_strings(const toml::node& n, std::vector<std::string>& out) {
  auto a = n.as_array();
  if (!a) return invalid_type(n, "a sequence");
  out.clear();
  for (auto& e : *a) {
    std::string s;
    if (auto err = get_string(e, s)) return err;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

Result get_signing(const toml::node& n, std::optional<Signing>& out) {
  auto s = n.as_string();
  if (!s) return invalid_type(n, "enum Signing");
  // Matching is exact and lowercase, e.g. "Native" is an unknown variant.
  auto v = signing_from(s->get());
  if (!v)
    return DecodeError{n.source(), fmt::format("unknown variant `{}`, expected one of `native`, `adhoc`, `none`",
                                               s->get())};
  out = v;
  return std::nullopt;
}

// A table's entries in the order they appear in the file (toml++ keeps
// them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  // Sorting by each key's line and column restores the file order, so the first error in the file
  // is the one reported; stable_sort keeps toml++'s order for equal positions.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) {
    auto pa = a.first->source().begin, pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return out;
}

template <class V>
Result get_map(const toml::node& n, std::map<std::string, V>& out,
               const std::function<Result(const toml::node&, V&)>& value) {
  auto t = n.as_table();
  if (!t) return invalid_type(n, "a map");
  // Each value is decoded into a default-constructed V, and the first failing value ends the map
  // with that error.
  out.clear();
  for (auto [k, v] : in_file_order(*t)) {
    V val{};
    if (auto e = value(*v, val)) return e;
    out[std::string(k->str())] = std::move(val);
  }
  return std::nullopt;
}

// One struct-like table: every key must be a known field, decoded in file
// order; required fields are checked after the keys, as a struct decoder
// does.
struct Field {
  std::string_view name;
  // Each decode closure writes straight into the config field it captured by reference.
  std::function<Result(const toml::node&)> decode;
};

Result decode_struct(const toml::node& n, std::string_view struct_name, const std::vector<Field>& fields,
                     const std::vector<std::string_view>& required = {}) {
  auto t = n.as_table();
  if (!t) return invalid_type(n, fmt::format("struct {}", struct_name));
  std::vector<std::string_view> names;
  for (auto& f : fields) names.push_back(f.name);
  // `seen` serves only the required check; duplicate keys cannot get this far because toml++
  // rejects them.
  std::set<std::string_view> seen;
  for (auto [k, v] : in_file_order(*t)) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == k->str(); });
    if (it == fields.end())
      return DecodeError{k->source(), fmt::format("unknown field `{}`, expected {}", k->str(), one_of(names))};
    if (auto e = it->decode(*v)) return e;
    seen.insert(it->name);
  }
  // Missing required fields are reported at the table's position and only after every key is
  // decoded, so a bad key anywhere in the table is reported first.
  for (auto r : required)
    if (!seen.count(r)) return DecodeError{n.source(), fmt::format("missing field `{}`", r)};
  return std::nullopt;
}

Result decode_local(const toml::node& n, LocalCfg& c) {
  // LocalCfg has no required field, so an empty [local] table decodes to defaults.
  return decode_struct(
      n, "LocalCfg",
      {
          {"name", [&](auto& v) { return get_string(v, c.name); }},
          {"slots", [&](auto& v) { return get_u32(v, c.slots); }},
          {"jobs", [&](auto& v) { return get_u32(v, c.jobs); }},
          {"nice", [&](auto& v) { return get_i32(v, c.nice); }},
          {"min_free_gib", [&](auto& v) { return get_u64(v, c.min_free_gib); }},
          {"cache_max_gib", [&](auto& v) { return get_u64(v, c.cache_max_gib); }},
          {"data_dir", [&](auto& v) { return get_string(v, c.data_dir); }},
          {"state_dir", [&](auto& v) { return get_string(v, c.state_dir); }},
          {"isolate_cargo_home", [&](auto& v) { return get_bool(v, c.isolate_cargo_home); }},
          {"daemon", [&](auto& v) { return get_bool(v, c.daemon); }},
          {"path", [&](auto& v) { return get_strings(v, c.path); }},
          {"guest", [&](auto& v) { return get_bool(v, c.guest); }},
          {"legacy_bridge", [&](auto& v) { return get_bool(v, c.legacy_bridge); }},
          {"legacy_lock_root", [&](auto& v) { return get_string(v, c.legacy_lock_root); }},
          {"max_runtime_s", [&](auto& v) { return get_u64(v, c.max_runtime_s); }},
          {"hang_after_s", [&](auto& v) { return get_u64(v, c.hang_after_s); }},
          {"env", [&](auto& v) { return get_map<std::string>(v, c.env, [](auto& x, auto& o) { return get_string(x, o); }); }},
          {"signing", [&](auto& v) { return get_signing(v, c.signing); }},
      });
}

Result decode_node(const toml::node& n, NodeCfg& c) {
  // Only `name` is required: a [[node]] without one is refused even when its other keys are valid.
  return decode_struct(
      n, "NodeCfg",
      {
          {"name", [&](auto& v) { return get_string(v, c.name); }},
          {"ssh", [&](auto& v) { return get_string(v, c.ssh); }},
          {"platform", [&](auto& v) { return get_string(v, c.platform); }},
          {"arch", [&](auto& v) { return get_string(v, c.arch); }},
          {"slots", [&](auto& v) { return get_u32(v, c.slots); }},
          {"tags", [&](auto& v) { return get_strings(v, c.tags); }},
          {"kilnet", [&](auto& v) { return get_string(v, c.kilnet); }},
          {"aliases", [&](auto& v) { return get_strings(v, c.aliases); }},
          {"note", [&](auto& v) { return get_string(v, c.note); }},
          {"guest", [&](auto& v) { return get_bool(v, c.guest); }},
          {"jobs", [&](auto& v) { return get_u32(v, c.jobs); }},
          {"nice", [&](auto& v) { return get_i32(v, c.nice); }},
          {"min_free_gib", [&](auto& v) { return get_u64(v, c.min_free_gib); }},
          {"cache_max_gib", [&](auto& v) { return get_u64(v, c.cache_max_gib); }},
          {"isolate_cargo_home", [&](auto& v) { return get_bool(v, c.isolate_cargo_home); }},
          {"path", [&](auto& v) { return get_strings(v, c.path); }},
          {"env", [&](auto& v) { return get_map<std::string>(v, c.env, [](auto& x, auto& o) { return get_string(x, o); }); }},
          {"signing", [&](auto& v) { return get_signing(v, c.signing); }},
      },
      {"name"});
}

Result decode_nodes(const toml::node& n, std::vector<NodeCfg>& out) {
  auto a = n.as_array();
  if (!a) return invalid_type(n, "a sequence");
  out.clear();
  // Nodes keep their order in the file, and the first bad [[node]] stops decoding.
  for (auto& e : *a) {
    NodeCfg c;
    if (auto err = decode_node(e, c)) return err;
    out.push_back(std::move(c));
  }
  return std::nullopt;
}

Result decode_config(const toml::table& root, Config& c) {
  // No top-level table is required; an unknown one is refused like any other unknown field.
  return decode_struct(
      root, "Config",
      {
          {"local", [&](auto& v) { return decode_local(v, c.local); }},
          {"resources", [&](auto& v) { return get_map<uint32_t>(v, c.resources, [](auto& x, auto& o) { return get_u32(x, o); }); }},
          {"node", [&](auto& v) { return decode_nodes(v, c.node); }},
          {"offload",
           [&](auto& v) {
             // The [offload] and [secrets] tables are decoded inline against their own field
             // lists.
             return decode_struct(v, "OffloadCfg",
                                  {
                                      {"nodes", [&](auto& x) { return get_strings(x, c.offload.nodes); }},
                                      {"after_s", [&](auto& x) { return get_u64(x, c.offload.after_s); }},
                                      {"max_load_per_core", [&](auto& x) { return get_f64(x, c.offload.max_load_per_core); }},
                                  });
           }},
          {"secrets",
           [&](auto& v) {
             return decode_struct(v, "SecretsCfg", {{"allow", [&](auto& x) { return get_strings(x, c.secrets.allow); }}});
           }},
      });
}

// The decoder's error text: where, the line with a marker under the place,
// and the reason.
std::string frame(std::string_view text, const toml::source_region& where, std::string_view message) {
  // toml++ positions start at 1; a zero position is shown as line or column 1.
  size_t line = where.begin.line ? where.begin.line : 1;
  size_t column = where.begin.column ? where.begin.column : 1;
  // The line's content (a carriage return before the line feed stays).
  std::string_view content;
  {
    size_t start = 0;
    // Scans forward to the start of the wanted line; if the text has fewer lines, `start` becomes
    // npos and the shown line is empty.
    for (size_t l = 1; l < line && start != std::string_view::npos; ++l) {
      start = text.find('\n', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start != std::string_view::npos && start <= text.size()) {
      size_t end = text.find('\n', start);
      content = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
  }
  size_t chars = util::char_count(content);
  size_t len = 1;
  // The marker covers a same-line span, or everything to the end of the line for a span that
  // continues; either way it is capped at the line's remaining width plus one and is never shorter
  // than 1.
  if (where.end.line == where.begin.line && where.end.column > where.begin.column)
    len = where.end.column - where.begin.column;
  else if (where.end.line > where.begin.line)
    len = chars + 1 > column ? chars + 1 - column : 1;
  len = std::min(len, chars + 1 > column ? chars + 1 - column : size_t{1});
  len = std::max<size_t>(len, 1);
  // The gutter is the width of the line number plus one, so "12 | …" sits over a three-space
  // gutter and the pipes line up.
  std::string gutter(std::to_string(line).size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line, util::lossy_utf8(content));
  // `column` spaces after the pipe put the caret under that column, because the content line has
  // one space after its pipe: for "slots = -1" with a span from column 9 to 11, "^^" sits under
  // "-1".
  out += gutter + "|" + std::string(column, ' ') + std::string(len, '^') + "\n";
  out += std::string(message) + "\n";
  return out;
}

// An empty string when this executable's path cannot be found, and the advice then leaves out its
// " at …" part.
std::string running_exe() { return platform::own_executable().value_or(fs::path()).string(); }

// The advice after an unknown key or value: which build wrote the file,
// when its needs line says so, and which build is reading it.
std::string advice(std::string_view text) {
  std::string have = engine_have();
  std::string exe = running_exe();
  std::string at = exe.empty() ? "" : " at " + exe;
  std::optional<std::string> needs;
  size_t pos = 0;
  // `<=` lets a final empty line be checked too; the first "# needs kilnet X or newer" line with a
  // non-empty X wins.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A carriage return is dropped, so files with CRLF line endings match too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_unicode(line);
    constexpr std::string_view tag = "# needs kilnet ";
    if (line.starts_with(tag)) {
      std::string_view rest = util::trim_unicode(line.substr(tag.size()));
      while (rest.ends_with(" or newer")) rest.remove_suffix(std::string_view(" or newer").size());
      rest = util::trim_unicode(rest);
      if (!rest.empty()) {
        needs = std::string(rest);
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // The specific advice is given only when the recorded build differs from this one; with no needs
  // line, or an identical one, the unknown key is blamed on spelling or on a newer file.
  if (needs && *needs != have)
    return fmt::format(
        "this file needs kilnet {} or newer; this is kilnet {}{}, which does not know that key. Replace it with "
        "that build or newer (on a node, `kilnet --install-node <node>` from the machine that manages it)",
        *needs, have, at);
  return fmt::format("this is kilnet {}{}, which does not know that key: it is misspelt, or the file is for a "
                     "newer kilnet",
                     have, at);
}

// ------------------------------------------------------------ writing

bool bare_key(std::string_view k) {
  // An empty key, or one with a dot, space or non-ASCII byte, is written quoted instead.
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  return true;
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  // Invalid UTF-8 is replaced before escaping, so the written file always reads back as UTF-8.
  for (unsigned char c : util::lossy_utf8(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view k) { return bare_key(k) ? std::string(k) : basic_string(k); }

std::string strings_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + basic_string(v[i]);
  return out + "]";
}

// Lines of one table: its plain keys, then its sub-tables, so that a key
// written after a sub-table header is never read back as part of it.
class TableWriter {
 public:
  void str(std::string_view k, const std::string& v) { line(k, basic_string(v)); }
  // The optional overloads write nothing when unset, so a default that was never set stays absent
  // from the file.
  void str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
  }
  template <class T>
  void num(std::string_view k, const std::optional<T>& v) {
    if (v) line(k, std::to_string(*v));
  }
  void num(std::string_view k, uint32_t v) { line(k, std::to_string(v)); }
  void flt(std::string_view k, const std::optional<double>& v) {
    if (!v) return;
    // These use TOML's lowercase nan and inf spellings, unlike float_text's "NaN".
    if (std::isnan(*v))
      line(k, "nan");
    else if (std::isinf(*v))
      line(k, *v < 0 ? "-inf" : "inf");
    else
      line(k, float_text(*v));
  }
  void boolean(std::string_view k, bool v) { line(k, v ? "true" : "false"); }
  void boolean(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
  }
  void strings(std::string_view k, const std::vector<std::string>& v) { line(k, strings_text(v)); }
  void signing(std::string_view k, const std::optional<Signing>& v) {
    if (v) line(k, basic_string(signing_name(*v)));
  }
  // An empty map writes no header at all. The full dotted header, e.g. "[node.env]", is taken by
  // TOML as belonging to the most recent [[node]], which is why each node's block is followed
  // directly by its own sub-tables.
  void sub(std::string header, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    std::string body = header + "\n";
    // std::map keeps these keys in ascending order, so env entries are not written in their file
    // order.
    for (auto& [k, v] : m) body += key_text(k) + " = " + basic_string(v) + "\n";
    subs_.push_back(std::move(body));
  }
  // The table as text blocks: the header with its keys, then each sub-table.
  std::vector<std::string> blocks(const std::string& header) const {
    // The header is written even when no key was set, so "[local]" and each "[[node]]" always
    // appear.
    std::vector<std::string> out{header + "\n" + keys_};
    out.insert(out.end(), subs_.begin(), subs_.end());
    return out;
  }

 private:
  void line(std::string_view k, const std::string& v) { keys_ += key_text(k) + " = " + v + "\n"; }
  std::string keys_;
  std::vector<std::string> subs_;
};

}  // namespace

// ------------------------------------------------------------ public

std::string_view signing_name(Signing s) {
  // Native, and any value outside the three named ones, gives "native".
  switch (s) {
    case Signing::Adhoc: return "adhoc";
    case Signing::None: return "none";
    case Signing::Native: break;
  }
  return "native";
}

std::optional<Signing> signing_from(std::string_view text) {
  if (text == "native") return Signing::Native;
  if (text == "adhoc") return Signing::Adhoc;
  if (text == "none") return Signing::None;
  return std::nullopt;
}

// The build text that needs lines are compared against, e.g. "X (commit Y)".
std::string engine_have() { return fmt::format("{} (commit {})", proto::VERSION, KILNET_COMMIT12); }

std::expected<Config, std::string> Config::parse(std::string_view text) {
  toml::table root;
  try {
    // Syntax errors and schema errors both go through `frame`, so they carry the same layout.
    root = parse_toml(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    return std::unexpected(frame(text, e.source(), e.description()));
  }
  Config c;
  if (auto err = decode_config(root, c)) {
    std::string msg = frame(text, err->where, err->message);
    // The advice is chosen by matching the message text, so only unknown fields and signing values
    // get it.
    if (msg.find("unknown field") != std::string::npos || msg.find("unknown variant") != std::string::npos)
      return std::unexpected(std::string(util::trim_end(msg)) + "\n" + advice(text));
    return std::unexpected(std::move(msg));
  }
  // Names and aliases share one set: node "a" with alias "b" next to a node named "b" reports "b"
  // as used twice. Only names are checked with valid_id, not aliases.
  std::set<std::string> names;
  for (auto& n : c.node) {
    if (!util::valid_id(n.name))
      return std::unexpected(
          fmt::format("node name {} must be letters, digits, '.', '_' or '-'", util::quoted(n.name)));
    if (!names.insert(n.name).second)
      return std::unexpected(fmt::format("node name or alias {} is used twice", util::quoted(n.name)));
    for (auto& a : n.aliases)
      if (!names.insert(a).second)
        return std::unexpected(fmt::format("node name or alias {} is used twice", util::quoted(a)));
  }
  return c;
}

std::expected<Config, std::string> Config::load_from(const fs::path& file) {
  auto read = util::read_project_file(file);
  if (!read) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), read.error()));
  const std::string& text = *read;
  // The text is invalid UTF-8 exactly when replacement changed it.
  if (util::lossy_utf8(text) != text)
    return std::unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", file.string()));
  auto c = parse(text);
  if (!c) return std::unexpected(fmt::format("{}: {}", file.string(), c.error()));
  // `path` is set only on a successful load; Config::parse alone leaves it empty.
  c->path = file;
  return c;
}

std::expected<Config, std::string> Config::load(const EnvLookup& env) {
  auto checked = [&](std::expected<Config, std::string> c) -> std::expected<Config, std::string> {
    if (c)
      if (auto e = path_setting_error(*c, env)) return std::unexpected(std::move(*e));
    return c;
  };
  // Checking the path settings against an empty config first reports a bad setting even when there
  // is no file to load.
  if (auto e = path_setting_error(Config{}, env)) return std::unexpected(std::move(*e));
  auto p = find_path(env);
  // No config path gives defaults rather than an error.
  if (!p) return Config{};
  struct stat st{};
  const bool found = ::stat(p->c_str(), &st) == 0;
  // errno is copied straight after stat, before other calls can change it.
  const int stat_errno = errno;
  if (found && S_ISREG(st.st_mode)) return checked(load_from(*p));
  // Without KILNET_CONFIG, a missing or non-file default path quietly means defaults; only a path
  // the user named is an error.
  if (!env_nonempty(env, "KILNET_CONFIG")) return Config{};
  if (found)
    return std::unexpected(
        fmt::format("KILNET_CONFIG names {}, which is {}, not a file", p->string(), util::file_kind(st.st_mode)));
  // ENOENT and ENOTDIR mean the path is absent; anything else, such as a permission error, is
  // reported as unreachable.
  if (stat_errno != ENOENT && stat_errno != ENOTDIR)
    return std::unexpected(fmt::format("KILNET_CONFIG names {}, which cannot be reached: {}", p->string(),
                                       util::errno_text(stat_errno)));
  return std::unexpected(fmt::format("KILNET_CONFIG names {}, which does not exist", p->string()));
}

std::string Config::to_toml() const {
  // Blocks are joined with one blank line between them, and [resources] is always written even
  // when it is empty.
  std::vector<std::string> blocks;
  auto add = [&](const std::vector<std::string>& b) { blocks.insert(blocks.end(), b.begin(), b.end()); };

  TableWriter l;
  l.str("name", local.name);
  l.num("slots", local.slots);
  l.num("jobs", local.jobs);
  l.num("nice", local.nice);
  l.num("min_free_gib", local.min_free_gib);
  l.num("cache_max_gib", local.cache_max_gib);
  l.str("data_dir", local.data_dir);
  l.str("state_dir", local.state_dir);
  l.boolean("isolate_cargo_home", local.isolate_cargo_home);
  l.boolean("daemon", local.daemon);
  l.strings("path", local.path);
  l.boolean("guest", local.guest);
  l.boolean("legacy_bridge", local.legacy_bridge);
  l.str("legacy_lock_root", local.legacy_lock_root);
  l.num("max_runtime_s", local.max_runtime_s);
  l.num("hang_after_s", local.hang_after_s);
  l.sub("[local.env]", local.env);
  // signing is a plain key, so TableWriter places it with the other keys before [local.env], even
  // though it is added after it.
  l.signing("signing", local.signing);
  add(l.blocks("[local]"));

  {
    std::string r = "[resources]\n";
    // Resources come out in ascending key order.
    for (auto& [k, v] : resources) r += key_text(k) + " = " + std::to_string(v) + "\n";
    blocks.push_back(r);
  }

  for (auto& n : node) {
    TableWriter w;
    w.str("name", n.name);
    w.str("ssh", n.ssh);
    w.str("platform", n.platform);
    w.str("arch", n.arch);
    w.num("slots", n.slots);
    w.strings("tags", n.tags);
    w.str("kilnet", n.kilnet);
    w.strings("aliases", n.aliases);
    w.str("note", n.note);
    w.boolean("guest", n.guest);
    w.num("jobs", n.jobs);
    w.num("nice", n.nice);
    w.num("min_free_gib", n.min_free_gib);
    w.num("cache_max_gib", n.cache_max_gib);
    w.boolean("isolate_cargo_home", n.isolate_cargo_home);
    w.strings("path", n.path);
    w.sub("[node.env]", n.env);
    w.signing("signing", n.signing);
    add(w.blocks("[[node]]"));
  }

  // [offload] is written only when some part of it is set, and [secrets] only when `allow` lists
  // something.
  if (!offload.nodes.empty() || offload.after_s || offload.max_load_per_core) {
    TableWriter o;
    o.strings("nodes", offload.nodes);
    o.num("after_s", offload.after_s);
    o.flt("max_load_per_core", offload.max_load_per_core);
    add(o.blocks("[offload]"));
  }

  if (!secrets.allow.empty()) {
    TableWriter s;
    s.strings("allow", secrets.allow);
    add(s.blocks("[secrets]"));
  }

  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n" : "") + blocks[i];
  return out;
}

bool NodeCfg::is_here() const {
  // A node with no ssh, or one that is blank or exactly "local" after trimming, is this machine.
  if (!ssh) return true;
  auto t = util::trim_unicode(*ssh);
  return t.empty() || t == "local";
}

// An unset path falls back to the fixed location under ~/.kilnet.
std::string NodeCfg::kilnet_path() const { return kilnet ? *kilnet : "~/.kilnet/bin/kilnet"; }

std::string NodeCfg::installed_config() const {
  Config c;
  c.local.name = name;
  // The node's settings become its own [local] table: slots 0 becomes 1, an unset nice becomes 10,
  // the daemon is off, and legacy_bridge is the opposite of guest.
  c.local.slots = std::max<uint32_t>(slots, 1);
  c.local.jobs = jobs;
  c.local.nice = nice ? *nice : 10;
  c.local.min_free_gib = min_free_gib;
  c.local.cache_max_gib = cache_max_gib;
  c.local.data_dir = "~/.kilnet";
  c.local.state_dir = "~/.kilnet/state";
  c.local.isolate_cargo_home = isolate_cargo_home;
  c.local.daemon = false;
  c.local.path = path;
  c.local.guest = guest;
  c.local.legacy_bridge = !guest;
  c.local.env = env;
  c.local.signing = signing;
  // The needs line records this build's engine_have text, so a build that does not know a key on
  // the node can name the one it needs.
  return fmt::format(
      "# Written by `kilnet --install-node {}` on the requesting machine.\n"
      "# This node runs builds only inside ~/.kilnet and keeps nothing running.\n"
      "# needs kilnet {} or newer\n{}",
      name, engine_have(), c.to_toml());
}

double OffloadCfg::max_load() const {
  // An unset, zero, negative or NaN value gives 1.0, because each of those fails the `> 0` test.
  return max_load_per_core && *max_load_per_core > 0 ? *max_load_per_core : 1.0;
}

}  // namespace kilnet::config
