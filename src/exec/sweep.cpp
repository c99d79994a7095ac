/*
 * Passes the first stop signal on to every process this one started, apart from a spared subtree,
 * and kills those still alive once the grace has run out. stop() records only the first signal and
 * writes a byte to a pipe to wake the sweeping thread. From then on the thread runs a round every
 * 50 ms, so a helper started after the stop is still reached. told_ and killed_ are touched only
 * by that thread. The destructor wakes the thread with a zero byte and joins it.
 */
#include "exec/sweep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "platform/pipes.hpp"
#include "platform/procs.hpp"
#include "platform/signals.hpp"

namespace kilnet::exec {

namespace {

// A pid alone may be reused by a later process; pairing it with the start time tells the two
// apart.
bool same(const hang::Proc& a, const hang::Proc& b) { return a.pid == b.pid && a.start_time == b.start_time; }

bool listed(const std::vector<hang::Proc>& list, const hang::Proc& p) {
  return std::any_of(list.begin(), list.end(), [&](const hang::Proc& q) { return same(p, q); });
}

// Still the process that was signalled, and not yet a zombie.
bool still_there(const hang::Proc& p) { return platform::process_running(static_cast<pid_t>(p.pid), p.start_time); }

}  // namespace

std::vector<hang::Proc> helpers_of(pid_t root, pid_t spared) {
  std::vector<hang::Proc> out;
  std::deque<pid_t> todo{root};
  // The cap is checked once per parent taken from the queue, so the list can pass TREE_CAP by the
  // rest of that parent's children.
  while (!todo.empty() && out.size() < hang::TREE_CAP) {
    pid_t at = todo.front();
    todo.pop_front();
    for (pid_t c : hang::os::children_of(at)) {
      // Pids below 2 are never signalled. The spared child is never queued, so its whole subtree
      // is skipped too.
      if (c == spared || c < 2) continue;
      auto p = hang::os::proc(c);
      // A child that ended between the listing and the read is skipped.
      if (!p) continue;
      out.push_back(std::move(*p));
      todo.push_back(c);
    }
  }
  return out;
}

Sweep::Sweep(SpareFn spare, std::chrono::nanoseconds grace) : spare_(std::move(spare)), grace_(grace) {
  // When the pipe cannot be made, both ends stay empty and the thread falls back to waking every
  // 50 ms.
  if (int fds[2]; platform::pipe_cloexec(fds, true) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
  // The thread is created while signals are blocked here, so it starts with them blocked.
  platform::SignalsBlocked blocked;
  thread_ = std::thread([this] { loop(); });
}

Sweep::~Sweep() {
  const char quit = 0;
  if (wake_write_) {
    ssize_t n;
    do n = ::write(wake_write_.get(), &quit, 1);
    while (n < 0 && errno == EINTR);
  }
  // Without a pipe the thread looks for the end every 50 ms.
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Sweep::stop(int sig) noexcept {
  int none = 0;
  // Only the first signal is kept: the exchange succeeds only while first_ still holds 0.
  first_.compare_exchange_strong(none, sig);
  if (wake_write_) {
    const char b = static_cast<char>(sig);
    // errno is saved and restored, so the code that the signal handler interrupted sees it
    // unchanged.
    int saved = errno;
    (void)!::write(wake_write_.get(), &b, 1);
    errno = saved;
  }
}

void Sweep::loop() {
  std::optional<std::chrono::steady_clock::time_point> since;
  for (;;) {
    // Once stopping, look again every 50 ms for helpers started meanwhile.
    const int timeout = since || !wake_read_ ? 50 : -1;
    if (wake_read_) {
      pollfd p{wake_read_.get(), POLLIN, 0};
      ::poll(&p, 1, timeout);
      char buf[64];
      ssize_t n;
      // A zero byte is the destructor's quit; signal bytes only wake the thread. The loop drains
      // every byte written so far.
      while ((n = ::read(wake_read_.get(), buf, sizeof buf)) > 0)
        if (std::find(buf, buf + n, '\0') != buf + n) return;
    } else {
      ::poll(nullptr, 0, timeout);
    }
    if (quit_.load()) return;
    if (const int sig = first_.load(); sig != 0) {
      // since is set at the first round only, so the grace counts from the first stop and not from
      // each wake.
      if (!since) since = std::chrono::steady_clock::now();
      round(sig, *since);
    }
  }
}

void Sweep::round(int sig, std::chrono::steady_clock::time_point since) {
  // -1 skips this round entirely; the next round, 50 ms later, asks again.
  const pid_t spared = spare_ ? spare_(sig) : 0;
  if (spared < 0) return;
  for (auto& p : helpers_of(::getpid(), spared)) {
    // Each helper is signalled once; told_ remembers it, so later rounds pass it by.
    if (listed(told_, p)) continue;
    ::kill(static_cast<pid_t>(p.pid), sig);
    told_.push_back(std::move(p));
  }
  if (std::chrono::steady_clock::now() - since < grace_) return;
  for (const auto& p : told_) {
    // A helper that already ended, or whose pid now names another process, is not killed.
    if (listed(killed_, p) || !still_there(p)) continue;
    ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    killed_.push_back(p);
  }
}

}  // namespace kilnet::exec
