/*
 * Implements the hang watchdog: sampling a child's process tree, the quiet-period rule, and the
 * text for users and hangs.log. poll throttles sampling to the interval, walks the tree
 * breadth-first through the process table and passes the sample to feed. feed compares each pid's
 * CPU time with the previous sample, keeps quiet_since and cpu_used, and reports the quiet length
 * once it reaches hang_after. output restarts a running quiet period whenever build output
 * arrives.
 */
#include "exec/hang.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/host.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"


namespace kilnet::exec::hang {

using namespace std::chrono_literals;

bool is_engine(std::string_view name) { return name == "xcodebuild" || name == "SWBBuildService"; }

std::string Hang::tree() const {
  std::string out;
  for (const auto& p : procs) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", p.pid, p.name);
  }
  return out;
}

std::string Hang::engines() const {
  std::string out;
  for (const auto& p : procs) {
    if (!is_engine(p.name)) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", p.name, p.pid);
  }
  // With no engine in the sample, the root alone names the tree.
  if (out.empty() && !procs.empty()) out = fmt::format("{} {}", procs[0].name, procs[0].pid);
  return out;
}

Watch::Watch(Nanos limit, const platform::ProcessTable& t) : table(&t) {
  // Example: a 60 s limit gives an interval of 6 s, clamped to 5 s, and a threshold of 60,000,000
  // ns (60 ms). A 1 s limit gives 100 ms and 1 ms.
  hang_after = limit <= 100ms ? Nanos(100ms) : limit;
  interval = std::clamp<Nanos>(hang_after / 10, 50ms, 5s);
  cpu_threshold = static_cast<uint64_t>(hang_after.count()) / 1000;
}

std::optional<Hang> Watch::poll(pid_t pid, Instant now) {
  // The first call always samples, since next_sample starts out absent.
  if (next_sample && now < *next_sample) return std::nullopt;
  next_sample = now + interval;
  auto sample = hang::tree(pid, *table);
  // An empty tree, such as a gone or unreadable child, leaves all state untouched.
  if (sample.empty()) return std::nullopt;
  if (auto idle = feed(now, sample)) return Hang{std::move(sample), *idle};
  return std::nullopt;
}

std::optional<Nanos> Watch::feed(Instant now, const std::vector<Proc>& sample) {
  // A different process count, or a pid absent from the last sample, marks the tree as changed.
  // Only CPU increases count, added with saturation.
  bool changed = sample.size() != last_cpu.size();
  uint64_t delta = 0;
  for (const auto& p : sample) {
    auto it = last_cpu.find(p.pid);
    if (it == last_cpu.end()) {
      changed = true;
      continue;
    }
    if (p.cpu_ns > it->second) delta = util::sat_add(delta, p.cpu_ns - it->second);
  }
  // The map is rebuilt from this sample, so pids that have gone are forgotten.
  last_cpu.clear();
  for (const auto& p : sample) last_cpu[p.pid] = p.cpu_ns;

  // A sample long after the previous one means this process (and with it,
  // usually, the build) was suspended, as with Ctrl-Z and fg: the time in
  // between says nothing about the build, so the quiet period starts over.
  bool resumed = last_sample && now - *last_sample > 2 * interval + 1s;
  last_sample = now;

  if (std::none_of(sample.begin(), sample.end(), [](const Proc& p) { return is_engine(p.name); })) {
    quiet_since.reset();
    return std::nullopt;
  }
  uint64_t used = util::sat_add(cpu_used, delta);
  // The quiet period continues only for an unchanged tree, no resume, a period already running,
  // and cumulative CPU below the threshold. Anything else, including the first sample with an
  // engine, restarts it at now. Example: with a 60 ms threshold, deltas of 20, 30 and 15 ms reach
  // 65 ms and restart it.
  if (!changed && !resumed && quiet_since && used < cpu_threshold) {
    cpu_used = used;
    Nanos quiet = now - *quiet_since;
    if (quiet >= hang_after) return quiet;
    return std::nullopt;
  }
  quiet_since = now;
  cpu_used = 0;
  return std::nullopt;
}

