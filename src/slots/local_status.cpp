#include "slots/local_status.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/machine.hpp"
#include "exec/load.hpp"
#include "kilnet_source.hpp"
#include "kilnet_stamp.hpp"
#include "platform/procs.hpp"
#include "util/saturating.hpp"
#include "proto/msg.hpp"
#include "slots/client.hpp"
#include "slots/fsslots.hpp"
#include "slots/legacy.hpp"
#include "slots/sched.hpp"
#include "util/time.hpp"

namespace kilnet::slots::local {

namespace {

using proto::JobInfo;

// What the older shell tool's holders are shown running: it records no command.
constexpr std::string_view kLegacyCommand = "(bash kilnet)";

uint64_t elapsed_since(uint64_t now_ms, uint64_t then_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

uint64_t seconds_to_ms(uint64_t s) { return util::sat_mul(s, 1000); }

void count(Counts& busy, const std::string& key) {
  uint32_t& n = busy[key];
  if (n < UINT32_MAX) ++n;
}

}  // namespace

proto::StatusReport lockfile_status(const config::Config& cfg) {
  const FsSlots slots = FsSlots::in(cfg.state_dir());
  const uint64_t now = util::now_ms();

  proto::StatusReport report;
  report.node = cfg.local_name();
  report.mode = "lockfile";
  report.version = std::string(proto::VERSION);

  // Busy counts by raw key; "cpu" is always reported, held or not.
  Counts busy{{"cpu", 0}};

  // One running job per process: a process holding several resources holds
  // one slot file for each, and is still one build.
  // Slot files are listed in no particular order; taken in key order, a
  // process's resources read the same way in every report.
  std::map<std::string, uint32_t> given;  // the capacities the holders took their slots under
  auto holders = slots.holders(&given);
  std::stable_sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<uint32_t, size_t> by_pid;
  for (auto& [key, info] : holders) {
    count(busy, key);
    if (auto it = by_pid.find(info.pid); it != by_pid.end()) {
      auto& kept = report.running[it->second].resources;
      kept.insert(kept.end(), std::make_move_iterator(info.resources.begin()),
                  std::make_move_iterator(info.resources.end()));
      continue;
    }
    by_pid.emplace(info.pid, report.running.size());
    report.running.push_back(std::move(info));
  }
  std::stable_sort(report.running.begin(), report.running.end(),
                   [](const JobInfo& a, const JobInfo& b) { return a.pid < b.pid; });

  // The older shell tool holds build slots we cannot see in the lock files;
  // they count against "cpu" and are listed apart from our own builds.
  if (cfg.local.legacy_bridge.value_or(true)) {
    // An entry of one of the builds listed above, under another name, is
    // that build.
    std::set<uint32_t> counted;
    for (const auto& [pid, at] : by_pid) counted.insert(pid);
    for (auto& h : legacy::live_holders(cfg.legacy_root(), "build", counted)) {
      count(busy, "cpu");
      JobInfo ji;
      ji.pid = h.pid;
      ji.label = std::move(h.text);
      ji.command = std::string(kLegacyCommand);
      ji.resources = {"cpu"};
      ji.age_ms = elapsed_since(now, seconds_to_ms(h.seconds));
      report.foreign.push_back(std::move(ji));
    }
  }

  // Ticket names sort by enqueue time: their order is the queue order.
  uint32_t position = 0;
  for (auto& [path, req] : slots.tickets()) {
    JobInfo ji;
    ji.pid = req.pid;
    ji.label = std::move(req.label);
    // A stopped waiter (Ctrl-Z) keeps its place but holds nobody up.
    if (auto p = platform::system_processes().info(static_cast<pid_t>(req.pid)); p && p->stopped)
      ji.state = "stopped";
    ji.cwd = std::move(req.cwd);
    ji.command = std::move(req.command);
    for (const auto& line : req.resources) ji.resources.push_back(show_key(line.key));
    ji.age_ms = elapsed_since(now, req.enqueued_at_ms);
    ji.position = ++position;
    report.queued.push_back(std::move(ji));
  }

  // "cpu" first, then the other counted keys in byte order (the map's order).
  // The capacity is the one the running builds were given when that is
  // more than this configuration's (KILNET_SLOTS): never fewer than are busy.
  auto add = [&](const std::string& key, uint32_t n) {
    uint32_t cap = cfg.capacity(key);
    if (auto g = given.find(key); g != given.end()) cap = std::max(cap, g->second);
    report.resources.push_back({show_key(key), std::max(cap, n), n});
  };
  add("cpu", busy["cpu"]);
  for (const auto& [key, n] : busy)
    if (key != "cpu") add(key, n);

  return report;
}

proto::StatusReport status(const config::Config& cfg) {
  if (cfg.use_daemon()) {
    // Any trouble with the daemon means asking the lock files instead; the
    // reason is not worth a message, the report says which mode answered.
    if (auto report = client::status(cfg)) return std::move(*report);
  }
  return lockfile_status(cfg);
}

proto::NodeInfo this_machine(const config::Config& cfg, proto::StatusReport report) {
  proto::NodeInfo i;
  i.name = cfg.local_name();
  i.platform = std::string(config::build_platform());
  i.arch = std::string(config::build_arch());
  i.cores = config::available_cores();
  i.slots = cfg.capacity("cpu");
  if (const auto* cpu = report.resource("cpu")) i.busy = cpu->busy;
  i.queued = static_cast<uint32_t>(report.queued.size());
  i.version = std::string(proto::VERSION);
  i.proto = proto::AGENT_PROTO;
  i.mode = report.mode;
  const exec::Load load = exec::read_load();
  i.load1 = load.load1;
  i.load5 = load.load5;
  i.resources = std::move(report.resources);
  i.commit = KILNET_COMMIT12;
  i.source = KILNET_SOURCE_DIGEST;
  return i;
}

}  // namespace kilnet::slots::local
