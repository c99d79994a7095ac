#pragma once
// The executable's own answers before the dispatcher: --describe, and the
// exit status made from the dispatcher's code.
#include <span>
#include <string>
#include <string_view>

namespace palix_kilnet {

// The one-paragraph description --describe prints (without its newline).
std::string_view describe_text();

// Process exit status for the arguments after the program name.
int run(std::span<const std::string> args);

}  // namespace palix_kilnet
