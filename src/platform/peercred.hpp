#pragma once
// Who is on the other end of a connected Unix-domain socket. Linux asks the
// kernel with SO_PEERCRED (peercred_linux.cpp); macOS uses getpeereid, which
// tells no pid (peercred_macos.cpp, written but never compiled here).
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace kilnet::platform {

struct PeerCred {
  std::optional<pid_t> pid;  // absent where the system does not tell
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials the peer had when it connected. The error is a sentence.
std::expected<PeerCred, std::string> peer_credentials(int fd);

}  // namespace kilnet::platform
