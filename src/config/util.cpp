/*
 * Helpers for the configuration layer: job ids and scratch names, crash-safe file replacement with
 * a size-capped append log built on it, path display with "~", UTF-8 clipping and id cleaning,
 * time and duration text, free space, host name and core count, and a bounded read of project
 * files. `write_atomic` writes a scratch file, syncs it and renames it over the target;
 * `append_log` uses it to cut an oversized log before appending. The two counters are process-wide
 * atomics with relaxed order, so the values they give differ within one process but say nothing of
 * order between threads.
 */
#include "config/util.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/hash.hpp"
#include "proto/json.hpp"

namespace kilnet::config::util {

namespace {

// Feeds only the hashed seed, so ids made by one process in the same millisecond differ only in
// the four hex digits of the digest.
std::atomic<uint64_t> job_counter{0};
// Separate from the job-id counter: scratch names only need to differ from
// each other inside this process.
std::atomic<uint64_t> scratch_counter{0};

// Builds the digits least significant first and reverses them: 71 gives 'z' (71 % 36 = 35), then
// '1', so "1z".
std::string base36(uint64_t v) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back(digits[v % 36]);
    v /= 36;
  }
  return {out.rbegin(), out.rend()};
}

bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string errno_text(int e) { return std::strerror(e); }

// Writes until every byte is out, retrying on EINTR; on any other error the errno goes to `err`
// and bytes already written stay written.
bool write_all(int fd, std::string_view bytes, int& err) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Path components the way a person reads them: repeated separators, "."
// parts and a trailing separator do not count; the root is one component.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  // `<=` lets the text after the last separator be read; an empty final part, from a trailing "/",
  // is dropped like any other empty part.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // "." counts only as the first component: "./a" gives [".", "a"], while "/a//./b/" gives ["/",
    // "a", "b"].
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Produces "k", the time in base 36, the pid and four hex digits of a BLAKE3 digest over the time,
// pid, counter and steady clock.
std::string new_job_id() {
  uint64_t ms = now_ms();
  uint64_t n = job_counter.fetch_add(1, std::memory_order_relaxed);
  auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string seed = fmt::format("{}-{}-{}-{}", ms, ::getpid(), n, mono);
  std::string digest = proto::blake3_hex(seed);
  return fmt::format("k{}-{}-{}", base36(ms), ::getpid(), digest.substr(0, 4));
}

// Errors are ignored throughout: a failed trim still appends, and a failed open appends nothing.
// The cut runs before the append, so the file can pass the cap by one append.
void append_log(const fs::path& path, std::string_view bytes) {
  constexpr off_t cap = 65536;
  constexpr off_t keep = 32768;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > cap) {
    // Cut by bytes, whatever the content: a stray non-text byte must not
    // lift the cap for good.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string tail(static_cast<size_t>(keep), '\0');
      size_t got = 0;
      // `st_size` is above `cap`, so this offset is at least 32769: a 70000-byte file is read from
      // byte 37232.
      off_t at = st.st_size - keep;
      bool ok = true;
      while (got < tail.size()) {
        ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
        // End of file before `keep` bytes means the file shrank meanwhile; the tail is cut to what
        // was read.
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      if (ok) {
        tail.resize(got);
        size_t start = tail.find('\n');
        if (start != std::string::npos) {
          start += 1;
        } else {
          // No line start in the kept part: at least begin on a character.
          start = 0;
          // At most three continuation bytes can precede a UTF-8 lead byte, so this skips at most
          // three.
          while (start < 3 && start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80)
            ++start;
        }
        (void)write_atomic(path, std::string_view(tail).substr(start));
      }
    }
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  int err = 0;
  (void)write_all(fd, bytes, err);
  ::close(fd);
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  // The scratch name carries the pid, the time and a per-process counter,
  // so that two threads writing one target never share a scratch file; it is
  // created exclusively so that a leftover is never written through.
  fs::path scratch;
  int fd = -1;
  // Only EEXIST, a leftover or a race on the same name, earns another try; any other error stops
  // at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    scratch = path;
    // `replace_extension` swaps the last extension, so "config.toml" becomes
    // "config.tmp.<pid>.<ms>.<n>" in the same folder as the target, where the rename can replace
    // it in one step.
    scratch.replace_extension(fmt::format("tmp.{}.{}.{}", ::getpid(), now_ms(),
                                          scratch_counter.fetch_add(1, std::memory_order_relaxed)));
    fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    return std::unexpected(fmt::format("cannot create {}: {}", scratch.string(), errno_text(e)));
  }

  // Every failure after creation removes the scratch file, so none is left behind.
  auto fail = [&](std::string what, int e) -> std::expected<void, std::string> {
    ::unlink(scratch.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, scratch.string(), errno_text(e)));
  };
  int err = 0;
  if (!write_all(fd, bytes, err)) {
    ::close(fd);
    return fail("cannot write", err);
  }
  // The data must be on disk before the name points at it, or a crash can
  // leave an empty file under the target's name.
  if (::fsync(fd) != 0) {
    err = errno;
    ::close(fd);
    return fail("cannot sync", err);
  }
  if (::close(fd) != 0) {
    err = errno;
    return fail("cannot close", err);
  }
  if (::rename(scratch.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(scratch.c_str());
    return std::unexpected(
        fmt::format("cannot rename {} to {}: {}", scratch.string(), path.string(), errno_text(err)));
  }
  return {};
}

