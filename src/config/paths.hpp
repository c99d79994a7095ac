#pragma once
// Environment lookup and the path rules built on it. Every function that
// reads the environment takes an `EnvLookup`, defaulting to the process
// environment, so that callers (and tests) can supply their own.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/host.hpp"

namespace kilnet::config {

namespace fs = std::filesystem;

using util::EnvLookup;
using util::fixed_env;
using util::process_env;

// A variable that counts only when set and not empty.
std::optional<std::string> env_nonempty(const EnvLookup& env, std::string_view name);
using util::expand;
using util::home;

// The tags of this machine when its node entry lists none: rust, node, xcode, swift.
std::vector<std::string> default_tags();
// Operating system and processor this program was built for ("linux", "x86_64", "macos", "aarch64", ...).
std::string_view build_platform();
std::string_view build_arch();

// Reads a decimal u32 with white space around it and at most one leading "+".
std::optional<uint32_t> parse_slot_count(std::string_view text);

// Paths read lexically, without file system access: "." and ".." resolved
// by name, empty names dropped.
// p against base, with "." and ".." resolved lexically.
fs::path normalize(const fs::path& base, const fs::path& p);
// The folder above p; none for the root and for an empty path.
std::optional<fs::path> lexical_parent(const fs::path& p);
// The last name of a path; none when it ends in ".." or "." or is a root.
std::optional<std::string> lexical_name(const std::string& p);

}  // namespace kilnet::config
