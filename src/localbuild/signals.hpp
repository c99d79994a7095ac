#pragma once
// Signals that reach kilnet while a build's child runs: terminal and
// termination signals relayed to the build's process group, and Ctrl-Z,
// which gives back lock-file slots not yet used or stops the build with
// kilnet.
#include <signal.h>
#include <sys/types.h>

#include "platform/signals.hpp"
#include "slots/fsslots.hpp"

namespace kilnet::localbuild {

// ---- Signals sent to kilnet itself while a build's child runs.
//
// kilnet's signal handlers ask relay_signal what to do. The build runs in a
// process group of its own (pgid = the child's pid): a child that runs gets
// forwarded signals at once, sent to that whole group; one being started
// gets them as soon as its pid is known; with no child in flight the handler
// lets the signal take its default action.

// Async-signal-safe. Answers false when no child is in flight. With forward
// set, sig is passed on to the build's process group (now, or once it has
// started). A child in kilnet's own process group (the --then program,
// which keeps the terminal) gets only what another process sent: the
// terminal's keys reached it already. Either way the child's run counts as
// interrupted.
bool relay_signal(int sig, bool forward, bool from_a_process = true) noexcept;

// The child in flight: its pid (its process group), 0 for none, -1 while
// one is being started. Async-signal-safe.
pid_t child_in_flight() noexcept;

// Marks a child in flight for its lifetime (one at a time).
class InFlight {
 public:
  // own_group: the child leads a process group of its own, as builds do;
  // otherwise it shares kilnet's.
  explicit InFlight(bool own_group = true) noexcept;  // being started
  ~InFlight();          // no child in flight any more
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // The child started: a signal held back meanwhile is passed on now.
  void started(pid_t pid) noexcept;
  // A signal reached kilnet while this child was in flight.
  bool interrupted() const noexcept;
};

// ---- Ctrl-Z
//
// A client stopped (Ctrl-Z) after it took its slot files and before its
// build started would keep them idle and everyone behind it waiting: it
// gives them back from the handler, queues again in its old place and
// stops; once continued it waits for a slot as first in that place. Once
// the build runs, Ctrl-Z stops the build and kilnet together (the build's
// own process group does not get the terminal's signal) and the slot stays
// with that build; `fg` continues both. The daemon road takes back a grant
// itself while its client is stopped, so there only the running build's
// half applies.

// The two handlers for as long as the lock-file road holds or may hold
// slots; a SIGTSTP ignored on entry stays ignored.
class CtrlZ {
 public:
  CtrlZ();
  ~CtrlZ();
  CtrlZ(const CtrlZ&) = delete;
  CtrlZ& operator=(const CtrlZ&) = delete;

  // The build is about to start with slots that are not given back on a stop.
  static void running();
  // The slot files were just taken: a Ctrl-Z from now on gives them back.
  static void granted(slots::fsslots::Handback& h);
  // Whether the build may start now; false when its slot files were given back.
  static bool start();
  // The build started as `pid`, and the relay knows it: a Ctrl-Z that came
  // while it was being started stops it now.
  static void started(pid_t pid);
  static void ended();

 private:
  // What SIGTSTP and SIGCONT did before, put back when this goes.
  platform::SignalHandlers tstp_;
  platform::SignalHandlers cont_;
};

}  // namespace kilnet::localbuild
