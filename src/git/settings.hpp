#pragma once
// What git's settings files and variables say, read without starting git:
// a file is searched for the words of the settings in question, in any
// case and anywhere in it (a comment, a value), so that a false alarm
// costs only a git and nothing that matters is missed.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/paths.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

// A config file git would read: absent, present without any of the
// words, holding none but "autocrlf" (when `autocrlf` is allowed), or
// anything else (one of them, unreadable, not a file, huge).
enum class Probe { Absent, Plain, AutoCrlf, Unknown };

// The file at path probed for `words`; with `exec_bit`, that is set false
// when the file may make git store a new file without its executable bit
// (core.fileMode). `inspect` sees the file's text as written and
// lowercased, when it was read.
Probe probe_config(const fs::path& path, std::span<const std::string_view> words, bool* exec_bit = nullptr,
                   bool autocrlf = false,
                   const std::function<void(std::string_view original, std::string_view lowered)>& inspect = {});

// Nothing in this lowered settings file makes status compare or list
// files other than as the scan here does, and it names no bare repository.
bool status_plain_in(std::string_view lowered);

// What the settings files say of the user's own ignore file
// (core.excludesFile): how often they name it, and the path when that is
// read here: an absolute path or one in the home folder, unquoted, on a
// line of its own in the [core] section.
struct ExcludesSetting {
  size_t named = 0;
  std::optional<fs::path> path;
  bool elsewhere = false;  // named in a file git may or may not read
};

// Reads core.excludesFile from a lowered settings file (and its original
// bytes) into `out`.
void read_excludes(std::string_view original, std::string_view lowered, ExcludesSetting& out);

// The variable's value; empty when it is not set.
std::string env_text(const char* name, const config::EnvLookup& env = config::process_env());

// Every path git takes from the environment for the user's and the
// system's settings, attributes and ignore files (HOME, XDG_CONFIG_HOME,
// GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM) is absolute. git resolves a
// relative one from the top of the work tree (an empty HOME as "/"),
// where this process is not: the files are left to git then.
bool user_paths_absolute(const config::EnvLookup& env = config::process_env());

// The folder git was installed under ("/usr" for /usr/bin/git): its
// system-wide files are in <prefix>/etc, or /etc for /usr. Nothing when
// the program is not found.
std::optional<fs::path> install_prefix(const std::string& program,
                                       const config::EnvLookup& env = config::process_env());

// No variable of git's that changes what status finds, as the scan here
// reads it: where the repository's parts are and how far git looks for
// it, settings given in variables, attributes from elsewhere, git's own
// test switches, another git's helpers. (GIT_DIR, GIT_WORK_TREE and
// GIT_INDEX_FILE are cleared for every git kilnet runs; the settings files
// that GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM and GIT_CONFIG_NOSYSTEM choose
// are read as git reads them, or more.)
bool git_variables_plain();

}  // namespace kilnet::git
