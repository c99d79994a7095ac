#include "cli/render.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "remote/session.hpp"
#include "slots/sched.hpp"
#include "util/text.hpp"

namespace kilnet::cli::render {
namespace {


constexpr size_t kCommandChars = 80;
constexpr size_t kErrorChars = 200;

struct Cpu {
  uint32_t busy = 0;
  uint32_t cap = 1;
};

// The first "cpu" entry; a report without one shows 0 busy of 1.
Cpu cpu_of(const proto::StatusReport& r) {
  for (const auto& res : r.resources)
    if (res.key == "cpu") return {res.busy, res.cap};
  return {};
}

// Labels, commands, names and versions come from other processes and other
// machines: a line is escaped whole so none of them can drive the terminal
// or start a line of its own.
void add_line(std::string& out, std::string_view line) {
  out += util::escaped(line);
  out += '\n';
}

uint64_t age_s(const proto::JobInfo& j) { return j.age_ms / 1000; }

// The label as a person reads it: how the job stands follows in parentheses.
std::string labelled(const proto::JobInfo& j) {
  if (j.state.empty()) return j.label;
  return fmt::format("{} ({})", j.label, j.state);
}

std::string hold_warning(const proto::JobInfo& j, uint64_t hold_warn_s) {
  if (age_s(j) < hold_warn_s) return {};
  return fmt::format(
      " ⚠ held {}s — likely RUNNING an app under kilnet, not building; use --then or launch the app "
      "unwrapped",
      age_s(j));
}

std::string building_line(const proto::JobInfo& j, uint64_t hold_warn_s) {
  return fmt::format("  building: pid {} — {} ({}s){}{}", j.pid, labelled(j), age_s(j), hold_warning(j, hold_warn_s),
                     detail(j));
}

std::string queue_line(const proto::JobInfo& j) {
  return fmt::format("  queue #{}: pid {} — {} (waiting {}s){}", j.position.value_or(0), j.pid, labelled(j), age_s(j),
                     detail(j));
}

std::string coalesced(const proto::JobInfo& j) {
  if (j.followers.empty()) return {};
  return fmt::format("  (+{} coalesced: pid {})", j.followers.size(), join_pids(j.followers));
}

}  // namespace

std::string join_pids(const std::vector<uint32_t>& pids) { return fmt::format("{}", fmt::join(pids, ", ")); }

std::string detail(const proto::JobInfo& job) {
  std::vector<std::string> parts;
  if (!job.command.empty()) parts.push_back(util::clip(job.command, kCommandChars));
  std::vector<std::string_view> others;
  for (const auto& key : job.resources)
    if (key != "cpu") others.push_back(key);
  if (!others.empty()) parts.push_back(fmt::format("{}", fmt::join(others, ", ")));
  if (parts.empty()) return {};
  return fmt::format("  [{}]", fmt::join(parts, "; "));
}

std::string local(const proto::StatusReport& r, uint64_t hold_warn_s) {
  std::string out;
  const Cpu cpu = cpu_of(r);
  out += fmt::format("slots: {}/{} busy\n", cpu.busy, cpu.cap);

  for (const auto& j : r.running) add_line(out, building_line(j, hold_warn_s) + coalesced(j));

  // A holder this scheduler does not own: its command is all we know of it,
  // so it is shown whole.
  for (const auto& j : r.foreign)
    add_line(out, fmt::format("  building: pid {} — {} ({}s){}  [{}]", j.pid, labelled(j), age_s(j),
                              hold_warning(j, hold_warn_s), j.command));

  for (const auto& j : r.queued) {
    std::string line = queue_line(j);
    if (!j.waiting_for.empty()) line += fmt::format(" — waiting for {}", fmt::join(j.waiting_for, ", "));
    add_line(out, line + coalesced(j));
  }

  for (const auto& j : r.remote)
    add_line(out, fmt::format("  remote: pid {} → {} — {} ({}s)  [{}]", j.pid, j.remote.value_or(""), labelled(j),
                              age_s(j), util::clip(j.command, kCommandChars)));

  std::vector<std::string> shown;
  for (const auto& res : r.resources) {
    // Xcode is listed even when idle, so that its capacity is visible.
    if ((res.key != "cpu" && res.busy > 0) || res.key == "xcode")
      shown.push_back(fmt::format("{} {}/{}", slots::show_key(res.key), res.busy, res.cap));
  }
  if (!shown.empty()) add_line(out, fmt::format("  resources: {}", fmt::join(shown, " · ")));

  add_line(out, fmt::format("node {} (this machine) · {} · kilnet {}", r.node, r.mode, r.version));
  return out;
}

std::string remote(std::string_view node, std::string_view ssh_label,
                   const std::expected<proto::StatusReport, std::string>& report, uint64_t hold_warn_s) {
  std::string out;
  if (!report) {
    // A node reached over ssh that has no kilnet to answer is not unreachable.
    const std::string_view state = remote::reached_without_kilnet(report.error()) ? "" : "unreachable: ";
    add_line(out, fmt::format("{} ({}) · {}{}", node, ssh_label, state, util::clip(report.error(), kErrorChars)));
    return out;
  }
  const auto& r = *report;
  const Cpu cpu = cpu_of(r);
  std::string head =
      fmt::format("{} ({}) · {} · kilnet {} · cpu {}/{} busy", node, ssh_label, r.mode, r.version, cpu.busy, cpu.cap);
  if (!r.queued.empty()) head += fmt::format(", {} queued", r.queued.size());
  add_line(out, head);
  for (const auto& j : r.running) add_line(out, building_line(j, hold_warn_s));
  for (const auto& j : r.foreign) add_line(out, building_line(j, hold_warn_s));
  for (const auto& j : r.queued) add_line(out, queue_line(j));
  return out;
}

}  // namespace kilnet::cli::render
