#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/errno.hpp"
#include "util/time.hpp"

namespace kilnet::util {

namespace {

// Separate from the job-id counter: scratch names only need to differ from
// each other inside this process.
std::atomic<uint64_t> scratch_counter{0};

}  // namespace

std::expected<std::string, int> read_all(int fd, size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    if (static_cast<size_t>(n) > max - out.size()) return std::unexpected(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
}

std::expected<std::string, int> read_file(const fs::path& path, size_t max, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(errno);
  auto out = read_all(fd, max);
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  // The scratch name carries the pid, the time and a per-process counter,
  // so that two threads writing one target never share a scratch file; it is
  // created exclusively so that a leftover is never written through.
  fs::path scratch;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    scratch = path;
    scratch.replace_extension(fmt::format("tmp.{}.{}.{}", ::getpid(), now_ms(),
                                          scratch_counter.fetch_add(1, std::memory_order_relaxed)));
    fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    return std::unexpected(fmt::format("cannot create {}: {}", scratch.string(), errno_text(e)));
  }

  auto fail = [&](std::string what, int e) -> std::expected<void, std::string> {
    ::unlink(scratch.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, scratch.string(), errno_text(e)));
  };
  int err = 0;
  if (!write_all(fd, bytes)) {
    err = errno;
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
      off_t at = st.st_size - keep;
      bool ok = true;
      while (got < tail.size()) {
        ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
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
          while (start < 3 && start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80)
            ++start;
        }
        (void)write_atomic(path, std::string_view(tail).substr(start));
      }
    }
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_all(fd, bytes);
  ::close(fd);
}

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

std::expected<std::string, std::string> read_project_file(const fs::path& path) {
  // Never blocks on a FIFO: the kind is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("it is " + file_kind(st.st_mode) + ", not a file");
  }
  // A file that grows while it is read is held to the same cap.
  std::expected<std::string, int> out = std::unexpected(EFBIG);
  if (static_cast<uint64_t>(st.st_size) <= kMaxProjectFile) out = read_all(fd, kMaxProjectFile);
  ::close(fd);
  if (out) return std::move(*out);
  if (out.error() == EFBIG) return std::unexpected(fmt::format("larger than {} MiB", kMaxProjectFile >> 20));
  return std::unexpected(errno_text(out.error()));
}

}  // namespace kilnet::util
