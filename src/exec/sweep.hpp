#pragma once
// Passing a stop on to everything a request started itself. A remote or
// fan-out request runs helpers of its own (ssh sessions, git pushes and
// snapshots, probes) beside the local build, which has a relay of its own.
// When the user stops kilnet, whoever sent the signal, these helpers get it
// too, and keep getting it while kilnet winds down: a helper started a moment
// after the stop is stopped as well. Those still running after the grace
// are killed, so that kilnet ends after everything it started.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "exec/hang.hpp"
#include "util/fd.hpp"

namespace kilnet::exec {

// The processes under root (root itself left out), without the subtree of
// `spared` (the local build, stopped through its own relay). Breadth-first.
std::vector<hang::Proc> helpers_of(pid_t root, pid_t spared);

class Sweep {
 public:
  // Called on the sweeping thread before each round with the stop signal;
  // answers the pid whose subtree is left alone, 0 for none, or -1 to
  // skip this round (the local build being started cannot be told apart).
  using SpareFn = std::function<pid_t(int sig)>;

  // Starts the sweeping thread (with every signal blocked, so that signal
  // handlers never run on it); it sleeps until a stop is asked for.
  explicit Sweep(SpareFn spare, std::chrono::nanoseconds grace = std::chrono::seconds(5));
  // Stops and joins the thread; helpers already signalled are not waited for.
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // Async-signal-safe: asks for the stop with this signal. The first one
  // is what every helper gets; the grace runs from it.
  void stop(int sig) noexcept;
  // The first stop signal asked for, 0 before any.
  int signal() const noexcept { return first_.load(); }

 private:
  void loop();
  void round(int sig, std::chrono::steady_clock::time_point since);

  SpareFn spare_;
  std::chrono::nanoseconds grace_;
  util::Fd wake_read_, wake_write_;  // none: the thread looks every 50 ms
  std::atomic<int> first_{0};
  std::atomic<bool> quit_{false};
  std::vector<hang::Proc> told_;  // helpers the signal reached, by start time
  std::vector<hang::Proc> killed_;
  std::thread thread_;
};

}  // namespace kilnet::exec
