// The slot daemon and the other roads to the same slots: builds that hold
// lock-file slots without it, waiters in the lock-file queue (who share one
// arrival order with the jobs queued here), and holders of the older
// tool's legacy entries. They are counted as holders it does not own.
#include <algorithm>
#include <set>
#include <tuple>

#include "util/saturating.hpp"
#include "slots/daemon_parts.hpp"
#include "slots/fsslots.hpp"
#include "slots/legacy.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

using namespace daemon::detail;

namespace {

// Lock-file waiters older than every job queued here (and all of them when
// none is) get the slots they wait for first: they are counted as holders
// until they have taken them. Stopped ones hold nobody up.
void count_older_lockfile_waiters(Inner& in) {
  in.reserved.clear();
  // Older as the queue orders tickets: by enqueue time, then pid. Requests
  // of one millisecond (a burst of clients, some of them refused) are told
  // apart by their pids, as lock-file waiters tell them apart: were both
  // sides to take the other for the older, each would wait for the other.
  using Arrival = std::pair<uint64_t, uint32_t>;
  Arrival oldest{UINT64_MAX, UINT32_MAX};
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting) oldest = std::min(oldest, Arrival{j.req.enqueued_at_ms, j.req.pid});
  std::set<std::string> own;
  for (const auto& [id, t] : in.tickets) own.insert(t.path().filename().string());
  // Only older tickets are read: this runs at every hand-off, with every
  // waiter here holding a ticket of its own in the same folder.
  for (const auto& [path, req] : FsSlots::in(in.config.state_dir()).tickets_before(oldest.first, oldest.second, own)) {
    if (Arrival{req.enqueued_at_ms, req.pid} >= oldest) continue;
    Job probe;
    probe.req.pid = req.pid;
    if (daemon::client_stopped(probe)) continue;
    std::set<std::string> keys;
    for (const auto& r : req.resources) keys.insert(r.key);
    for (const auto& k : keys) in.reserved[k] = util::sat_add32(in.reserved[k], 1);
  }
}

// Can the legacy holders folders of these keys be read? A folder that
// exists but cannot be listed (no descriptors left, no permission) would
// count as nobody.
bool legacy_readable(const fs::path& root, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto name = legacy::legacy_name(key);
    if (name && !legacy::holders_readable(root, *name)) return false;
  }
  return true;
}

}  // namespace

bool daemon::detail::queue_ticket(Inner& in, uint64_t id) {
  const Job* j = in.scheduler.job(id);
  if (!j || j->state.kind != JobState::Waiting || in.tickets.count(id)) return true;
  auto t = fsslots::hold_ticket(in.config.state_dir() / "queue", j->req);
  if (!t) return false;
  in.tickets.emplace(id, std::move(*t));
  return true;
}

void daemon::detail::queue_missing_tickets(Inner& in) {
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting && !in.tickets.count(id) && !queue_ticket(in, id)) return;
}

void daemon::detail::recount_lockfile_waiters(Inner& in) {
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting) return count_older_lockfile_waiters(in);
}

void daemon::refresh_foreign(Inner& in) {
  std::set<std::string> keys{"cpu"};
  // Clients of this daemon hold lock-file slots too, with notes made from
  // the very request they sent here.
  std::set<std::tuple<uint32_t, std::string, std::string, std::string>> own;
  for (const auto& [id, j] : in.scheduler.jobs()) {
    for (const auto& r : j.req.resources) keys.insert(r.key);
    own.emplace(j.req.pid, j.req.label, j.req.cwd, j.req.command);
  }
  Foreign counts;
  std::vector<proto::JobInfo> list;
  uint64_t now = util::now_ms();
  // A count that fails is not replaced by the last one: a holder that has
  // ended since would be counted for good, and nobody granted again. Those
  // holders count as none instead; every build this daemon grants also
  // takes its lock-file slot (and counts the older tool's holders) before it
  // starts, so the capacity holds, and this daemon's queue moves on.
  bool failed = false;
  auto fail = [&](const std::string& why) {
    if (!in.counting_failed)
      say("kilnet daemon: cannot count other holders (" + why +
          "); until it can, each build it grants waits for its lock-file slot instead\n");
    failed = true;
  };
  std::vector<std::string> ks(keys.begin(), keys.end());
  std::map<std::string, uint32_t> given;
  auto held = FsSlots::in(in.config.state_dir()).holders_checked(&given);
  if (!held) fail(held.error());
  if (legacy_on(in.config)) {
    fs::path root = in.config.legacy_root();
    if (!legacy_readable(root, ks)) {
      fail("a legacy holders folder cannot be read");
    } else {
      // Builds counted here already, by their jobs or their slot files: an
      // entry of one of them under another name in a holders folder is
      // that build, not one more holder.
      std::set<uint32_t> counted;
      for (const auto& [id, j] : in.scheduler.jobs()) counted.insert(j.req.pid);
      if (held)
        for (const auto& [key, info] : *held) counted.insert(info.pid);
      for (const auto& r : in.reclaiming) counted.insert(r.info.pid);
      // Each holders folder is read once, whichever keys share its name.
      std::map<std::string, std::vector<legacy::LiveHolder>> by_name;
      for (const auto& key : ks) {
        auto name = legacy::legacy_name(key);
        if (!name) continue;
        auto it = by_name.find(*name);
        if (it == by_name.end()) it = by_name.emplace(*name, legacy::live_holders(root, *name, counted)).first;
        if (!it->second.empty()) counts[key] = static_cast<uint32_t>(std::min<size_t>(it->second.size(), UINT32_MAX));
        for (const auto& h : it->second) {
          proto::JobInfo info;
          info.pid = h.pid;
          info.label = h.text;
          info.command = "(bash kilnet)";
          info.resources = {key};
          uint64_t since = util::sat_mul(h.seconds, 1000);
          info.age_ms = now > since ? now - since : 0;
          list.push_back(std::move(info));
        }
      }
    }
  }
  // A build of a client of this daemon that is being stopped is listed once,
  // as this daemon's, though its slot files show it too.
  std::set<std::tuple<uint32_t, std::string, std::string, std::string>> stopping;
  for (const auto& r : in.reclaiming)
    if (!r.done->load()) stopping.emplace(r.info.pid, r.info.label, r.info.cwd, r.info.command);
  if (held) for (auto& [key, info] : *held) {
    const auto who = std::tuple(info.pid, info.label, info.cwd, info.command);
    if (own.count(who) || stopping.count(who)) continue;
    // A build whose lock-file client is gone holds no lock: the client this
    // daemon grants next takes its free slot file and stops that build
    // before its own starts. Counting it would leave daemon clients waiting
    // for as long as it runs, with nobody to stop it.
    if (info.state != FsSlots::kClientGone) counts[key] += 1;
    info.state = info.state.empty() ? "lock-file client" : "lock-file client; " + info.state;
    list.push_back(std::move(info));
  }
  for (const auto& r : in.reclaiming) {
    if (r.done->load()) continue;
    for (const auto& k : r.keys) counts[k] += 1;
    list.push_back(r.info);
  }
  in.counting_failed = failed;
  in.foreign_caps = std::move(given);
  in.foreign_counts = std::move(counts);
  in.foreign = std::move(list);
  count_older_lockfile_waiters(in);
}

}  // namespace kilnet::slots
