#include "git/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "git/git.hpp"
#include "platform/fd.hpp"

namespace kilnet::git {

namespace {

// Bounds on what is looked at here; beyond them git looks instead.
constexpr size_t MAX_NAMES = 200000;
constexpr int MAX_DEPTH = 256;
constexpr off_t MAX_IGNORE_BYTES = 1 << 20;
constexpr int MAX_STARS = 8;  // a match backtracks once per star

// ---- Ignore rules
//
// One line of an ignore file, as git reads it: "!" turns it into an
// exception, a trailing "/" makes it match folders alone, a "/" elsewhere
// anchors it to the folder of its file (else it matches a name at any
// depth), "*" and "?" stop at "/", "**" between slashes crosses them, and
// "[...]" is a set. Lines that use what is not read here (escapes,
// character classes, a CR) are kept as unknown: a decision that reaches
// one is left to git.
struct Pattern {
  std::string text;
  bool negative = false;
  bool folders_only = false;
  bool anchored = false;
  bool known = true;
};

struct Patterns {
  std::string base;  // the folder of the file: "" or "a/b/"
  std::vector<Pattern> list;
};

// A "[...]" set starting at p[at]; its end (one past "]") or npos.
size_t set_end(std::string_view p, size_t at) {
  size_t j = at + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : std::string_view::npos;
}

bool in_set(std::string_view set, unsigned char c) {
  // set: what lies between "[" and "]"
  bool negate = false;
  size_t k = 0;
  if (!set.empty() && (set[0] == '!' || set[0] == '^')) {
    negate = true;
    k = 1;
  }
  bool hit = false;
  while (k < set.size()) {
    const auto lo = static_cast<unsigned char>(set[k]);
    if (k + 2 < set.size() && set[k + 1] == '-') {
      const auto hi = static_cast<unsigned char>(set[k + 2]);
      if (lo <= c && c <= hi) hit = true;
      k += 3;
    } else {
      if (lo == c) hit = true;
      ++k;
    }
  }
  return hit != negate;
}

// Does the whole text match the pattern, "/" being matched only by "/"
// and by a "**" that stands between slashes.
bool glob(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0;
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      size_t stars = 0;
      while (pi + stars < p.size() && p[pi + stars] == '*') ++stars;
      const std::string_view rest = p.substr(pi + stars);
      const bool across = stars >= 2 && (pi == 0 || p[pi - 1] == '/') && (rest.empty() || rest[0] == '/');
      if (across) {
        if (rest.empty()) return true;
        // "**/": no folder or any number of them, each ending in "/".
        const std::string_view after = rest.substr(1);
        for (size_t k = ti;;) {
          if (glob(after, t.substr(k))) return true;
          const size_t slash = t.find('/', k);
          if (slash == std::string_view::npos) return false;
          k = slash + 1;
        }
      }
      for (size_t k = ti;; ++k) {
        if (glob(rest, t.substr(k))) return true;
        if (k == t.size() || t[k] == '/') return false;
      }
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
    } else if (c == '[') {
      const size_t end = set_end(p, pi);
      if (end == std::string_view::npos || t[ti] == '/' ||
          !in_set(p.substr(pi + 1, end - pi - 2), static_cast<unsigned char>(t[ti])))
        return false;
      pi = end;
      ++ti;
      continue;
    } else if (c != t[ti]) {
      return false;
    }
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

Pattern parse_line(std::string_view line) {
  Pattern out;
  // Escapes, classes and CRs are left to git; so are patterns with so many
  // stars that matching them could take long.
  if (line.find('\\') != std::string_view::npos || line.find('\r') != std::string_view::npos ||
      line.find("[:") != std::string_view::npos ||
      std::count(line.begin(), line.end(), '*') > MAX_STARS) {
    out.known = false;
    return out;
  }
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  if (!line.empty() && line[0] == '!') {
    out.negative = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    out.folders_only = true;
    line.remove_suffix(1);
  }
  if (line.find('/') != std::string_view::npos) {
    out.anchored = true;
    if (line[0] == '/') line.remove_prefix(1);
  }
  out.text = std::string(line);
  if (out.text.empty() || out.text.back() == '/') out.known = false;
  for (size_t at = out.text.find('['); out.known && at != std::string::npos; at = out.text.find('[', at + 1)) {
    const size_t end = set_end(out.text, at);
    if (end == std::string::npos) out.known = false;
    else at = end - 1;
  }
  return out;
}

// The lines of an ignore file; false when it cannot be read as one.
bool parse_patterns(std::string_view text, Patterns& out) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.find('\0') != std::string_view::npos) return false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    if (trimmed.empty()) continue;
    out.list.push_back(parse_line(line));
  }
  return true;
}

