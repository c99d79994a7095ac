// Passing a stop on to a request's own helpers: real children and
// grandchildren of the test process, one of them spared as the local build.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <chrono>
#include <string>

#include "exec/exec.hpp"
#include "exec/sweep.hpp"
#include "support/gitrepo.hpp"

namespace {

using namespace std::chrono_literals;
namespace exec = kilnet::exec;
namespace fs = std::filesystem;

// A helper that records the pid of a grandchild and waits for it.
exec::Running helper(const fs::path& pidfile, const std::string& trap = "") {
  exec::Spec s;
  s.argv = {"/bin/sh", "-c", trap + "sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 300'"};
  auto r = exec::spawn(s, false);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

pid_t recorded(const fs::path& pidfile) {
  EXPECT_TRUE(kilnet::test::eventually([&] { return !kilnet::test::read_file(pidfile).empty(); }));
  return std::stoi(kilnet::test::read_file(pidfile));
}

bool ended(exec::Running& r) {
  auto st = r.try_wait();
  return st && st->has_value();
}

// Nothing happens before a stop; after it every helper and grandchild gets
// the signal, also one started later, and the spared subtree is left alone.
TEST(Sweep, StopsHelpersAndTheirChildrenButNotTheSparedBuild) {
  kilnet::test::TmpDir t;
  exec::Running early = helper(t / "early");
  exec::Running build = helper(t / "build");
  const pid_t early_gc = recorded(t / "early"), build_gc = recorded(t / "build");
  const pid_t spared = build.pid();
  {
    exec::Sweep sweep([spared](int) { return spared; });
    EXPECT_EQ(sweep.signal(), 0);
    std::this_thread::sleep_for(100ms);  // only to give a wrong sweep the chance to act
    EXPECT_FALSE(ended(early));

    sweep.stop(SIGINT);
    EXPECT_EQ(sweep.signal(), SIGINT);
    EXPECT_TRUE(kilnet::test::eventually([&] { return ended(early) && kilnet::test::gone(early_gc); }));
    exec::Running late = helper(t / "late");
    // The sweep may stop it before its child has recorded itself: then
    // there is no grandchild to look for.
    EXPECT_TRUE(kilnet::test::eventually([&] {
      if (!ended(late)) return false;
      const std::string gc = kilnet::test::read_file(t / "late");
      return gc.empty() || kilnet::test::gone(std::stoi(gc));
    }));
  }
  EXPECT_FALSE(ended(build));
  EXPECT_FALSE(kilnet::test::gone(build_gc));
  build.stop(5s);
}

// A helper that ignores the signal is killed once the grace has passed.
TEST(Sweep, KillsHelpersThatOutlastTheGrace) {
  kilnet::test::TmpDir t;
  exec::Running stubborn = helper(t / "gc", "trap '' TERM; ");
  const pid_t gc = recorded(t / "gc");
  exec::Sweep sweep([](int) { return pid_t{0}; }, 200ms);
  sweep.stop(SIGTERM);
  EXPECT_TRUE(kilnet::test::eventually([&] { return ended(stubborn) && kilnet::test::gone(gc); }));
  auto st = stubborn.try_wait();
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ(**st, 128 + SIGKILL);
}

// While the local build is being started it cannot be told apart: the
// round waits, and nothing is signalled.
TEST(Sweep, SkipsRoundsWhileTheBuildIsBeingStarted) {
  kilnet::test::TmpDir t;
  exec::Running h = helper(t / "gc");
  const pid_t gc = recorded(t / "gc");
  std::atomic<pid_t> answer{-1};
  exec::Sweep sweep([&](int) { return answer.load(); });
  sweep.stop(SIGTERM);
  std::this_thread::sleep_for(200ms);  // only to give a wrong sweep the chance to act
  EXPECT_FALSE(ended(h));
  answer.store(0);
  EXPECT_TRUE(kilnet::test::eventually([&] { return ended(h) && kilnet::test::gone(gc); }));
}

}  // namespace
