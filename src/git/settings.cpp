#include "git/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "config/paths.hpp"
#include "git/files.hpp"
#include "git/scan.hpp"
#include "platform/environment.hpp"

namespace kilnet::git {

namespace {

// A boolean setting named anywhere with a value other than `want`, or in
// a way not read here.
bool setting_doubted(std::string_view lowered, std::string_view name, bool want) {
  for (size_t at = lowered.find(name); at != std::string_view::npos; at = lowered.find(name, at + 1)) {
    std::string_view rest = lowered.substr(at + name.size());
    rest = rest.substr(0, rest.find('\n'));
    auto trim = [](std::string_view t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
      return t;
    };
    rest = trim(rest);
    if (!rest.starts_with('=')) return true;
    rest = trim(rest.substr(1));
    const bool yes = rest == "true" || rest == "yes" || rest == "on" || rest == "1";
    const bool no = rest == "false" || rest == "no" || rest == "off" || rest == "0";
    if (want ? !yes : !no) return true;
  }
  return false;
}

// core.fileMode set to anything but true (or in a way not read here):
// git then stores a new file without its executable bit.
bool exec_bit_doubted(std::string_view lowered) { return setting_doubted(lowered, "filemode", true); }

// Words of the settings that change what status compares or which files
// it reads as untracked or ignored: names compared
// without case or Unicode normalization, a file system monitor, a sparse
// checkout or index, links checked out as files, stat data ignored, a
// split index, another object format; and settings read from elsewhere.
constexpr std::string_view STATUS_WORDS[] = {"ignorecase", "fsmonitor",  "sparse",       "symlinks", "ignorestat",
                                             "precompose", "splitindex", "objectformat", "include"};

size_t occurrences(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

bool status_plain_in(std::string_view lowered) {
  for (std::string_view word : STATUS_WORDS)
    if (lowered.find(word) != std::string_view::npos) return false;
  return !setting_doubted(lowered, "bare", false);
}

void read_excludes(std::string_view original, std::string_view lowered, ExcludesSetting& out) {
  constexpr std::string_view KEY = "excludesfile";
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
  };
  size_t at = lowered.find(KEY);
  if (at == std::string_view::npos) return;
  std::string_view section;
  for (size_t start = 0; start < lowered.size() && at != std::string_view::npos;) {
    size_t end = lowered.find('\n', start);
    if (end == std::string_view::npos) end = lowered.size();
    const std::string_view line = trim(lowered.substr(start, end - start));
    if (line.starts_with('[')) section = line;
    if (at < end) {
      ++out.named;
      out.path.reset();
      std::string_view rest = line.starts_with(KEY) && section == "[core]" ? trim(line.substr(KEY.size())) : "";
      if (!rest.starts_with('=')) return;
      // The same bytes as they were written: a path keeps its case.
      const size_t value_at = static_cast<size_t>(rest.data() - lowered.data()) + 1;
      const std::string_view value = trim(original.substr(value_at, end - value_at));
      if (value.empty() || value.find_first_of("\"\\#;") != std::string_view::npos) return;
      if (value.starts_with("~/")) {
        if (auto home = config::env_nonempty(config::process_env(), "HOME")) out.path = fs::path(*home) / value.substr(2);
      } else if (value.starts_with('/')) {
        out.path = fs::path(value);
      }
      at = lowered.find(KEY, at + 1);
      if (at < end) out.path.reset();
      while (at < end) {
        ++out.named;
        at = lowered.find(KEY, at + 1);
      }
    }
    start = end + 1;
  }
}

Probe probe_config(const fs::path& path, std::span<const std::string_view> words, bool* exec_bit, bool autocrlf,
                   const std::function<void(std::string_view original, std::string_view lowered)>& inspect) {
  constexpr off_t MAX_CONFIG_BYTES = 1 << 20;
  std::string text;
  const Whole w = read_whole(AT_FDCWD, path.c_str(), MAX_CONFIG_BYTES, true, text);
  // The null device (GIT_CONFIG_GLOBAL=/dev/null, as scripts and CI set it
  // to keep a user's settings out) reads as an empty file to git too.
  const bool empty = w == Whole::Refused && null_device(path);
  if (empty) text.clear();
  if (w != Whole::Read && !empty) return w == Whole::Absent ? Probe::Absent : Probe::Unknown;
  const std::string original = inspect ? text : std::string();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (exec_bit && exec_bit_doubted(text)) *exec_bit = false;
  if (inspect) inspect(original, text);
  const size_t autocrlfs = autocrlf ? occurrences(text, "autocrlf") : 0;
  for (std::string_view word : words) {
    const size_t n = occurrences(text, word);
    if (n > (word == "crlf" ? autocrlfs : 0)) return Probe::Unknown;
  }
  return autocrlfs > 0 ? Probe::AutoCrlf : Probe::Plain;
}

std::string env_text(const char* name, const config::EnvLookup& env) { return env(name).value_or(std::string()); }

bool user_paths_absolute(const config::EnvLookup& env) {
  // Each counts when set at all (an empty one is not read as unset),
  // except XDG_CONFIG_HOME, which git takes only when not empty.
  for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"})
    if (auto v = env(name); v && !fs::path(*v).is_absolute()) return false;
  const auto xdg = config::env_nonempty(env, "XDG_CONFIG_HOME");
  return !xdg || fs::path(*xdg).is_absolute();
}

std::optional<fs::path> install_prefix(const std::string& program, const config::EnvLookup& env) {
  std::error_code ec;
  fs::path found;
  if (program.find('/') != std::string::npos) {
    found = program;
  } else {
    const std::string path = env("PATH").value_or("/usr/bin:/bin");
    std::string_view rest = path;
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  }
  fs::path real = fs::canonical(found, ec);
  if (ec) return std::nullopt;
  return real.parent_path().parent_path();
}

bool git_variables_plain() {
  static constexpr std::string_view CHANGING[] = {
      "GIT_COMMON_DIR=",        "GIT_OBJECT_DIRECTORY=", "GIT_CEILING_DIRECTORIES=", "GIT_DISCOVERY_ACROSS_FILESYSTEM=",
      "GIT_CONFIG",             "GIT_ATTR_",             "GIT_TEST_",                "GIT_EXEC_PATH=",
      "GIT_ICASE_PATHSPECS=",   "GIT_LITERAL_PATHSPECS=", "GIT_GLOB_PATHSPECS=",     "GIT_NOGLOB_PATHSPECS="};
  static constexpr std::string_view CHOSEN_FILES[] = {"GIT_CONFIG_GLOBAL=", "GIT_CONFIG_SYSTEM=",
                                                      "GIT_CONFIG_NOSYSTEM="};
  auto starts = [](std::string_view v) { return [v](std::string_view p) { return v.starts_with(p); }; };
  for (char* const* e = platform::environment(); *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("GIT_") && std::any_of(std::begin(CHANGING), std::end(CHANGING), starts(v)) &&
        std::none_of(std::begin(CHOSEN_FILES), std::end(CHOSEN_FILES), starts(v)))
      return false;
  }
  return true;
}

}  // namespace kilnet::git