// An ignore file at `at` (relative to dirfd), which must be a regular file
// when present. git follows no link to a ".gitignore" in the work tree, and
// follows one to an ignore file elsewhere (`follow`).
Whole read_patterns(int dirfd, const char* at, Patterns& out, bool follow = false) {
  std::string text;
  const Whole w = read_whole(dirfd, at, MAX_IGNORE_BYTES, follow, text);
  if (w != Whole::Read) return w;
  return parse_patterns(text, out) ? Whole::Read : Whole::Refused;
}

bool matches(const Pattern& pat, std::string_view base, std::string_view path, bool folder) {
  if (pat.folders_only && !folder) return false;
  if (!pat.anchored) {
    const size_t slash = path.rfind('/');
    return glob(pat.text, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (!path.starts_with(base)) return false;
  return glob(pat.text, path.substr(base.size()));
}

// ---- The walk

struct Name {
  std::string name;
  unsigned char type;
};

// Every name in a folder but "." and "..".
bool list_folder(int fd, std::vector<Name>& out, size_t& budget) {
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      if (budget == 0) return false;
      --budget;
      out.push_back(Name{nm, d->d_type});
    }
  }
}

bool same_state(const StatData& s, const struct stat& st) {
  return s.mtime_s == static_cast<uint32_t>(st.st_mtim.tv_sec) &&
         s.mtime_ns == static_cast<uint32_t>(st.st_mtim.tv_nsec) &&
         s.ctime_s == static_cast<uint32_t>(st.st_ctim.tv_sec) &&
         s.ctime_ns == static_cast<uint32_t>(st.st_ctim.tv_nsec) && s.dev == static_cast<uint32_t>(st.st_dev) &&
         s.ino == static_cast<uint32_t>(st.st_ino) && s.uid == static_cast<uint32_t>(st.st_uid) &&
         s.gid == static_cast<uint32_t>(st.st_gid) && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) == s.size;
}

class Walker {
 public:
  Walker(const Index& index, const ScanRules& rules) : entries_(index.entries), rules_(rules) {
    seen_.assign(entries_.size(), false);
  }

