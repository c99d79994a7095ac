#pragma once
// Asking nodes how they are doing: every node probed in its own thread
// against one deadline, and a small file of recent failures
// (unreachable.json in the state directory) that keeps a node which just
// failed from being asked again for a minute.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "proto/types.hpp"
#include "remote/session.hpp"

namespace kilnet::remote {

// A probed node: its answer, or why it cannot take work (a node that
// answered but does not accept has both).
struct Candidate {
  config::NodeCfg node;
  std::optional<proto::NodeInfo> info;
  std::optional<std::string> error;
};

// How long a failure is remembered.
inline constexpr uint64_t UNREACHABLE_FOR_MS = 60000;

// One outcome per node, in node order. With the cache on, a remote node
// that failed within the last minute is not asked; its error says so and
// that naming it with --node tries it now. Probes that miss the deadline
// (timeout + 1 s) are left to finish on their own; their answers are dropped.
// When answers are still out after SLOW_WAIT, `slow` is told once whom the
// wait is for and how long it may last.
std::vector<Candidate> probe_all(const config::Config& cfg, const std::vector<config::NodeCfg>& nodes,
                                 std::chrono::seconds timeout, bool use_cache, const SlowNote& slow = {});

// "<remembered error> — <n>s ago, not retried yet" for a node that failed
// within the last minute (recently_unreachable); none otherwise.
std::optional<std::string> not_retried_yet(const config::Config& cfg, const config::NodeCfg& node);
// How a node's failure is shown where it cannot take work: "unreachable
// (<error clipped to 120 characters>)", or the error itself when the node
// was reached but kilnet there could not be heard.
std::string unreachable_text(std::string_view error);

// (age in ms, error) of a failure of this node remembered for less than a
// minute with the node's current ssh value. Unreadable files, entries of
// another ssh value and entries dated in the future count as none.
std::optional<std::pair<uint64_t, std::string>> recently_unreachable(const config::Config& cfg,
                                                                     const config::NodeCfg& node);
// Records a failure (error) or clears the node (none), holding a lock beside
// the file around the whole read-modify-write so that concurrent probes
// never bring back an entry another one just cleared. Never fails.
void mark_reachable(const config::Config& cfg, const config::NodeCfg& node, const std::optional<std::string>& error);

// Detached worker threads (probes and status questions past their deadline)
// still running. A mode that leaves some behind ends the process with
// _exit, so they never run into the destruction of static objects.
int detached_workers();

// Counts one detached worker for as long as it lives.
class WorkerToken {
 public:
  WorkerToken();
  ~WorkerToken();
  WorkerToken(const WorkerToken&) = delete;
  WorkerToken& operator=(const WorkerToken&) = delete;
};

}  // namespace kilnet::remote
