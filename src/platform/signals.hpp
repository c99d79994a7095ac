// Every signal held back from the calling thread for one scope. A thread
// started inside the scope inherits the full mask, so signal handlers never
// run on it: they run on the thread that owns the build.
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

}  // namespace kilnet::platform