  std::optional<Scan> run() {
    for (const auto& e : entries_)
      if (e.provisional || e.unlooked || e.mode == 0160000) return std::nullopt;
    for (const fs::path& f : rules_.exclude_files) {
      Patterns p;
      if (read_patterns(AT_FDCWD, f.c_str(), p, true) == Whole::Refused) return std::nullopt;
      outside_.push_back(std::move(p));
    }
    platform::Fd top(::open(rules_.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0 || !walk(top.get(), "", 0, entries_.size(), 0)) return std::nullopt;
    for (size_t k = 0; k < entries_.size(); ++k)
      if (!seen_[k]) out_.paths.push_back(Looked{entries_[k].path, 0, &entries_[k]});
    return std::move(out_);
  }

 private:
  const std::vector<IndexEntry>& entries_;
  const ScanRules& rules_;
  std::vector<bool> seen_;
  std::vector<std::unique_ptr<Patterns>> folders_;  // top first
  std::vector<Patterns> outside_;
  Scan out_;
  size_t budget_ = MAX_NAMES;

  // Excluded by the rules in force: the deepest folder's file first, the
  // last matching line of a file deciding. None when an unknown line is
  // reached before a decision.
  std::optional<bool> excluded(std::string_view path, bool folder) const {
    auto decide = [&](const Patterns& ps) -> std::optional<std::optional<bool>> {
      for (auto it = ps.list.rbegin(); it != ps.list.rend(); ++it) {
        if (!it->known) return std::optional<bool>();
        if (matches(*it, ps.base, path, folder)) return std::optional<bool>(!it->negative);
      }
      return std::nullopt;
    };
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      if (auto d = decide(**it)) return *d;
    for (const auto& ps : outside_)
      if (auto d = decide(ps)) return *d;
    return false;
  }

  // The index entries in [lo, hi) lie under `prefix`, sorted.
  size_t find(std::string_view path, size_t lo, size_t hi) const {
    auto it = std::lower_bound(entries_.begin() + static_cast<ptrdiff_t>(lo),
                               entries_.begin() + static_cast<ptrdiff_t>(hi), path,
                               [](const IndexEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    return static_cast<size_t>(it - entries_.begin());
  }

  bool walk(int fd, const std::string& prefix, size_t lo, size_t hi, int depth) {
    if (depth > MAX_DEPTH || (rules_.stop && rules_.stop->stopped())) return false;
    std::vector<Name> names;
    if (!list_folder(fd, names, budget_)) return false;
    auto patterns = std::make_unique<Patterns>();
    patterns->base = prefix;
    bool has_rules = false;
    for (const Name& n : names) {
      if (n.name == ".gitignore") {
        if (read_patterns(fd, ".gitignore", *patterns) == Whole::Refused) return false;
        has_rules = true;
      } else if (n.name == ".gitattributes") {
        out_.attributes = true;
      }
    }
    if (has_rules) folders_.push_back(std::move(patterns));
    const bool ok = walk_names(fd, names, prefix, lo, hi, depth);
    if (has_rules) folders_.pop_back();
    return ok;
  }

  bool walk_names(int fd, const std::vector<Name>& names, const std::string& prefix, size_t lo, size_t hi,
                  int depth) {
    std::string path;
    for (const Name& n : names) {
      if (n.name == ".git") {
        if (prefix.empty()) continue;
        return false;  // an embedded repository, or git's own folder somewhere odd
      }
      path.assign(prefix).append(n.name);
      struct stat st {};
      if (::fstatat(fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      const bool folder = S_ISDIR(st.st_mode);
      if (!folder && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;

      const size_t at = find(path, lo, hi);
      if (at < hi && entries_[at].path == path && !folder) {
        seen_[at] = true;
        const IndexEntry& e = entries_[at];
        const uint32_t mode = S_ISLNK(st.st_mode) ? 0120000 : (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
        // git compares the content of an entry noted in the index's own
        // second: the file may have changed after git looked, unseen.
        const bool racy = e.stat.mtime_s >= static_cast<uint32_t>(rules_.index_st.st_mtim.tv_sec);
        if (mode != e.mode || racy || !same_state(e.stat, st)) out_.paths.push_back(Looked{path, mode, &e});
        continue;
      }
      // A tracked file that became a folder is gone, and what the folder
      // holds is untracked.
      const size_t inside_lo = find(path + "/", lo, hi);
      const size_t inside_hi = find(path + "0", inside_lo, hi);  // '0' follows '/'
      const auto ex = excluded(path, folder);
      if (!ex) return false;
      if (folder) {
        if (*ex) {
          if (inside_lo < inside_hi) return false;  // tracked files in an ignored folder: git's rules
          continue;
        }
        platform::Fd sub(::openat(fd, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0 || !walk(sub.get(), path + "/", inside_lo, inside_hi, depth + 1)) return false;
        continue;
      }
      if (*ex) continue;
      const uint32_t mode = S_ISLNK(st.st_mode) ? 0120000 : (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
      out_.paths.push_back(Looked{path, mode, nullptr});
    }
    return true;
  }
};

}  // namespace

Whole read_whole(int dirfd, const char* at, off_t limit, bool follow, std::string& out) {
  // Not blocking on a FIFO where a file should be.
  platform::Fd fd(::openat(dirfd, at, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR ? Whole::Absent : Whole::Refused;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return Whole::Refused;
  out.assign(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Whole::Refused;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.size()) return Whole::Refused;  // grew meanwhile
  }
  out.resize(got);
  return Whole::Read;
}

std::optional<Scan> scan_work_tree(const Index& index, const ScanRules& rules) { return Walker(index, rules).run(); }

}  // namespace kilnet::git
