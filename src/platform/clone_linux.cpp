// Fast copies on Linux: a copy-on-write clone (FICLONE), else
// copy_file_range, else the plain copy.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/clone_os.hpp"

namespace kilnet::platform {

namespace {

// copy_file_range until end of file; falls back to the plain copy when the
// kernel or file system refuses before anything was copied.
int copy_range(int in, int out) {
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return 0;
    if (n > 0) {
      copied = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (!copied && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM || errno == EBADF))
      return copy_plain(in, out);
    return errno;
  }
}

}  // namespace

int copy_contents(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  return copy_range(in, out);
}

}  // namespace kilnet::platform
