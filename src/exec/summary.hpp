#pragma once
// Test counts read from a build's output as it streams past: the closing
// summary lines of cargo, xcodebuild, jest and zig. The parser only reads
// a copy of the output; it never changes or holds back what is relayed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/types.hpp"

namespace kilnet::exec::summary {

// Longest unfinished line kept; a longer one is dropped unread.
inline constexpr size_t MAX_PARTIAL = 65536;

struct Counts3 {
  uint64_t passed = 0, failed = 0, ignored = 0;
};

class TestParser {
 public:
  // A chunk of one output stream (1 standard output, 2 standard error; any
  // id works). Lines are put together per stream, so a line of one stream
  // split across reads is not broken by text of the other.
  void feed(uint8_t stream, std::string_view bytes);
  // A chunk of standard output.
  void feed(std::string_view bytes) { feed(1, bytes); }
  // Reads every unfinished line and chooses the summary: cargo, else
  // xcodebuild, else jest, else zig; nothing when no result line was seen.
  // The parser is spent afterwards.
  std::optional<proto::TestSummary> finish();

 private:
  void line(std::string_view raw);

  std::optional<Counts3> cargo_;
  std::optional<std::pair<uint64_t, uint64_t>> xcodebuild_;  // executed, failures
  std::optional<Counts3> jest_;
  std::optional<Counts3> zig_;
  std::map<uint8_t, std::string> partial_;
};

// The (number, word) pairs of a text: pieces split at Unicode whitespace and
// at ",", "." and ";", every neighbouring pair whose first piece is an
// unsigned decimal number, the word with ASCII letters lower-cased.
std::vector<std::pair<uint64_t, std::string>> counts(std::string_view text);

}  // namespace kilnet::exec::summary
