// TOML reading around toml++ 3.3.0's unclassifiable characters: errors for
// them where only white space may stand are pinned as toml++ gives them,
// and files that hold them in strings, keys and comments read unchanged.
#include "config/toml_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace {

using kilnet::config::parse_toml;
using kilnet::config::toml_unclassifiable;

// Each neighbouring pair in the table marks the edge of a range, as U+00A0 answered and U+00A1
// not. The loop below hands every other code point to toml++'s own check, skipping surrogates, and
// discards the result, so it passes only if none of those calls stops the run.
TEST(TomlText, UnclassifiableCharactersAreExactlyTheUnansweredOnes) {
  struct Case {
    char32_t c;
    bool unclassifiable;
  } cases[] = {
      {U'a', false},      {U'\xA0', false},   {U'\xA1', true},      {U'\u00E9', true},    {U'\u0499', true},
      {U'\u049A', false}, {U'\u07FF', false}, {U'\u1680', false},   {U'\u2000', false},   {U'\u2C5D', false},
      {U'\u2C5E', true},  {U'\u3000', false}, {U'\u3001', true},    {U'\u3057', true},    {U'\u3058', false},
      {U'\uE000', false}, {U'\uFB25', false}, {U'\uFB26', true},    {U'\uFEFE', true},    {U'\uFEFF', false},
      {U'\U0001F600', false},
  };
  // On a failure the code point is printed in hex, so the edge that moved can be seen.
  for (const auto& c : cases) EXPECT_EQ(toml_unclassifiable(c.c), c.unclassifiable) << std::hex << uint32_t(c.c);
  // Every other character is one toml++ answers for itself.
  for (char32_t c = 0; c < 0x110000; ++c)
    if (!toml_unclassifiable(c) && (c < 0xD800 || c > 0xDFFF)) (void)toml::impl::is_non_ascii_horizontal_whitespace(c);
}

// The errors toml++ gives for these inputs, position included.
TEST(TomlText, ErrorsWhereOnlyWhiteSpaceMayStandAreToml) {
  // Line and column count from 1, and columns count characters, not bytes: in the case whose key
  // holds U+049A, U+00E9 and U+E000, the closing quote stands at 9 and the last é at 11.
  struct Case {
    std::string text;
    std::string description;
    uint32_t line, column;
  } cases[] = {
      {"a = \u00A11\n", "Error while parsing value: could not determine value type", 1, 5},
      {"\u00A1a = 1\n", "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u00A1'", 1, 1},
      {"a = 1 \u00A1\n", "Error while parsing key-value pair: expected a comment or whitespace, saw '\u00A1'", 1, 7},
      {"a =\u0400 1\n", "Error while parsing value: could not determine value type", 1, 4},
      {"[t\u00E9]\n", "Error while parsing table header: expected ']', saw '\u00E9'", 1, 3},
      {"a = {b=1,\u00A1 c=2}\n", "Error while parsing inline table: expected key or closing '}', saw '\u00A1'", 1, 10},
      {"a = 1\n\u3001\n", "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u3001'", 2, 1},
      {"a = 1 \uFE30\n", "Error while parsing key-value pair: expected a comment or whitespace, saw '\uFE30'", 1, 7},
      // Stand-ins already in the text are not used, and a later error is still placed right.
      {"k = \"\u049A\u00E9\uE000\" \u00E9\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\u00E9'", 1, 11},
      {"s = \"\\\u00E9\"\n", "Error while parsing string: unknown escape sequence '\\\u00E9'", 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_toml(c.text, "f.toml");
      // Reaching here means parse_toml accepted a text that toml++ refuses.
      ADD_FAILURE() << "parsed";
    } catch (const toml::parse_error& e) {
      EXPECT_EQ(std::string(e.description()), c.description);
      EXPECT_EQ(e.source().begin.line, c.line);
      EXPECT_EQ(e.source().begin.column, c.column);
      // The error must carry the path given to parse_toml, not one of its own.
      EXPECT_EQ(*e.source().path, "f.toml");
    }
  }
}

