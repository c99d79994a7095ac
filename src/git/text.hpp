#pragma once
// Text as the git runner and its readers want it: git's output decoded and
// trimmed, a command line for a message, a NUL-separated list. Small and
// general; they will join the helpers shared by all of kilnet.
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::git {

// git's bytes as text: invalid UTF-8 replaced, Unicode white space trimmed
// at both ends.
std::string decode(std::string_view bytes);

// The words joined by single spaces, as a message quotes a command.
std::string join_args(const std::vector<std::string>& args);

// The names of a NUL-separated list (empty ones left out), decoded lossily.
std::vector<std::string> split_nul(std::string_view raw);

}  // namespace kilnet::git
