// The offload finder and its background watcher.
#include "remote/offload.hpp"

#include <algorithm>
#include <thread>

#include "remote/choose.hpp"
#include "remote/probe.hpp"
#include "remote/secrets.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/worker.hpp"

namespace kilnet::remote::offload {

using namespace std::chrono_literals;

namespace {

using kilnet::util::trim;

bool admitted(const config::NodeCfg& n, const std::vector<std::string>& names) {
  // An empty list admits every node. Otherwise a match on the name or on any alias admits it.
  if (names.empty()) return true;
  for (const auto& want : names) {
    if (want == n.name) return true;
    if (std::find(n.aliases.begin(), n.aliases.end(), want) != n.aliases.end()) return true;
  }
  return false;
}

}  // namespace

Overload overloaded(const config::Config& cfg, const exec::Load& load) {
  const auto per_core = load.per_core();
  // Without a load figure, the machine counts as not overloaded.
  if (!per_core) return {};
  return {*per_core > cfg.offload.max_load(), per_core};
}

std::vector<config::NodeCfg> targets(const config::Config& cfg, const localbuild::Plan& plan,
                                     const config::EnvLookup& env) {
  std::vector<config::NodeCfg> out;
  for (auto& n : cfg.all_nodes(env)) {
    if (!n.ssh) continue;
    std::string ssh(trim(*n.ssh));
    // Nodes without ssh, with only blank ssh, or with "local" are never targets.
    if (ssh.empty() || ssh == "local") continue;
    if (!admitted(n, cfg.offload.nodes)) continue;
    // Any reason from capable excludes the node.
    if (capable(n, plan)) continue;
    out.push_back(std::move(n));
  }
  return out;
}

Found find(const config::Config& cfg, const localbuild::Plan& plan, const fs::path& cwd,
           const PrepOpts& opts, const SlowNote& slow) {
  auto nodes = targets(cfg, plan);
  if (nodes.empty()) return std::nullopt;
  const double max_load = cfg.offload.max_load();
  std::vector<Candidate> free;
  for (auto& c : probe_all(cfg, nodes, 10s, true, slow))
    if (!busy(c, plan, max_load)) free.push_back(std::move(c));
  if (free.empty()) return std::nullopt;
  std::stable_sort(free.begin(), free.end(), [&](const Candidate& a, const Candidate& b) {
    return rank(a, plan, max_load) < rank(b, plan, max_load);
  });
  const Candidate& best = free.front();
  // The source is prepared only once a node is chosen, and only for that node.
  auto src = prepare_source(cfg, cwd, plan.argv, opts.head, opts.include_untracked, opts.allow_missing);
  if (!src) return std::unexpected(src.error());
  if (auto refusal = refuse_committed_secrets(cfg, *src, best.node.name)) return std::unexpected(*refusal);
  return Offer{best.node, std::move(*src), line(best)};
}

// ---- the watcher

namespace {

// Waits `d` in 100 ms steps; false when the watcher must end (stopped, or
// the build stopped calling ready).
bool wait_alive(Offloader::Shared& s, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (s.stop.load()) return false;
    // sat_add keeps a heartbeat near the top of the range from wrapping, so the watcher does not
    // end too early.
    if (util::now_ms() > util::sat_add(s.heartbeat_ms.load(), STALE_MS)) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Sleeping at most 100 ms at a time lets a stop or a stale heartbeat be seen within that time.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, until - now));
  }
}

void watch(std::shared_ptr<Offloader::Shared> s, Offloader::Finder finder, std::chrono::milliseconds after,
           std::chrono::milliseconds pause) {
  WorkerToken token;
  // The first search waits `after`. A zero wait only checks that the watcher should still run.
  if (wait_alive(*s, after)) {
    while (wait_alive(*s, 0ms)) {
      Found found = util::caught(finder, {.prefix = "the offload search failed: "});
      if (!found) {
        // An error is sent once and ends the watcher with no retry.
        s->rx.send(std::unexpected(found.error()));
        break;
      }
      if (*found) {
        s->rx.send(std::move(**found));
        break;
      }
      // When no node was free, the watcher waits `pause` and searches again while the build still
      // waits.
      if (!wait_alive(*s, pause)) break;
    }
  }
  // Set on every exit path, including a stop during the first wait.
  s->ended.store(true);
}

}  // namespace

Offloader Offloader::start(const config::Config& cfg, const localbuild::Plan& plan, const fs::path& cwd,
                           const PrepOpts& opts, std::chrono::milliseconds after) {
  // The lambda captures copies of cfg, plan, cwd and opts, so the detached thread never refers to
  // the caller's objects.
  return start_with([cfg, plan, cwd, opts] { return find(cfg, plan, cwd, opts); }, after);
}

Offloader Offloader::start_with(Finder finder, std::chrono::milliseconds after, std::chrono::milliseconds pause) {
  auto s = std::make_shared<Shared>();
  // The first heartbeat lies in the future: the build calls ready only once
  // it waits for its slot, and the steps before that may take seconds.
  s->heartbeat_ms.store(util::sat_add(util::now_ms(), START_GRACE_MS));
  // The thread is detached. The shared state lives as long as either the Offloader or the watcher
  // holds it.
  std::thread(watch, s, std::move(finder), after, pause).detach();
  return Offloader(std::move(s));
}

Offloader::~Offloader() {
  // A moved-from Offloader holds no shared state, and so stops nothing.
  if (shared) shared->stop.store(true);
}

bool Offloader::ready() {
  // The heartbeat is refreshed on every call, even after an offer, before anything is read.
  shared->heartbeat_ms.store(util::now_ms());
  // Once an offer is held, the channel is not read again.
  if (offer) return true;
  auto item = shared->rx.try_recv();
  if (!item) return false;
  if (*item) {
    offer = std::move(**item);
    return true;
  }
  // The watcher has ended after an error, so this and later calls return false.
  pending_note = item->error();
  return false;
}

}  // namespace kilnet::remote::offload
