// The slot daemon's grant loop: the scheduler's passes and what they
// decide (grants, leaders started, done or lost) told to the clients, and
// jobs dropped with the builds of clients that died mid-build stopped.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "exec/exec.hpp"
#include "exec/group.hpp"
#include "platform/procs.hpp"
#include "util/saturating.hpp"
#include "slots/daemon_parts.hpp"
#include "slots/legacy.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

using namespace daemon::detail;

std::map<std::string, uint32_t> daemon::caps_of(const config::Config& cfg) {
  std::map<std::string, uint32_t> caps;
  caps["cpu"] = cfg.capacity("cpu");
  auto x = cfg.resources.find("xcode");
  caps["xcode"] = x != cfg.resources.end() ? std::max<uint32_t>(x->second, 1) : 1;
  for (const auto& [key, _] : cfg.resources) caps[key] = cfg.capacity(key);
  return caps;
}

void Inner::use_config(config::Config cfg) {
  config = std::move(cfg);
  configured_caps = daemon::caps_of(config);
  apply_caps();
}

void Inner::apply_caps() {
  auto caps = configured_caps;
  for (const auto& [k, v] : extra_caps) caps.emplace(k, v);
  scheduler.set_caps(std::move(caps));
}

void daemon::send(Inner& in, uint64_t job, proto::FromDaemon m) {
  auto it = in.senders.find(job);
  if (it != in.senders.end()) it->second->msg(std::move(m));
}

std::string daemon::main_slots(const Inner& in, uint64_t job) {
  const Job* j = in.scheduler.job(job);
  if (!j || j->req.resources.empty()) return "";
  const auto& line = j->req.resources.front();
  auto busy = in.scheduler.busy(in.foreign_counts);
  uint32_t b = busy.count(line.key) ? busy.at(line.key) : 0;
  return std::to_string(b) + "/" + std::to_string(in.scheduler.shown_cap(line, b));
}

std::optional<proto::FromDaemon> daemon::queued_msg(Inner& in, uint64_t job) {
  auto w = in.scheduler.wait_info(job, in.foreign_counts);
  if (!w) return std::nullopt;
  fd_::Queued q;
  q.position = w->position;
  q.total = w->total;
  q.waiting_for = w->waiting_for;
  q.slots = w->slots;
  if (w->holder) q.oldest = in.scheduler.info(*w->holder, util::now_ms(), in.foreign_counts);
  if (!q.oldest && !in.foreign.empty()) {
    const proto::JobInfo* best = &in.foreign.front();
    for (const auto& f : in.foreign)
      if (f.age_ms >= best->age_ms) best = &f;
    q.oldest = *best;
  }
  return q;
}

namespace {

// After a lost leader, the followers that did not take over follow the one
// that did: they are told whom, as a follower that joins is.
void tell_new_leader(Inner& in, const Event& lost) {
  if (lost.new_leader == lost.job) return;
  const Job* heir = in.scheduler.job(lost.new_leader);
  if (!heir) return;
  daemon::send(in, lost.job, fd_::Granted{false, heir->req.pid, heir->req.label, ""});
}

}  // namespace

bool daemon::anyone_waiting(const Inner& in) {
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting) return true;
  return false;
}

bool daemon::client_stopped(const Job& j) {
  if (j.req.pid < 2 || j.req.pid > static_cast<uint32_t>(INT_MAX)) return false;
  auto info = platform::system_processes().info(static_cast<pid_t>(j.req.pid));
  return info && info->stopped;
}

std::vector<Event> daemon::schedule(Inner& in, uint64_t now_ms, std::optional<uint64_t> asking) {
  // A stopped client would sit on a slot it cannot use until it resumes.
  // Reading whether it is costs a look at /proc, which the client that is
  // waiting for its answer right now would wait for.
  auto paused = [asking](const Job& j) { return j.id != asking && client_stopped(j); };
  if (in.reserved.empty()) return in.scheduler.schedule(in.foreign_counts, now_ms, paused);
  Foreign held = in.foreign_counts;
  for (const auto& [k, n] : in.reserved) held[k] = util::sat_add32(held[k], n);
  return in.scheduler.schedule(held, now_ms, paused);
}

// Grants whose client was stopped before its build started go back to the
// queue, in their old place; the client hears it waits again, which it reads
// right behind the grant once it resumes.
void daemon::detail::take_back_stopped_grants(Inner& in) {
  std::vector<uint64_t> stopped;
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Holding && !j.child_pid && !j.req.running && in.senders.count(id) &&
        daemon::client_stopped(j))
      stopped.push_back(id);
  for (uint64_t id : stopped) {
    if (!in.scheduler.ungrant(id)) continue;
    in.taken_back.insert(id);
    in.published.erase(id);
    if (auto m = daemon::queued_msg(in, id)) daemon::send(in, id, std::move(*m));
  }
}

void daemon::detail::publish(Inner& in, uint64_t id, const Job& j) {
  std::string key = j.req.resources.empty() ? std::string() : j.req.resources.front().key;
  if (auto p = legacy::publish(in.config.legacy_root(), key, j.req.pid, j.req.label))
    in.published.emplace(id, std::move(*p));
}

