// Every signal held back from the calling thread for one scope. A thread
// started inside the scope inherits the full mask, so signal handlers never
// run on it: they run on the thread that owns the build. And who sent a
// signal, which each system marks its own way (Linux: signals_linux.cpp; a
// macOS file, signals_macos.cpp, provides sent_by_a_process() from the
// codes its kill and its terminal give).
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kilnet::platform {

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
