// getpeereid: the peer's uid and gid; the system does not tell its pid.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peercred.hpp"
#include "util/errno.hpp"

namespace kilnet::platform {

std::expected<PeerCred, std::string> peer_credentials(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0)
    return std::unexpected(std::string("cannot read the peer's credentials: ") + util::errno_text(errno));
  return PeerCred{std::nullopt, uid, gid};
}

}  // namespace kilnet::platform
