// The lock-file road: slot files under the state folder, shared with
// builds that run without the daemon, and the legacy holders folder that
// older tools read.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "localbuild/roads.hpp"

namespace kilnet::localbuild {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using slots::FsFailure;
using slots::FsSlots;
using slots::WaitState;

// Returns 0 when the bridge is off (it is on unless configured off), when the key has no legacy
// name, or when no holder is live. For example, live holders with pids 10, 11 and 12, where 11
// holds a slot file, give 2.
uint32_t Build::foreign(const std::string& key) const {
  if (!cfg.local.legacy_bridge.value_or(true)) return 0;
  auto name = legacy::legacy_name(key);
  if (!name) return 0;
  auto live = legacy::live_holders(cfg.legacy_root(), *name);
  if (live.empty()) return 0;
  // Builds that hold slot files are counted there (this one too, once it
  // holds): an entry of one of them under another name in the holders
  // folder is that build, not one more holder.
  std::set<uint32_t> counted{static_cast<uint32_t>(::getpid())};
  for (const auto& [k, info] : FsSlots::in(cfg.state_dir()).holders()) counted.insert(info.pid);
  return static_cast<uint32_t>(std::ranges::count_if(live, [&](const auto& h) { return !counted.contains(h.pid); }));
}

// Waits for lock-file slots on the shared wait clock, then builds. A grant that a Ctrl-Z gave back
// before the build started sends the loop round again from its old place in the queue. Any failure
// to acquire goes to lockfile_failure, which reports a left wait, a timeout or a direct run.
LocalOutcome Build::lockfile_road() {
  FsSlots slots = FsSlots::in(cfg.state_dir());
  slots.announce = [this](const std::string& line) { sink.note(line); };
  const bool bridge = cfg.local.legacy_bridge.value_or(true);
  const fs::path legacy_root = bridge ? cfg.legacy_root() : fs::path();

  auto capacity = [this](const proto::ResourceReq& r) { return this->capacity(r); };
  auto foreign = [this](const std::string& key) { return this->foreign(key); };
  bool left = false;
  std::optional<Clock::time_point> last_line;
  // Returning false ends the wait; left records that the leave callback caused it, so the failure
  // is reported as left and not as an error. Queue lines go out at once, then at most one every 10
  // seconds.
  auto progress = [&](const WaitState& w) -> bool {
    if (wants_to_leave()) {
      left = true;
      return false;
    }
    auto now = Clock::now();
    if (!last_line || now - *last_line >= 10s) {
      sink.note(queue_line(w.position, w.total, w.slots, std::nullopt, w.waiting_for, opts.warn_after()));
      last_line = now;
    }
    return true;
  };

  // Made once, at the first grant, and kept across re-queues so the handlers stay installed; its
  // destructor resets the Ctrl-Z state when the road returns.
  std::optional<CtrlZ> ctrl_z;
  std::optional<slots::FsPlace> place;
  for (;;) {
    // Recomputed on each pass from the shared start, so waiting again after a Ctrl-Z does not
    // restart the timeout.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(left_to_wait());
    auto grant = slots.acquire(req, capacity, foreign, limit, progress, std::move(place));
    if (!grant) return lockfile_failure(grant.error(), left);
    if (!ctrl_z) ctrl_z.emplace();
    // start() clears the handler's pointer to this handback before it returns, so the handback
    // going out of scope at the end of the pass is never reached from the handler.
    slots::fsslots::Handback handback(slots, *grant, req);
    CtrlZ::granted(handback);
    sink.note(fmt::format("slot acquired (lock file) \u2014 building {}", req.label));
    // False when a Ctrl-Z in the granted window gave the slots back; place keeps the queue
    // position for the next acquire.
    if (!CtrlZ::start()) {
      place = handback.place(*grant);
      sink.note("stopped before the build started: its slot was given back meanwhile; waiting again in its place");
      continue;
    }
    return lockfile_build(*grant, bridge ? std::optional<fs::path>(legacy_root) : std::nullopt);
  }
}

LocalOutcome Build::lockfile_build(slots::FsGrant& grant, const std::optional<fs::path>& legacy_root) {
  // Taken before the run, so queued_ms covers only the wait, across every road.
  const uint64_t queued = ms_of(waited());
  std::optional<legacy::Published> published;
  if (legacy_root) {
    // The holders folder is published under the first resource, which plan() always puts first as
    // the main one, or "cpu" when there is none.
    std::string key = req.resources.empty() ? std::string("cpu") : req.resources.front().key;
    published = legacy::publish(*legacy_root, key, req.pid, req.label);
  }
  auto t0 = Clock::now();
  RunResult r = run_command(
      cfg, plan, opts, piped, sink,
      [&](uint32_t pid) {
        // Once the pid is known, the slot files name the build's process, and started() delivers a
        // Ctrl-Z held back during the start.
        slots::fsslots::mark_running(grant, req, pid);
        CtrlZ::started(static_cast<pid_t>(pid));
      },
      {},
      // The build is over: its slot goes now, before the output that a
      // program it left behind holds open has been drained.
      [&](const RunResult&) {
        CtrlZ::ended();
        slots::fsslots::release(grant);  // frees the slots
        if (published) published->remove();
      });
  // Measured after run_command returns, so it includes draining the output after the slot was
  // freed.
  const uint64_t ran = ms_of(Clock::now() - t0);
  sink.note(fmt::format("done (exit {}), releasing slot \u2014 next boards", r.code));
  return LocalOutcome{.tests = std::move(r.tests), .mode = "lockfile", .duration_ms = ran, .queued_ms = queued,
                      .code = r.code};
}

// A stopped or left wait reports exit 0 with left set; a timeout reports 75; any other failure
// runs the build with no slot.
LocalOutcome Build::lockfile_failure(const FsFailure& f, bool left) {
  if (f.kind == FsFailure::Stopped || left) {
    LocalOutcome o;
    o.code = 0;
    o.left = true;
    o.mode = "lockfile";
    o.queued_ms = ms_of(waited());
    return o;
  }
  if (f.kind == FsFailure::TimedOut) {
    std::string behind;
    if (!f.last.waiting_for.empty()) {
      for (const auto& w : f.last.waiting_for) {
        // The first name gets the "; waiting for " prefix and later ones a comma: "a" and "b" give
        // "; waiting for a, b".
        behind += behind.empty() ? "; waiting for " : ", ";
        behind += w;
      }
    }
    // The timeout is printed in whole seconds, rounded down.
    sink.note(fmt::format("timed out after {}s at queue #{} ({} slots busy{})", opts.timeout.count() / 1000,
                          f.last.position, f.last.slots, behind));
    LocalOutcome o;
    o.code = 75;
    o.mode = "lockfile";
    return o;
  }
  sink.note(fmt::format("cannot use lock-file slots ({}); running without a slot", f.error));
  return direct(cfg, plan, opts, piped, sink);
}

}  // namespace kilnet::localbuild
