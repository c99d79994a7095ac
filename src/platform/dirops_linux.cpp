/*
 * Linux versions of the folder operations: openat2 refuses links along the whole path in one call,
 * with an openat walk, one component at a time, as the fallback; renameat2 and extended attributes
 * on the descriptor do the rest.
 */
#include "platform/dirops.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace kilnet::platform {

util::Fd open_dir_without_links(const std::filesystem::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.empty() ? "." : path.c_str(), &how, sizeof how);
  if (fd >= 0) return util::Fd(static_cast<int>(fd));
  // Kernels before 5.6 (or a filter that forbids the call) open it a
  // component at a time.
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != EAGAIN) return util::Fd();
  // Each component is opened with the caller's flags, which hold O_NOFOLLOW, so a link at any step
  // fails the walk; a failed open leaves cur empty, which stops it.
  util::Fd cur(::open(path.is_absolute() ? "/" : ".", flags));
  for (const auto& part : path.relative_path()) {
    if (!cur) break;
    if (part.empty() || part == ".") continue;
    cur = util::Fd(::openat(cur.get(), part.c_str(), flags));
  }
  return cur;
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

// The mark's value is one byte; has_dir_mark only asks whether the attribute exists.
bool set_dir_mark(int dir, const char* mark) { return ::fsetxattr(dir, mark, "1", 1, 0) == 0; }

bool has_dir_mark(int dir, const char* mark) {
  char value[4];
  return ::fgetxattr(dir, mark, value, sizeof value) >= 0;
}

}  // namespace kilnet::platform
