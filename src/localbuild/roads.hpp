#pragma once
// The local build driver's roads to a slot, shared by the files that hold
// them: the daemon's (leading, or following an identical build) and the
// lock files'. Only the driver's own files include this.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "localbuild/local.hpp"
#include "localbuild/plan.hpp"
#include "config/config.hpp"
#include "proto/types.hpp"
#include "slots/client.hpp"
#include "slots/fsslots.hpp"
#include "slots/legacy.hpp"

namespace kilnet::localbuild {

namespace legacy = slots::legacy;
using Clock = std::chrono::steady_clock;

// One build on its way to a slot.
struct Build {
  const config::Config& cfg;
  const LocalOpts& opts;
  exec::Sink& sink;
  const LeaveFn& leave;
  localbuild::Plan plan;
  bool piped = false;
  Clock::time_point start;  // the wait clock, shared by every road
  proto::AcquireReq req;

  Clock::duration waited() const { return Clock::now() - start; }
  bool timed_out() const { return waited() >= opts.timeout; }
  Clock::duration left_to_wait() const {
    auto w = waited();
    return w >= opts.timeout ? Clock::duration::zero() : Clock::duration(opts.timeout) - w;
  }
  bool wants_to_leave() const { return leave && leave(); }

  // Part of a followed build's output has reached the sink: running the
  // build here now would append a second run to the first one's start.
  bool passed_on = false;
  uint32_t followed_pid = 0;

  // The daemon's answer, or why the build goes on without it.
  std::variant<LocalOutcome, std::string> daemon_road(slots::DaemonConn conn);
  LocalOutcome lead(slots::DaemonConn conn, const std::string& slots);
  LocalOutcome cut_short(const std::string& why);
  LocalOutcome lockfile_road();
  LocalOutcome lockfile_build(slots::FsGrant& grant, const std::optional<fs::path>& legacy_root);
  LocalOutcome lockfile_failure(const slots::FsFailure& f, bool left);

  // Lock-file capacities and foreign holders, shared by both roads.
  uint32_t capacity(const proto::ResourceReq& r) const {
    if (r.cap) return std::max<uint32_t>(*r.cap, 1);
    return cfg.capacity(r.key);
  }
  // Lock-file capacities (by key, of lines without their own) and foreign
  // holders read while the daemon answers, for the first look at the slot
  // files once it grants.
  std::map<std::string, uint32_t> early_cap, early_foreign;
  void read_ahead() {
    for (const auto& r : req.resources) {
      if (!r.cap) early_cap.emplace(r.key, cfg.capacity(r.key));
      early_foreign.emplace(r.key, foreign(r.key));
    }
    slots::fsslots::prepare_notes();
  }
  // Live holders of the older tool for a key; 0 with the bridge off.
  uint32_t foreign(const std::string& key) const;
  std::optional<slots::FsGrant> hold_lockfile_slots();
};

}  // namespace kilnet::localbuild
