/*
 * Maps the socket helpers straight onto Linux calls whose flags give close-on-exec, non-blocking
 * and no SIGPIPE in the same call.
 */
#include "platform/sockets.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

namespace kilnet::platform {

int unix_stream_socket(bool nonblocking) {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

int accept_cloexec(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Only EINTR retries; EAGAIN from a non-blocking listener and every other error return -1 to
    // the caller.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

ssize_t send_nosignal(int fd, const void* data, size_t size, bool wait) {
  return ::send(fd, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
}

ssize_t send_file(int sock, int file, off_t* offset, size_t size) { return ::sendfile(sock, file, offset, size); }

}  // namespace kilnet::platform
