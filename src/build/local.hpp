#pragma once
// The local build driver: runs one build command on this machine under a
// build slot. It plans the command, lets builds nested inside a kilnet build
// run at once, asks the per-user daemon for slots (as leader, or following
// an identical build already in flight), falls back to lock-file slots when
// there is no daemon and runs the build without a slot when those fail too.
// Every line of output and progress goes through a Sink.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "build/plan.hpp"
#include "proto/types.hpp"
#include "exec/exec.hpp"
#include "exec/hang.hpp"

namespace kilnet::build::local {

namespace fs = std::filesystem;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Where a build's output and the program's progress lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  // A chunk of the build's standard output / standard error.
  virtual void out(std::string_view bytes) = 0;
  virtual void err(std::string_view bytes) = 0;
  // One progress or diagnostic line, without prefix or newline.
  virtual void note(std::string_view text) = 0;
  // May the child write straight to this process's terminal?
  virtual bool inherit_ok() { return false; }
};

// The terminal: output to standard output and standard error, notes as
// "kilnet: <text>" lines on standard error.
class StdSink final : public Sink {
 public:
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
  void note(std::string_view text) override;
  bool inherit_ok() override { return true; }
};

// Writes all bytes to a descriptor under that stream's lock; errors are
// ignored (a closed reader must not stop the build).
void write_stream(int fd, std::string_view bytes);

// The longest slot wait kept exactly; longer ones are cut to it, so that
// clock arithmetic never overflows (about a century).
inline constexpr std::chrono::milliseconds MAX_WAIT{3'155'760'000'000};

// The options of one local build.
struct LocalOpts {
  std::vector<std::string> argv;  // the command words as given
  fs::path dir;                   // working directory
  EnvPairs env;                   // this process's environment when the options were made
  std::optional<std::string> lock;
  std::optional<uint32_t> slots;  // capacity asked for the main resource
  std::chrono::milliseconds timeout{std::chrono::seconds(1800)};  // longest wait for a slot
  std::optional<std::chrono::milliseconds> hang_after{std::chrono::seconds(600)};  // none: no watchdog
  uint64_t hold_warn = 420;  // seconds a holder may hold before queue lines warn
  // hold_warn is a base scaled by the machine's load when a queue line is
  // printed (most builds never print one, so most never read the load).
  bool hold_warn_by_load = false;
  // The threshold queue lines use now.
  uint64_t warn_after() const;
  bool coalesce = true;
  // Standard input is one that identical builds share (a terminal, the null
  // device or closed); otherwise the build is never coalesced.
  bool input_shared = true;

  // The defaults, with env a snapshot of this process's environment and
  // input_shared read from this process's standard input.
  LocalOpts(std::vector<std::string> argv, fs::path dir);
};

// The result of a local build.
struct LocalOutcome {
  std::optional<proto::TestSummary> tests;
  std::optional<uint32_t> followed;  // the leader's pid when this build followed one
  std::string mode;                  // "daemon", "lockfile" or "direct"
  uint64_t duration_ms = 0;
  uint64_t queued_ms = 0;
  int32_t code = 0;  // the exit code to report
  bool left = false;  // the wait was given up through the leave callback
};

// Polled while the build waits; true gives up the wait.
using LeaveFn = std::function<bool()>;
// Called once with the child's pid, before its output is pumped.
using PidFn = std::function<void(uint32_t)>;
// Every chunk of a piped child's output: stream id (1 or 2) and bytes.
using TeeFn = std::function<void(uint8_t, std::string_view)>;

struct RunResult {
  int32_t code = 0;
  std::optional<proto::TestSummary> tests;
  // kilnet itself got SIGTERM, SIGHUP, SIGINT or SIGQUIT while the child ran.
  bool interrupted = false;
};
// Called once with the result while the child, when it started, is not yet
// reaped: its pid cannot name another process while this runs.
using EndFn = std::function<void(const RunResult&)>;

// run_or_leave with a leave callback that never fires.
LocalOutcome run(const config::Config& cfg, const LocalOpts& opts, Sink& sink);
// The whole build: plan, nesting, slot (daemon, lock files or none), run.
// Never fails: every problem becomes a note and a fallback or an exit code.
LocalOutcome run_or_leave(const config::Config& cfg, const LocalOpts& opts, Sink& sink, const LeaveFn& leave);

// Runs the planned command once (piped through the sink and the tee, or
// straight to the terminal) and answers its exit code and test counts.
// `side` is served on this thread while the child runs.
RunResult run_command(const config::Config& cfg, const build::Plan& plan, const LocalOpts& opts,
                      bool piped, Sink& sink, const PidFn& on_pid, const TeeFn& tee, const EndFn& on_end = {},
                      exec::Side* side = nullptr);
// run_command without a slot: mode "direct".
LocalOutcome direct(const config::Config& cfg, const build::Plan& plan, const LocalOpts& opts,
                    bool piped, Sink& sink);

// One queue line for the sink.
std::string queue_line(uint32_t position, uint32_t total, std::string_view slots,
                       const std::optional<proto::JobInfo>& oldest, const std::vector<std::string>& waiting_for,
                       uint64_t warn_s);

// The first PATH entry holding a regular file of that name; none when PATH
// is unset or no entry has one. Empty entries are skipped.
std::optional<fs::path> which(std::string_view name);
std::optional<fs::path> which(std::string_view name, const std::optional<std::string>& path);

// Reports a stopped hung build: the sink's note, a stream-2 line through the
// tee (followers see it) and a hangs.log record.
void hung(const config::Config& cfg, const std::vector<std::string>& argv, const fs::path& dir, Sink& sink,
          const TeeFn& tee, const exec::hang::Hang& h);

// ---- Signals sent to kilnet itself while a build's child runs.
//
// kilnet's signal handlers ask relay_signal what to do. The build runs in a
// process group of its own (pgid = the child's pid): a child that runs gets
// forwarded signals at once, sent to that whole group; one being started
// gets them as soon as its pid is known; with no child in flight the handler
// lets the signal take its default action.

// Async-signal-safe. Answers false when no child is in flight. With forward
// set, sig is passed on to the build's process group (now, or once it has
// started). Either way the child's run counts as interrupted.
bool relay_signal(int sig, bool forward) noexcept;

// The child in flight: its pid (its process group), 0 for none, -1 while
// one is being started. Async-signal-safe.
pid_t child_in_flight() noexcept;

// Marks a child in flight for its lifetime (one at a time).
class InFlight {
 public:
  InFlight() noexcept;  // being started
  ~InFlight();          // no child in flight any more
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // The child started: a signal held back meanwhile is passed on now.
  void started(pid_t pid) noexcept;
  // A signal reached kilnet while this child was in flight.
  bool interrupted() const noexcept;
};

}  // namespace kilnet::build::local