// The text puts the characters in a comment, a basic and a literal string, a quoted key, a
// multi-line string, an array, an inline table and a quoted part of a table header.
TEST(TomlText, FilesHoldingThemInStringsKeysAndCommentsReadUnchanged) {
  const std::string text =
      "# caf\u00E9 \u3001\n"
      "name = \"Jos\u00E9 \u0416\u3001\"\n"
      "\"cl\u00E9\" = 'lit\u00E9ral'\n"
      "ml = \"\"\"x\\\n   \u00E9y\"\"\"\n"
      "arr = [\"\u00E9\", {\"\u00E8\" = \"\u00EA\"}]\n"
      "[t.\"\u00EB\"]\n"
      "v = 1\n";
  auto t = parse_toml(text, "Cargo.toml");
  EXPECT_EQ(t["name"].value<std::string>(), "Jos\u00E9 \u0416\u3001");
  EXPECT_EQ(t["cl\u00E9"].value<std::string>(), "lit\u00E9ral");
  EXPECT_EQ(t["ml"].value<std::string>(), "x\u00E9y");
  EXPECT_EQ(t["arr"][0].value<std::string>(), "\u00E9");
  EXPECT_EQ(t["arr"][1]["\u00E8"].value<std::string>(), "\u00EA");
  EXPECT_EQ(t["t"]["\u00EB"]["v"].value<int64_t>(), 1);
  // Keys keep where they stood, for errors that name a position.
  auto key = t.find("cl\u00E9");
  ASSERT_NE(key, t.end());
  // Both the key and its value carry their source position; the quoted key stands on the third
  // line.
  EXPECT_EQ(key->first.source().begin.line, 3u);
  EXPECT_EQ(key->second.source().begin.line, 3u);
  // Five top-level entries (name, the quoted key, ml, arr, t); the comment line adds none.
  EXPECT_EQ(t.size(), 5u);
}

