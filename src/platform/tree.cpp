/*
 * Removes a tree by lstat-ing the top and unlinking it directly when it is no folder. Otherwise it
 * walks folders through descriptors: each folder is opened with O_NOFOLLOW, its names are
 * collected, then each entry is removed relative to the folder's descriptor, subfolders emptied
 * before they are removed. Failures do not stop the walk: only the first errno is kept and
 * reported, and ENOENT counts as already gone.
 */
#include "platform/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/errno.hpp"

namespace kilnet::platform {

namespace {

// Removes the contents of the open folder dfd; first error kept in err.
void remove_contents(int dfd, int& err) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    if (!err) err = errno;
    ::close(dfd);
    return;
  }
  // All names are gathered before any unlink, so removals never interleave with the readdir walk.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int fd = ::dirfd(d);
  for (const auto& n : names) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link report as a link, so it falls to the plain unlinkat below.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !err) err = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!err) err = errno;
        continue;
      }
      // A folder without write permission cannot lose its entries.
      if ((st.st_mode & 0700) != 0700) ::fchmod(sub, (st.st_mode & 07777) | 0700);
      // sub is handed over: the callee closes it, through closedir or, when fdopendir fails,
      // through close.
      remove_contents(sub, err);
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !err) err = errno;
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT && !err) {
      err = errno;
    }
  }
  ::closedir(d);
}

}  // namespace

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(util::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(util::errno_text(errno)));
    return {};
  }
  int err = 0;
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    err = errno;
  } else {
    if ((st.st_mode & 0700) != 0700) ::fchmod(dfd, (st.st_mode & 07777) | 0700);
    remove_contents(dfd, err);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !err) err = errno;
  if (err) return std::unexpected(std::string(util::errno_text(err)));
  return {};
}

}  // namespace kilnet::platform
