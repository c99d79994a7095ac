#include "git/scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "git/git.hpp"
#include "platform/filetimes.hpp"
#include "platform/listing.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

namespace kilnet::git {

namespace {

// Bounds on what is looked at here; beyond them git looks instead.
constexpr size_t MAX_NAMES = 200000;
constexpr int MAX_DEPTH = 256;
constexpr off_t MAX_IGNORE_BYTES = 1 << 20;
constexpr size_t MAX_PATTERN_BYTES = 1024;
constexpr size_t MAX_PATH_BYTES = 4096;

// ---- Ignore rules
//
// One line of an ignore file, as git reads it: "!" turns it into an
// exception, a trailing "/" makes it match folders alone, a "/" elsewhere
// anchors it to the folder of its file (else it matches a name at any
// depth), "*" and "?" stop at "/", "**" between slashes crosses them, and
// "[...]" is a set. An anchored pattern's literal start is compared first
// and the rest matched on its own, so that a "**" right after it counts
// as one that starts the pattern ("x**/y" holds "xy" and "xa/b/y"). Lines
// that use what is not read here (escapes, character classes, a CR) are
// kept as unknown: a decision that reaches one is left to git.
//
// As in git, most lines are decided without any wildcard work: a name
// pattern without wildcards is compared whole, "*" and a literal by the
// name's end, and any other by its literal start first; an anchored line
// whose literal start names another folder is set aside once per folder.
// Before any of that, a line ending in a literal byte passes over every
// path that ends in another.
struct Pattern {
  std::string text;
  size_t literal = 0;  // bytes before the first "*", "?" or "["
  size_t stars = 0;    // "*" bytes in the text
  char last = 0;       // the text's last byte when it is a literal; else 0
  bool ends_with = false;  // a name pattern: "*" and a literal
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
      // git takes a range's first character as a member before it reads
      // the range: a reversed range ("[b-a]") holds that one character.
      const auto hi = static_cast<unsigned char>(set[k + 2]);
      if (lo == c || (lo <= c && c <= hi)) hit = true;
      k += 3;
    } else {
      if (lo == c) hit = true;
      ++k;
    }
  }
  return hit != negate;
}

// Does the whole text match the pattern, "/" being matched only by "/"
// and by a "**" that stands between slashes (or starts the pattern).
// Each (pattern, text) position pair is decided once, so that no pattern
// of many stars can make a match take longer than the product of the two
// lengths and the text's; and every step counts against a limit, past
// which the match gives no answer.
class Glob {
 public:
  // With one star at most, no position pair can come twice: nothing to
  // remember.
  Glob(std::string_view p, std::string_view t, size_t stars, uint64_t limit) : p_(p), t_(t), limit_(limit) {
    if (stars > 1) {
      const uint64_t cells = (p.size() + 1) * (t.size() + 1);
      steps_ = cells / 64;  // clearing the memory is work too
      if (steps_ > limit_) return;
      memo_.assign(cells, 0);
    }
  }
  std::optional<bool> match() {
    if (steps_ > limit_) return std::nullopt;
    const bool yes = at(0, 0);
    if (steps_ > limit_) return std::nullopt;
    return yes;
  }
  uint64_t steps() const { return steps_; }

 private:
  std::string_view p_, t_;
  std::vector<unsigned char> memo_;  // 0 not yet known, 1 no, 2 yes
  uint64_t limit_;
  uint64_t steps_ = 0;

  bool at(size_t pi, size_t ti) {
    if (++steps_ > limit_) return false;
    if (memo_.empty()) return decide(pi, ti);
    unsigned char& m = memo_[pi * (t_.size() + 1) + ti];
    if (m == 0) m = decide(pi, ti) ? 2 : 1;
    return m == 2;
  }

