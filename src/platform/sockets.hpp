#pragma once
// Unix stream sockets as the slot daemon and its clients use them: made
// close-on-exec (and non-blocking when asked) by the call that makes them,
// so that no child started meanwhile by another thread inherits one; sends
// that never raise SIGPIPE; and a file's bytes handed to a socket by the
// kernel without passing through the process.
//
// Linux: SOCK_CLOEXEC, accept4, MSG_NOSIGNAL and sendfile
// (sockets_linux.cpp). A macOS file (sockets_macos.cpp) provides all four
// without those flags: close-on-exec set under the same guard as a pipe's
// (pipes.hpp), SIGPIPE turned off per socket, and its own sendfile, whose
// arguments differ.
#include <sys/types.h>

#include <cstddef>

namespace kilnet::platform {

// A new Unix stream socket, close-on-exec; -1 with errno.
int unix_stream_socket(bool nonblocking);

// The next connection on a listening socket, close-on-exec, retried when a
// signal interrupts; -1 with errno.
int accept_cloexec(int listen_fd);

// send(2) that never raises SIGPIPE (a peer gone is EPIPE); without `wait`
// it answers EAGAIN instead of waiting for room.
ssize_t send_nosignal(int fd, const void* data, size_t size, bool wait);

// Writes up to `size` bytes of `file` from *offset on to the socket and
// moves *offset past them, leaving the file's own offset alone. The bytes
// written, or -1 with errno.
ssize_t send_file(int sock, int file, off_t* offset, size_t size);

}  // namespace kilnet::platform
