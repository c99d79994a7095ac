#pragma once
// Signal handling: handlers installed for a scope (or for good) and put
// back as they were, the previous handler or the default action taken from
// inside a handler, and signals held back from a thread. What a handler
// does is its caller's policy; how it is installed is decided here once.
// Who sent a signal each system marks its own way (Linux: signals_linux.cpp;
// a macOS file, signals_macos.cpp, provides sent_by_a_process() from the
// codes its kill and its terminal give).
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <initializer_list>

namespace kilnet::platform {

using SignalHandler = void (*)(int sig, siginfo_t* info, void* context);

// How handlers are installed.
struct Handling {
  // A signal ignored on entry (nohup, a background job of a script) stays
  // ignored, for kilnet and for what it starts.
  bool keep_ignored = true;
  // Calls the handler interrupts resume (SA_RESTART); without it they fail
  // with EINTR, which a loop waiting for the signal may want.
  bool restart = true;
  // The other signals of the set are held back while one's handler runs.
  bool block_the_set = true;
};

// One handler on a few signals until the object goes, which puts back what
// each signal had. A default-made object holds none until take().
class SignalHandlers {
 public:
  constexpr SignalHandlers() = default;
  SignalHandlers(std::initializer_list<int> sigs, SignalHandler handler, Handling how = {}) {
    take(sigs, handler, how);
  }
  ~SignalHandlers();
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

  // Installs handler on each of sigs (at most four in all).
  void take(std::initializer_list<int> sigs, SignalHandler handler, Handling how = {});
  // The handlers stay for the rest of the process.
  void keep() noexcept { kept_ = true; }
  // What sig had before take(); the default action for a signal not taken.
  // Async-signal-safe.
  const struct sigaction& before(int sig) const noexcept;

 private:
  static constexpr size_t kMost = 4;
  int sigs_[kMost] = {};
  struct sigaction old_[kMost] = {};
  bool taken_[kMost] = {};
  size_t count_ = 0;
  bool kept_ = false;
};

// Ignores sig for the rest of the process.
void ignore_signal(int sig) noexcept;

// From inside a handler: what the handler `before` would have done with sig
// (its function called, nothing when ignored, else the default action).
// Async-signal-safe.
void pass_on(const struct sigaction& before, int sig, siginfo_t* info, void* context) noexcept;

// sig's default action, now, whatever this process did with it so far
// (for the signals kilnet handles: the process ends). Async-signal-safe.
void take_default_action(int sig) noexcept;

// Every signal held back from the calling thread for one scope. A thread
// started inside the scope inherits the full mask, so signal handlers never
// run on it: they run on the thread that owns the build.

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Whether a signal came from another process's kill (to this process or to
// its group), not from the terminal's keys: Ctrl-C reaches every process of
// the terminal's foreground group by itself. Async-signal-safe.
bool sent_by_a_process(const siginfo_t* info) noexcept;

}  // namespace kilnet::platform
