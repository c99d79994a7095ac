#include "slots/pool.hpp"

#include <thread>

namespace kilnet::slots {

ThreadPool::~ThreadPool() {
  std::unique_lock lk(m_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lk, [&] { return threads_ == 0; });
}

void ThreadPool::run(std::function<void()> task) {
  {
    std::lock_guard lk(m_);
    // Woken threads count as parked until they take a task: a task beyond
    // the parked threads gets a new thread, which runs it first.
    if (idle_ > tasks_.size()) {
      tasks_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
    ++threads_;
  }
  try {
    std::thread([this, first = std::move(task)]() mutable {
      run_one(first);
      work();
    }).detach();
  } catch (...) {
    std::lock_guard lk(m_);
    if (--threads_ == 0) gone_.notify_all();
    throw;
  }
}

void ThreadPool::run_one(std::function<void()>& task) noexcept {
  // Tasks must not throw; one that does anyway (out of memory where it did
  // not expect it) ends, not the process.
  try {
    task();
  } catch (...) {
  }
  // What the task holds is let go before parking.
  try {
    task = nullptr;
  } catch (...) {
  }
}

size_t ThreadPool::idle() const {
  std::lock_guard lk(m_);
  return idle_;
}

void ThreadPool::work() {
  std::unique_lock lk(m_);
  for (;;) {
    if (tasks_.empty()) {
      bool got = false;
      if (idle_ < keep_ && !stopping_) {
        ++idle_;
        got = cv_.wait_for(lk, linger_, [&] { return !tasks_.empty() || stopping_; }) && !tasks_.empty();
        --idle_;
      }
      if (!got) break;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    run_one(task);
    lk.lock();
  }
  if (--threads_ == 0) gone_.notify_all();
}

}  // namespace kilnet::slots
