#pragma once
// The local build driver: runs one build command on this machine under a
// build slot. It plans the command, lets builds nested inside a kilnet build
// run at once, asks the per-user daemon for slots (as leader, or following
// an identical build already in flight), falls back to lock-file slots when
// there is no daemon and runs the build without a slot when those fail too.
// Every line of output and progress goes through a Sink.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localbuild/command.hpp"
#include "localbuild/options.hpp"
#include "localbuild/signals.hpp"
#include "config/config.hpp"
#include "exec/sink.hpp"
#include "proto/types.hpp"

namespace kilnet::localbuild {

// Polled while the build waits; true gives up the wait.
using LeaveFn = std::function<bool()>;

// run_or_leave with a leave callback that never fires.
LocalOutcome run(const config::Config& cfg, const LocalOpts& opts, exec::Sink& sink);
// The whole build: plan, nesting, slot (daemon, lock files or none), run.
// Never fails: every problem becomes a note and a fallback or an exit code.
LocalOutcome run_or_leave(const config::Config& cfg, const LocalOpts& opts, exec::Sink& sink, const LeaveFn& leave);

// One queue line for the sink.
std::string queue_line(uint32_t position, uint32_t total, std::string_view slots,
                       const std::optional<proto::JobInfo>& oldest, const std::vector<std::string>& waiting_for,
                       uint64_t warn_s);

}  // namespace kilnet::localbuild
