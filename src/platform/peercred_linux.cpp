// SO_PEERCRED: the kernel's record of the peer's pid, uid and gid.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peercred.hpp"
#include "util/errno.hpp"

namespace kilnet::platform {

std::expected<PeerCred, std::string> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The error text carries errno's description, e.g. when fd is not a socket.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::string("cannot read the peer's credentials: ") + util::errno_text(errno));
  // An answer shorter than the whole struct is refused rather than used half filled.
  if (len != sizeof cred) return std::unexpected(std::string("cannot read the peer's credentials: short answer"));
  // A pid that is not positive is reported as absent.
  return PeerCred{cred.pid > 0 ? std::optional<pid_t>(cred.pid) : std::nullopt, cred.uid, cred.gid};
}

}  // namespace kilnet::platform
