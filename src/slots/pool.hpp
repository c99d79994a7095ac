#pragma once
// Threads kept for the daemon's next connections. Every task gets a thread of
// its own at once (a task may wait for others for as long as it likes), but a
// thread whose task ended waits a while for the next one instead of ending: a
// fresh thread on a busy machine can wait milliseconds for its first turn on
// a CPU, a parked one is woken in microseconds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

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

  // A thread kept for one task that is to start later: the task is given
  // now, while it can still be refused, and started by start(), which cannot
  // fail and wakes nothing before it is called. Given up unstarted, the
  // thread is free again.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), task_(std::move(o.task_)) {}
    Held& operator=(Held&& o) noexcept;
    ~Held() { let_go(); }
    explicit operator bool() const { return pool_ != nullptr; }

   private:
    friend class ThreadPool;
    void let_go() noexcept;
    ThreadPool* pool_ = nullptr;
    std::list<std::function<void()>> task_;  // one node, made up front
  };
  // Throws as run() does, and then nothing is held.
  Held hold(std::function<void()> task);
  // Starts a held task (once; an empty Held is left alone).
  void start(Held& h) noexcept;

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
  std::list<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t held_ = 0;  // parked threads kept for held tasks
  size_t kept_ = 0;  // parked past their linger for those
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kilnet::slots
