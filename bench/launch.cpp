// Starting `true` through the launcher, with the vfork-style clone it uses
// and with fork, from a process that looks like a busy kilnet daemon or
// build driver: 8 threads and a 200 MiB heap that has been touched. glibc's
// posix_spawn (which cannot apply niceness) is the reference.
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "platform/launch.hpp"
#include "platform/launch_os.hpp"

using namespace kilnet::platform;

namespace {

constexpr int ROUNDS = 400;
constexpr size_t HEAP = size_t{200} << 20;
constexpr int THREADS = 8;

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Retries waitpid only when a signal interrupts it; any other error ends the loop, and the exit
// status is ignored.
void reap(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Median microseconds per start-and-reap of `true`.
template <class Start>
double per_start(Start start) {
  std::vector<double> t;
  // With ROUNDS at 400, each measurement covers both the start and the reap, so the child's whole
  // life is timed.
  for (int i = 0; i < ROUNDS; ++i) {
    double t0 = now_us();
    pid_t pid = start();
    // A failed start shows up as -1 (or 0) and stops the whole run instead of skewing the median.
    if (pid <= 0) {
      std::fprintf(stderr, "start failed\n");
      std::exit(1);
    }
    reap(pid);
    t.push_back(now_us() - t0);
  }
  // nth_element only partly orders t; index 200 of 400 is the upper of the two middle values.
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

double through_launcher(Starter how) {
  // The same spec is used every round; only the Starter passed in differs between the two launcher
  // figures.
  LaunchSpec spec{.argv = {"true"}};
  return per_start([&] {
    auto l = launch_with(spec, how);
    return l ? l->pid : -1;
  });
}

double posix_spawn_reference() {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  return per_start([&] {
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, so anything but 0 maps to -1.
    return posix_spawn(&pid, prog, nullptr, nullptr, argv, kilnet::platform::environment()) == 0 ? pid : -1;
  });
}

void report(const char* setting) {
  double spawn = posix_spawn_reference();
  double clone = through_launcher(Starter::NoCopy);
  double fork = through_launcher(Starter::Fork);
  std::printf("%s\n", setting);
  std::printf("  posix_spawn(/bin/true)          %8.1f us\n", spawn);
  std::printf("  launch true, clone (default)    %8.1f us\n", clone);
  std::printf("  launch true, fork               %8.1f us\n", fork);
  // For example, fork at 300 us and clone at 100 us print a ratio of 3.00.
  std::printf("  ratio fork / clone: %.2f;  clone / posix_spawn: %.2f\n", fork / clone, clone / spawn);
}

}  // namespace

int main() {
  report("small process (1 thread, no heap)");

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> idle;
  // Each thread blocks on cv until done turns true, so only their existence weighs on the second
  // report.
  for (int i = 0; i < THREADS; ++i)
    idle.emplace_back([&] {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done; });
    });
  auto heap = std::make_unique<char[]>(HEAP);
  // Writing every byte makes the whole 200 MiB resident, not just reserved.
  std::memset(heap.get(), 1, HEAP);
  report("8 threads, 200 MiB touched heap");
  // Every byte is 1, so this prints 2.
  std::printf("  (heap checksum %d)\n", heap[HEAP / 2] + heap[HEAP - 1]);

  {
    // done is set under the mutex so a waiter cannot check it and then miss the notify.
    std::lock_guard lk(m);
    done = true;
  }
  cv.notify_all();
  for (auto& t : idle) t.join();
}