void Watch::output(Instant now) {
  // Without an engine, output must not start a quiet period.
  if (!quiet_since) return;
  quiet_since = now;
  cpu_used = 0;
}

namespace os {

std::optional<Proc> proc(pid_t pid, const platform::ProcessTable& table) {
  auto info = table.info(pid);
  if (!info) return std::nullopt;
  Proc p;
  std::string_view name = info->name;
  // The name is cut at 256 bytes before lossy conversion, so a cut through a multibyte character
  // becomes a replacement character.
  p.name = util::lossy_utf8(name.substr(0, 256));
  p.cpu_ns = info->cpu_ns;
  p.pid = static_cast<uint32_t>(pid);
  p.start_time = info->start_time;
  return p;
}

std::vector<pid_t> children_of(pid_t pid, const platform::ProcessTable& table) {
  auto kids = table.children(pid);
  std::erase_if(kids, [](pid_t p) { return p <= 0; });
  return kids;
}

}  // namespace os

std::vector<Proc> tree(pid_t pid, const platform::ProcessTable& table) {
  std::vector<Proc> out;
  if (pid < 2) return out;
  auto root = os::proc(pid, table);
  if (!root) return out;
  out.push_back(std::move(*root));
  std::unordered_set<uint32_t> seen{static_cast<uint32_t>(pid)};
  // out doubles as the breadth-first queue. The cap is checked once per expanded parent, so all of
  // that parent's children are added and the result can pass TREE_CAP.
  for (size_t i = 0; i < out.size() && out.size() < TREE_CAP; ++i) {
    for (pid_t c : os::children_of(static_cast<pid_t>(out[i].pid), table)) {
      // The seen set keeps a cycle in the table from repeating pids. An unreadable child is
      // skipped without being marked seen.
      if (c <= 1 || seen.contains(static_cast<uint32_t>(c))) continue;
      auto p = os::proc(c, table);
      if (!p) continue;
      seen.insert(static_cast<uint32_t>(c));
      out.push_back(std::move(*p));
    }
  }
  return out;
}

namespace {

std::string idle_text(const Hang& h) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.idle).count();
  // A negative idle time is shown as 0.
  return util::human_ms(ms < 0 ? 0 : static_cast<uint64_t>(ms));
}

}  // namespace

std::string message(const Hang& h) {
  return fmt::format(
      "build hung (no CPU for {0}), killed: {1} used no CPU and printed nothing for {0}; the slot is released. "
      "Re-run the build: exit {2} means kilnet stopped it, not that it failed. A step that is rightly idle and "
      "silent that long can raise the limit (KILNET_HANG_AFTER=<seconds>, [local] hang_after_s)",
      idle_text(h), h.engines(), EXIT_HUNG);
}

std::string local_record(std::string_view machine, uint32_t pid, const std::filesystem::path& dir,
                         const std::vector<std::string>& argv, const Hang& h) {
  // The joined argv is clipped to 200 so one record stays a short line.
  return fmt::format("{} pid {} {}: {} \u2014 hung, no CPU for {}; killed {}; exit {}", machine, pid,
                     util::tilde(dir), util::clip(util::join(argv, " "), 200), idle_text(h), h.tree(), EXIT_HUNG);
}

std::string job_record(std::string_view node, std::string_view job, std::string_view requester,
                       const std::vector<std::string>& argv, const Hang& h) {
  return fmt::format("{} job {} for {}: {} \u2014 hung, no CPU for {}; killed {}; exit {}", node, job, requester,
                     util::clip(util::join(argv, " "), 200), idle_text(h), h.tree(), EXIT_HUNG);
}

std::filesystem::path log_path(const std::filesystem::path& state_dir) { return state_dir / "hangs.log"; }

void log(const std::filesystem::path& state_dir, std::string_view record, uint64_t now_ms) {
  std::string line = util::utc_stamp(now_ms);
  line += ' ';
  line += record;
  line += '\n';
  util::append_log(log_path(state_dir), line);
}

void log(const std::filesystem::path& state_dir, std::string_view record) {
  // Uses the wall clock, because the stamp is a UTC date.
  log(state_dir, record, util::now_ms());
}

}  // namespace kilnet::exec::hang
