// Node choice: capability, busyness, ranking, `--node auto`, and this
// machine's own probe answer.
#include "remote/choose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/machine.hpp"
#include "config/paths.hpp"
#include "proto/msg.hpp"
#include "slots/local_status.hpp"
#include "transport/transport.hpp"
#include "util/text.hpp"

namespace kilnet::remote {

namespace {

using kilnet::util::join;

}  // namespace

std::optional<std::string> capable(const config::NodeCfg& node, const localbuild::Plan& plan) {
  // Xcode and Swift plans refuse only nodes that name another platform; a node with no platform
  // set is not refused for this.
  if ((plan.tool == localbuild::Tool::Xcode || plan.tool == localbuild::Tool::Swift) && !node.platform.empty() &&
      node.platform != "macos")
    return fmt::format("needs {}, is {}", "macos", node.platform);
  const bool remote = transport::is_remote(node);
  // A local node with no tags gets the default tags. A remote node with no tags has none, so a
  // plan that requires "rust" gives "has no rust".
  const std::vector<std::string> tags = (!node.tags.empty() || remote) ? node.tags : config::default_tags();
  for (const auto& t : plan.required_tags())
    if (std::find(tags.begin(), tags.end(), t) == tags.end()) return "has no " + t;
  return std::nullopt;
}

std::optional<std::string> busy(const Candidate& c, const localbuild::Plan& plan, double max_load) {
  // A missing answer is reported before any error.
  if (!c.info) return std::string("no answer");
  if (c.error) return *c.error;
  const auto& i = *c.info;
  // Free slots are checked first: 4 busy of 4 slots gives "4/4 busy".
  if (i.busy >= i.slots) return fmt::format("{}/{} busy", i.busy, i.slots);
  // Only resources from index 1 onward are checked here. A resource the node does not report never
  // makes it busy.
  for (size_t k = 1; k < plan.resources.size(); ++k) {
    const auto* r = i.resource(plan.resources[k].key);
    if (r && r->busy >= r->cap) return fmt::format("{} {}/{} busy", r->key, r->busy, r->cap);
  }
  // Load counts only when the node reports it.
  if (auto l = i.load_per_core(); l && *l > max_load) return fmt::format("load {:.1f}/core", *l);
  return std::nullopt;
}

std::string line(const Candidate& c) {
  if (c.error) return fmt::format("{}: {}", c.node.name, *c.error);
  if (!c.info) return fmt::format("{}: no answer", c.node.name);
  const auto& i = *c.info;
  std::string out = fmt::format("{} {}/{} busy", c.node.name, i.busy, i.slots);
  if (i.queued != 0) out += fmt::format(", {} queued", i.queued);
  if (auto l = i.load_per_core()) out += fmt::format(", load {:.1f}/core", *l);
  return out;
}

RankKey rank(const Candidate& c, const localbuild::Plan& plan, double max_load) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const bool is_busy = busy(c, plan, max_load).has_value();
  const bool remote = transport::is_remote(c.node);
  // An unanswered node gets the worst queued, load and core values; being busy, it already sorts
  // after every free node.
  if (!c.info) return {is_busy, kMax, remote, c.node.guest, kMax, kMax};
  uint32_t load = 0;
  if (auto l = c.info->load_per_core()) {
    const double scaled = *l * 1000.0;
    // 0.75 per core becomes 750. NaN or values at or above the maximum fail the first test and
    // become kMax; negative values become 0.
    load = !(scaled < static_cast<double>(kMax)) ? kMax : scaled > 0 ? static_cast<uint32_t>(scaled) : 0;
  }
  // More cores rank first: the key holds the complement.
  return {is_busy, c.info->queued, remote, c.node.guest, load, kMax - c.info->cores};
}

std::expected<std::pair<config::NodeCfg, std::string>, std::string> choose(const config::Config& cfg,
                                                                           const localbuild::Plan& plan,
                                                                           const SlowNote& slow) {
  std::vector<config::NodeCfg> able;
  std::vector<std::string> refused;
  // Nodes are split in configuration order; the refused ones keep their reasons for the messages.
  for (const auto& n : cfg.all_nodes()) {
    if (auto why = capable(n, plan))
      refused.push_back(fmt::format("{}: {}", n.name, *why));
    else
      able.push_back(n);
  }
  if (able.empty()) return std::unexpected(fmt::format("no configured node can run this ({})", join(refused, "; ")));

  // Only capable nodes are probed, each given ten seconds.
  auto cands = probe_all(cfg, able, std::chrono::seconds(10), true, slow);
  const double max_load = cfg.offload.max_load();
  std::vector<const Candidate*> eligible;
  // Nodes that gave an answer without an error are eligible even when busy. Busy ones sort after
  // free ones, so a busy node is chosen only when every answering node is busy.
  for (const auto& c : cands)
    if (c.info && !c.error) eligible.push_back(&c);
  // The stable sort keeps probe order among equal keys; rank is recomputed at each comparison.
  std::stable_sort(eligible.begin(), eligible.end(), [&](const Candidate* a, const Candidate* b) {
    return rank(*a, plan, max_load) < rank(*b, plan, max_load);
  });
  std::vector<std::string> lines;
  for (const auto& c : cands) lines.push_back(line(c));
  // The note lists every probed node first, then every refused one.
  for (auto& r : refused) lines.push_back(std::move(r));
  if (eligible.empty()) return std::unexpected(fmt::format("no capable node is reachable ({})", join(lines, "; ")));
  return std::pair{eligible.front()->node, fmt::format("auto \u2192 {} ({})", eligible.front()->node.name,
                                                        join(lines, "; "))};
}

proto::NodeInfo local_info(const config::Config& cfg) {
  proto::NodeInfo i = slots::local::this_machine(cfg, slots::local::status(cfg));
  // This machine's own answer always says it accepts.
  i.accepting = true;
  return i;
}

}  // namespace kilnet::remote
