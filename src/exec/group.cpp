/*
 * Finds and stops processes that are no longer this process's children, by reading the system
 * process table rather than waiting on pids. group_members lists a group's live members, and
 * stop_group escalates from SIGTERM to SIGKILL on a group and on the process trees of its members.
 * stop_marked finds processes by an environment entry. It hands the ones that lead their own group
 * to stop_group and signals the rest one by one. Every late SIGKILL to a single pid first checks
 * the start time recorded before the first signal.
 */
#include "exec/group.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "exec/hang.hpp"
#include "platform/procs.hpp"

namespace kilnet::exec {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The recorded start time is passed along, so a pid that has since been reused by another process
// does not count as still there.
bool still_there(const hang::Proc& p) { return platform::process_running(static_cast<pid_t>(p.pid), p.start_time); }

// Ids 0 and 1 are refused because kill(-0) would hit this process's own group and kill(-1) every
// process it may signal. This process's own group is refused outright.
bool may_signal(pid_t pgid) { return pgid >= 2 && pgid != ::getpgrp(); }

}  // namespace

std::optional<pid_t> group_of(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto info = platform::system_processes().info(pid);
  if (!info) return std::nullopt;
  return info->pgrp;
}

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid < 2) return out;
  // Nothing in the group at all: no need to read every process.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return out;
  for (const pid_t p : platform::process_ids()) {
    auto info = platform::system_processes().info(p);
    // A zombie runs nothing and holds nothing; nobody may ever reap it.
    if (info && info->pgrp == pgid && !info->zombie) out.push_back(p);
  }
  return out;
}

bool stop_group(pid_t pgid, std::chrono::nanoseconds grace, std::chrono::nanoseconds settle) {
  // When the group may not be signalled, the result only tells whether it is already empty.
  if (!may_signal(pgid)) return group_members(pgid).empty();
  auto members = group_members(pgid);
  if (members.empty()) return true;

  // Descendants may have left the group (a shell's subshell, setsid): they
  // are found through the members' process trees, as a child's stop finds them.
  std::vector<hang::Proc> descendants;
  // Trees are read before any signal, while the parent links still lead to every descendant.
  // Members' trees overlap (a member's child can be a member too), so pids are deduplicated.
  for (pid_t m : members) {
    for (auto& p : hang::tree(m)) {
      bool seen = std::any_of(descendants.begin(), descendants.end(), [&](const auto& d) { return d.pid == p.pid; });
      if (!seen && p.pid >= 2) descendants.push_back(std::move(p));
    }
  }

  ::kill(-pgid, SIGTERM);
  // Each descendant is also signalled by pid, because one that left the group is not reached by
  // the group signal.
  for (const auto& d : descendants) ::kill(static_cast<pid_t>(d.pid), SIGTERM);

  // Done when no live member remains and no recorded descendant is still there with its recorded
  // start time.
  auto gone = [&] {
    return group_members(pgid).empty() && std::none_of(descendants.begin(), descendants.end(), still_there);
  };
  // Most builds end at once on SIGTERM: look again soon, then less often.
  const auto start = Clock::now(), deadline = start + grace;
  while (!gone() && Clock::now() < deadline) std::this_thread::sleep_for(Clock::now() - start < 200ms ? 5ms : 50ms);

  // Only members still alive after the grace get SIGKILL.
  if (!group_members(pgid).empty()) ::kill(-pgid, SIGKILL);
  for (const auto& d : descendants) {
    auto now = hang::os::proc(static_cast<pid_t>(d.pid));
    // Name and start time must both still match, so a pid taken over by another program is left
    // alone.
    if (now && now->name == d.name && now->start_time == d.start_time) ::kill(static_cast<pid_t>(d.pid), SIGKILL);
  }
  // Waits for the killed members to disappear, checking every 20 ms. Descendants outside the group
  // do not count towards the result.
  const auto until = Clock::now() + settle;
  for (;;) {
    if (group_members(pgid).empty()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<pid_t> marked_processes(std::string_view entry) {
  std::vector<pid_t> out;
  for (const pid_t p : platform::process_ids()) {
    // Pids below 2 are skipped, as are processes whose environment cannot be read or lacks the
    // entry.
    if (p < 2 || platform::read_environ(p, entry) != platform::EnvironRead::Has) continue;
    if (platform::process_running(p)) out.push_back(p);
  }
  return out;
}

bool stop_marked(std::string_view entry, std::chrono::nanoseconds grace) {
  const auto found = marked_processes(entry);
  if (found.empty()) return true;
  std::vector<pid_t> leaders, loners;
  for (pid_t p : found) {
    // A leader is a process whose group id is its own pid and that may be signalled. Its whole
    // group is left to stop_group.
    if (group_of(p) == p && may_signal(p))
      leaders.push_back(p);
  }
  for (pid_t p : found) {
    auto g = group_of(p);
    // Members of a leader's group are skipped here. A process whose group cannot be read is
    // treated as a loner.
    if (!g || std::find(leaders.begin(), leaders.end(), *g) == leaders.end()) loners.push_back(p);
  }
  std::vector<hang::Proc> lone;
  for (pid_t p : loners)
    if (auto info = hang::os::proc(p)) lone.push_back(*info);
  for (const auto& p : lone) ::kill(static_cast<pid_t>(p.pid), SIGTERM);
  bool all = true;
  // The loners' SIGTERM was sent first, so they shut down while the groups are stopped. stop_group
  // is called before the && short-circuits, so every group is stopped even after one fails.
  for (pid_t g : leaders) all = stop_group(g, grace) && all;
  const auto deadline = Clock::now() + grace;
  while (std::any_of(lone.begin(), lone.end(), still_there) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  for (const auto& p : lone)
    if (still_there(p)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  // The result reflects only the stop_group calls.
  return all;
}

}  // namespace kilnet::exec
