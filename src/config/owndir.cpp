#include "config/owndir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/errno.hpp"

namespace kilnet::config {

namespace {

// mkdir with missing ancestors, each made 0700. Returns 0 or an errno value
// (EEXIST: made by someone else meanwhile).
int make_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return e;
    if (int pe = make_dirs(parent); pe != 0 && pe != EEXIST) return pe;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    e = errno;
  }
  return e;
}

}  // namespace

std::optional<std::string> own_dir(const fs::path& dir) {
  // Made once and used by every build after: looked at first, since a
  // folder that exists costs one call that way and two through mkdir.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return dir.string() + ": " + util::errno_text(errno);
    const int e = make_dirs(dir);
    if (e != 0 && e != EEXIST) return dir.string() + ": " + util::errno_text(e);
    if (::lstat(dir.c_str(), &st) != 0) return dir.string() + ": " + util::errno_text(errno);
  }
  if (S_ISLNK(st.st_mode)) return dir.string() + ": it is a symbolic link, so it is not used";
  if (!S_ISDIR(st.st_mode)) return dir.string() + ": " + util::errno_text(ENOTDIR);
  if (st.st_uid != ::geteuid())
    return fmt::format("{}: it belongs to another user (uid {}), so it is not used", dir.string(), st.st_uid);
  if ((st.st_mode & 022) != 0) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool closed = fd >= 0 && ::fchmod(fd, st.st_mode & 0755) == 0;
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (!closed)
      return fmt::format("{}: it is open to other users and cannot be closed to them: {}", dir.string(),
                         util::errno_text(e));
  }
  return std::nullopt;
}

std::optional<std::string> not_users_own(const fs::path& dir) {
  struct stat st {};
  // Missing, or out of this user's reach: nothing there to be misled by
  // (kilnet makes it, or its own use of it fails and says why).
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid);
  if ((st.st_mode & 022) != 0)
    return fmt::format("{} can be written by other users (mode {:o}; remove that with chmod go-w)", dir.string(),
                       st.st_mode & 07777);
  return std::nullopt;
}

bool foreign_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid();
}

void close_own_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

}  // namespace kilnet::config
