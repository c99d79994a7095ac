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
    // the parked threads (less those kept for held tasks) gets a new
    // thread, which runs it first.
    if (idle_ > tasks_.size() + held_) {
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

ThreadPool::Held ThreadPool::hold(std::function<void()> task) {
  Held h;
  h.task_.push_back(std::move(task));
  {
    std::lock_guard lk(m_);
    ++held_;
    h.pool_ = this;
    if (idle_ > tasks_.size() + held_ - 1) return h;
    ++threads_;
  }
  try {
    std::thread([this] { work(); }).detach();
  } catch (...) {
    std::lock_guard lk(m_);
    h.pool_ = nullptr;
    --held_;
    if (--threads_ == 0) gone_.notify_all();
    throw;
  }
  return h;
}

void ThreadPool::start(Held& h) noexcept {
  if (!h.pool_) return;
  std::lock_guard lk(m_);
  tasks_.splice(tasks_.end(), h.task_);
  --held_;
  h.pool_ = nullptr;
  cv_.notify_one();
}

ThreadPool::Held& ThreadPool::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    let_go();
    pool_ = std::exchange(o.pool_, nullptr);
    task_ = std::move(o.task_);
  }
  return *this;
}

void ThreadPool::Held::let_go() noexcept {
  if (!pool_) return;
  std::lock_guard lk(pool_->m_);
  --pool_->held_;
  // A thread kept past its linger only for this one may leave; the others
  // sleep on.
  if (pool_->kept_ > 0) pool_->cv_.notify_all();
  pool_ = nullptr;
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
      // Threads kept for held tasks park beyond the number kept, and stay
      // past the linger for as long as they are needed.
      if ((idle_ < keep_ + held_) && !stopping_) {
        ++idle_;
        got = cv_.wait_for(lk, linger_, [&] { return !tasks_.empty() || stopping_; }) && !tasks_.empty();
        if (!got) {
          ++kept_;
          cv_.wait(lk, [&] { return !tasks_.empty() || stopping_ || idle_ > held_; });
          --kept_;
          got = !tasks_.empty();
        }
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
