// The one flock holder, against a second open of the same file (flock locks
// belong to an open file, so two opens in one process contend as two
// processes would).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/tmpdir.hpp"
#include "util/filelock.hpp"

namespace util = kilnet::util;
using kilnet::test::TmpDir;
using namespace std::chrono_literals;

namespace {

// Opens the path read-write, creating it if needed, and reports any error text through the test.
// On failure it returns a default FileLock, which holds no descriptor and fails every later lock
// attempt.
util::FileLock opened(const std::filesystem::path& p) {
  auto l = util::FileLock::open(p, O_RDWR | O_CREAT);
  EXPECT_TRUE(l) << l.error();
  return l ? std::move(*l) : util::FileLock();
}

// Counts SIGUSR1 deliveries. It is atomic because the handler runs on the waiting thread while the
// main thread reads the count.
std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

}  // namespace

TEST(FileLock, HeldUntilItsLastOwnerClosesAndNeverPassedToChildren) {
  TmpDir t;
  const auto path = t / "x.lock";
  auto a = opened(path);
  ASSERT_TRUE(a);
  // The flags passed lack O_CLOEXEC, yet the descriptor must still be close-on-exec.
  EXPECT_TRUE(::fcntl(a.fd(), F_GETFD) & FD_CLOEXEC) << "close-on-exec although the flags did not ask";
  ASSERT_TRUE(a.try_exclusive());

  auto b = opened(path);
  EXPECT_FALSE(b.try_exclusive());
  // A non-blocking attempt against a held lock fails and leaves EWOULDBLOCK in errno.
  EXPECT_EQ(errno, EWOULDBLOCK);

  // Moving transfers the descriptor, so the lock stays held while a becomes empty. Only closing
  // the moved-to owner frees the lock for b.
  util::FileLock moved = std::move(a);  // the lock goes with the descriptor
  EXPECT_FALSE(a);
  EXPECT_FALSE(b.try_exclusive());
  moved.close();
  EXPECT_TRUE(b.try_exclusive());
}

TEST(FileLock, SharedHoldersCoexistAndKeepAnExclusiveOneOut) {
  TmpDir t;
  const auto path = t / "x.lock";
  auto a = opened(path), b = opened(path), c = opened(path);
  ASSERT_TRUE(a.shared());
  ASSERT_TRUE(b.shared());
  // Two shared holders on separate opens keep an exclusive request out until both of them close.
  EXPECT_FALSE(c.try_exclusive());
  a.close();
  b.close();
  EXPECT_TRUE(c.try_exclusive());
}

TEST(FileLock, AWaitGoesOnThroughCaughtSignalsUntilTheHolderLetsGo) {
  TmpDir t;
  const auto path = t / "x.lock";
  auto holder = opened(path);
  ASSERT_TRUE(holder.try_exclusive());
  struct sigaction sa {}, old {};
  sa.sa_handler = count_interrupt;  // no SA_RESTART: the wait is interrupted
  sigemptyset(&sa.sa_mask);
  // The previous action is saved so it can be restored once the waiter has joined.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  auto waiter = opened(path);
  std::atomic<bool> done{false};
  std::expected<void, std::string> got;
  std::thread th([&] {
    got = waiter.exclusive();
    done = true;
  });
  const int before = g_interrupts.load();
  // About 200ms of signals, 10ms apart, arrive while the lock is held. Each one interrupts the
  // wait, and exclusive() must carry on waiting rather than return.
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(th.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(done) << "the wait ended while the lock was held";
  holder.close();
  // The signalling continues after the release until exclusive() reports back, so the wait is
  // still being interrupted as the lock becomes free.
  while (!done) {
    ::pthread_kill(th.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  th.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  // This shows the handler really ran, so the wait was interrupted at least once.
  EXPECT_GT(g_interrupts.load(), before);
  EXPECT_TRUE(got) << got.error();
}

TEST(FileLock, FailuresGiveTheSystemsText) {
  TmpDir t;
  auto missing = util::FileLock::open(t / "no/such/x.lock", O_RDWR | O_CREAT);
  ASSERT_FALSE(missing);
  // The error is exactly the system text for ENOENT, without the path or the number.
  EXPECT_EQ(missing.error(), "No such file or directory");
  util::FileLock none;
  EXPECT_FALSE(none.try_exclusive());
  // A default FileLock has no descriptor, so locking fails with EBADF in errno.
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(none.shared());
}
