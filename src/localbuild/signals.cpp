#include "localbuild/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace kilnet::localbuild {

using namespace std::chrono_literals;

namespace {

// ---- the child in flight, as signal handlers see it

constexpr pid_t kNoChild = 0;
constexpr pid_t kStarting = -1;
std::atomic<pid_t> g_child{kNoChild};
std::atomic<int> g_held{0};  // a signal for a child being started
std::atomic<int> g_interrupt{0};  // the last signal kilnet got while a child was in flight
std::atomic<bool> g_own_group{true};  // the child in flight leads a process group of its own
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

enum Hold : int {
  kIdle,        // no slot files held here, or the build has ended
  kGranted,     // slot files held, the build not started: Ctrl-Z gives them back
  kGivingBack,  // the handler is giving them back
  kGivenBack,   // given back; the client queues again
  kRunning,     // the build is starting or runs: Ctrl-Z stops it and kilnet
};
std::atomic<int> g_hold{kIdle};
std::atomic<slots::fsslots::Handback*> g_handback{nullptr};
// A Ctrl-Z that came while the build was being started, for the moment its
// pid is known (only a thread other than the starting one can take it then:
// the starting thread holds it back until the relay is in place).
std::atomic<bool> g_stop_at_start{false};
// SIGTSTP held back on the thread that starts the build, from before the
// start until the build's pid is known to the relay: a Ctrl-Z then always
// reaches the build, never kilnet alone.
bool g_tstp_held = false;

void hold_tstp() {
  if (g_tstp_held) return;
  sigset_t tstp, old;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  if (::pthread_sigmask(SIG_BLOCK, &tstp, &old) != 0) return;
  // Held back already by whoever started kilnet: left so.
  g_tstp_held = sigismember(&old, SIGTSTP) == 0;
}

// A Ctrl-Z that came meanwhile is handled here, with the relay in place.
void let_tstp_go() {
  if (!g_tstp_held) return;
  g_tstp_held = false;
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
}

extern "C" void on_tstp(int, siginfo_t*, void*) {
  const int saved = errno;
  int granted = kGranted;
  if (g_hold.compare_exchange_strong(granted, kGivingBack)) {
    if (auto* h = g_handback.load()) h->give_back();
    g_hold.store(kGivenBack);
    ::raise(SIGSTOP);
  } else if (const pid_t c = g_child.load(); g_hold.load() == kRunning && c == kStarting) {
    g_stop_at_start.store(true);
    // The pid may have been published since it was read, and started() may
    // have looked at the flag before it was set: whichever side takes the
    // flag stops the build, so the Ctrl-Z acts once and is never lost.
    if (const pid_t now = g_child.load(); now > 0 && g_stop_at_start.exchange(false)) {
      ::kill(-now, SIGTSTP);
      ::raise(SIGSTOP);
    }
  } else {
    if (g_hold.load() == kRunning && c > 0) ::kill(-c, SIGTSTP);
    // SIGSTOP: a SIGTSTP of ours could be discarded (an orphaned process group).
    ::raise(SIGSTOP);
  }
  errno = saved;
}

extern "C" void on_cont(int, siginfo_t*, void*) {
  const int saved = errno;
  if (const pid_t c = g_child.load(); g_hold.load() == kRunning && c > 0) ::kill(-c, SIGCONT);
  errno = saved;
}

}  // namespace

bool relay_signal(int sig, bool forward, bool from_a_process) noexcept {
  pid_t c = g_child.load();
  if (c == kNoChild) return false;
  g_interrupt.store(sig);
  if (!forward) return true;
  if (!g_own_group.load()) {
    // The child is in kilnet's group: the terminal's signals reached it as
    // they reached kilnet, and one sent to kilnet alone (an editor's stop
    // button, a script's kill) is passed to it; held back while it starts,
    // like any other.
    if (!from_a_process) return true;
    if (c > 0) {
      ::kill(c, sig);
      return true;
    }
    g_held.store(sig);
    c = g_child.load();
    if (c > 0) {
      int s = g_held.exchange(0);
      if (s != 0) ::kill(c, s);
    }
    return true;
  }
  // The build runs in a process group of its own (pgid = its pid): the
  // signal reaches everything it started, not only its first process.
  if (c > 0) {
    ::kill(-c, sig);
    return true;
  }
  // Being started: leave the signal for started(), unless the pid appeared
  // meanwhile; whoever takes it from g_held sends it, so it goes out once.
  g_held.store(sig);
  c = g_child.load();
  if (c > 0) {
    int s = g_held.exchange(0);
    if (s != 0) ::kill(-c, s);
  }
  return true;
}

pid_t child_in_flight() noexcept { return g_child.load(); }

InFlight::InFlight(bool own_group) noexcept {
  g_held.store(0);
  g_interrupt.store(0);
  g_own_group.store(own_group);
  g_child.store(kStarting);
}

bool InFlight::interrupted() const noexcept { return g_interrupt.load() != 0; }

void InFlight::started(pid_t pid) noexcept {
  if (pid <= 0) return;
  g_child.store(pid);
  int s = g_held.exchange(0);
  if (s != 0) ::kill(g_own_group.load() ? -pid : pid, s);
}

InFlight::~InFlight() {
  g_child.store(kNoChild);
  g_held.store(0);
  g_own_group.store(true);
}

CtrlZ::CtrlZ()
    : tstp_({SIGTSTP}, on_tstp, {.block_the_set = false}),
      cont_({SIGCONT}, on_cont, {.keep_ignored = false, .block_the_set = false}) {}

CtrlZ::~CtrlZ() {
  let_tstp_go();
  g_hold.store(kIdle);
  g_handback.store(nullptr);
}

void CtrlZ::running() {
  g_hold.store(kRunning);
  hold_tstp();
}

void CtrlZ::granted(slots::fsslots::Handback& h) {
  g_handback.store(&h);
  g_hold.store(kGranted);
}

bool CtrlZ::start() {
  int granted = kGranted;
  const bool start = g_hold.compare_exchange_strong(granted, kRunning);
  // A handler on another thread may still be giving them back.
  while (g_hold.load() == kGivingBack) std::this_thread::sleep_for(1ms);
  g_handback.store(nullptr);
  if (start) hold_tstp();
  return start;
}

void CtrlZ::started(pid_t pid) {
  if (g_stop_at_start.exchange(false)) {
    ::kill(-pid, SIGTSTP);
    ::raise(SIGSTOP);
  }
  let_tstp_go();
}

void CtrlZ::ended() {
  g_hold.store(kIdle);
  g_stop_at_start.store(false);
  let_tstp_go();
}

}  // namespace kilnet::localbuild
