#include "platform/trusted.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/fd.hpp"
#include "platform/procs.hpp"
#include "platform/trusted_os.hpp"
#include "util/files.hpp"

namespace kilnet::platform {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

namespace {

constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// `name` below `dir`, no link followed on the way and none at its end.
util::Fd open_beneath(int dir, const char* name) {
  if (auto fd = open_resolved_beneath(dir, name, kFileFlags)) return std::move(*fd);
  // The system cannot: component by component.
  std::string rest(name);
  util::Fd owned;
  int at = dir;
  for (;;) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) break;
    const std::string part = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return util::Fd();
    owned = util::Fd(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!owned) return util::Fd();
    at = owned.get();
  }
  if (rest.empty() || rest == "..") return util::Fd();
  return util::Fd(::openat(at, rest.c_str(), kFileFlags));
}

std::optional<std::string> read_open(int fd, size_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner(st.st_uid)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max) return std::nullopt;
  // A file that grew while it was read is held to the same bound.
  auto out = util::read_all(fd, max);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::optional<std::string> read_trusted_at(int dir, const char* name, size_t max) {
  const util::Fd fd = open_beneath(dir, name);
  if (!fd) return std::nullopt;
  return read_open(fd.get(), max);
}

std::optional<std::string> read_trusted(const std::filesystem::path& path, size_t max) {
  const std::filesystem::path parent = path.parent_path();
  const util::Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const util::Fd fd(::openat(dir.get(), name.c_str(), kFileFlags));
  if (!fd) return std::nullopt;
  return read_open(fd.get(), max);
}

bool own_process_alive(int32_t pid) {
  if (pid <= 0) return false;
  // EPERM: alive, but another account's.
  if (::kill(pid, 0) != 0) return false;
  // Another account may signal only its own processes.
  if (::geteuid() != 0) return true;
  // Root may signal everyone: the owner decides.
  if (const auto uid = process_uid(pid)) return *uid == ::geteuid();
  return true;
}

}  // namespace kilnet::platform
