/*
 * Installs one SA_SIGINFO handler on up to four signals per SignalHandlers object, recording each
 * signal's earlier sigaction in parallel arrays so that the destructor can restore it unless
 * keep() was called. Inside a handler, before() finds that saved action and pass_on forwards to
 * it: its siginfo function, its plain function, or, for SIG_DFL, take_default_action. That
 * function resets the signal to default, unblocks it in the calling thread and raises it, so the
 * default acts at once.
 */
#include "platform/signals.hpp"

namespace kilnet::platform {

void SignalHandlers::take(std::initializer_list<int> sigs, SignalHandler handler, Handling how) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  if (how.block_the_set)
    for (int s : sigs) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_SIGINFO | (how.restart ? SA_RESTART : 0);
  for (int s : sigs) {
    // The four slots are shared across calls to take(); signals beyond them are left untouched.
    if (count_ == kMost) break;
    const size_t i = count_++;
    sigs_[i] = s;
    ::sigaction(s, nullptr, &old_[i]);
    taken_[i] = !how.keep_ignored || (old_[i].sa_flags & SA_SIGINFO) || old_[i].sa_handler != SIG_IGN;
    if (taken_[i]) ::sigaction(s, &sa, nullptr);
  }
}

SignalHandlers::~SignalHandlers() {
  if (kept_) return;
  for (size_t i = 0; i < count_; ++i)
    if (taken_[i]) ::sigaction(sigs_[i], &old_[i], nullptr);
}

const struct sigaction& SignalHandlers::before(int sig) const noexcept {
  static const struct sigaction dfl {};
  for (size_t i = 0; i < count_; ++i)
    if (sigs_[i] == sig) return old_[i];
  return dfl;
}

void ignore_signal(int sig) noexcept {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void pass_on(const struct sigaction& before, int sig, siginfo_t* info, void* context) noexcept {
  if (before.sa_flags & SA_SIGINFO)
    before.sa_sigaction(sig, info, context);
  else if (before.sa_handler == SIG_DFL)
    take_default_action(sig);
  else if (before.sa_handler != SIG_IGN)
    before.sa_handler(sig);
}

void take_default_action(int sig) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Held back inside a handler of its own (or by the caller's mask): let
  // through, it acts before raise returns.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

}  // namespace kilnet::platform