// Counts characters, not bytes, and keeps n - 1 of them plus "…": "abcdef" with n = 4 gives
// "abc…". With n = 0 only the ellipsis is returned. Invalid UTF-8 is first made lossy so the cut
// falls on a character boundary.
std::string clip(std::string_view text, size_t n) {
  std::string valid = platform::valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  if (char_count(valid) <= n) return valid;
  std::string out;
  size_t keep = n == 0 ? 0 : n - 1;
  size_t i = 0;
  for (size_t c = 0; c < keep; ++c) i += platform::decode_utf8(valid, i).len;
  out.assign(valid, 0, i);
  out += "\u2026";
  return out;
}

// A set but empty HOME is returned as an empty path; only an unset one falls through to
// USERPROFILE and then "/".
fs::path home() {
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  if (const char* h = std::getenv("USERPROFILE")) return fs::path(h);
  return fs::path("/");
}

// Compares whole components, so "/home/ann2" is not under "/home/ann", and "/home/ann/x//y/"
// becomes "~/x/y".
std::string tilde(const fs::path& path) {
  std::string h = home().string();
  std::string p = path.string();
  // An empty home would make every path look like it lies under it.
  if (!h.empty()) {
    auto hc = components(h);
    auto pc = components(p);
    if (pc.size() >= hc.size() && std::equal(hc.begin(), hc.end(), pc.begin())) {
      if (pc.size() == hc.size()) return "~";
      std::string rest;
      for (size_t i = hc.size(); i < pc.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += pc[i];
      }
      return lossy_utf8("~/" + rest);
    }
  }
  return lossy_utf8(p);
}

// Only "~" alone or a "~/" prefix expands; "~user" and "a/~" stay as written.
fs::path expand(std::string_view text) {
  if (text == "~") return home();
  if (text.starts_with("~/")) return home() / fs::path(std::string(text.substr(2)));
  return fs::path(std::string(text));
}

// A clock before 1970 is clamped to 0 rather than wrapped.
uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Walks up to the nearest existing ancestor, so a folder not yet made reports its future file
// system. A NUL byte would cut the name `c_str` gives, so such paths get none. A relative path
// runs out at an empty parent and also gets none.
std::optional<double> free_gib(const fs::path& path) {
  std::string p = path.string();
  if (p.find('\0') != std::string::npos) return std::nullopt;
  fs::path cur = path;
  for (;;) {
    if (cur.empty()) return std::nullopt;
    struct stat st{};
    if (::stat(cur.c_str(), &st) == 0) break;
    fs::path parent = cur.parent_path();
    if (parent == cur) return std::nullopt;
    cur = parent;
  }
  struct statvfs vfs{};
  if (::statvfs(cur.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1073741824.0;
}

// Keeps only the first label: "build01.example" becomes "build01".
std::string hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) == 0) {
    size_t len = strnlen(buf, sizeof buf);
    std::string name = lossy_utf8(std::string_view(buf, len));
    name = name.substr(0, name.find('.'));
    if (!name.empty()) return name;
  }
  if (const char* c = std::getenv("COMPUTERNAME"); c && platform::valid_utf8(c)) return c;
  return "localhost";
}

