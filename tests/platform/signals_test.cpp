#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using kilnet::platform::Handling;
using kilnet::platform::SignalHandlers;

std::atomic<int> g_seen{0};
std::atomic<int> g_chained{0};
constinit SignalHandlers g_chain;

extern "C" void count(int sig, siginfo_t*, void*) { g_seen.fetch_add(sig); }
extern "C" void chain_to_before(int sig, siginfo_t* info, void* ctx) {
  g_chained.fetch_add(1);
  kilnet::platform::pass_on(g_chain.before(sig), sig, info, ctx);
}

struct sigaction current(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now;
}

// Puts back what the test process had on the signal, whatever the test did.
struct Saved {
  explicit Saved(int s) : sig(s) { ::sigaction(sig, nullptr, &old); }
  ~Saved() { ::sigaction(sig, &old, nullptr); }
  int sig;
  struct sigaction old {};
};

}  // namespace

TEST(SignalHandlers, TakeForTheScopeAndPutBackWhatWasThere) {
  Saved usr1(SIGUSR1);
  ::signal(SIGUSR1, SIG_DFL);
  g_seen = 0;
  {
    SignalHandlers h({SIGUSR1}, count);
    ::raise(SIGUSR1);
    EXPECT_EQ(g_seen.load(), SIGUSR1);
    EXPECT_TRUE(current(SIGUSR1).sa_flags & SA_RESTART);
  }
  EXPECT_EQ(current(SIGUSR1).sa_handler, SIG_DFL);
}

// nohup and a script's background jobs ignore signals on purpose: a handler
// that keeps them ignored leaves them so, one that does not takes them.
TEST(SignalHandlers, IgnoredOnEntryStaysIgnoredUnlessAsked) {
  Saved usr1(SIGUSR1);
  ::signal(SIGUSR1, SIG_IGN);
  {
    SignalHandlers h({SIGUSR1}, count);
    EXPECT_EQ(current(SIGUSR1).sa_handler, SIG_IGN);
  }
  {
    SignalHandlers h({SIGUSR1}, count, {.keep_ignored = false, .restart = false});
    EXPECT_EQ(current(SIGUSR1).sa_sigaction, count);
    EXPECT_FALSE(current(SIGUSR1).sa_flags & SA_RESTART);
  }
  EXPECT_EQ(current(SIGUSR1).sa_handler, SIG_IGN);
}

// A handler put in front of another passes the signal on to it.
TEST(SignalHandlers, PassOnReachesTheHandlerBefore) {
  Saved usr2(SIGUSR2);
  g_seen = 0;
  g_chained = 0;
  SignalHandlers first({SIGUSR2}, count);
  g_chain.take({SIGUSR2}, chain_to_before);
  ::raise(SIGUSR2);
  EXPECT_EQ(g_chained.load(), 1);
  EXPECT_EQ(g_seen.load(), SIGUSR2);
  EXPECT_EQ(g_chain.before(SIGUSR2).sa_sigaction, count);
}
