/*
 * Opens descriptors for FileLock and takes flock locks on them. Each lock call retries while a
 * signal interrupts flock, and failures come back as errno text.
 */
#include "util/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "util/errno.hpp"

namespace kilnet::util {

namespace {

// flock that goes on through signals caught meanwhile.
int flock_through(int fd, int op) noexcept {
  int r;
  // EINTR means a signal came before the lock was granted, so the same request is made again; any
  // other failure is returned.
  while ((r = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  return r;
}

std::expected<void, std::string> wait_for(const Fd& fd, int op) {
  if (!fd) return std::unexpected(errno_text(EBADF));
  if (flock_through(fd.get(), op) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::expected<FileLock, std::string> FileLock::open(const std::filesystem::path& path, int flags, mode_t mode) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno_text(errno));
  return FileLock(std::move(fd));
}

bool FileLock::try_exclusive() noexcept {
  if (!fd_) {
    // Set so that a caller reading errno after false sees a reason, as after a failed flock.
    errno = EBADF;
    return false;
  }
  return flock_through(fd_.get(), LOCK_EX | LOCK_NB) == 0;
}

std::expected<void, std::string> FileLock::exclusive() { return wait_for(fd_, LOCK_EX); }

std::expected<void, std::string> FileLock::shared() { return wait_for(fd_, LOCK_SH); }

}  // namespace kilnet::util
