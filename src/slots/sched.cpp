/*
 * Keeps the daemon's job table and decides which waiting jobs may take slots. submit() files each
 * request as waiting, holding, remote or following an earlier job with the same coalesce key.
 * schedule() walks the waiting jobs in queue order (enqueue time, then id) and grants those with
 * room on every key, counting held lines plus the caller's foreign counts. started(), finish() and
 * remove() return the Events that followers must be sent. The report methods recompute busy counts
 * and queue order once per call and hand them to the _with variants.
 */
#include "slots/sched.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "util/host.hpp"


namespace kilnet::slots {

namespace {

using proto::AcquireReq;
using proto::JobInfo;
using proto::ResourceReq;

// Saturates at UINT32_MAX rather than wrapping, so a huge count can never fall back to zero and
// reopen a full key.
uint32_t inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

uint32_t get(const Counts& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

uint32_t clamp32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// A request naming one key twice would be checked twice against the same busy
// count and granted past capacity; the first line of each key is the one kept.
void dedup_keys(std::vector<ResourceReq>& lines) {
  // The views point into the strings of lines, which stay untouched until the final move, so they
  // remain valid for the whole loop.
  std::set<std::string_view> seen;
  std::vector<ResourceReq> kept;
  kept.reserve(lines.size());
  for (auto& line : lines) {
    if (seen.insert(line.key).second) kept.push_back(line);
  }
  lines = std::move(kept);
}

}  // namespace

// A line's own cap wins over the configured cap for its key; a key with neither gets 1. A cap of 0
// is raised to 1, so every key admits at least one holder.
uint32_t Scheduler::effective_cap(const ResourceReq& line) const {
  uint32_t cap = 1;
  if (line.cap) {
    cap = *line.cap;
  } else if (auto it = caps_.find(line.key); it != caps_.end()) {
    cap = it->second;
  }
  return std::max<uint32_t>(cap, 1);
}

// Only holding jobs count here, and each line uses its own effective cap. For example, holders
// granted under caps 2 and 4 give 4. The result is 0 when nobody holds the key.
uint32_t Scheduler::holders_cap(const std::string& key) const {
  uint32_t most = 0;
  for (const auto& [id, job] : jobs_) {
    if (job.state.kind != JobState::Holding) continue;
    for (const auto& line : job.req.resources)
      if (line.key == key) most = std::max(most, effective_cap(line));
  }
  return most;
}

// Reported capacity is never below busy or below what a current holder was granted under. A job
// granted under cap 4 therefore shows as 3/4 even when the configured cap is now 2.
uint32_t Scheduler::shown_cap(const ResourceReq& line, uint32_t busy) const {
  return std::max({effective_cap(line), holders_cap(line.key), busy});
}

// The leader is the earliest (enqueue time, id) waiting or holding job with the same coalesce key.
// Followers and remote jobs are never chosen, so a follower always points at a job that is not
// itself following.
std::optional<uint64_t> Scheduler::find_leader(const AcquireReq& req) const {
  if (!req.coalesce_key) return std::nullopt;
  const Job* best = nullptr;
  for (const auto& [id, job] : jobs_) {
    if (job.state.kind != JobState::Waiting && job.state.kind != JobState::Holding) continue;
    // A build registered as already running was never granted here, so the
    // daemon kept none of its output: a follower would see only its tail.
    if (job.req.running) continue;
    if (!job.req.coalesce_key || *job.req.coalesce_key != *req.coalesce_key) continue;
    if (!best || std::pair(job.req.enqueued_at_ms, job.id) < std::pair(best->req.enqueued_at_ms, best->id)) {
      best = &job;
    }
  }
  if (!best) return std::nullopt;
  return best->id;
}

// State precedence is remote, then already running (held at once, without checking capacity), then
// following a leader, else waiting. Keys are deduplicated before the job is stored, so every later
// per-line loop sees each key once.
Submitted Scheduler::submit(AcquireReq req, uint64_t now_ms) {
  const uint64_t id = next_id_++;
  dedup_keys(req.resources);
  JobState state = JobState::waiting();
  if (req.remote) {
    state = JobState::remote(now_ms);
  } else if (req.running) {
    state = JobState::holding(now_ms);
  } else if (auto leader = find_leader(req)) {
    state = JobState::following(*leader);
  }
  jobs_.insert_or_assign(id, Job{state, std::move(req), std::nullopt, id, now_ms});
  return {id, state};
}

// Starts from the foreign counts, so legacy or other outside holders take room exactly like our
// own holding jobs.
Counts Scheduler::busy(const Counts& foreign) const {
  Counts busy = foreign;
  for (const auto& [id, job] : jobs_) {
    if (job.state.kind != JobState::Holding) continue;
    for (const auto& line : job.req.resources) {
      auto& n = busy[line.key];
      n = inc(n);
    }
  }
  return busy;
}

std::vector<uint64_t> Scheduler::queue_order() const {
  std::vector<const Job*> waiting;
  for (const auto& [id, job] : jobs_) {
    if (job.state.kind == JobState::Waiting) waiting.push_back(&job);
  }
  std::sort(waiting.begin(), waiting.end(), [](const Job* a, const Job* b) {
    return std::pair(a->req.enqueued_at_ms, a->id) < std::pair(b->req.enqueued_at_ms, b->id);
  });
  std::vector<uint64_t> order;
  order.reserve(waiting.size());
  for (const Job* j : waiting) order.push_back(j->id);
  return order;
}

// Grants are made in queue order against a running busy tally. Each grant raises the tally, so
// later jobs in the same pass see it.
std::vector<Event> Scheduler::schedule(const Counts& foreign, uint64_t now_ms,
                                       const std::function<bool(const Job&)>& paused) {
  Counts busy = this->busy(foreign);
  std::set<std::string> blocked;
  std::vector<Event> events;
  for (uint64_t id : queue_order()) {
    Job& job = jobs_.at(id);
    bool can_start = true;
    for (const auto& line : job.req.resources) {
      // blocked matters because caps are per line. If key x has busy 2, job A asks with cap 2 and
      // later job B with cap 4, B would overtake A without this check. Instead, A closes x and B
      // waits.
      if (blocked.contains(line.key) || get(busy, line.key) >= effective_cap(line)) {
        can_start = false;
        break;
      }
    }
    // A paused job that could start is skipped without taking or closing any key, so it holds
    // nobody up; it is checked again on the next pass.
    if (can_start && paused && paused(job)) continue;
    if (can_start) {
      for (const auto& line : job.req.resources) {
        auto& n = busy[line.key];
        n = inc(n);
      }
      job.state = JobState::holding(now_ms);
      events.push_back(Event{Event::Grant, 0, id, 0});
      continue;
    }
    // Only keys this job is actually full on are closed to later jobs; a key
    // it merely waits behind, or that still has room, stays open.
    for (const auto& line : job.req.resources) {
      if (get(busy, line.key) >= effective_cap(line)) blocked.insert(line.key);
    }
  }
  return events;
}

// Only a grant that has not spawned a child and was not registered as already running can be taken
// back. regrant() reverses it only while the job is still waiting.
bool Scheduler::ungrant(uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  Job& job = it->second;
  if (job.state.kind != JobState::Holding || job.child_pid || job.req.running) return false;
  job.state = JobState::waiting();
  return true;
}

void Scheduler::regrant(uint64_t id, uint64_t now_ms) {
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second.state.kind == JobState::Waiting) it->second.state = JobState::holding(now_ms);
}

std::vector<uint64_t> Scheduler::followers(uint64_t id) const {
  std::vector<uint64_t> out;
  for (const auto& [fid, job] : jobs_) {
    if (job.state.kind == JobState::Following && job.state.leader() == id) out.push_back(fid);
  }
  return out;
}

std::vector<Event> Scheduler::started(uint64_t id, uint32_t child_pid) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {};
  it->second.child_pid = child_pid;
  std::vector<Event> events;
  for (uint64_t f : followers(id)) events.push_back(Event{Event::LeaderStarted, 0, f, 0});
  return events;
}

