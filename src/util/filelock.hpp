#pragma once
// The one holder of an flock: the lock lives in an owned descriptor and goes
// when it closes, so no path out of a function can keep a lock by mistake.
// flock is POSIX: the same on every system kilnet runs on.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "util/fd.hpp"

namespace kilnet::util {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(Fd fd) noexcept : fd_(std::move(fd)) {}

  // Opens the file (or folder) without locking it yet. The descriptor is
  // close-on-exec whatever the flags say: a child must never hold a lock
  // its parent let go of. The error is the system's text.
  static std::expected<FileLock, std::string> open(const std::filesystem::path& path, int flags, mode_t mode = 0600);

  int fd() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

  // The exclusive lock without waiting; false when someone else holds it
  // (errno EWOULDBLOCK) or it cannot be had (errno says why).
  bool try_exclusive() noexcept;
  // The exclusive or the shared lock, waiting as long as it takes; the
  // error is the system's text.
  std::expected<void, std::string> exclusive();
  std::expected<void, std::string> shared();
  // Lets go of the lock by closing the descriptor.
  void close() noexcept { fd_.reset(); }

 private:
  Fd fd_;
};

}  // namespace kilnet::util