// Truncates, never rounds: 59999 gives "59s", 61000 "1m01s", 3661000 "1h01m".
std::string human_ms(uint64_t ms) {
  uint64_t s = ms / 1000;
  if (ms < 60000) return fmt::format("{}s", s);
  if (ms < 3600000) return fmt::format("{}m{:02}s", ms / 60000, s % 60);
  return fmt::format("{}h{:02}m", ms / 3600000, (s % 3600) / 60);
}

// An id is 1 to 80 bytes of letters, digits, ".", "_" and "-", and is not "." or "..".
bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 80 || text == "." || text == "..") return false;
  for (unsigned char c : text)
    if (!id_char(c)) return false;
  return true;
}

// Each decoded character, or each invalid sequence, becomes one byte, "_" unless it is an id
// character. Leading and trailing dots are stripped and the result is cut to 48 bytes: "..café.."
// gives "caf_", and empty or all-dot input gives "x".
std::string sanitize_id(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto st = platform::decode_utf8(text, i);
    out.push_back(st.cp >= 0 && st.cp < 0x80 && id_char(static_cast<unsigned char>(st.cp)) ? static_cast<char>(st.cp)
                                                                                          : '_');
    i += st.len;
  }
  size_t a = out.find_first_not_of('.');
  if (a == std::string::npos) return "x";
  size_t b = out.find_last_not_of('.');
  out = out.substr(a, b - a + 1);
  if (out.size() > 48) out.resize(48);
  return out;
}

std::string utc_stamp(uint64_t ms) {
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  int64_t z = static_cast<int64_t>(ms / 86400000) + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  uint64_t t = (ms / 1000) % 86400;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", y, m, d, t / 3600, (t / 60) % 60, t % 60);
}

std::string quoted(std::string_view text) {
  std::string out;
  proto::json::debug_string(out, text);
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  proto::json::escape_controls(out, text, false);
  return out;
}

std::string escaped_clip(std::string_view text, size_t n) { return escaped(clip(text, n)); }

// Takes one optional "+" and then digits only: " 5", "-1", "+" and "" are refused, and
// "4294967296" fails in `from_chars` as out of range.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Same as the three-argument form, but the failure's errno is left in `errno` for the caller.
bool write_all(int fd, std::string_view bytes) {
  int err = 0;
  if (write_all(fd, bytes, err)) return true;
  errno = err;
  return false;
}

// Trims the C white-space set; text that is all white space gives an empty string.
std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  const size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return std::string(text.substr(a, text.find_last_not_of(ws) - a + 1));
}

// A separator goes in only once output is non-empty, so leading empty parts vanish: ["", "a"]
// gives "a", but ["a", "", "b"] with "," gives "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Counts the CPUs this thread may run on, then falls back to the hardware count, then to 1, so the
// result is never 0.
uint32_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// The article is included so the text reads in "it is a FIFO, not a file"; every other kind not
// tested here is "a special file".
std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// O_NONBLOCK lets opening a FIFO return at once. The size is checked from `fstat` and again while
// reading, and failures carry the `strerror` text.
std::expected<std::string, std::string> read_project_file(const fs::path& path) {
  // Never blocks on a FIFO: the kind is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("it is " + file_kind(st.st_mode) + ", not a file");
  }
  const auto too_big = [] { return std::unexpected(fmt::format("larger than {} MiB", kMaxProjectFile >> 20)); };
  if (static_cast<uint64_t>(st.st_size) > kMaxProjectFile) {
    ::close(fd);
    return too_big();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (out.size() + static_cast<size_t>(n) > kMaxProjectFile) {
      ::close(fd);
      return too_big();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kilnet::config::util
