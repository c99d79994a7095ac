// Pipes on Linux: pipe2, and the capacity through fcntl.
#include <fcntl.h>
#include <unistd.h>

#include "platform/pipes.hpp"

namespace kilnet::platform {

int pipe_cloexec(int fds[2], bool nonblocking) { return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)); }

long pipe_capacity(int fd) { return ::fcntl(fd, F_GETPIPE_SZ); }

void widen_pipe(int fd, int bytes) {
  if (const int now = ::fcntl(fd, F_GETPIPE_SZ); now >= 0 && now < bytes) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
}

}  // namespace kilnet::platform
