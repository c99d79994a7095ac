#pragma once
// Choosing a node for a build: whether a node can run a planned build at all
// (capable), whether it can run it now (busy), the order among candidates
// (rank), `--node auto` (choose), and this machine's own answer (local_info).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "config/config.hpp"
#include "localbuild/plan.hpp"
#include "proto/types.hpp"
#include "remote/probe.hpp"

namespace kilnet::remote {

// Nothing when the node can run the plan, else why not ("has no rust").
std::optional<std::string> capable(const config::NodeCfg& node, const localbuild::Plan& plan);

// Why the candidate cannot take the build now, or nothing.
std::optional<std::string> busy(const Candidate& c, const localbuild::Plan& plan, double max_load);
// "<name>: <error>", "<name>: no answer", or "<name> 1/4 busy, 2 queued, load 0.5/core".
std::string line(const Candidate& c);

// Smaller first: busy, queued, remote, guest, load per core (x1000), more cores.
using RankKey = std::tuple<bool, uint32_t, bool, bool, uint32_t, uint32_t>;
RankKey rank(const Candidate& c, const localbuild::Plan& plan, double max_load);

// `--node auto`: the best reachable capable node and the note saying why.
// `slow` hears of a probe that takes long (probe_all).
std::expected<std::pair<config::NodeCfg, std::string>, std::string> choose(const config::Config& cfg,
                                                                           const localbuild::Plan& plan,
                                                                           const SlowNote& slow = {});

// This machine's answer, without an agent.
proto::NodeInfo local_info(const config::Config& cfg);

}  // namespace kilnet::remote
