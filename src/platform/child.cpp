/*
 * Resets a forked child's signal actions and mask, using only async-signal-safe calls.
 */
#include "platform/child.hpp"

#include <signal.h>

namespace kilnet::platform {

void reset_signals_in_child() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Errors, as for SIGKILL and SIGSTOP, are ignored.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kilnet::platform