// Config::parse returns an expected-like value: on failure it holds the message text rather than
// throwing.
TEST(TomlText, TheConfigurationFileGoesThroughIt) {
  auto ok = kilnet::config::Config::parse("[local]\nname = \"n\u00E9\" # \u00E9\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->local.name, "n\u00E9");
  auto bad = kilnet::config::Config::parse("[local]\nname = \"n\" \u00E9\n");
  ASSERT_FALSE(bad.has_value());
  // Column 12 is the é after `name = "n" `, counted one per character from the n of name.
  EXPECT_NE(bad.error().find("TOML parse error at line 2, column 12"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("expected a comment or whitespace, saw '\u00E9'"), std::string::npos) << bad.error();
}

}  // namespace

// Texts that toml++ would meet with a failed assertion (undefined behaviour
// where a compiler makes assertions assumptions) are refused with the error
// its optimised g++ build gives; look-alikes in values, strings and comments
// still read.
TEST(TomlText, TextsThatWouldTripAnAssertionAreRefusedAndLookAlikesRead) {
  const auto no_key = [](std::string saw) {
    return "Error while parsing key: expected bare key starting character or string delimiter, saw '" + saw + "'";
  };
  const std::string no_value = "Error while parsing value: could not determine value type";
  // Texts holding NUL bytes are built with an explicit length so the bytes are not cut off. A
  // leading byte-order mark takes no column: in "\xEF\xBB\xBF[|ocal]" the | is at column 2.
  struct Bad {
    std::string text;
    std::string description;
    uint32_t line, column;
  } bad[] = {
      {"[!]\n", no_key("!"), 1, 2},
      {"[[ #]]\n", no_key("#"), 1, 4},
      {"a = 1\n  [\n]\n", no_key("\\n"), 2, 4},
      {"[\x01]", no_key("\\u0001"), 1, 2},
      {std::string("[[\0\0", 4), no_key("\\u0000"), 1, 3},
      {"[\xC3\xA9t\xC3\xA9]\n", no_key("\xC3\xA9"), 1, 2},
      {"x = \"\xC3\xA9\"\n[\t=]\n", no_key("="), 2, 3},
      {"\xEF\xBB\xBF[|ocal]\n", no_key("|"), 1, 2},
      {std::string("\xEF\xBB\xBF  [[\0]]", 10), no_key("\\u0000"), 1, 5},
      {"a = [}]\n", no_value, 1, 6},
      {"a = [ \"x\", }\n", no_value, 1, 12},
      {"a = [\n  # }\n  }]\n", no_value, 3, 3},
      {"a = [ 1,\r\n\t}]\r\n", no_value, 2, 2},
      {"a = { b = [ {}, [ }, ] }\n", no_value, 1, 19},
      {"\xEF\xBB\xBFx = 1\nb = [\"\xC3\xA9\", }\n", no_value, 2, 11},
      {"a = [\xE2\x80\xA8]\n", no_value, 1, 6},
      {"a = [ 1,\n \xC2\x85 ]\n", no_value, 2, 2},
      {"a = { b = [[\xE2\x80\xA9]] }\n", no_value, 1, 13},
      {"d = 1979-05-27 1\n", no_value, 1, 5},
      {"[local]\nname = 1979-45-27 1 89A4\n", no_value, 2, 8},
      {"d = [ 1979-05-27 1]\n", no_value, 1, 7},
      {"d = { e = 1_979-05-27 1, f = 2 }\n", no_value, 1, 11},
      {"d = 1979-05-27 1#\n", no_value, 1, 5},
      {"d = 1979-05-27 1\u3000\n", no_value, 1, 5},
  };
  // Every case must throw toml::parse_error; any other exception ends the test.
  for (const auto& b : bad) {
    try {
      (void)parse_toml(b.text, "f.toml");
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const toml::parse_error& e) {
      EXPECT_EQ(std::string(e.description()), b.description) << b.text;
      EXPECT_EQ(e.source().begin.line, b.line) << b.text;
      EXPECT_EQ(e.source().begin.column, b.column) << b.text;
      // The path is checked before it is dereferenced, so a missing one fails the test instead of
      // crashing it.
      ASSERT_TRUE(e.source().path);
      EXPECT_EQ(*e.source().path, "f.toml");
    }
  }
  // Each text holds the same brackets, #, = and } as the refused ones, but inside strings,
  // comments or well-formed arrays and tables, where they must still parse.
  const std::string good[] = {
      "a = [\n  [\n    1],\n  [ \"x\" ],\n]\n[t]\nb = 2\n",
      "s = \"\"\"\n[!\n\"\"\"\"\n[t]\n",
      "s = '''\n[#\n'''\n[ 'q' ]\n",
      "s = \"\"\"a\\\n[!\"\"\"\n",
      "# [!\n[a.b]\n[[c]]\n[[ d ]]\n",
      "t = { a = [ \"[!\" ], b = 'x' }\n[\"!\"]\n",
      "k = 1 # =\n[u]\n",
      "\xEF\xBB\xBF[t]\nk = 1\n",
      "a = [ {}, { b = [] }, [ {} ] ]\nc = [\n  \"}\", # }\n  '}',\n]\n",
      "d = 1979-05-27 07:32:00\ne = [1979-05-27, 1979-05-27 07:32:00Z]\nf = 1979-05-27 # 1\n",
  };
  for (const auto& g : good) {
    try {
      auto table = parse_toml(g, "f.toml");
      // Every text defines at least one key or table, so an empty result means something was
      // dropped.
      EXPECT_FALSE(table.empty()) << g;
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << g << ": " << e.description();
    }
  }
}

// Past the assertions that no check stops, every build refuses as the
// optimised one does: a debug or sanitizer build gives the error, not an
// abort.
TEST(TomlText, TextsPastATomlAssertionAreRefusedInEveryBuild) {
  // A debug or sanitizer build must also throw parse_error here rather than abort.
  try {
    (void)parse_toml("e= 5589-05-27t:+", "f.toml");
    ADD_FAILURE() << "accepted";
  } catch (const toml::parse_error& e) {
    EXPECT_EQ(std::string(e.description()), "Error while parsing time: expected 2-digit hour, saw ':'");
    // Column 15 is the ':' after the 't' of "5589-05-27t", where two hour digits are expected.
    EXPECT_EQ(e.source().begin.column, 15u);
  }
}
