#pragma once
// Finding another machine for a build that would otherwise wait here: the
// overload check, the nodes that may take a build, the search (probe, free
// candidates, rank, prepare the source, committed-secret check) and the
// Offloader, which searches in the background while a build waits for a
// local slot. It only chooses and prepares; it never runs the build.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/channel.hpp"
#include "config/config.hpp"
#include "exec/load.hpp"
#include "localbuild/plan.hpp"
#include "remote/session.hpp"
#include "remote/source.hpp"

namespace kilnet::remote::offload {

namespace fs = std::filesystem;

// A chosen node and the source prepared for it.
struct Offer {
  config::NodeCfg target_node;
  Source prepared_source;
  std::string candidate_line;  // the chosen candidate's one-line description
};

// How the source is prepared (set by the front end from its flags).
struct PrepOpts {
  bool head = false;
  bool include_untracked = true;
  bool allow_missing = false;
};

struct Overload {
  bool over = false;
  std::optional<double> per_core;  // none without a load figure
};
// Whether the load per core exceeds [offload] max_load_per_core (1.0 unset).
Overload overloaded(const config::Config& cfg, const exec::Load& load = exec::read_load());

// The ssh nodes, admitted by [offload] nodes (names or aliases; empty admits
// all), that can run the plan; in configuration order.
std::vector<config::NodeCfg> targets(const config::Config& cfg, const localbuild::Plan& plan,
                                     const config::EnvLookup& env = config::process_env());

// An offer, nothing (no node is free now) or an error text.
using Found = std::expected<std::optional<Offer>, std::string>;
// `slow` is told once when answers are still out after a few seconds.
Found find(const config::Config& cfg, const localbuild::Plan& plan, const fs::path& cwd,
           const PrepOpts& opts, const SlowNote& slow = {});

// The time a waiting build has before its first `ready` call counts: the
// steps before the slot wait (the coalescing key, the daemon connection)
// may take several seconds, and the watcher must not end during them.
inline constexpr uint64_t START_GRACE_MS = 10'000;
// A heartbeat older than this ends the watcher: the build no longer waits.
inline constexpr uint64_t STALE_MS = 5'000;

// Searches in the background while the build waits here. Dropping it stops
// the watcher within 100 ms (or when a search in progress returns).
class Offloader {
 public:
  using Finder = std::function<Found()>;

  static Offloader start(const config::Config& cfg, const localbuild::Plan& plan, const fs::path& cwd,
                         const PrepOpts& opts, std::chrono::milliseconds after);
  // The same watcher over any search (tests give their own).
  static Offloader start_with(Finder finder, std::chrono::milliseconds after,
                              std::chrono::milliseconds pause = std::chrono::seconds(5));

  Offloader(Offloader&&) = default;
  Offloader& operator=(Offloader&&) = default;
  ~Offloader();

  // The waiting build's heartbeat; never blocks. True once an offer is held.
  bool ready();

  std::optional<Offer> offer;
  // An error the watcher reported, for the front end to print once and clear.
  std::optional<std::string> pending_note;

  struct Shared {
    util::Channel<std::expected<Offer, std::string>> rx;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> heartbeat_ms{0};
    std::atomic<bool> ended{false};  // the watcher has returned
  };
  // Shared with the watcher (tests read `ended`).
  std::shared_ptr<Shared> shared;

 private:
  explicit Offloader(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
};

}  // namespace kilnet::remote::offload
