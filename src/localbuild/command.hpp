#pragma once
// Running a planned build command once on this machine: started in a
// process group of its own, its output piped through a sink (and a tee for
// followers) or left on the terminal, its test counts read as it streams,
// and a hang stopped and reported. Also the checks that tell a command that
// cannot start before any wait for a slot.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localbuild/options.hpp"
#include "localbuild/plan.hpp"
#include "config/config.hpp"
#include "exec/exec.hpp"
#include "exec/hang.hpp"
#include "exec/sink.hpp"
#include "proto/types.hpp"

namespace kilnet::localbuild {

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

// Runs the planned command once (piped through the sink and the tee, or
// straight to the terminal) and answers its exit code and test counts.
// `side` is served on this thread while the child runs.
RunResult run_command(const config::Config& cfg, const localbuild::Plan& plan, const LocalOpts& opts,
                      bool piped, exec::Sink& sink, const PidFn& on_pid, const TeeFn& tee, const EndFn& on_end = {},
                      exec::Side* side = nullptr);
// run_command without a slot: mode "direct".
LocalOutcome direct(const config::Config& cfg, const localbuild::Plan& plan, const LocalOpts& opts,
                    bool piped, exec::Sink& sink);

// A command that surely cannot start (xcodebuild implied but not installed,
// a program missing or not runnable) fails the same way after any wait: its
// note is given now and its outcome answered; nothing when it may start.
std::optional<LocalOutcome> cannot_start(localbuild::Plan& plan, const LocalOpts& opts, exec::Sink& sink);

// The first PATH entry holding a regular file of that name; none when PATH
// is unset or no entry has one. Empty entries are skipped.
std::optional<fs::path> which(std::string_view name);
std::optional<fs::path> which(std::string_view name, const std::optional<std::string>& path);

// Reports a stopped hung build: the sink's note, a stream-2 line through the
// tee (followers see it) and a hangs.log record.
void hung(const config::Config& cfg, const std::vector<std::string>& argv, const fs::path& dir, exec::Sink& sink,
          const TeeFn& tee, const exec::hang::Hang& h);

}  // namespace kilnet::localbuild
