// The project-file reader: values, leniency, and every error with its position.
#include "apple/plist.hpp"

#include <gtest/gtest.h>

using namespace kilnet::apple;

namespace {

// Parses text and flags a failure with the text and its error, returning an empty Plist so the
// test carries on to its other checks.
Plist ok(std::string_view text) {
  auto p = parse_plist(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error());
  return p ? *p : Plist{};
}

// n opening brackets, x, and n closing ones: nested(2) is "((x))".
std::string nested(int n) { return std::string(n, '(') + "x" + std::string(n, ')'); }

// An array may end with a comma, () is an empty array, and of two values for one key the later is
// kept.
TEST(Plist, ArraysWithTrailingCommaAndLaterDuplicateWins) {
  auto p = ok("{ a = (1, 2,); b = (); }");
  EXPECT_EQ(p.strs("a"), (std::vector<std::string>{"1", "2"}));
  ASSERT_NE(p.get("b"), nullptr);
  EXPECT_TRUE(p.get("b")->array()->empty());
  EXPECT_EQ(*ok("{ a = 1; a = 2; }").get_str("a"), "2");
}

// Quoted keys and values, bare words and <..> text all read as strings; backslash-t,
// backslash-quote and a double backslash are decoded, while backslash-U loses only its backslash,
// leaving U00e9 as text; an unclosed block comment after the top value is accepted.
TEST(Plist, QuotedBareAndRawStringsWithComments) {
  auto p = ok(
      "// !$*UTF8*$!\n{\n /* block */ \"a key\" = <0a 0b>; // tail\n"
      " path = a/b.swift; q = \"t\\tq\\\"\\\\\\U00e9\"; } /* open");
  EXPECT_EQ(*p.get_str("a key"), "<0a 0b>");
  EXPECT_EQ(*p.get_str("path"), "a/b.swift");
  EXPECT_EQ(*p.get_str("q"), "t\tq\"\\U00e9");
  // A bare word may hold "<" and "/".
  EXPECT_EQ(*ok("{ k = x<y/z; }").get_str("k"), "x<y/z");
  // Invalid UTF-8 in a string becomes U+FFFD.
  EXPECT_EQ(*ok("{ k = \"a\xff\"; }").get_str("k"), "a\xEF\xBF\xBD");
}

// strs gives a lone string as one item and an array's direct strings only, skipping nested arrays
// and dictionaries; a dictionary, a missing key, or a top value that is not a dictionary gives
// nothing.
TEST(Plist, StrsTakesTextsOfAnArrayOrOneText) {
  auto p = ok("{ one = x; many = (a, (b), {c = d;}, e); d = {k = v;}; }");
  EXPECT_EQ(p.strs("one"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(p.strs("many"), (std::vector<std::string>{"a", "e"}));
  EXPECT_TRUE(p.strs("d").empty());
  EXPECT_TRUE(p.strs("absent").empty());
  EXPECT_TRUE(ok("(a)").strs("a").empty());
}

// 64 levels parse and 65 fail; a long run of '{' fails with an error starting "unexpected" rather
// than the depth error.
TEST(Plist, DepthLimit) {
  EXPECT_TRUE(parse_plist(nested(64)).has_value());
  EXPECT_EQ(parse_plist(nested(65)).error(), "nested too deeply");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(parse_plist(std::string(1000000, '(')).error(), "nested too deeply");
  EXPECT_EQ(parse_plist(std::string(100000, '{')).error().substr(0, 10), "unexpected");
}

TEST(Plist, ErrorTexts) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "unexpected end"},
      {"  // only a comment", "unexpected end"},
      {"{ a = ", "unexpected end"},
      {"{ a = \"open", "unterminated string"},
      {"{ a = \"ends in backslash\\", "unterminated string"},
      {"(a b)", "expected ',' or ')' at byte 3"},
      {"(a,", "unexpected end"},
      {"(a", "expected ',' or ')' at byte 2"},
      {"{ a = 1 }", "expected ';' at byte 8"},
      {"{ a 1; }", "expected '=' at byte 4"},
      {"{ = 1; }", "unexpected '=' at byte 2"},
      {"( ; )", "unexpected ';' at byte 2"},
      {"x y", "unexpected text at byte 2"},
      {"{} /* c */ }", "unexpected text at byte 11"},
  };
  // Positions are zero-based byte offsets: in "(a b)" byte 3 is the b found where ',' or ')'
  // should be.
  for (const auto& c : cases) {
    auto p = parse_plist(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error(), c.error) << c.text;
  }
}

}  // namespace