// The job's followers are erased along with it. Each follower gets a LeaderDone event carrying the
// exit code cast to uint32_t, so a negative code arrives as its two's-complement value.
std::vector<Event> Scheduler::finish(uint64_t id, int32_t code) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {};
  jobs_.erase(it);
  std::vector<Event> events;
  for (uint64_t f : followers(id)) {
    jobs_.erase(f);
    events.push_back(Event{Event::LeaderDone, static_cast<uint32_t>(code), f, 0});
  }
  return events;
}

// Removing a waiting or holding leader promotes its first follower to waiting, and the remaining
// followers re-point to that heir. Every follower, including the heir, gets a LeaderLost event
// naming the old pid and the heir. Followers of a removed remote or following job are left
// unchanged.
std::optional<RemovedJob> Scheduler::remove(uint64_t id) {
  auto node = jobs_.extract(id);
  if (node.empty()) return std::nullopt;
  RemovedJob removed{std::move(node.mapped()), {}};
  const Job& gone = removed.job;
  if (gone.state.kind != JobState::Waiting && gone.state.kind != JobState::Holding) return removed;
  const auto heirs = followers(id);
  if (heirs.empty()) return removed;
  const uint64_t heir = heirs.front();
  Job& next = jobs_.at(heir);
  next.state = JobState::waiting();
  // The new leader keeps the old leader's place in the queue when that was earlier.
  next.req.enqueued_at_ms = std::min(next.req.enqueued_at_ms, gone.req.enqueued_at_ms);
  for (uint64_t f : heirs) {
    if (f != heir) jobs_.at(f).state = JobState::following(heir);
    removed.events.push_back(Event{Event::LeaderLost, gone.req.pid, f, heir});
  }
  return removed;
}

