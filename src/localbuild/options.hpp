#pragma once
// What one local build is asked to do, and what it answers: the options the
// command line and the environment give, and the outcome every road of the
// local build driver reports the same way.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/variables.hpp"
#include "proto/types.hpp"

namespace kilnet::localbuild {

namespace fs = std::filesystem;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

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
  std::chrono::milliseconds timeout{std::chrono::seconds(config::kWait.fallback)};  // longest wait for a slot
  bool timeout_option = false;  // the wait was given with --timeout (which KILNET_TIMEOUT cannot lengthen)
  std::optional<std::chrono::milliseconds> hang_after{std::chrono::seconds(config::kHangAfter.fallback)};  // none: no watchdog
  // How long a daemon may stay silent while the build waits on it before the
  // build gives it up and goes on with lock-file slots.
  std::chrono::milliseconds daemon_silence{std::chrono::seconds(30)};
  uint64_t hold_warn = config::kHoldWarn.fallback;  // seconds a holder may hold before queue lines warn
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

// Whole milliseconds of a duration; none below zero.
inline uint64_t ms_of(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace kilnet::localbuild