void daemon::dispatch(Inner& in, const std::vector<Event>& events) {
  for (const Event& ev : events) {
    switch (ev.kind) {
      case Event::Grant: {
        const Job* j = in.scheduler.job(ev.job);
        if (j && legacy_on(in.config)) {
          // Remove the job's older entry first: both are named after the pid.
          // The entry is there before the grant goes out: the older tool
          // must never find a slot free that a build of ours was given.
          in.published.erase(ev.job);
          publish(in, ev.job, *j);
        }
        daemon::end_spool(in, ev.job);
        in.taken_back.erase(ev.job);
        send(in, ev.job, fd_::Granted{true, std::nullopt, std::nullopt, main_slots(in, ev.job)});
        break;
      }
      case Event::LeaderStarted:
        send(in, ev.job, fd_::LeaderStarted{});
        break;
      case Event::LeaderDone:
        send(in, ev.job, fd_::LeaderDone{ev.code()});
        break;
      case Event::LeaderLost:
        send(in, ev.job, fd_::LeaderLost{ev.value});
        tell_new_leader(in, ev);
        break;
    }
  }
}

bool daemon::note_build(Inner& in, uint64_t job, uint32_t child, std::optional<pid_t> client_pid,
                        uint64_t connected_at) {
  in.builds.erase(job);
  if (!client_pid || child < 2 || child > static_cast<uint32_t>(INT_MAX)) return false;
  auto info = platform::system_processes().info(static_cast<pid_t>(child));
  if (!info || info->zombie) return false;
  if (info->ppid != *client_pid) {
    auto client = platform::system_processes().info(*client_pid);
    const bool client_gone = !client || client->zombie;
    if (!client_gone || info->start_time < connected_at) return false;
  }
  BuildProc b;
  b.pid = child;
  b.start_time = info->start_time;
  // Only a group the build leads is its own; an older client's build shares
  // the client's group, and then only the child itself is stopped. The
  // group is the one of the same look that gave the start time.
  if (info->pgrp == static_cast<pid_t>(child)) b.pgid = child;
  in.builds[job] = b;
  return true;
}

namespace {

// Stops a dead client's build in the background and keeps its slots
// counted (as foreign holders) until nothing of it runs any more.
void reclaim(Inner& in, const Job& j, const BuildProc& b) {
  const auto pid = static_cast<pid_t>(b.pid);
  auto now = platform::system_processes().info(pid);
  const std::string gone =
      "kilnet daemon: client pid " + std::to_string(j.req.pid) + " gone mid-build; its build pid " +
      std::to_string(b.pid);
  // A pid that names another process now is not the build any more; with
  // the child gone, its group (whose id cannot be reused while it has
  // members) is still the build's.
  if (now && !now->zombie && now->start_time != b.start_time) {
    say(gone + " has ended and that number is another process's now: nothing is signalled\n");
    return;
  }
  if (!b.pgid && (!now || now->zombie)) {
    say(gone + " has already ended: nothing is signalled\n");
    return;
  }
  say("kilnet daemon: client pid " + std::to_string(j.req.pid) + " gone mid-build; stopping its build pid " +
      std::to_string(b.pid) + "\n");

  Reclaim r;
  for (const auto& line : j.req.resources) r.keys.push_back(line.key);
  r.info.pid = j.req.pid;
  r.info.label = j.req.label;
  r.info.state = "stopping: its client is gone";
  r.info.cwd = j.req.cwd;
  r.info.command = j.req.command;
  for (const auto& k : r.keys) r.info.resources.push_back(show_key(k));
  r.done = std::make_shared<std::atomic<bool>>(false);
  for (const auto& k : r.keys) in.foreign_counts[k] += 1;
  in.foreign.push_back(r.info);
  auto done = r.done;
  auto wake = in.wake;
  const uint32_t pgid = b.pgid;
  try {
    std::thread([done, wake, pgid, pid] {
      try {
        if (pgid) {
          (void)exec::stop_group(static_cast<pid_t>(pgid), exec::STOP_GRACE);
        } else {
          ::kill(pid, SIGTERM);
        }
      } catch (...) {
      }
      done->store(true);
      wake->store(true);
    }).detach();
  } catch (const std::exception&) {
    // No thread: stop it the old way and free the slots at the next tick.
    ::kill(pgid ? -static_cast<pid_t>(pgid) : pid, SIGTERM);
    r.done->store(true);
  }
  in.reclaiming.push_back(std::move(r));
}

}  // namespace

void daemon::end_spool(Inner& in, uint64_t job) {
  auto it = in.spools.find(job);
  if (it == in.spools.end()) return;
  it->second->seal();
  in.spools.erase(it);
}

void daemon::drop_job(Inner& in, uint64_t job, bool stop_build) {
  in.senders.erase(job);
  in.gone_since.erase(job);
  in.published.erase(job);
  in.tickets.erase(job);
  in.taken_back.erase(job);
  daemon::end_spool(in, job);
  std::optional<BuildProc> build;
  if (auto b = in.builds.find(job); b != in.builds.end()) {
    build = b->second;
    in.builds.erase(b);
  }
  auto removed = in.scheduler.remove(job);
  if (!removed) return;
  const Job& j = removed->job;
  if (j.state.kind == JobState::Holding && build && stop_build) reclaim(in, j, *build);
  dispatch(in, removed->events);
  recount_lockfile_waiters(in);
  dispatch(in, daemon::schedule(in, util::now_ms()));
}

}  // namespace kilnet::slots