  bool decide(size_t pi, size_t ti) {
    if (steps_ > limit_) return false;
    if (pi == p_.size()) return ti == t_.size();
    const char c = p_[pi];
    if (c == '*') {
      size_t stars = 0;
      while (pi + stars < p_.size() && p_[pi + stars] == '*') ++stars;
      const size_t rest = pi + stars;
      const bool across = stars >= 2 && (pi == 0 || p_[pi - 1] == '/') && (rest == p_.size() || p_[rest] == '/');
      if (across) {
        if (rest == p_.size()) return true;
        // "**/": no folder or any number of them, each ending in "/".
        for (size_t k = ti;;) {
          if (at(rest + 1, k)) return true;
          const size_t slash = t_.find('/', k);
          if (slash == std::string_view::npos) return false;
          k = slash + 1;
        }
      }
      for (size_t k = ti;; ++k) {
        if (at(rest, k)) return true;
        if (k == t_.size() || t_[k] == '/') return false;
      }
    }
    if (ti >= t_.size()) return false;
    if (c == '?') return t_[ti] != '/' && at(pi + 1, ti + 1);
    if (c == '[') {
      const size_t end = set_end(p_, pi);
      return end != std::string_view::npos && t_[ti] != '/' &&
             in_set(p_.substr(pi + 1, end - pi - 2), static_cast<unsigned char>(t_[ti])) && at(end, ti + 1);
    }
    return c == t_[ti] && at(pi + 1, ti + 1);
  }
};


