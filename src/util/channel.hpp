#pragma once
// A multi-producer channel between threads, unbounded unless a sender asks
// for a limit. Items usually carry a value or an error text
// (std::expected<T, std::string>). Receivers wait with a time limit. close()
// ends it: later sends are dropped, queued items are still delivered, then
// receivers see Closed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kilnet::util {

template <class T>
class Channel {
 public:
  enum class Recv { Item, Timeout, Closed };

  void send(T item) {
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // Like send, but waits while `limit` items are queued, so that a producer
  // faster than its receiver holds at most that many in memory. close()
  // ends the wait; the item is then dropped.
  void send_within(T item, size_t limit) {
    {
      std::unique_lock lk(m_);
      room_.wait(lk, [&] { return closed_ || q_.size() < limit; });
      if (closed_) return;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
  }

  // Waits at most `timeout` for an item.
  template <class Rep, class Period>
  Recv recv(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; })) return Recv::Timeout;
    if (q_.empty()) return Recv::Closed;
    out = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return Recv::Item;
  }

  // Waits without a limit; nothing when closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T out = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return out;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    T out = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return out;
  }

  size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable room_;  // for send_within
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace kilnet::util
