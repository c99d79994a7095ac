// Processes as Linux shows them: /proc, and process descriptors.
#include "platform/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/saturating.hpp"

namespace kilnet::platform {

namespace {

// /proc/<pid>/<name>, whole; nothing when it cannot be read.
std::optional<std::string> proc_file(pid_t pid, const char* name) {
  // 64 bytes hold "/proc/", a pid of up to ten digits and the short file names used here.
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Accepts only a whole run of decimal digits: an empty string, a sign or trailing text such as a
// newline fails.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_pid(std::string_view s, pid_t& out) {
  uint64_t v;
  // Zero and values above the largest positive 32-bit number are refused, so no out-of-range
  // number becomes a pid_t.
  if (!parse_u64(s, v) || v == 0 || v > 0x7fffffff) return false;
  out = static_cast<pid_t>(v);
  return true;
}

// Nanoseconds per clock tick of the utime/stime fields.
uint64_t ns_per_tick() {
  static const uint64_t v = [] {
    long hz = sysconf(_SC_CLK_TCK);
    // Falls back to 10,000,000 ns (100 ticks a second) when sysconf cannot tell; at 100 Hz each
    // tick is also 10,000,000 ns.
    return hz > 0 ? 1000000000ull / static_cast<uint64_t>(hz) : 10000000ull;
  }();
  return v;
}

// /proc/<pid>/stat. The name sits in parentheses and may itself hold
// blanks and parentheses, so the fields are read after the last ')'.
std::optional<ProcInfo> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = proc_file(pid, "stat");
  if (!text) return std::nullopt;
  std::string_view s = *text;
  auto open = s.find('(');
  // rfind, not find: a name such as "a) b" would otherwise end the name at its first parenthesis.
  auto close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.name = std::string(s.substr(open + 1, close - open - 1));
  // Fields from 3 (state) on.
  std::string_view rest = s.substr(close + 1);
  std::vector<std::string_view> f;
  f.reserve(24);
  size_t i = 0;
  // Collects at most 22 fields, fields 3 through 24.
  while (i < rest.size() && f.size() < 22) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // f[0] is field 3; field k is f[k - 3].
  if (f.size() < 20) return std::nullopt;
  // X and x are dead states and count as ended like a zombie; T is stopped by a signal, t by a
  // tracer.
  p.zombie = f[0] == "Z" || f[0] == "X" || f[0] == "x";
  p.stopped = f[0] == "T" || f[0] == "t";
  // Field 9, the kernel's flags: PF_EXITING is set before an ending process
  // closes its files.
  constexpr uint64_t kPfExiting = 0x4;
  uint64_t flags = 0;
  parse_u64(f[9 - 3], flags);
  p.exiting = (flags & kPfExiting) != 0;
  // A field that fails to parse leaves its value at 0 instead of failing the whole read.
  uint64_t ppid = 0, pgrp = 0, ut = 0, st = 0, start = 0;
  parse_u64(f[4 - 3], ppid);
  // A process group beyond the pid range stays 0.
  if (parse_u64(f[5 - 3], pgrp) && pgrp <= 0x7fffffff) p.pgrp = static_cast<pid_t>(pgrp);
  parse_u64(f[14 - 3], ut);
  parse_u64(f[15 - 3], st);
  parse_u64(f[22 - 3], start);
  p.ppid = static_cast<pid_t>(ppid);
  // Saturating add and multiply: a huge tick count clamps at the largest value instead of
  // wrapping.
  uint64_t ticks = util::sat_add(ut, st);
  p.cpu_ns = util::sat_mul(ticks, ns_per_tick());
  // Field 22 is the start in clock ticks since boot, kept unconverted as the stamp.
  p.start_time = start;
  return p;
}

bool children_files_exist() {
  // Checked once per process; the answer is cached for its lifetime.
  static const bool v = ::access("/proc/thread-self/children", R_OK) == 0;
  return v;
}

}  // namespace

std::vector<pid_t> process_ids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  // Only all-digit entries name processes; parse_pid skips "self", "thread-self" and the other
  // files.
  while (dirent* e = ::readdir(d)) {
    pid_t p;
    if (parse_pid(e->d_name, p)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::optional<bool> process_works_in(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The folder is resolved first so it compares with the resolved path the cwd link shows.
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  // An error while iterating gives no answer rather than a partial one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
    std::error_code gone;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", gone);
    if (gone) continue;  // ended meanwhile, or not ours to read
    auto r = real.begin();
    auto c = cwd.begin();
    // Compares whole components, so /a/bc is not inside /a/b; dir matches when all its components
    // lead cwd.
    for (; r != real.end() && c != cwd.end() && *r == *c; ++r, ++c) {
    }
    if (r == real.end()) return true;
  }
  return false;
}

std::optional<uid_t> process_uid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // /proc/<pid> belongs to the process's effective user.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat st {};
  // stat fails once the process is gone or /proc cannot be reached.
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_uid;
}

