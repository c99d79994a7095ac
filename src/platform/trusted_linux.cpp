// openat2 resolves a whole path below a folder with no link followed.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/trusted_os.hpp"
#include "util/fd.hpp"

namespace kilnet::platform {

std::optional<util::Fd> open_resolved_beneath(int dir, const char* name, int flags) {
#if defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // RESOLVE_BENEATH refuses any step out of dir; RESOLVE_NO_SYMLINKS refuses a link anywhere on
  // the way, the last component included.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
  if (fd >= 0) return util::Fd(static_cast<int>(fd));
  // ENOSYS, EPERM and EINVAL fall through to nothing, so the caller walks the path itself; any
  // other error gives an empty Fd.
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return util::Fd();
#else
  (void)dir;
  (void)name;
  (void)flags;
#endif
  return std::nullopt;
}

}  // namespace kilnet::platform
