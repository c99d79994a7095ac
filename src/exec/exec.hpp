#pragma once
// Child processes: start a build command (through the launcher, optionally
// with its output piped), drive it to its end while relaying its output and
// watching for hangs, and stop it together with everything it started.
//
// A child is not reaped when its end is first seen: it stays a zombie until
// stop() or the destruction of its Running, so neither its pid nor its
// process group id can be taken by an unrelated process while this side may
// still signal them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/collect.hpp"
#include "exec/hang.hpp"
#include "platform/launch.hpp"
#include "util/fd.hpp"

namespace kilnet::exec {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Output stream ids, the same as the data streams of the frame format.
inline constexpr uint8_t STDOUT = 1;
inline constexpr uint8_t STDERR = 2;
// How long the waits let a stopped child shut down before SIGKILL.
inline constexpr Nanos STOP_GRACE = std::chrono::seconds(5);

// What to start.
struct Spec {
  std::vector<std::string> argv;  // program (looked up on the child's PATH) and arguments
  // The file argv[0] names, when the caller has just looked it up on the
  // child's PATH; empty: looked up here.
  std::string program;
  std::filesystem::path cwd;      // empty: this process's working directory
  std::vector<std::pair<std::string, std::string>> env;  // set in order over the inherited (or empty) environment
  std::optional<int32_t> nice;    // niceness increment; absent or 0: none
  bool env_clear = false;         // start from an empty environment
  bool new_group = false;         // own process group (pgid = pid), SIGHUP reset to default
  bool keep_hup = false;          // with new_group: SIGHUP stays as inherited (nohup stays nohup)
  bool stdin_null = false;        // standard input from /dev/null instead of inherited
};

// How a wait ended.
struct Outcome {
  enum class Kind { Exited, TimedOut, Left, Hung };
  Kind kind = Kind::Exited;
  int code = 0;                   // Exited: exit_code() of the child's status
  std::optional<hang::Hang> hang;  // Hung

  static Outcome exited(int code) { return {Kind::Exited, code, std::nullopt}; }
  static Outcome timed_out() { return {Kind::TimedOut, 0, std::nullopt}; }
  static Outcome left() { return {Kind::Left, 0, std::nullopt}; }
  static Outcome hung(hang::Hang h) { return {Kind::Hung, 0, std::move(h)}; }
};

// Output callback: stream id (STDOUT or STDERR) and the bytes of one read.
using OutputFn = std::function<void(uint8_t stream, std::string_view bytes)>;
// Leave callback: true gives up the wait (the child is stopped).
using LeaveFn = std::function<bool()>;

// Exit code of a wait status: the exit status, 128 + n for signal n, 1 for
// a stopped child.
int exit_code(int wait_status);

// Another descriptor the waits keep an eye on beside the child, on the same
// thread (a build's daemon connection, which must be read while the build
// runs). Asked again before every wait.
class Side {
 public:
  virtual ~Side() = default;
  // The descriptor and the events to wait for; fd -1: nothing now.
  virtual int fd(short& events) = 0;
  // The descriptor is ready with these events.
  virtual void ready(short revents) = 0;
};

struct Pipes;

// A started child.
class Running {
 public:
  Running(Running&&) noexcept;
  Running& operator=(Running&&) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Closes the pipes; reaps the child when its end was seen. A child still
  // running is neither signalled nor waited for.
  ~Running();

  pid_t pid() const { return pid_; }
  // Started piped and not pumped yet.
  bool piped() const { return pipes_ != nullptr; }
  // Started in its own process group.
  bool group() const { return group_; }

  // Attaches a new hang watchdog with this limit (replacing an earlier one).
  void watch_hangs(Nanos hang_after);
  hang::Watch* watch() { return watch_ ? &*watch_ : nullptr; }

  // Drives a piped child: relays its output to on_output as it arrives,
  // returns Exited once both pipes closed after the child's end (or 2 s
  // after its end, when a descendant keeps a pipe open: everything read by
  // then is still delivered). A passed deadline stops the child (TimedOut),
  // a leave callback answering true stops it (Left; queued output dropped),
  // a hang stops it (Hung). Fails with "command was not started piped" when
  // there is nothing to pump; an error checking the child stops it first.
  // Both pipes, the child's end and `side` are waited on together by the
  // calling thread; output is handed on in the order each pipe gave it.
  //
  // `ended`, when given, is called once with the exit code before an Exited
  // outcome returns, as soon as the build is over: the child has ended and
  // its output has closed, or nothing of its process group runs any more
  // (what is in the pipes then has been delivered), or the drain window has
  // passed. Output a program the build left behind still holds open is
  // drained after that (a caller gives the build's slot back in `ended`).
  std::expected<Outcome, std::string> pump(const OutputFn& on_output, std::optional<Instant> deadline = std::nullopt,
                                           const LeaveFn& leave = {}, Side* side = nullptr,
                                           const std::function<void(int)>& ended = {});
  // Waits for a child that writes straight to the terminal; notices its end
  // at once. With a watchdog attached, a hang stops it (Hung). `side` is
  // served meanwhile.
  std::expected<Outcome, std::string> wait_watched(Side* side = nullptr);

  // Ends the child and every descendant: SIGTERM to the child (its group
  // when it has one) and each descendant, up to `grace` for them to go
  // (less when all are gone sooner), SIGKILL to the group, to descendants
  // still running the same program and to the child, then reaps the child.
  void stop(Nanos grace);

  // SIGKILL to the child's process group (when it has one and has not been
  // reaped): whatever the build left running in its group dies with it.
  void kill_group();

  // The child's end without reaping it: nothing while it runs.
  std::expected<std::optional<int>, std::string> try_wait();

 private:
  friend std::expected<Running, platform::LaunchError> spawn(const Spec& spec, bool piped);
  class Pump;
  Running() = default;
  void reap_blocking();
  bool wait_exit_event(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  util::Fd pidfd_;  // readable once the child has ended; none where the system offers none
  bool group_ = false;
  std::optional<int> status_;  // exit code once the end was seen
  bool reaped_ = false;
  std::unique_ptr<Pipes> pipes_;
  std::optional<hang::Watch> watch_;
};

// Starts a child. piped: standard output and standard error go to two
// pipes that pump() reads; otherwise both are inherited. The error says why
// it did not start (its exit_code() is the shell's 127 or 126).
std::expected<Running, platform::LaunchError> spawn(const Spec& spec, bool piped);

}  // namespace kilnet::exec
