#pragma once
// Threads kept for the daemon's next connections. Every task gets a thread of
// its own at once (a task may wait for others for as long as it likes), but a
// thread whose task ended waits a while for the next one instead of ending: a
// fresh thread on a busy machine can wait milliseconds for its first turn on
// a CPU, a parked one is woken in microseconds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kilnet::slots {

class ThreadPool {
 public:
  ThreadPool(size_t keep, std::chrono::milliseconds linger) : keep_(keep), linger_(linger) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Waits for every task to end and every thread to leave.
  ~ThreadPool();

  // Runs task on a parked thread, or on a new one when none is free. Throws
  // what std::thread throws when no thread can be made (the task is then
  // dropped). The task must not throw.
  void run(std::function<void()> task);

  // Threads parked right now.
  size_t idle() const;

 private:
  void work();
  static void run_one(std::function<void()>& task) noexcept;

  const size_t keep_;                       // at most this many park
  const std::chrono::milliseconds linger_;  // and for at most this long
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kilnet::slots
