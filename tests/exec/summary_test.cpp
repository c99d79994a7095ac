/*
 * Tests for TestParser, which reads build output fed in chunks, optionally tagged by stream 1 or
 * 2, and whose finish() gives the test counts of the result line it recognised, as a TestSummary
 * of passed, failed, skipped and tool name, or nullopt. The cases cover cargo, xcodebuild, jest
 * and zig result lines, which format wins when several appear, lines split across feeds, the cap
 * on a carried unfinished line, saturating counts, and the counts() helper that splits text into
 * number-word pairs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exec/summary.hpp"

using namespace kilnet::exec::summary;
using kilnet::proto::TestSummary;

namespace {

// Feeds the whole text as one chunk, so these cases never depend on carrying a line between feeds.
std::optional<TestSummary> parse(const std::string& output) {
  TestParser p;
  p.feed(output);
  return p.finish();
}

// Together with CARGO_FAILED this sums to {5, 1, 1}: 3+2 passed, 0+1 failed, 1+0 ignored.
const std::string CARGO_OK =
    "test result: ok. 3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.01s\n";
const std::string CARGO_FAILED =
    "test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.20s\n";
// Read as 11 passed and 1 failed: the failures are taken from the executed count.
const std::string XCODE = "Executed 12 tests, with 1 failure (0 unexpected) in 0.123 (0.130) seconds\n";

}  // namespace

TEST(Summary, RecognisedOutputs) {
  struct Case {
    std::string name, output;
    std::optional<TestSummary> want;
  };
  const std::vector<Case> cases = {
      {"cargo executables add up", CARGO_OK + CARGO_FAILED, TestSummary{5, 1, 1, "cargo"}},
      {"xcodebuild", XCODE, TestSummary{11, 1, 0, "xcodebuild"}},
      {"xcodebuild last line wins",
       XCODE + "Executed 3 tests, with 0 failures (0 unexpected) in 0.1 (0.1) seconds\n",
       TestSummary{3, 0, 0, "xcodebuild"}},
      {"xcodebuild more failures than tests", "Executed 1 test, with 4 failures\n", TestSummary{0, 4, 0, "xcodebuild"}},
      {"xcodebuild without numbers", "Executed many tests, with 1 failure\n", std::nullopt},
      {"jest", "Tests:       1 failed, 2 skipped, 1 todo, 10 passed, 14 total\n", TestSummary{10, 1, 3, "jest"}},
      {"jest bare line", "Tests:\n", TestSummary{0, 0, 0, "jest"}},
      {"zig all passed", "All 42 tests passed.\n", TestSummary{42, 0, 0, "zig"}},
      {"zig mixed", "40 passed; 1 skipped; 1 failed.\n", TestSummary{40, 1, 1, "zig"}},
      {"zig all-line without a number goes nowhere", "All some tests passed.\n", std::nullopt},
      {"cargo before xcodebuild", CARGO_OK + XCODE, TestSummary{3, 0, 1, "cargo"}},
      {"xcodebuild before cargo", XCODE + CARGO_OK, TestSummary{3, 0, 1, "cargo"}},
      {"xcodebuild before jest", "Tests: 9 passed\n" + XCODE, TestSummary{11, 1, 0, "xcodebuild"}},
      {"jest before zig", "All 2 tests passed.\nTests: 1 passed\n", TestSummary{1, 0, 0, "jest"}},
      {"words lower-cased", "Tests: 5 Passed\n", TestSummary{5, 0, 0, "jest"}},
      {"words matched by prefix", "Tests: 5 passedx\n", TestSummary{5, 0, 0, "jest"}},
      {"leading plus", "Tests: +5 passed\n", TestSummary{5, 0, 0, "jest"}},
      {"overflowing number skipped", "Tests: 18446744073709551616 passed, 2 failed\n", TestSummary{0, 2, 0, "jest"}},
      {"indented and CRLF", "   test result: ok. 4 passed; 0 failed; 0 ignored\r\n", TestSummary{4, 0, 0, "cargo"}},
      {"no final newline", "All 7 tests passed.", TestSummary{7, 0, 0, "zig"}},
      {"nothing recognised", "Compiling foo v0.1.0\nFinished dev\nAll\nTests\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.output), c.want) << c.name;
}

TEST(Summary, UnicodeWhitespaceAndInvalidUtf8) {
  // No-break space (U+00A0) and ideographic space (U+3000) separate and trim like blanks.
  EXPECT_EQ(parse("\u3000Tests:\u00a07\u00a0passed,\u30002 failed\u3000\n"), (TestSummary{7, 2, 0, "jest"}));
  // Invalid bytes elsewhere in a result line are replaced, not fatal.
  EXPECT_EQ(parse("test result: ok. 6 passed; 0 failed; 0 ignored; \xff\xfe" " done\n"), (TestSummary{6, 0, 0, "cargo"}));
  // U+FFFD glued to a number makes that piece no number.
  EXPECT_EQ(parse("Tests: 1\xffpassed, 3 failed\n"), (TestSummary{0, 3, 0, "jest"}));
}

// Cuts run from 0 to text.size(), so empty first and last chunks are included, and every cut must
// give the same sum as reading the text whole.
TEST(Summary, ResultLineSplitAtEveryByteOffset) {
  const std::string text = "noise\n" + CARGO_OK + "more noise\n" + CARGO_FAILED;
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    TestParser p;
    p.feed(std::string_view(text).substr(0, cut));
    p.feed(std::string_view(text).substr(cut));
    EXPECT_EQ(p.finish(), (TestSummary{5, 1, 1, "cargo"})) << cut;
  }
  // One byte at a time.
  TestParser p;
  for (char c : XCODE) p.feed(std::string_view(&c, 1));
  EXPECT_EQ(p.finish(), (TestSummary{11, 1, 0, "xcodebuild"}));
}

// Each stream keeps its own unfinished line, so stream 2 text arriving in the middle of a stream 1
// line does not break that line.
TEST(Summary, StandardErrorInTheMiddleOfAStandardOutputLine) {
  TestParser p;
  p.feed(1, "test result: ok. 3 pas");
  p.feed(2, "warning: unused variable\nnote: ");
  p.feed(1, "sed; 1 failed; 0 ignored\n");
  p.feed(2, "something\n");
  EXPECT_EQ(p.finish(), (TestSummary{3, 1, 0, "cargo"}));
  // Unfinished lines of both streams are read at the end.
  TestParser q;
  q.feed(2, "All 3 tests passed.");
  q.feed(1, "Tests: 2 passed");
  // Both lines are read at finish, and jest outranks zig.
  EXPECT_EQ(q.finish(), (TestSummary{2, 0, 0, "jest"}));
}

// MAX_PARTIAL limits only the unfinished line carried from one feed to the next.
TEST(Summary, OverlongUnfinishedLineIsDropped) {
  TestParser p;
  // An unfinished line of exactly the cap is kept ...
  p.feed(std::string(MAX_PARTIAL, 'x'));
  p.feed("Tests: 1 passed\n");  // ... so this ends that (unrecognised) long line
  EXPECT_EQ(p.finish(), std::nullopt);
  // ... one byte more is dropped; the tail after it starts a fresh line.
  TestParser q;
  q.feed(std::string(MAX_PARTIAL, 'x'));
  q.feed("x");
  // The dropped overlong line does not swallow this chunk: its line is read on its own.
  q.feed("Tests: 1 passed\n");
  EXPECT_EQ(q.finish(), (TestSummary{1, 0, 0, "jest"}));
  // A line of more than the cap inside one chunk is still read whole.
  TestParser r;
  r.feed(std::string(MAX_PARTIAL * 2, ' ') + "Tests: 4 passed\n");
  EXPECT_EQ(r.finish(), (TestSummary{4, 0, 0, "jest"}));
}

TEST(Summary, CountersSaturate) {
  const std::string big = "test result: ok. 18446744073709551615 passed; 0 failed; 0 ignored\n";
  EXPECT_EQ(parse(big + big), (TestSummary{UINT64_MAX, 0, 0, "cargo"}));
  EXPECT_EQ(parse("Tests: 18446744073709551615 skipped, 1 todo\n"), (TestSummary{0, 0, UINT64_MAX, "jest"}));
}

TEST(Summary, WordPairs) {
  using P = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(counts("3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.01s"),
            (P{{3, "passed"}, {0, "failed"}, {1, "ignored"}, {0, "measured"}, {0, "filtered"}, {0, "01s"}}));
  // Commas, dots, semicolons and blanks all separate: 1 takes "2", 2 takes "x", "y" is no number,
  // and 3 is dropped because no word follows it.
  EXPECT_EQ(counts("1,2 X.Y;;3"), (P{{1, "2"}, {2, "x"}}));
  // A lone "+" is no number, 5 pairs with "+x", and 7 has no word after it.
  EXPECT_EQ(counts("+ 5 +x 7"), (P{{5, "+x"}}));
  EXPECT_EQ(counts(""), P{});
}