void Scheduler::set_caps(Counts caps) { caps_ = std::move(caps); }

void Scheduler::set_cap(const std::string& key, uint32_t cap) { caps_.insert_or_assign(key, cap); }

void Scheduler::drop_cap(const std::string& key) { caps_.erase(key); }

const Job* Scheduler::job(uint64_t id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

std::optional<WaitInfo> Scheduler::wait_info(uint64_t id, const Counts& foreign) const {
  return wait_info_with(id, busy(foreign), queue_order());
}

// A follower reports its leader's wait, and nothing is returned unless that leader is waiting.
std::optional<WaitInfo> Scheduler::wait_info_with(uint64_t id, const Counts& busy,
                                                  const std::vector<uint64_t>& order) const {
  const Job* j = job(id);
  if (!j) return std::nullopt;
  const Job* l = j;
  if (j->state.kind == JobState::Following) {
    l = job(j->state.leader());
    if (!l) return std::nullopt;
  }
  if (l->state.kind != JobState::Waiting) return std::nullopt;

  std::set<std::string_view> keys;
  for (const auto& line : l->req.resources) keys.insert(line.key);

  // Numbers of the earlier waiting jobs (1, 2, ...) that first asked for each shared key.
  std::map<std::string_view, uint32_t> first_asker;
  uint32_t number = 0;
  uint32_t competitors = 0;
  // number is the 1-based position in the whole queue, while competitors counts only earlier jobs
  // sharing a key. Example: with queue A(mem), B(cpu), C(cpu) and l = C, B is number 2 and
  // competitors is 1, so C gets position 2. If cpu is not full, it reads "cpu (behind queue #2)".
  for (uint64_t other : order) {
    if (other == l->id) break;
    number = inc(number);
    bool shares = false;
    for (const auto& line : jobs_.at(other).req.resources) {
      if (!keys.contains(line.key)) continue;
      shares = true;
      first_asker.try_emplace(line.key, number);
    }
    if (shares) competitors = inc(competitors);
  }

  WaitInfo wi;
  wi.position = inc(competitors);
  // total is never below position, even if the queue count was clamped.
  wi.total = std::max(clamp32(order.size()), wi.position);
  for (const auto& line : l->req.resources) {
    const uint32_t b = get(busy, line.key);
    const uint32_t c = effective_cap(line);
    // A key is reported as full, or as queued behind the first earlier asker. A key with room and
    // no earlier asker is left out.
    if (b >= c) {
      wi.waiting_for.push_back(show_key(line.key) + " " + std::to_string(b) + "/" + std::to_string(shown_cap(line, b)) +
                               " busy");
    } else if (auto it = first_asker.find(line.key); it != first_asker.end()) {
      wi.waiting_for.push_back(show_key(line.key) + " (behind queue #" + std::to_string(it->second) + ")");
    }
  }
  if (!l->req.resources.empty()) {
    const auto& first = l->req.resources.front();
    const uint32_t b = get(busy, first.key);
    wi.slots = std::to_string(b) + "/" + std::to_string(shown_cap(first, b));
    // The holder shown is the one that has held the first key longest, with ties going to the
    // lower id.
    const Job* holder = nullptr;
    for (const auto& [hid, h] : jobs_) {
      if (h.state.kind != JobState::Holding) continue;
      const bool wants = std::any_of(h.req.resources.begin(), h.req.resources.end(),
                                     [&](const ResourceReq& r) { return r.key == first.key; });
      if (!wants) continue;
      if (!holder || std::pair(h.state.since_ms(), h.id) < std::pair(holder->state.since_ms(), holder->id)) {
        holder = &h;
      }
    }
    if (holder) wi.holder = holder->id;
  }
  return wi;
}

JobInfo Scheduler::info_with(const Job& job, uint64_t now_ms, const Counts& busy,
                             const std::vector<uint64_t>& order) const {
  JobInfo ji;
  ji.id = job.id;
  ji.pid = job.req.pid;
  ji.label = job.req.label;
  ji.cwd = job.req.cwd;
  ji.command = job.req.command;
  ji.remote = job.req.remote;
  for (const auto& line : job.req.resources) ji.resources.push_back(show_key(line.key));
  switch (job.state.kind) {
    case JobState::Holding:
    case JobState::Remote:
      // Holding and remote jobs age from their grant. Waiting and following jobs age from
      // submission, not from enqueued_at_ms, which a promoted heir may have inherited from its old
      // leader.
      ji.age_ms = since(now_ms, job.state.since_ms());
      break;
    case JobState::Waiting:
    case JobState::Following:
      ji.age_ms = since(now_ms, job.submitted_ms);
      break;
  }
  if (job.state.kind == JobState::Waiting) {
    if (auto wi = wait_info_with(job.id, busy, order)) {
      ji.position = wi->position;
      ji.waiting_for = std::move(wi->waiting_for);
    }
  }
  for (uint64_t f : followers(job.id)) ji.followers.push_back(jobs_.at(f).req.pid);
  if (job.state.kind == JobState::Following) {
    if (const Job* l = this->job(job.state.leader())) ji.leader = l->req.pid;
  }
  return ji;
}

std::optional<JobInfo> Scheduler::info(uint64_t id, uint64_t now_ms, const Counts& foreign) const {
  const Job* j = job(id);
  if (!j) return std::nullopt;
  return info_with(*j, now_ms, busy(foreign), queue_order());
}

JobLists Scheduler::snapshot(uint64_t now_ms, const Counts& foreign) const {
  const Counts b = busy(foreign);
  const auto order = queue_order();
  JobLists s;
  for (const auto& [id, job] : jobs_) {
    switch (job.state.kind) {
      case JobState::Holding: s.running.push_back(info_with(job, now_ms, b, order)); break;
      case JobState::Following: s.following.push_back(info_with(job, now_ms, b, order)); break;
      case JobState::Remote: s.remote.push_back(info_with(job, now_ms, b, order)); break;
      case JobState::Waiting: break;
    }
  }
  // Running jobs come first by longest hold; the queue is listed in grant order.
  std::stable_sort(s.running.begin(), s.running.end(),
                   [](const JobInfo& a, const JobInfo& b) { return a.age_ms > b.age_ms; });
  for (uint64_t id : order) s.queued.push_back(info_with(jobs_.at(id), now_ms, b, order));
  return s;
}

std::vector<proto::ResourceState> Scheduler::resource_states(const Counts& foreign, const Counts& given) const {
  const Counts b = busy(foreign);
  std::set<std::string> keys;
  for (const auto& [k, v] : caps_) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  for (const auto& [id, job] : jobs_) {
    for (const auto& line : job.req.resources) keys.insert(line.key);
  }
  std::vector<proto::ResourceState> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto it = caps_.find(k);
    // Capacity is the largest of the configured cap (at least 1), any holder's granted cap, the
    // caller's given cap and busy. This keeps it from reading below busy. Keys named only by a
    // job's request appear too.
    const uint32_t configured = it == caps_.end() ? 1 : std::max<uint32_t>(it->second, 1);
    const uint32_t busy_now = get(b, k);
    out.push_back({k, std::max({configured, holders_cap(k), get(given, k), busy_now}), busy_now});
  }
  // std::set already orders bytewise; only "cpu" moves to the front.
  std::stable_partition(out.begin(), out.end(), [](const proto::ResourceState& r) { return r.key == "cpu"; });
  return out;
}

std::string show_key(std::string_view key) {
  const auto colon = key.find(':');
  // Only a key whose part after the first colon starts with '/' is rewritten: the part after the
  // colon goes through util::tilde. Keys with no colon, a trailing colon, or any other text after
  // it are returned unchanged.
  if (colon == std::string_view::npos || colon + 1 >= key.size() || key[colon + 1] != '/') {
    return std::string(key);
  }
  const std::string path(key.substr(colon + 1));
  return std::string(key.substr(0, colon)) + ":" + util::tilde(std::filesystem::path(path));
}

}  // namespace kilnet::slots
