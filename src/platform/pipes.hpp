#pragma once
// Pipes: making them close-on-exec in one step, and their capacity, which
// only some systems tell or let change (Linux: pipes_linux.cpp). A macOS
// file (pipes_macos.cpp) provides all three; it has no pipe2, so it must
// keep a pipe made in two steps from reaching a child another thread
// starts in between, and it tells no capacity (-1; widening does nothing).

namespace kilnet::platform {

// A pipe whose two ends are close-on-exec (and non-blocking when asked):
// 0, or -1 with errno set.
int pipe_cloexec(int fds[2], bool nonblocking);

// How many bytes the pipe holds before a writer waits; -1 where the system
// does not tell.
long pipe_capacity(int fd);

// Asks for a pipe that holds at least `bytes`; where the system refuses (a
// user over the pipe quota) or cannot, the pipe stays as it is.
void widen_pipe(int fd, int bytes);

}  // namespace kilnet::platform