Pattern parse_line(std::string_view line) {
  Pattern out;
  // Escapes, classes and CRs are left to git; so are lines too long for a
  // match to stay small.
  if (line.find('\\') != std::string_view::npos || line.find('\r') != std::string_view::npos ||
      line.find("[:") != std::string_view::npos || line.size() > MAX_PATTERN_BYTES) {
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
  out.literal = std::min(out.text.find_first_of("*?["), out.text.size());
  out.stars = static_cast<size_t>(std::count(out.text.begin(), out.text.end(), '*'));
  if (out.text.empty() || out.text.back() == '/') out.known = false;
  if (!out.known) return out;
  if (const char b = out.text.back(); b != '*' && b != '?' && b != ']') out.last = b;
  out.ends_with = !out.anchored && out.text.size() > 1 && out.text[0] == '*' &&
                  out.text.find_first_of("*?[", 1) == std::string::npos;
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

// Does the line match the path; none once the match would take more
// steps than `budget` holds (what it took is taken from it either way).
// `name` is the path's last component.
std::optional<bool> matches(const Pattern& pat, std::string_view base, std::string_view path, std::string_view name,
                            bool folder, std::atomic<int64_t>& budget) {
  if (pat.folders_only && !folder) return false;
  if (pat.last && path.back() != pat.last) return false;
  std::string_view p = pat.text, t;
  if (!pat.anchored) {
    if (pat.literal == p.size()) return name == p;
    if (pat.ends_with) return name.ends_with(p.substr(1));
    if (!name.starts_with(p.substr(0, pat.literal))) return false;
    t = name;
  } else {
    if (!path.starts_with(base)) return false;
    t = path.substr(base.size());
    if (!t.starts_with(p.substr(0, pat.literal))) return false;
    p.remove_prefix(pat.literal);
    t.remove_prefix(pat.literal);
  }
  if (p.empty()) return t.empty();
  const int64_t left = budget.load(std::memory_order_relaxed);
  if (left <= 0) return std::nullopt;
  Glob g(p, t, pat.stars, static_cast<uint64_t>(left));
  const auto got = g.match();
  budget.fetch_sub(static_cast<int64_t>(std::min<uint64_t>(g.steps(), INT64_MAX / 2)), std::memory_order_relaxed);
  return got;
}

// The lines of one ignore file that may hold a name in one folder, in the
// file's order: every line but the anchored ones whose literal start names
// another folder.
struct Active {
  const Patterns* patterns = nullptr;
  std::vector<const Pattern*> lines;
};

// `prefix`: the folder, "" or "a/b/".
Active active_in(const Patterns& ps, std::string_view prefix) {
  Active out{&ps, {}};
  out.lines.reserve(ps.list.size());
  const bool inside = prefix.starts_with(ps.base);
  const std::string_view rel = inside ? prefix.substr(ps.base.size()) : std::string_view();
  for (const Pattern& pat : ps.list) {
    if (pat.known && pat.anchored) {
      if (!inside) continue;
      // A name holds no "/": the literal start must end within the folder
      // part, or run past it without another folder.
      const std::string_view lit = std::string_view(pat.text).substr(0, pat.literal);
      const bool may = lit.size() <= rel.size() ? rel.starts_with(lit)
                                                : lit.starts_with(rel) && lit.find('/', rel.size()) == std::string_view::npos;
      if (!may) continue;
    }
    out.lines.push_back(&pat);
  }
  return out;
}

// ---- The walk

struct Name {
  std::string name;
};

// Every name in a folder but "." and "..", within a budget of names shared
// by the whole scan.
bool list_folder(int fd, std::vector<Name>& out, std::atomic<size_t>& budget) {
  platform::DirReader reader(fd);
  while (const auto entry = reader.next()) {
    size_t left = budget.load();
    do {
      if (left == 0) return false;
    } while (!budget.compare_exchange_weak(left, left - 1));
    out.push_back(Name{std::string(entry->name)});
  }
  return !reader.failed();
}

bool same_state(const StatData& s, const struct stat& st) {
  const timespec& mtime = platform::modified_time(st);
  const timespec& ctime = platform::changed_time(st);
  return s.mtime_s == static_cast<uint32_t>(mtime.tv_sec) && s.mtime_ns == static_cast<uint32_t>(mtime.tv_nsec) &&
         s.ctime_s == static_cast<uint32_t>(ctime.tv_sec) && s.ctime_ns == static_cast<uint32_t>(ctime.tv_nsec) &&
         s.dev == static_cast<uint32_t>(st.st_dev) &&
         s.ino == static_cast<uint32_t>(st.st_ino) && s.uid == static_cast<uint32_t>(st.st_uid) &&
         s.gid == static_cast<uint32_t>(st.st_gid) && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) == s.size;
}

// The ignore files in force for a folder: its own (when it has one), then
// its parents', shared by every folder below.
struct Rules {
  Patterns patterns;
  std::shared_ptr<const Rules> parent;
};

// A folder still to be listed: opened (without following a link) from its
// parent, which stays open until then.
struct Folder {
  std::shared_ptr<util::Fd> parent;  // none for the top
  std::string name;
  std::string prefix;  // "" for the top, else "a/b/"
  size_t lo = 0, hi = 0;  // the index entries under it
  int depth = 0;
  std::shared_ptr<const Rules> rules;
};

// What one thread found.
struct Found {
  std::vector<Looked> paths;
  bool attributes = false;
};

// Folders are listed by a few threads for a large index, each taking the
// folder found last (so that few folders are held open at once); one
// failure, or a stop, ends every thread.
class Walker {
 public:
  Walker(const Index& index, const ScanRules& rules)
      : entries_(index.entries),
        rules_(rules),
        match_budget_(rules.match_steps ? static_cast<int64_t>(std::min<uint64_t>(rules.match_steps, INT64_MAX / 2))
                                        : MATCH_STEPS_BASE + MATCH_STEPS_PER_ENTRY * static_cast<int64_t>(entries_.size())) {
    seen_.assign(entries_.size(), 0);
  }

  std::expected<Scan, std::string> run() {
    for (const auto& e : entries_) {
      if (e.provisional) return std::unexpected("the index entry " + e.path + " is unmerged or only intended");
      if (e.unlooked) return std::unexpected("the index entry " + e.path + " is assumed unchanged or outside the sparse checkout");
      if (e.mode == 0160000) return std::unexpected("the index entry " + e.path + " is a submodule");
    }
    for (const fs::path& f : rules_.exclude_files) {
      Patterns p;
      if (read_patterns(AT_FDCWD, f.c_str(), p, true) == Whole::Refused)
        return std::unexpected(f.string() + " is not read here as an ignore file");
      outside_.push_back(std::move(p));
    }
    queue_.push_back(Folder{nullptr, rules_.top.string(), "", 0, entries_.size(), 0, nullptr});
    const size_t threads = std::min<size_t>({MAX_THREADS, std::max(1u, std::thread::hardware_concurrency()),
                                             1 + entries_.size() / ENTRIES_PER_THREAD});
    std::vector<Found> found(threads);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([this, &found, t] { work(found[t]); });
      } catch (...) {
        break;  // fewer threads do it
      }
    }
    work(found[0]);
    for (auto& h : helpers) h.join();
    if (failed_) return std::unexpected(why_.empty() ? std::string("the scan was stopped") : why_);
    Scan out;
    for (auto& f : found) {
      out.attributes = out.attributes || f.attributes;
      out.paths.insert(out.paths.end(), std::make_move_iterator(f.paths.begin()),
                       std::make_move_iterator(f.paths.end()));
    }
    for (size_t k = 0; k < entries_.size(); ++k)
      if (!seen_[k]) out.paths.push_back(Looked{entries_[k].path, 0, &entries_[k]});
    return out;
  }

 private:
  static constexpr size_t MAX_THREADS = 4;
  static constexpr size_t ENTRIES_PER_THREAD = 2000;
  static constexpr int64_t MATCH_STEPS_BASE = 4'000'000;
  static constexpr int64_t MATCH_STEPS_PER_ENTRY = 1'000;

  const std::vector<IndexEntry>& entries_;
  const ScanRules& rules_;
  // One byte an entry: entries of different folders are marked by
  // different threads.
  std::vector<unsigned char> seen_;
  std::vector<Patterns> outside_;
  std::atomic<size_t> budget_{MAX_NAMES};
  // Steps of ignore-rule matching left for the whole scan: about what git
  // status would spend, so that a hostile ignore file costs no more here
  // than there before git decides.
  std::atomic<int64_t> match_budget_;
  std::atomic<bool> failed_{false};
  std::string why_;  // the first failure's reason, under m_
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Folder> queue_;
  size_t busy_ = 0;

  void work(Found& found) noexcept {
    for (;;) {
      Folder f;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return failed_ || !queue_.empty() || busy_ == 0; });
        if (failed_ || queue_.empty()) {
          cv_.notify_all();
          return;
        }
        f = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
      }
      std::string why;
      try {
        if (rules_.stop && rules_.stop->stopped()) why = "the scan was stopped";
        else why = walk(std::move(f), found);
      } catch (const std::exception& e) {
        why = std::string("the scan failed: ") + e.what();
      }
      std::lock_guard lock(m_);
      --busy_;
      if (!why.empty()) {
        if (!failed_) why_ = std::move(why);
        failed_ = true;
      }
      cv_.notify_all();
    }
  }

  void add(Folder f) {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }

  // The ignore files in force in the folder `prefix`, the deepest first and
  // the ones outside the work tree last, each with its lines that may hold
  // a name there.
  std::vector<Active> active_for(const Rules* rules, std::string_view prefix) const {
    std::vector<Active> out;
    for (const Rules* r = rules; r; r = r->parent.get()) out.push_back(active_in(r->patterns, prefix));
    for (const Patterns& ps : outside_) out.push_back(active_in(ps, prefix));
    return out;
  }

  // Excluded by the rules in force: the deepest folder's file first, the
  // last matching line of a file deciding. A reason instead when an
  // unknown line is reached before a decision, or the matching budget is
  // spent. `name` is the path's last component.
  std::expected<bool, std::string> excluded(const std::vector<Active>& active, std::string_view path,
                                            std::string_view name, bool folder) {
    if (path.size() > MAX_PATH_BYTES) return std::unexpected("the path " + std::string(path.substr(0, 80)) + "... is too long to be matched here");
    for (const Active& a : active) {
      for (auto it = a.lines.rbegin(); it != a.lines.rend(); ++it) {
        const Pattern& pat = **it;
        if (!pat.known)
          return std::unexpected("an ignore rule that is not read here (an escape, a class, a CR or a long line) applies to " +
                                 std::string(path));
        const auto m = matches(pat, a.patterns->base, path, name, folder, match_budget_);
        if (!m) return std::unexpected("matching the ignore rules took too long (at " + std::string(path) + ")");
        if (*m) return !pat.negative;
      }
    }
    return false;
  }

  // The index entries in [lo, hi) lie under `prefix`, sorted.
  size_t find(std::string_view path, size_t lo, size_t hi) const {
    auto it = std::lower_bound(entries_.begin() + static_cast<ptrdiff_t>(lo),
                               entries_.begin() + static_cast<ptrdiff_t>(hi), path,
                               [](const IndexEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    return static_cast<size_t>(it - entries_.begin());
  }

  // Empty when the folder was looked at; else why git must look.
  std::string walk(Folder f, Found& found) {
    const std::string where = f.prefix.empty() ? std::string("the top folder") : f.prefix;
    if (f.depth > MAX_DEPTH) return where + " is too deep to be looked at here";
    const int at = f.parent ? f.parent->get() : AT_FDCWD;
    auto fd = std::make_shared<util::Fd>(
        ::openat(at, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (f.parent ? O_NOFOLLOW : 0)));
    f.parent.reset();
    if (fd->get() < 0) return where + " cannot be opened: " + util::errno_text(errno);
    std::vector<Name> names;
    if (!list_folder(fd->get(), names, budget_)) return where + " cannot be listed, or the work tree holds too many names";
    std::shared_ptr<const Rules> rules = f.rules;
    for (const Name& n : names) {
      if (n.name == ".gitignore") {
        auto own = std::make_shared<Rules>();
        own->patterns.base = f.prefix;
        own->parent = f.rules;
        if (read_patterns(fd->get(), ".gitignore", own->patterns) == Whole::Refused)
          return f.prefix + ".gitignore is not read here as an ignore file";
        rules = std::move(own);
      } else if (n.name == ".gitattributes") {
        found.attributes = true;
      }
    }
    const std::string& prefix = f.prefix;
    const std::vector<Active> active = active_for(rules.get(), prefix);
    std::string path;
    for (const Name& n : names) {
      if (n.name == ".git") {
        if (prefix.empty()) continue;
        return f.prefix + ".git: an embedded repository";
      }
      path.assign(prefix).append(n.name);
      struct stat st {};
      if (::fstatat(fd->get(), n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return path + " cannot be looked at: " + util::errno_text(errno);
      const bool folder = S_ISDIR(st.st_mode);
      if (!folder && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return path + " is neither a file, a folder nor a link";
      const uint32_t mode = S_ISLNK(st.st_mode) ? 0120000 : (st.st_mode & S_IXUSR) ? 0100755 : 0100644;

      const size_t at_entry = find(path, f.lo, f.hi);
      if (at_entry < f.hi && entries_[at_entry].path == path && !folder) {
        seen_[at_entry] = 1;
        const IndexEntry& e = entries_[at_entry];
        // git compares the content of an entry noted in the index's own
        // second: the file may have changed after git looked, unseen.
        const bool racy = e.stat.mtime_s >= static_cast<uint32_t>(platform::modified_time(rules_.index_st).tv_sec);
        if (mode != e.mode || racy || !same_state(e.stat, st)) found.paths.push_back(Looked{path, mode, &e});
        continue;
      }
      // A tracked file that became a folder is gone, and what the folder
      // holds is untracked.
      const size_t inside_lo = find(path + "/", f.lo, f.hi);
      const size_t inside_hi = find(path + "0", inside_lo, f.hi);  // '0' follows '/'
      const auto ex = excluded(active, path, n.name, folder);
      if (!ex) return ex.error();
      if (folder) {
        if (*ex) {
          if (inside_lo < inside_hi) return "the ignored folder " + path + " holds tracked files";
          continue;
        }
        add(Folder{fd, n.name, path + "/", inside_lo, inside_hi, f.depth + 1, rules});
        continue;
      }
      if (!*ex) found.paths.push_back(Looked{path, mode, nullptr});
    }
    return {};
  }
};

}  // namespace

Whole read_whole(int dirfd, const char* at, off_t limit, bool follow, std::string& out) {
  // Not blocking on a FIFO where a file should be.
  util::Fd fd(::openat(dirfd, at, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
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

std::expected<Scan, std::string> scan_work_tree(const Index& index, const ScanRules& rules) {
  return Walker(index, rules).run();
}

}  // namespace kilnet::git
