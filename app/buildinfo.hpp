#pragma once
// The package's version answer: "-V" or "--version" alone print the version
// line, and with "--json" as the only other argument the build-info record.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palix_buildinfo {

enum class Ask { None, Plain, Json };

Ask version_ask(std::span<const std::string> args);

// What the version answer prints (with its newline), or none when the
// arguments are not a version question.
std::optional<std::string> version_answer(std::span<const std::string> args, std::string_view record,
                                          std::string_view version_line);

// Prints the answer on standard output; false (and nothing printed) when
// the arguments are not a version question.
bool answer_version(std::span<const std::string> args, std::string_view record, std::string_view version_line);

}  // namespace palix_buildinfo
