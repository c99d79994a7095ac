/*
 * Answers a version request on the command line. version_ask sorts the arguments into three cases:
 * not a version request, a plain one, or one asking for JSON. version_answer turns that case into
 * text, using either the stamped version line or the build-info record with its leading marker and
 * trailing NULs removed. answer_version prints that text, so the caller can stop when it returns
 * true.
 */
#include "buildinfo.hpp"

#include <algorithm>
#include <cstdio>

namespace palix_buildinfo {

namespace {

bool is_version(const std::string& a) { return a == "-V" || a == "--version"; }

// The record's marker, spelt backwards: a forward copy of it here would be a
// second match for tools that find the record by scanning the executable.
constexpr std::string_view kMarkerReversed = ":OFNIDLIUB-XILAP";

bool starts_with_marker(std::string_view record) {
  if (record.size() < kMarkerReversed.size()) return false;
  // Reading the reversed constant from its end compares it forwards against the record's first
  // bytes, so the marker never has to appear forwards in this file.
  return std::equal(kMarkerReversed.rbegin(), kMarkerReversed.rend(), record.begin());
}

}  // namespace

Ask version_ask(std::span<const std::string> args) {
  if (args.size() == 1 && is_version(args[0])) return Ask::Plain;
  if (args.size() == 2 && ((is_version(args[0]) && args[1] == "--json") ||
                           (args[0] == "--json" && is_version(args[1]))))
    return Ask::Json;
  return Ask::None;
}

std::optional<std::string> version_answer(std::span<const std::string> args, std::string_view record,
                                          std::string_view version_line) {
  switch (version_ask(args)) {
    case Ask::None:
      return std::nullopt;
    case Ask::Plain:
      return std::string(version_line) + "\n";
    case Ask::Json:
      if (starts_with_marker(record)) record.remove_prefix(kMarkerReversed.size());
      while (!record.empty() && record.back() == '\0') record.remove_suffix(1);
      return std::string(record) + "\n";
  }
  return std::nullopt;
}

bool answer_version(std::span<const std::string> args, std::string_view record, std::string_view version_line) {
  auto text = version_answer(args, record, version_line);
  if (!text) return false;
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace palix_buildinfo
