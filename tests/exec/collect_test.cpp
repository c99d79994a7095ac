#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/collect.hpp"
#include "platform/launch.hpp"
#include "platform/pipes.hpp"

using namespace kilnet;
using exec::Collected;
using exec::Outputs;

namespace {

// A shell script started with both output streams piped.
platform::Launched start(const std::string& script) {
  platform::LaunchSpec spec{.argv = {"/bin/sh", "-c", script}};
  spec.out = spec.err = platform::Output::Pipe;
  auto l = platform::launch(spec);
  EXPECT_TRUE(l) << (l ? "" : l.error().message);
  return l ? std::move(*l) : platform::Launched{};
}

int reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

}  // namespace

// Two children at once, each filling its standard error before it writes
// a byte of standard output, each far past a pipe's capacity: a reader
// that waited on one pipe at a time would stop them all. Every byte lands
// in the sink of its own pipe.
TEST(Collect, SeveralChildrenAndStreamsAtOnceEachIntoItsOwnSink) {
  constexpr int kBlocks = 300;  // of 4 KiB: 1.2 MB per stream
  struct Run {
    platform::Launched child;
    std::string out, err;
  };
  std::vector<Run> runs(2);
  Outputs outputs;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string o(1, static_cast<char>('a' + i)), e(1, static_cast<char>('A' + i));
    runs[i].child = start("head -c " + std::to_string(kBlocks * 4096) + " /dev/zero | tr '\\0' " + e + " >&2; " +
                          "head -c " + std::to_string(kBlocks * 4096) + " /dev/zero | tr '\\0' " + o);
    ASSERT_GT(runs[i].child.pid, 0);
    outputs.add(std::move(runs[i].child.out), exec::into(runs[i].out));
    outputs.add(std::move(runs[i].child.err), exec::into(runs[i].err));
  }
  auto r = exec::collect(outputs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Collected::Ended);
  EXPECT_FALSE(outputs.open());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].out, std::string(kBlocks * 4096, static_cast<char>('a' + i)));
    EXPECT_EQ(runs[i].err, std::string(kBlocks * 4096, static_cast<char>('A' + i)));
    EXPECT_EQ(reap(runs[i].child.pid), 0);
  }
}

// A caller's check ends a collection that would otherwise wait for a
// child that never closes its output; it is asked again at each wait.
TEST(Collect, TheCallersCheckStopsTheCollection) {
  auto child = start("echo early; exec sleep 600");
  ASSERT_GT(child.pid, 0);
  std::string out;
  Outputs outputs;
  outputs.add(std::move(child.out), exec::into(out));
  outputs.add(std::move(child.err), exec::into(out));
  int asked = 0;
  auto r = exec::collect(outputs, [&] { return ++asked < 3 || out.empty(); }, std::chrono::milliseconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Collected::Stopped);
  EXPECT_EQ(out, "early\n");
  EXPECT_TRUE(outputs.open());  // left as they were: the child still holds them
  kill(child.pid, SIGKILL);
  reap(child.pid);
  // Once the writer is gone, the same outputs read to their end.
  r = exec::collect(outputs, [] { return true; }, std::chrono::milliseconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Collected::Ended);
}

// What is in the pipes now, without waiting for a writer that never stops.
TEST(Collect, TheRestIsWhatThePipesHoldNotWhatComesAfter) {
  auto child = start("exec yes");
  ASSERT_GT(child.pid, 0);
  pollfd ready{child.out.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 60'000), 1);
  const long capacity = platform::pipe_capacity(child.out.get());
  ASSERT_GT(capacity, 0);
  size_t got = 0;
  Outputs outputs;
  outputs.add(std::move(child.out), [&](std::string_view b) { got += b.size(); });
  outputs.take_rest();
  EXPECT_GT(got, 0u);
  // The writer refills the pipe as it is read: the last read may go past.
  EXPECT_LE(got, static_cast<size_t>(capacity) + exec::READ_CHUNK);
  EXPECT_TRUE(outputs.open());
  kill(child.pid, SIGKILL);
  reap(child.pid);
}
