/*
 * Answers small questions about files with POSIX calls on descriptors and stat records, so each
 * answer rests on one open or one stat. same_file_state is the comparison the others build on:
 * read_unchanged checks the open file against a recorded stat before reading, then checks the path
 * again after reading, and rejects any change in between.
 */
#include "git/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/filetimes.hpp"
#include "util/fd.hpp"

namespace kilnet::git {

timespec wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  // Seconds and nanoseconds must both match: equal seconds with different nanoseconds counts as a
  // change.
  auto same = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same(platform::modified_time(a), platform::modified_time(b)) &&
         same(platform::changed_time(a), platform::changed_time(b));
}

bool absent(const fs::path& path) {
  struct stat st {};
  // errno is read only when lstat fails; EACCES or ELOOP, for example, leave the path not absent.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<std::string> small_file(const fs::path& path, size_t limit) {
  // O_NONBLOCK keeps open from hanging on a FIFO; the S_ISREG check then turns it away.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  ssize_t n;
  // One read only, so a short read can return fewer bytes than the file holds. With the default
  // limit of 4096, a 10,000-byte file yields at most its first 4096 bytes.
  while ((n = ::read(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

std::optional<std::string> read_unchanged(const fs::path& path, const struct stat& seen) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !same_file_state(st, seen)) return std::nullopt;
  // Read, not mapped: a file cut short by a writer that does not rename
  // would make a mapping fault.
  std::string bytes;
  bool whole = false;
  // The buffer is sized from fstat; a read of 0 before it fills means the file shrank, and whole
  // stays false.
  bytes.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd.get(), buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      got += static_cast<size_t>(n);
    }
    whole = true;
    return got;
  });
  if (!whole) return std::nullopt;
  struct stat after {};
  // stat follows the path again, so a rename over it after the read shows another inode and fails.
  if (::stat(path.c_str(), &after) != 0 || !same_file_state(after, seen)) return std::nullopt;
  return bytes;
}

bool null_device(const fs::path& path) {
  struct stat st {}, null {};
  // Device numbers are compared with /dev/null's, so a link or any other node for that device
  // counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

// A folder without search permission fails the X_OK test.
bool is_folder(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0 && fs::is_directory(path); }

bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // Same device and inode means one folder, under whatever name.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace kilnet::git
