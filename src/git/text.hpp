#pragma once
// Text as the git runner and its readers want it: git's output decoded and
// trimmed, a NUL-separated list.
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::git {

// git's bytes as text: invalid UTF-8 replaced, Unicode white space trimmed
// at both ends.
std::string decode(std::string_view bytes);

// The names of a NUL-separated list (empty ones left out), decoded lossily.
std::vector<std::string> split_nul(std::string_view raw);

}  // namespace kilnet::git