util::Fd process_end_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A negative return gives an empty Fd with errno set by the call; headers without the call
  // number give ENOSYS.
  return util::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return util::Fd();
#endif
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

namespace {

// The sum of the named counters of /proc/<pid>/io.
std::optional<uint64_t> io_counters(pid_t pid, std::initializer_list<std::string_view> keys) {
  if (pid <= 0) return std::nullopt;
  auto text = proc_file(pid, "io");
  if (!text) return std::nullopt;
  uint64_t total = 0;
  bool any = false;
  std::string_view s = *text;
  // Line by line; a key matches at the line's start, e.g. "wchar: 4096" adds 4096. When no key
  // matches at all the result is nothing, not 0.
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    for (std::string_view key : keys) {
      if (!line.starts_with(key)) continue;
      uint64_t v = 0;
      if (parse_u64(line.substr(key.size()), v)) {
        total = util::sat_add(total, v);
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return total;
}

}  // namespace

std::optional<uint64_t> bytes_moved(pid_t pid) { return io_counters(pid, {"rchar: ", "wchar: "}); }

std::optional<uint64_t> bytes_written(pid_t pid) { return io_counters(pid, {"wchar: "}); }

std::vector<pid_t> children_by_scan(pid_t pid) {
  std::vector<pid_t> out;
  // One stat read per visible process; processes that end mid-scan drop out.
  for (pid_t p : process_ids()) {
    auto info = read_stat(p);
    if (info && info->ppid == pid) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

class LinuxProcesses final : public ProcessTable {
 public:
  std::vector<pid_t> children(pid_t pid) const override {
    std::vector<pid_t> out;
    if (pid <= 0) return out;
    // Without the per-thread children files the slower full scan is used.
    if (!children_files_exist()) return children_by_scan(pid);
    // Each thread lists the children it started itself.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* d = ::opendir(path);
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      pid_t tid;
      if (!parse_pid(e->d_name, tid)) continue;
      char cpath[96];
      snprintf(cpath, sizeof cpath, "/proc/%d/task/%d/children", pid, tid);
      auto text = util::read_file(cpath);
      // A thread that ended during the walk has no readable file and is skipped.
      if (!text) continue;
      std::string_view s = *text;
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
        pid_t c;
        if (j > i && parse_pid(s.substr(i, j - i), c)) out.push_back(c);
        i = j + 1;
      }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    // Sorted and deduplicated, the same ascending order children_by_scan gives.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::optional<std::string> name(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto text = proc_file(pid, "comm");
    if (!text) return std::nullopt;
    // comm ends with a newline, dropped here.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return std::move(*text);
  }

  std::optional<pid_t> parent(pid_t pid) const override {
    auto p = read_stat(pid);
    if (!p) return std::nullopt;
    return p->ppid;
  }

  std::optional<uint64_t> cpu_ns(pid_t pid) const override {
    auto p = read_stat(pid);
    if (!p) return std::nullopt;
    return p->cpu_ns;
  }

  std::optional<uint64_t> start_time(pid_t pid) const override {
    auto p = read_stat(pid);
    if (!p) return std::nullopt;
    return p->start_time;
  }

  std::optional<ProcInfo> info(pid_t pid) const override { return read_stat(pid); }
};

}  // namespace

const ProcessTable& system_processes() {
  // A function-local static: made once, on first call, and shared by every caller.
  static const LinuxProcesses table;
  return table;
}

EnvironRead read_environ(pid_t pid, std::string_view entry) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/environ", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // Another owner's environment cannot be read: it holds no mark of ours.
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? EnvironRead::Gone : EnvironRead::HasNot;
  // Entries are NUL-terminated; only a whole entry matches. Read in pieces,
  // keeping the unfinished entry, so a huge environment costs no memory.
  std::string pending;
  char buf[8192];
  bool found = false, any = false, failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EINTR retries the read; any other error ends the loop and is remembered.
    if (n < 0) failed = true;
    if (n <= 0) break;
    any = true;
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] != '\0') {
        // The unfinished entry stops growing one byte past entry's length, enough to tell it
        // apart: for entry "A=1", "A=12345" keeps only "A=12" and still differs.
        if (pending.size() <= entry.size()) pending.push_back(buf[i]);
        continue;
      }
      found = pending == entry;
      pending.clear();
    }
    if (found) break;
  }
  ::close(fd);
  // A last entry without its closing NUL is still compared.
  if (found || (!pending.empty() && pending == entry)) return EnvironRead::Has;
  if (failed && !any) return EnvironRead::Empty;  // ended while it was read, or about to: looked at again
  // Bytes read without a match give HasNot; a clean read of zero bytes gives Empty.
  return any ? EnvironRead::HasNot : EnvironRead::Empty;
}

}  // namespace kilnet::platform
