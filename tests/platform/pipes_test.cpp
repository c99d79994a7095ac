/*
 * Tests the pipe helpers: pipe_cloexec makes close-on-exec pairs, non-blocking on request;
 * pipe_capacity reports a pipe's buffer size, or -1 for a file that is no pipe; widen_pipe only
 * ever raises that size.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/pipes.hpp"

using namespace kilnet::platform;

TEST(Pipes, BothEndsCloseOnExecNonBlockingAsAsked) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking);
    int fds[2];
    ASSERT_EQ(pipe_cloexec(fds, nonblocking), 0);
    for (int fd : fds) {
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(Pipes, WideningRaisesThePipeAndNeverNarrowsIt) {
  int fds[2];
  ASSERT_EQ(pipe_cloexec(fds, false), 0);
  const long first = pipe_capacity(fds[0]);
  // The starting capacity must exceed 4096, so the next call asks for less than the pipe already
  // has.
  ASSERT_GT(first, 4096);
  widen_pipe(fds[0], 4096);
  EXPECT_EQ(pipe_capacity(fds[0]), first);
  widen_pipe(fds[0], 256 * 1024);
  // At least, not equal: the kernel may round a requested pipe size upward.
  EXPECT_GE(pipe_capacity(fds[0]), 256 * 1024);
  close(fds[0]);
  close(fds[1]);

  // A file that is no pipe has no capacity to tell, and is left alone.
  FILE* f = tmpfile();
  ASSERT_TRUE(f);
  EXPECT_EQ(pipe_capacity(fileno(f)), -1);
  widen_pipe(fileno(f), 1 << 20);
  fclose(f);
}
