/*
 * Recognises test-result lines of cargo, xcodebuild, jest and zig in a build's output and turns
 * them into one test summary. feed cuts each stream's bytes into lines, carrying an unfinished
 * tail per stream between calls. line filters cheaply on raw bytes, decodes lossily and updates
 * the counts for the tool it recognises. finish flushes the tails, reports the first tool with
 * counts in the order cargo, xcodebuild, jest, zig, and resets everything for the next run.
 */
#include "exec/summary.hpp"

#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::exec::summary {

namespace {

// Next scalar value of the text (U+FFFD for an invalid sequence, as lossy
// decoding has it).
char32_t next_cp(std::string_view s, size_t& i) {
  const auto st = util::decode_utf8(s, i);
  i += st.len;
  return st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD';
}

// Pieces of s split where sep says, empty pieces dropped.
template <class Sep>
std::vector<std::string_view> split(std::string_view s, Sep sep, size_t max = SIZE_MAX) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Separators are tested per code point, so pieces always start and end on code point boundaries.
  // After max pieces the scan stops.
  for (size_t i = 0; i < s.size() && out.size() < max;) {
    size_t at = i;
    if (sep(next_cp(s, i))) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  // The text after the last separator is the final piece.
  if (out.size() < max && start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> words(std::string_view s, size_t max = SIZE_MAX) { return split(s, util::unicode_space, max); }

// Sum of the numbers whose word begins with prefix.
uint64_t total(const std::vector<std::pair<uint64_t, std::string>>& pairs, std::string_view prefix) {
  uint64_t sum = 0;
  for (const auto& [n, w] : pairs)
    if (w.starts_with(prefix)) sum = util::sat_add(sum, n);
  return sum;
}

// Only lines holding one of these can be result lines; the rest of a
// build's output is skipped without decoding.
bool maybe_result(std::string_view raw) {
  return raw.find("test result: ") != std::string_view::npos || raw.find("Executed ") != std::string_view::npos ||
         raw.find("Tests:") != std::string_view::npos || raw.find("All ") != std::string_view::npos ||
         raw.find("failed.") != std::string_view::npos;
}

}  // namespace

// Example: "10 passed, 2 failed" splits into 10, passed, 2, failed and gives (10, "passed") and
// (2, "failed"). Only ASCII letters are lowercased.
std::vector<std::pair<uint64_t, std::string>> counts(std::string_view text) {
  auto pieces = split(text, [](char32_t c) { return util::unicode_space(c) || c == ',' || c == '.' || c == ';'; });
  std::vector<std::pair<uint64_t, std::string>> out;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto n = util::parse_u64(pieces[i]);
    if (!n) continue;
    std::string w(pieces[i + 1]);
    for (char& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(*n, std::move(w));
  }
  return out;
}

void TestParser::feed(uint8_t stream, std::string_view bytes) {
  // Each stream keeps its own tail, so stdout and stderr lines never join.
  std::string& part = partial_[stream];
  size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos) {
    part.append(bytes);
    // An unfinished line longer than MAX_PARTIAL is dropped rather than grown without bound.
    if (part.size() > MAX_PARTIAL) part.clear();
    return;
  }
  // The unfinished line of this stream ends here.
  if (part.empty()) {
    line(bytes.substr(0, nl));
  } else {
    part.append(bytes.substr(0, nl));
    line(part);
    part.clear();
  }
  size_t start = nl + 1;
  while ((nl = bytes.find('\n', start)) != std::string_view::npos) {
    line(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  // At this point the tail is empty, so an overlong remainder is simply not kept.
  if (bytes.size() - start <= MAX_PARTIAL) part.assign(bytes.substr(start));
}

std::optional<proto::TestSummary> TestParser::finish() {
  // A last line without a newline is still parsed.
  for (auto& [stream, part] : partial_) {
    if (!part.empty()) line(part);
    part.clear();
  }
  partial_.clear();
  proto::TestSummary s;
  // When several tools matched, the earlier one in this order is the one reported.
  if (cargo_) {
    s = {cargo_->passed, cargo_->failed, cargo_->ignored, "cargo"};
  } else if (xcodebuild_) {
    auto [executed, failures] = *xcodebuild_;
    // More failures than executed tests reports 0 passed instead of wrapping around.
    s = {failures > executed ? 0 : executed - failures, failures, 0, "xcodebuild"};
  } else if (jest_) {
    s = {jest_->passed, jest_->failed, jest_->ignored, "jest"};
  } else if (zig_) {
    s = {zig_->passed, zig_->failed, zig_->ignored, "zig"};
  } else {
    return std::nullopt;
  }
  cargo_.reset();
  xcodebuild_.reset();
  jest_.reset();
  zig_.reset();
  return s;
}

void TestParser::line(std::string_view raw) {
  // Lines under 4 bytes, or holding none of the markers, are skipped before decoding.
  if (raw.size() < 4 || !maybe_result(raw)) return;
  std::string text = util::lossy_utf8(raw);
  std::string_view l = util::trim_unicode(text);

  // cargo: one line per test executable; they add up.
  if (auto at = l.find("test result: "); at != std::string_view::npos) {
    // 13 is the length of "test result: ". Example: "test result: ok. 5 passed; 0 failed; 1
    // ignored;" adds 5, 0 and 1 to the earlier totals.
    auto pairs = counts(l.substr(at + 13));
    Counts3 c = cargo_.value_or(Counts3{});
    c.passed = util::sat_add(c.passed, total(pairs, "passed"));
    c.failed = util::sat_add(c.failed, total(pairs, "failed"));
    c.ignored = util::sat_add(c.ignored, total(pairs, "ignored"));
    cargo_ = c;
    return;
  }
  // xcodebuild: "Executed 12 tests, with 1 failure (0 unexpected) in ..."; the last line wins.
  if (l.starts_with("Executed ")) {
    // 9 is the length of "Executed ". Example: "Executed 12 tests, with 1 failure" reads 12 and 1,
    // and finish then reports 11 passed and 1 failed. Text from a second "with " on is cut off.
    auto rest = l.substr(9);
    auto first = words(rest, 1);
    auto with = rest.find("with ");
    if (first.empty() || with == std::string_view::npos) return;
    auto after = rest.substr(with + 5);
    if (auto next = after.find("with "); next != std::string_view::npos) after = after.substr(0, next);
    auto fw = words(after, 1);
    if (fw.empty()) return;
    auto executed = util::parse_u64(first[0]);
    auto failures = util::parse_u64(fw[0]);
    if (executed && failures) xcodebuild_ = {*executed, *failures};
    return;
  }
  // jest: "Tests:       1 failed, 2 skipped, 1 todo, 10 passed, 14 total".
  if (l.starts_with("Tests:")) {
    auto pairs = counts(l.substr(6));
    jest_ = Counts3{total(pairs, "passed"), total(pairs, "failed"),
                    util::sat_add(total(pairs, "skipped"), total(pairs, "todo"))};
    return;
  }
  // zig: "All 42 tests passed." or "40 passed; 1 skipped; 1 failed.".
  if (l.starts_with("All ") && l.size() > 12 && l.ends_with("tests passed.")) {
    // Example: "All 42 tests passed." gives the words All and 42, so 42 passed.
    auto w = words(l, 2);
    if (w.size() == 2)
      if (auto n = util::parse_u64(w[1])) zig_ = Counts3{*n, 0, 0};
    return;
  }
  if (l.ends_with("failed.") && l.find(" passed; ") != std::string_view::npos) {
    // Example: "40 passed; 1 skipped; 1 failed." gives 40 passed, 1 failed and 1 ignored.
    auto pairs = counts(l);
    zig_ = Counts3{total(pairs, "passed"), total(pairs, "failed"), total(pairs, "skipped")};
  }
}

}  // namespace kilnet::exec::summary
