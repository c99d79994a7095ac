// Copying a file: the steps every system shares; the fast copy itself is
// the system's (clone_linux.cpp).
#include "platform/clone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clone_os.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

namespace kilnet::platform {

namespace {

}  // namespace

// Copies in 64 KiB chunks and loops until each chunk is fully written, since write may take fewer
// bytes; EINTR retries, and end of input returns 0.
int copy_plain(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

std::expected<void, std::string> clone_file(const std::filesystem::path& src,
                                            const std::filesystem::path& dst) {
  util::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(util::errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(util::errno_text(errno));
  // A directory, pipe or device is refused with EINVAL before dst is created, so nothing is left
  // behind.
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::errno_text(EINVAL));
  // O_EXCL makes an existing dst fail with EEXIST; mode 0600 keeps it private until fchmod gives
  // it src's bits after the contents.
  util::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(util::errno_text(errno));
  int err = copy_contents(in.get(), out.get());
  // Only the permission, setuid, setgid and sticky bits are copied, with the file type masked off.
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  // Closed here, whatever failed, since a failed close may report a write error.
  if (::close(out.release()) != 0 && err == 0) err = errno;
  // A partial or failed copy is unlinked, so dst remains only when complete.
  if (err != 0) {
    ::unlink(dst.c_str());
    return std::unexpected(util::errno_text(err));
  }
  return {};
}

}  // namespace kilnet::platform
