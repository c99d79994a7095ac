#pragma once
// This user and this machine as paths and names show them: the home
// folder, "~" paths, the host's short name, free space.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"

namespace kilnet::util {

namespace fs = std::filesystem;

// HOME when set (even empty), else USERPROFILE when set, else "/".
fs::path home(const EnvLookup& env = process_env());
// The path with the home folder written as "~", as valid UTF-8.
std::string tilde(const fs::path& path);
// "~" and "~/..." under the home folder; any other text as it is.
fs::path expand(std::string_view text, const EnvLookup& env = process_env());
// This machine's name up to its first dot; "localhost" when it has none.
std::string hostname();
// GiB free to this user on the file system that holds path (or its nearest
// existing ancestor); nothing when that cannot be told.
std::optional<double> free_gib(const fs::path& path);

}  // namespace kilnet::util
