#include "git/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "git/files.hpp"
#include "git/git.hpp"
#include "git/places.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"

namespace kilnet::git {

namespace {

// Words of every setting that may change what git stores (core.autocrlf,
// core.safecrlf, core.eol, filter.*, core.attributesFile, attr.tree) or
// read settings from elsewhere (include.path, includeIf.*). Found in any
// case, anywhere in a file (a comment, a value): a false alarm costs only
// a git.
constexpr std::string_view CONVERSION_WORDS[] = {"crlf", "eol", "filter", "attr", "include"};

enum class Conversion { None, CrLfOnly, Maybe };

// Maybe when a setting may ask for conversion, CrLfOnly when only
// core.autocrlf may; `exec_bit` false when one may make git drop a new
// file's executable bit.
Conversion conversion_of(const fs::path& gitdir, const std::string& program, bool& exec_bit,
                         StatusSettings* status = nullptr) {
  StatusSettings unused;
  StatusSettings& settings = status ? *status : unused;
  bool& plain = settings.plain;
  plain = false;
  // Settings given on git's command line or through the environment, and
  // attributes taken from a tree.
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_ATTR_SOURCE"})
    if (!env_text(name).empty()) return Conversion::Maybe;
  // Files git finds from the top of the work tree are not the ones found
  // from here.
  if (!user_paths_absolute()) return Conversion::Maybe;
  const auto found = common_dir(gitdir);
  if (!found) return Conversion::Maybe;
  const fs::path& common = *found;
  std::vector<fs::path> configs{common / "config", common / "config.worktree", gitdir / "config.worktree"};
  std::vector<fs::path> attributes{common / "info" / "attributes", gitdir / "info" / "attributes"};
  // The system-wide files of the program, and of the git on PATH that a
  // wrapper given as the program would run.
  std::vector<fs::path> etcs{"/etc"};
  for (const std::string& p : {program, std::string("git")}) {
    if (p == "git" && program == "git" && etcs.size() > 1) break;  // the same git: looked up once
    const auto prefix = install_prefix(p);
    if (!prefix) return Conversion::Maybe;
    etcs.push_back(*prefix / "etc");
  }
  for (const fs::path& etc : etcs) {
    configs.push_back(etc / "gitconfig");
    attributes.push_back(etc / "gitattributes");
  }
  for (const char* name : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"})
    if (auto v = env_text(name); !v.empty()) configs.emplace_back(v);
  const std::string home = env_text("HOME");
  const std::string xdg = env_text("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    configs.push_back(fs::path(xdg) / "git" / "config");
    attributes.push_back(fs::path(xdg) / "git" / "attributes");
  }
  if (!home.empty()) {
    configs.push_back(fs::path(home) / ".gitconfig");
    configs.push_back(fs::path(home) / ".config" / "git" / "config");
    attributes.push_back(fs::path(home) / ".config" / "git" / "attributes");
  }
  // The files git surely reads among them (the repository's own, the
  // user's): only there is a named ignore file taken as git's.
  const std::string global = env_text("GIT_CONFIG_GLOBAL");
  auto surely_read = [&](const fs::path& c) {
    if (c == common / "config") return true;
    if (!global.empty()) return c == fs::path(global);
    return (!home.empty() && c == fs::path(home) / ".gitconfig") ||
           (!xdg.empty() && c == fs::path(xdg) / "git" / "config") ||
           (xdg.empty() && !home.empty() && c == fs::path(home) / ".config" / "git" / "config");
  };
  exec_bit = true;
  plain = true;
  Conversion out = Conversion::None;
  for (const auto& c : configs) {
    bool read = false;
    const bool sure = surely_read(c);
    const Probe p = probe_config(c, CONVERSION_WORDS, &exec_bit, true,
                                 [&](std::string_view original, std::string_view lowered) {
                                   read = true;
                                   // A file read from elsewhere may set core.fileMode.
                                   if (lowered.find("include") != std::string_view::npos) exec_bit = false;
                                   if (!status_plain_in(lowered)) plain = false;
                                   if (!status) return;
                                   if (sure) read_excludes(original, lowered, settings.excludes);
                                   else if (lowered.find("excludesfile") != std::string_view::npos)
                                     settings.excludes.elsewhere = true;
                                 });
    if (p != Probe::Absent && !read) plain = exec_bit = false;
    if (p == Probe::Unknown) out = Conversion::Maybe;
    if (p == Probe::AutoCrlf && out != Conversion::Maybe) out = Conversion::CrLfOnly;
  }
  if (out == Conversion::Maybe) return out;
  for (const auto& a : attributes)
    if (!absent(a)) return Conversion::Maybe;
  return out;
}

}  // namespace

Storing storing(const fs::path& gitdir, const std::string& program, StatusSettings* status) {
  Storing out;
  const Conversion c = conversion_of(gitdir, program, out.exec_bit, status);
  out.plain_bytes = c == Conversion::None;
  out.plain_without_cr = c != Conversion::Maybe;
  return out;
}

namespace {

// The folders git reads an attributes file in for `paths`: the top ("")
// and every folder on the way to each, once each.
std::vector<std::string> folders_on_the_way(const std::vector<std::string>& paths) {
  std::vector<std::string> folders{""};
  for (const std::string& p : paths)
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      folders.push_back(p.substr(0, slash));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

}  // namespace

bool no_attributes_for(const fs::path& top, const std::vector<IndexEntry>& entries,
                       const std::vector<std::string>& paths) {
  constexpr std::string_view NAME = ".gitattributes";
  for (const IndexEntry& e : entries)
    if (e.path == NAME || e.path.ends_with("/.gitattributes")) return false;
  const std::vector<std::string> folders = folders_on_the_way(paths);
  for (const std::string& f : folders)
    if (!absent((f.empty() ? top : top / f) / NAME)) return false;
  return true;
}

namespace {

// "* text=auto" on one line at least, and on every other line nothing but
// blanks or a comment.
bool says_only_auto_text(std::string_view text) {
  constexpr std::string_view BLANK = " \t\r";
  bool said = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> words;
    while (!line.empty()) {
      const size_t start = line.find_first_not_of(BLANK);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = std::min(line.find_first_of(BLANK), line.size());
      words.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (words.empty() || words[0].starts_with('#')) continue;
    if (words.size() != 2 || words[0] != "*" || words[1] != "text=auto") return false;
    said = true;
  }
  return said;
}

}  // namespace

bool only_auto_text_for(const fs::path& top, const std::vector<IndexEntry>& entries,
                        const std::vector<std::string>& paths) {
  // (The index's entries are in path order.)
  constexpr std::string_view NAME = ".gitattributes";
  const std::vector<std::string> folders = folders_on_the_way(paths);
  for (const std::string& f : folders) {
    const fs::path file = (f.empty() ? top : top / f) / NAME;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT || f.empty()) return false;
      // git reads the index's where the work tree has none.
      const std::string at = f + "/" + std::string(NAME);
      const auto held = std::lower_bound(entries.begin(), entries.end(), at,
                                         [](const IndexEntry& e, const std::string& p) { return e.path < p; });
      if (held != entries.end() && held->path == at) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return false;
    const auto text = util::read_file(file, 1u << 20, O_NOFOLLOW);
    if (!text || !says_only_auto_text(*text)) return false;
  }
  return true;
}

std::optional<Oid> auto_text_id(const fs::path& path, ObjectFormat format, const Stop* stop, bool* holds_cr) {
  constexpr uint64_t MOST = 64u << 20;
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat before {}, after {};
  if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<uint64_t>(before.st_size) > MOST)
    return std::nullopt;
  if (stop && stop->stopped()) return std::nullopt;
  auto bytes = util::read_all(fd.get(), MOST);
  if (!bytes || ::fstat(fd.get(), &after) != 0 || !same_file_state(before, after) ||
      bytes->size() != static_cast<uint64_t>(before.st_size))
    return std::nullopt;
  std::string& b = *bytes;
  // git's guess at text: no lone CR, no NUL, and at most one byte it
  // cannot print for every 128 it can (a Ctrl-Z at the end aside).
  uint64_t crlf = 0, lone_cr = 0, nul = 0, printable = 0, nonprintable = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c == '\r') {
      if (i + 1 < b.size() && b[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++lone_cr;
      }
    } else if (c == '\n') {
    } else if (c == 127) {
      ++nonprintable;
    } else if (c < 32) {
      if (c == '\b' || c == '\t' || c == '\033' || c == '\014') ++printable;
      else {
        if (c == 0) ++nul;
        ++nonprintable;
      }
    } else {
      ++printable;
    }
  }
  if (!b.empty() && b.back() == '\032') --nonprintable;
  if (holds_cr) *holds_cr = crlf || lone_cr;
  const bool binary = lone_cr || nul || (printable >> 7) < nonprintable;
  if (crlf && !binary) std::erase(b, '\r');
  return object_id(format, "blob", b);
}

std::optional<Oid> file_id(const fs::path& path, ObjectFormat format, bool refuse_cr, const Stop* stop) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat before {}, after {};
  if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  auto id = blob_id_of(format, fd.get(), static_cast<uint64_t>(before.st_size), refuse_cr, stop);
  if (!id || ::fstat(fd.get(), &after) != 0 || !same_file_state(before, after)) return std::nullopt;
  return id;
}

std::optional<Oid> link_id(const fs::path& path, ObjectFormat format) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return object_id(format, "blob", target);
    }
    if (target.size() > (1u << 20)) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

std::optional<bool> holds_cr(const fs::path& path, const Stop* stop) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[1 << 16];
  for (;;) {
    if (stop && stop->stopped()) return std::nullopt;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return false;
    if (std::memchr(buf, '\r', static_cast<size_t>(n))) return true;
  }
}

}  // namespace kilnet::git
