// The offload decision and the hand-over to an offload node.
#include "cli/offload.hpp"

#include <charconv>

#include <fmt/format.h>

#include "localbuild/coalesce.hpp"
#include "cli/build.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli {

namespace offload = remote::offload;

namespace {

using kilnet::util::trim;

bool stop_asked() { return stop_signal() != 0; }

// Builds here unless a stop arrived: then nothing more starts.
Offloaded here(const config::Config& cfg, const localbuild::LocalOpts& opts, exec::Sink& sink) {
  if (stop_asked()) return 128 + stop_signal();
  return localbuild::run_or_leave(cfg, opts, sink, stop_asked);
}

bool asked_for(const BuildArgs& args, const config::EnvLookup& env) {
  if (args.offload) return *args.offload;  // --no-offload always wins
  auto v = env("KILNET_OFFLOAD");
  if (!v || !util::valid_utf8(*v)) return false;
  std::string t(trim(*v));
  return !t.empty() && t != "0";
}

// A live holder in KILNET_HELD: this build is nested in another one.
bool nested(const config::Config& cfg, const config::EnvLookup& env) {
  auto held = env("KILNET_HELD");
  if (!held || held->empty() || !util::valid_utf8(*held)) return false;
  return !localbuild::held_by(*held, cfg.state_dir(env), cfg.local_name()).has_value();
}

// A limit as the user wrote it, in plain decimals: "0.00001", never "1e-05".
std::string decimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string loaded(const config::Config& cfg, double per_core) {
  return fmt::format("{} is loaded ({:.1f}/core, limit {})", cfg.local_name(), per_core,
                     decimal(cfg.offload.max_load()));
}

// Waits here, the finder looking in the background; a held offer takes the
// build away from the queue.
Offloaded wait_here(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd,
                    const localbuild::LocalOpts& opts, const localbuild::Plan& plan, exec::Sink& sink,
                    const RemoteFn& remote) {
  const offload::PrepOpts prep{args.head, !args.tracked_only, args.allow_missing};
  const uint64_t after_s = cfg.offload.after_s.value_or(30);
  auto finder = offload::Offloader::start(
      cfg, plan, cwd, prep, util::sat_seconds(after_s));
  auto leave = [&finder] {
    if (stop_asked()) return true;
    bool ready = finder.ready();
    if (auto note = std::exchange(finder.pending_note, std::nullopt))
      exec::write_stream(2, "kilnet: not offloading: " + *note + "\n");
    return ready;
  };
  localbuild::LocalOutcome outcome = localbuild::run_or_leave(cfg, opts, sink, leave);
  if (outcome.left && finder.offer && !stop_asked()) {
    auto offer = std::move(*finder.offer);
    return run_offer(cfg, opts, offer, "queued here for " + util::human_ms(outcome.queued_ms), sink, remote);
  }
  return outcome;
}

}  // namespace

std::optional<localbuild::Plan> offload_plan(const config::Config& cfg, const BuildArgs& args,
                                                    const std::filesystem::path& cwd, const config::EnvLookup& env) {
  if (!asked_for(args, env)) return std::nullopt;
  if (args.then || args.clean) return std::nullopt;
  if (nested(cfg, env)) return std::nullopt;
  auto plan = localbuild::plan(args.command, cwd, env, args.lock, std::nullopt);
  if (!plan.offloadable()) return std::nullopt;
  return plan;
}

Offloaded run_offer(const config::Config& cfg, const localbuild::LocalOpts& opts, const offload::Offer& offer,
                    const std::string& reason, exec::Sink& sink, const RemoteFn& remote) {
  const std::string& name = offer.target_node.name;
  sink.note(fmt::format("offload \u2192 {0}: {1}; {2} (products stay on {0}; --no-offload builds here)", name, reason,
                        offer.candidate_line));
  if (stop_asked()) return 128 + stop_signal();
  auto code = remote(offer.target_node, offer.prepared_source);
  if (code) return *code;
  // A stop ends the remote run by stopping its helpers: not a failure to
  // make up for here.
  if (stop_asked()) return 128 + stop_signal();
  sink.note(fmt::format("offload to {} failed ({}) \u2014 building here", name, code.error()));
  return here(cfg, opts, sink);
}

Offloaded offloaded(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd,
                    const localbuild::LocalOpts& opts, const localbuild::Plan& plan, exec::Sink& sink,
                    const RemoteFn& remote, const exec::Load& load) {
  auto over = offload::overloaded(cfg, load);
  if (over.over) {
    const double per_core = over.per_core.value_or(0);
    // A node that is slow to answer is said while the build waits for it.
    auto found = offload::find(cfg, plan, cwd, {args.head, !args.tracked_only, args.allow_missing},
                               [&sink](const std::string& t) { sink.note(t); });
    if (stop_asked()) return 128 + stop_signal();
    if (!found) {
      sink.note("not offloading: " + found.error());
      return here(cfg, opts, sink);
    }
    if (*found) return run_offer(cfg, opts, **found, loaded(cfg, per_core), sink, remote);
    sink.note(loaded(cfg, per_core) + " but no offload node is free \u2014 queueing here");
  }
  return wait_here(cfg, args, cwd, opts, plan, sink, remote);
}

}  // namespace kilnet::cli
