#include "slots/daemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <future>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>
#include <thread>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "exec/exec.hpp"
#include "exec/group.hpp"
#include "platform/doorbell.hpp"
#include "platform/peercred.hpp"
#include "platform/procs.hpp"
#include "util/errno.hpp"
#include "util/saturating.hpp"
#include "proto/frame.hpp"
#include "slots/client.hpp"
#include "slots/fsslots.hpp"
#include "slots/pool.hpp"
#include "util/time.hpp"

// Builds with AddressSanitizer check for leaks before the daemon ends.
#if defined(__SANITIZE_ADDRESS__)
#define KILNET_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KILNET_LEAK_CHECK 1
#endif
#endif
#ifdef KILNET_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace kilnet::slots {

using namespace std::chrono_literals;
namespace fd_ = proto::from_daemon;
namespace td = proto::to_daemon;
using Foreign = std::map<std::string, uint32_t>;

// ---------------------------------------------------------------------------
// Small helpers over the scheduler's job table.

static bool legacy_on(const config::Config& cfg) { return cfg.local.legacy_bridge.value_or(true); }

static void say(const std::string& line) {
  // One write per line keeps lines of different threads apart.
  std::string s = line;
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

// A fault while the state is half-changed: nothing can be trusted any more.
// Claims re-register and waiting clients fall back when a fresh daemon runs.
static std::atomic<const char*> g_socket_path{nullptr};

[[noreturn]] static void die(const std::string& why) {
  say("kilnet daemon: internal error: " + why + "; stopping\n");
  if (const char* p = g_socket_path.load()) unlink(p);
  _exit(1);
}

template <class F>
static auto locked(Shared& sh, F&& f) {
  std::lock_guard lk(sh.mu);
  try {
    return f(sh.inner);
  } catch (const std::exception& e) {
    die(e.what());
  } catch (...) {
    die("unknown exception");
  }
}

static std::optional<Mtime> mtime_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return Mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

constexpr int kMallocArenas = 2;

// ---------------------------------------------------------------------------
// Capacities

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

// ---------------------------------------------------------------------------
// Operations under the mutex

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

// After a lost leader, the followers that did not take over follow the one
// that did: they are told whom, as a follower that joins is.
static void tell_new_leader(Inner& in, const Event& lost) {
  if (lost.new_leader == lost.job) return;
  const Job* heir = in.scheduler.job(lost.new_leader);
  if (!heir) return;
  daemon::send(in, lost.job, fd_::Granted{false, heir->req.pid, heir->req.label, ""});
}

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

// The job waits: it takes its place among the lock-file waiters too. A
// ticket that cannot be written (a full disk) costs only that order, not
// the wait, and is written at a later tick, still named by its arrival.
// False when it could not be written.
static bool queue_ticket(Inner& in, uint64_t id) {
  const Job* j = in.scheduler.job(id);
  if (!j || j->state.kind != JobState::Waiting || in.tickets.count(id)) return true;
  auto t = fsslots::hold_ticket(in.config.state_dir() / "queue", j->req);
  if (!t) return false;
  in.tickets.emplace(id, std::move(*t));
  return true;
}

// Waiting jobs whose ticket could not be written take it now, oldest first;
// the first that still cannot waits for the next tick with those after it.
static void queue_missing_tickets(Inner& in) {
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting && !in.tickets.count(id) && !queue_ticket(in, id)) return;
}

static void count_older_lockfile_waiters(Inner& in);

// A slot freed here goes to the oldest waiter of either road: with jobs
// waiting here, the lock-file queue is read again before the next grant.
static void recount_lockfile_waiters(Inner& in) {
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting) return count_older_lockfile_waiters(in);
}

// Lock-file waiters older than every job queued here (and all of them when
// none is) get the slots they wait for first: they are counted as holders
// until they have taken them. Stopped ones hold nobody up.
static void count_older_lockfile_waiters(Inner& in) {
  in.reserved.clear();
  // Older as the queue orders tickets: by enqueue time, then pid. Requests
  // of one millisecond (a burst of clients, some of them refused) are told
  // apart by their pids, as lock-file waiters tell them apart: were both
  // sides to take the other for the older, each would wait for the other.
  using Arrival = std::pair<uint64_t, uint32_t>;
  Arrival oldest{UINT64_MAX, UINT32_MAX};
  for (const auto& [id, j] : in.scheduler.jobs())
    if (j.state.kind == JobState::Waiting) oldest = std::min(oldest, Arrival{j.req.enqueued_at_ms, j.req.pid});
  std::set<fs::path> own;
  for (const auto& [id, t] : in.tickets) own.insert(t.path());
  for (const auto& [path, req] : FsSlots::in(in.config.state_dir()).tickets()) {
    if (own.count(path) || Arrival{req.enqueued_at_ms, req.pid} >= oldest) continue;
    Job probe;
    probe.req.pid = req.pid;
    if (daemon::client_stopped(probe)) continue;
    std::set<std::string> keys;
    for (const auto& r : req.resources) keys.insert(r.key);
    for (const auto& k : keys) in.reserved[k] = util::sat_add32(in.reserved[k], 1);
  }
}

// Grants whose client was stopped before its build started go back to the
// queue, in their old place; the client hears it waits again, which it reads
// right behind the grant once it resumes.
static void take_back_stopped_grants(Inner& in) {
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

static void publish(Inner& in, uint64_t id, const Job& j) {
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

uint64_t daemon::boot_ticks() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  const long hz = sysconf(_SC_CLK_TCK);
  const uint64_t per = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  return static_cast<uint64_t>(ts.tv_sec) * per + static_cast<uint64_t>(ts.tv_nsec) * per / 1000000000ull;
}

bool daemon::note_build(Inner& in, uint64_t job, uint32_t child, std::optional<pid_t> client_pid,
                        uint64_t connected_ticks) {
  in.builds.erase(job);
  if (!client_pid || child < 2 || child > static_cast<uint32_t>(INT_MAX)) return false;
  auto info = platform::system_processes().info(static_cast<pid_t>(child));
  if (!info || info->zombie) return false;
  if (info->ppid != *client_pid) {
    auto client = platform::system_processes().info(*client_pid);
    const bool client_gone = !client || client->zombie;
    if (!client_gone || info->start_time < connected_ticks) return false;
  }
  BuildProc b;
  b.pid = child;
  b.start_time = info->start_time;
  // Only a group the build leads is its own; an older client's build shares
  // the client's group, and then only the child itself is stopped.
  if (auto g = exec::group_of(static_cast<pid_t>(child)); g && *g == static_cast<pid_t>(child)) b.pgid = child;
  in.builds[job] = b;
  return true;
}

// Stops a dead client's build in the background and keeps its slots
// counted (as foreign holders) until nothing of it runs any more.
static void reclaim(Inner& in, const Job& j, const BuildProc& b) {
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

void daemon::end_spool(Inner& in, uint64_t job) {
  auto it = in.spools.find(job);
  if (it == in.spools.end()) return;
  it->second->seal();
  in.spools.erase(it);
}

void daemon::drop_job(Inner& in, uint64_t job) {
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
  if (j.state.kind == JobState::Holding && build) reclaim(in, j, *build);
  dispatch(in, removed->events);
  recount_lockfile_waiters(in);
  dispatch(in, daemon::schedule(in, util::now_ms()));
}

// Can the legacy holders folders of these keys be read? A folder that
// exists but cannot be listed (no descriptors left, no permission) would
// count as nobody.
static bool legacy_readable(const fs::path& root, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto name = legacy::legacy_name(key);
    if (name && !legacy::holders_readable(root, *name)) return false;
  }
  return true;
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
  if (legacy_on(in.config)) {
    fs::path root = in.config.legacy_root();
    if (!legacy_readable(root, ks)) {
      fail("a legacy holders folder cannot be read");
    } else {
      counts = legacy::foreign_counts(root, ks);
      for (const auto& key : ks) {
        auto name = legacy::legacy_name(key);
        if (!name) continue;
        for (const auto& h : legacy::live_holders(root, *name)) {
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
  std::map<std::string, uint32_t> given;
  auto held = FsSlots::in(in.config.state_dir()).holders_checked(&given);
  if (!held) fail(held.error());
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

static void reload_if_changed(Inner& in) {
  if (!in.config.path) return;
  fs::path path = *in.config.path;
  auto mt = mtime_of(path);
  if (mt) {
    if (in.config_mtime && *in.config_mtime == *mt) return;
    in.config_mtime = mt;
  } else {
    if (!in.config_mtime) return;
    in.config_mtime.reset();
  }
  // The stored time is not rolled back after a failed reload: a broken file
  // is reported once, and read again only when it changes again.
  auto fresh = config::Config::load_from(path);
  if (!fresh) {
    say("kilnet daemon: keeping the old config: " + fresh.error() + "\n");
    return;
  }
  in.use_config(std::move(*fresh));
  say("kilnet daemon: reloaded " + path.native() + "\n");
}

void daemon::forget_unused_keys(Inner& in) {
  if (in.extra_caps.empty()) return;
  std::set<std::string_view> used;
  for (const auto& [id, j] : in.scheduler.jobs())
    for (const auto& r : j.req.resources) used.insert(r.key);
  for (auto it = in.extra_caps.begin(); it != in.extra_caps.end();) {
    if (used.contains(it->first)) {
      ++it;
      continue;
    }
    // A key the configuration lists since keeps its configured capacity.
    if (!in.configured_caps.count(it->first)) in.scheduler.drop_cap(it->first);
    it = in.extra_caps.erase(it);
  }
}

void daemon::remove_idle_slot_files(Inner& in) {
  const auto now = std::chrono::steady_clock::now();
  if (!in.removed_slots.empty()) {
    if (now - in.removed_at < 1s) return;
    in.removed_slots.clear();
  }
  const FsSlots slots = FsSlots::in(in.config.state_dir());
  // The files of every key configured, asked for here or waited for by a
  // lock-file client stay; so does every file of a slug one of them shares.
  std::set<std::string> keep;
  auto add = [&](const std::string& key) { keep.insert(fsslots::slug(key)); };
  for (const auto& [key, cap] : in.configured_caps) add(key);
  for (const auto& [id, j] : in.scheduler.jobs())
    for (const auto& r : j.req.resources) add(r.key);
  for (const auto& r : in.reclaiming)
    for (const auto& k : r.keys) add(k);
  for (const auto& [path, req] : slots.tickets())
    for (const auto& r : req.resources) add(r.key);
  in.removed_slots = slots.remove_idle(keep, kSlotFileIdle, kSlotFilesAtOnce);
  in.removed_at = now;
}

// How long a gone client's open connection is left to be read to its end.
constexpr auto kReportGrace = std::chrono::seconds(2);

void daemon::tick(Inner& in) {
  reload_if_changed(in);
  std::erase_if(in.reclaiming, [](const Reclaim& r) { return r.done->load(); });
  refresh_foreign(in);
  std::vector<uint64_t> dead;
  const auto seen = std::chrono::steady_clock::now();
  for (const auto& [id, j] : in.scheduler.jobs()) {
    auto pid = static_cast<int32_t>(j.req.pid);
    if (!(pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))) continue;
    // A client that died with its connection open may have left the report
    // of its build unread there: its reader gets the time to read it, and
    // ends the job itself once the connection closes, knowing the build to
    // stop. Dropped at once, that build would run on without a slot. A
    // connection kept open by someone else is given up after the wait.
    if (in.senders.count(id)) {
      auto since = in.gone_since.try_emplace(id, seen).first->second;
      if (seen - since < kReportGrace) continue;
    }
    dead.push_back(id);
  }
  for (uint64_t id : dead) drop_job(in, id);
  queue_missing_tickets(in);
  forget_unused_keys(in);
  remove_idle_slot_files(in);
  take_back_stopped_grants(in);
  dispatch(in, daemon::schedule(in, util::now_ms()));
  auto now = std::chrono::steady_clock::now();
  if (now - in.last_broadcast >= kBroadcast) {
    in.last_broadcast = now;
    std::vector<uint64_t> ids;
    for (const auto& [id, j] : in.scheduler.jobs()) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = in.senders.find(id);
      if (it == in.senders.end()) continue;
      auto q = queued_msg(in, id);
      it->second->periodic(q ? std::move(*q) : proto::FromDaemon(fd_::Ping{}));
    }
  }
}

// ---------------------------------------------------------------------------
// One connection

// Connection and writer threads. Never destroyed: its threads may still run
// while the process ends.
static ThreadPool& threads() {
  static ThreadPool* pool = new ThreadPool(32, 60s);
  return *pool;
}

namespace {

enum class Next { Go, End, Shutdown };

struct ConnState {
  enum class Phase { Greeting, Idle, Job } phase = Phase::Greeting;
  uint64_t job = 0;
  std::optional<pid_t> peer_pid;  // the client as the socket reported it
  uint64_t connected_ticks = UINT64_MAX;  // when it connected, in process start-time ticks
};

proto::StatusReport status_report(Inner& in, const std::string& node) {
  daemon::refresh_foreign(in);
  uint64_t now = util::now_ms();
  proto::StatusReport r;
  r.node = node;
  r.mode = "daemon";
  r.version = std::string(proto::VERSION);
  r.resources = in.scheduler.resource_states(in.foreign_counts, in.foreign_caps);
  auto snap = in.scheduler.snapshot(now, in.foreign_counts);
  r.running = std::move(snap.running);
  r.queued = std::move(snap.queued);
  r.following = std::move(snap.following);
  r.remote = std::move(snap.remote);
  r.foreign = in.foreign;
  for (auto* list : {&r.running, &r.queued}) {
    for (auto& ji : *list) {
      Job probe;
      probe.req.pid = ji.pid;
      if (daemon::client_stopped(probe)) ji.state = ji.state.empty() ? "stopped" : ji.state + "; stopped";
    }
  }
  return r;
}

void follow_spool(const std::shared_ptr<OutQueue>& q, const std::shared_ptr<Spool>& sp) {
  q->spool(sp);
  sp->watch(q);
}

void acquire(Inner& in, const std::shared_ptr<OutQueue>& q, ConnState& cs, proto::AcquireReq req) {
  // A new name adds its own capacity and leaves the others alone.
  for (const auto& line : req.resources) {
    if (!line.key.starts_with("lock:") || in.configured_caps.count(line.key) || in.extra_caps.count(line.key))
      continue;
    const uint32_t cap = in.config.capacity(line.key);
    in.extra_caps.emplace(line.key, cap);
    in.scheduler.set_cap(line.key, cap);
  }

  uint64_t now = util::now_ms();
  auto sub = in.scheduler.submit(std::move(req), now);
  uint64_t id = sub.id;
  in.senders[id] = q;
  cs.phase = ConnState::Phase::Job;
  cs.job = id;

  switch (sub.state.kind) {
    case JobState::Waiting: {
      daemon::dispatch(in, daemon::schedule(in, now, id));
      // Foreign counts are as old as the last tick: a lock-file build that
      // has just ended would hold this one back for up to half a second.
      // Count again before making it wait behind foreign holders.
      auto still = in.scheduler.job(id);
      if (still && still->state.kind == JobState::Waiting) {
        bool foreign = false;
        for (const auto& line : still->req.resources)
          if (auto f = in.foreign_counts.find(line.key); f != in.foreign_counts.end() && f->second > 0) foreign = true;
        if (foreign) {
          daemon::refresh_foreign(in);
          daemon::dispatch(in, daemon::schedule(in, now, id));
        }
      }
      queue_ticket(in, id);
      if (auto m = daemon::queued_msg(in, id)) q->msg(std::move(*m));
      break;
    }
    case JobState::Holding:
    case JobState::Remote:
      q->msg(fd_::Granted{true, std::nullopt, std::nullopt, daemon::main_slots(in, id)});
      break;
    case JobState::Following: {
      uint64_t leader = sub.state.leader();
      const Job* l = in.scheduler.job(leader);
      fd_::Granted g{false, std::nullopt, std::nullopt, ""};
      if (l) {
        g.leader_pid = l->req.pid;
        g.leader_label = l->req.label;
      }
      q->msg(std::move(g));
      if (l && l->child_pid) {
        q->msg(fd_::LeaderStarted{});
      } else if (auto m = daemon::queued_msg(in, id)) {
        q->msg(std::move(*m));
      }
      // All the output so far and whatever follows, from the first byte; a
      // leader without output yet attaches its followers when it has some.
      if (auto sp = in.spools.find(leader); sp != in.spools.end()) follow_spool(q, sp->second);
      break;
    }
  }
}

// The greeting touches no shared state, so it needs no lock: a client is
// welcomed even while the ticker counts holders.
Next greet(OutQueue& q, ConnState& cs, const td::Hello& h, const std::string& node) {
  if (h.proto != proto::DAEMON_PROTO) {
    q.msg(fd_::Error{"daemon speaks protocol " + std::to_string(proto::DAEMON_PROTO) + ", client " +
                     std::to_string(h.proto) + ": restart one of them"});
    return Next::End;
  }
  q.msg(fd_::Welcome{proto::DAEMON_PROTO, std::string(proto::VERSION), node});
  if (cs.phase == ConnState::Phase::Greeting) cs.phase = ConnState::Phase::Idle;
  return Next::Go;
}

Next on_message(Inner& in, const std::shared_ptr<OutQueue>& q, ConnState& cs, proto::ToDaemon msg,
                const std::string& node) {
  using Phase = ConnState::Phase;
  if (auto* h = std::get_if<td::Hello>(&msg)) return greet(*q, cs, *h, node);
  if (cs.phase == Phase::Greeting) return Next::End;
  if (auto* a = std::get_if<td::Acquire>(&msg)) {
    if (cs.phase == Phase::Job) {
      q->msg(fd_::Error{"one acquire per connection"});
      return Next::End;
    }
    acquire(in, q, cs, std::move(a->req));
    return Next::Go;
  }
  if (auto* s = std::get_if<td::Started>(&msg)) {
    if (cs.phase == Phase::Job) {
      if (!daemon::note_build(in, cs.job, s->child_pid, cs.peer_pid, cs.connected_ticks)) {
        const std::string client = cs.peer_pid ? std::to_string(*cs.peer_pid) : std::string("?");
        // A short build is often over before its report is read.
        auto child = s->child_pid >= 2 && s->child_pid <= static_cast<uint32_t>(INT_MAX)
                         ? platform::system_processes().info(static_cast<pid_t>(s->child_pid))
                         : std::nullopt;
        if (s->child_pid >= 2 && (!child || child->zombie))
          say("kilnet daemon: build pid " + std::to_string(s->child_pid) + " of client pid " + client +
              " had already ended when it was reported\n");
        else
          say("kilnet daemon: pid " + std::to_string(s->child_pid) + " is not a child of client pid " + client +
              "; it will never be signalled\n");
      }
      // A client whose grant was taken back while it was stopped may have
      // started anyway (it read the grant before it was stopped): its build
      // runs, so it counts. Its lock-file slots kept the two from overlapping.
      if (in.taken_back.erase(cs.job)) {
        in.scheduler.regrant(cs.job, util::now_ms());
        // It holds again: the older tool counts it again too.
        if (const Job* j = in.scheduler.job(cs.job); j && legacy_on(in.config)) {
          in.published.erase(cs.job);
          publish(in, cs.job, *j);
        }
      }
      // Its slot files are taken: lock-file waiters see it as a holder now.
      in.tickets.erase(cs.job);
      daemon::dispatch(in, in.scheduler.started(cs.job, s->child_pid));
    }
    return Next::Go;
  }
  if (auto* f = std::get_if<td::Finished>(&msg)) {
    if (cs.phase != Phase::Job) return Next::Go;
    in.senders.erase(cs.job);
    in.gone_since.erase(cs.job);
    in.published.erase(cs.job);
    in.tickets.erase(cs.job);
    in.taken_back.erase(cs.job);
    daemon::end_spool(in, cs.job);
    in.builds.erase(cs.job);
    daemon::dispatch(in, in.scheduler.finish(cs.job, f->code));
    recount_lockfile_waiters(in);
    daemon::dispatch(in, daemon::schedule(in, util::now_ms()));
    cs.phase = Phase::Idle;
    return Next::Go;
  }
  if (std::holds_alternative<td::Status>(msg)) {
    q->msg(fd_::Status{status_report(in, node)});
    return Next::Go;
  }
  if (std::holds_alternative<td::Shutdown>(msg)) {
    q->msg(fd_::Error{"shutting down"});
    return Next::Shutdown;
  }
  return Next::Go;
}

// Output reaches followers only from a build that runs: granted (or
// registered as running) and started. Anything else a client sends as data
// is not a leader's output.
bool relays_output(const Inner& in, const ConnState& cs) {
  if (cs.phase != ConnState::Phase::Job) return false;
  const Job* j = in.scheduler.job(cs.job);
  return j && j->state.kind == JobState::Holding && j->child_pid.has_value();
}

// The spool a leader's output goes to, made at its first output; nothing
// when the data is not a running leader's output.
std::shared_ptr<Spool> spool_of(Inner& in, const ConnState& cs) {
  if (!relays_output(in, cs)) return nullptr;
  auto& sp = in.spools[cs.job];
  if (!sp) {
    sp = Spool::create(in.config.state_dir());
    for (uint64_t f : in.scheduler.followers(cs.job))
      if (auto it = in.senders.find(f); it != in.senders.end()) follow_spool(it->second, sp);
  }
  return sp;
}

// A receive time-out on the socket (0: none).
void set_read_limit(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The connection's writer thread, started when someone other than the
// connection's own thread may have something to say to its client (it waits
// for a slot, follows a build, or did not take an answer at once). A client
// that only greets, asks for the status or is granted at once never needs it
// before its job starts.
class Writer {
 public:
  Writer(int fd, std::shared_ptr<OutQueue> q) : fd_(fd), q_(std::move(q)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False when no thread could be started: the connection cannot go on,
  // but the daemon can, so the caller tells its client and ends it.
  bool start() {
    if (started_) return true;
    try {
      threads().run([fd = fd_, q = q_, done = done_] {
        q->write_loop(fd);
        done->set_value();
      });
    } catch (const std::exception& e) {
      failure_ = e.what();
      return false;
    }
    started_ = true;
    return true;
  }
  const std::string& failure() const { return failure_; }

  // Waits for the writer to deliver what is queued; a client that does not
  // read gets its socket shut down after a grace period instead of pinning
  // the connection's threads forever.
  void finish() {
    q_->close();
    if (!started_) return;
    (void)stopped_.wait_for(2s);
    shutdown(fd_, SHUT_RDWR);
    stopped_.wait();
  }

 private:
  int fd_;
  std::shared_ptr<OutQueue> q_;
  bool started_ = false;
  std::string failure_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
  std::future<void> stopped_ = done_->get_future();
};

}  // namespace

void daemon::handle(int fd, std::shared_ptr<Shared> shared, std::string node, fs::path socket) {
  // Nothing is read before the peer is known to be this daemon's user.
  auto cred = platform::peer_credentials(fd);
  if (!cred || cred->uid != geteuid()) {
    (void)proto::frame::write_msg(fd, proto::FromDaemon(fd_::Error{"refused: not this daemon's user"}));
    close(fd);
    return;
  }
  auto q = std::make_shared<OutQueue>();
  Writer writer(fd, q);
  ConnState cs;
  cs.peer_pid = cred->pid;
  cs.connected_ticks = daemon::boot_ticks();
  // Answers are written by this thread as soon as no further request is
  // already buffered (so a hello and an acquire sent together are answered
  // in one write); what is left, and whatever others send from then on, is
  // the writer thread's.
  bool held = false;
  bool no_writer = false;  // a writer thread was needed and could not be started
  auto flush = [&] {
    if (!held || no_writer) return;
    held = false;
    if ((q->release(fd) || cs.phase == ConnState::Phase::Job) && !writer.start()) no_writer = true;
  };

  // A connection that never greets would hold a descriptor and a thread
  // for good: it gets a few seconds to say hello.
  set_read_limit(fd, daemon::kHelloLimit);
  bool read_limit = true;
  proto::FrameReader reader(fd);
  bool shutting_down = false;
  try {
    for (;;) {
      if (!reader.ready()) {
        flush();
        if (no_writer) break;
      }
      auto r = reader.next();
      if (!r || !*r) break;
      proto::Frame& fr = **r;
      if (!fr.is_msg()) {
        // Written outside the lock: a slow disk holds up only this leader.
        if (auto sp = locked(*shared, [&](Inner& in) { return spool_of(in, cs); })) sp->append(fr.stream, fr.bytes);
        continue;
      }
      auto msg = proto::decode<proto::ToDaemon>(fr.bytes);
      if (!msg) {
        q->msg(fd_::Error{"kilnet frame did not parse: " + msg.error()});
        break;
      }
      if (!held) q->hold();
      held = true;
      Next next;
      if (auto* h = std::get_if<td::Hello>(&*msg)) {
        next = greet(*q, cs, *h, node);
      } else {
        next = locked(*shared, [&](Inner& in) { return on_message(in, q, cs, std::move(*msg), node); });
      }
      if (next == Next::End) break;
      if (next == Next::Shutdown) {
        shutting_down = true;
        break;
      }
      if (read_limit && cs.phase != ConnState::Phase::Greeting) {
        set_read_limit(fd, std::chrono::seconds(0));
        read_limit = false;
      }
    }
  } catch (const std::exception& e) {
    // Out of memory reading a frame and the like: this connection ends.
    say(std::string("kilnet daemon: connection ended: ") + e.what() + "\n");
  }
  // The last answer (an error, "shutting down") goes out before anything else.
  held = true;
  flush();
  if (no_writer) {
    // This client is told, on this thread, and builds on lock files; the
    // daemon goes on serving the others. A client that does not read gets
    // a few seconds.
    say("kilnet daemon: cannot start a thread for a connection (" + writer.failure() + "); ending it\n");
    q->msg(fd_::Error{std::string(client::kCannotAccept) + ": cannot start a thread for this connection: " +
                      writer.failure()});
    q->close();
    timeval tv{};
    tv.tv_sec = 5;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    q->write_loop(fd);
  }

  if (shutting_down) {
    std::this_thread::sleep_for(100ms);  // time for the writer to deliver the answer
    unlink(socket.c_str());
    say("kilnet daemon: shutdown requested\n");
    daemon::end_process();
  }
  if (cs.phase == ConnState::Phase::Job) locked(*shared, [&](Inner& in) { daemon::drop_job(in, cs.job); });
  writer.finish();
  close(fd);
}

// ---------------------------------------------------------------------------
// Bind and serve

// The accepting side of the listening socket, passed from thread to thread.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(int listener, std::shared_ptr<Shared> shared, std::string node, fs::path socket)
      : listener_(listener),
        shared_(std::move(shared)),
        node_(std::move(node)),
        socket_(std::move(socket)),
        // Out of descriptors, a client would only see its connection hang
        // and time out, and take the daemon for absent; this spare one lets
        // it be told.
        spare_(open("/dev/null", O_RDONLY | O_CLOEXEC)),
        most_(daemon::connections_within(daemon::descriptor_limit())) {}
  // A pool thread takes the next turn; false (with the reason) when no
  // thread could be started.
  static bool next(const std::shared_ptr<Acceptor>& a, std::string& why);

 private:
  // Accepts until a client comes, then serves it.
  void take_turn();
  // Tells a client this daemon cannot take it (it builds on lock files).
  static void refuse(int fd, const std::string& why);

  const int listener_;
  const std::shared_ptr<Shared> shared_;
  const std::string node_;
  const fs::path socket_;
  int spare_;
  // Connections being served, and the most that the descriptor limit
  // leaves room for beside what counting holders and refusing clients need.
  std::atomic<size_t> live_{0};
  const size_t most_;

  // Accept failures (no descriptors left) back off up to 2 s and are said
  // once per streak and then every 30 s, not ten times a second.
  std::chrono::milliseconds backoff_ = 100ms;
  std::optional<std::chrono::steady_clock::time_point> last_said_;
  uint64_t failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> thread_said_;
};

static char g_sig_path[4096];
// In builds that check for leaks, the handler hands the end to a thread
// through this pipe: the check cannot run inside a signal handler.
static int g_end_pipe = -1;

void daemon::on_exit_signal(int) {
  if (g_sig_path[0] != '\0') unlink(g_sig_path);
  const char byte = 1;
  if (g_end_pipe >= 0 && ::write(g_end_pipe, &byte, 1) == 1) return;
  _exit(0);
}

void daemon::end_process() {
#ifdef KILNET_LEAK_CHECK
  // Ends the process itself (with the sanitizer's status) when it finds a leak.
  __lsan_do_leak_check();
#endif
  _exit(0);
}

// The thread that ends the daemon for a signal in builds that check for
// leaks; elsewhere the handler ends it at once.
static void start_ender() {
#ifdef KILNET_LEAK_CHECK
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  try {
    std::thread([rd = fds[0]] {
      char byte;
      while (::read(rd, &byte, 1) < 0 && errno == EINTR) {
      }
      daemon::end_process();
    }).detach();
  } catch (const std::exception&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_end_pipe = fds[1];
#endif
}

// Creates dir and its missing parents with mode 0700; true when dir itself was made here.
static std::expected<bool, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return false;
  fs::path norm = dir.lexically_normal();
  if (!norm.has_filename()) norm = norm.parent_path();  // "a/b/" names "a/b"
  fs::path acc;
  bool made_leaf = false;
  for (const auto& part : norm) {
    acc /= part;
    if (acc == acc.root_path()) continue;
    if (mkdir(acc.c_str(), 0700) == 0) {
      made_leaf = true;
      continue;
    }
    if (errno == EEXIST && fs::is_directory(acc, ec)) {
      made_leaf = false;
      continue;
    }
    return std::unexpected("cannot create " + dir.native() + ": " + util::errno_text(errno == EEXIST ? ENOTDIR : errno));
  }
  return made_leaf;
}

std::expected<Daemon, std::string> Daemon::bind(const config::Config& cfg) {
  fs::path state = cfg.state_dir();
  auto made = make_dirs(state);
  if (!made) return std::unexpected(made.error());
  if (*made) {
    chmod(state.c_str(), 0700);  // the umask may have taken bits away
  } else {
    // An existing folder is the user's choice (KILNET_STATE_DIR=/tmp); say so
    // rather than changing its mode.
    struct stat st {};
    if (stat(state.c_str(), &st) == 0 && (st.st_mode & 077))
      say("kilnet daemon: warning: " + state.native() + " is open to other users; the socket itself is not\n");
  }

  fs::path lock_path = state / "daemon.lock";
  int lock = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return std::unexpected("cannot open " + lock_path.native() + ": " + util::errno_text(errno));
  // A client checking whether a daemon is alive holds the lock for an
  // instant; only a lock that stays taken means another daemon.
  auto until = std::chrono::steady_clock::now() + 500ms;
  for (;;) {
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      close(lock);
      return std::unexpected("cannot lock " + lock_path.native() + ": " + util::errno_text(e));
    }
    if (std::chrono::steady_clock::now() >= until) {
      close(lock);
      return std::unexpected("a kilnet daemon is already running for " + state.native());
    }
    std::this_thread::sleep_for(25ms);
  }

  // Spools are unnamed; a name is left only by a daemon killed in the
  // instant between making and unlinking one.
  Spool::clean_leftovers(state);

  fs::path socket = cfg.socket_path();
  // Only a socket that nobody answers on is ours to remove: never a file a
  // mistyped KILNET_SOCKET names, never a live daemon's socket shared with
  // another state folder.
  if (sock::probe(socket) == sock::PathState::Stale) unlink(socket.c_str());
  // Created owner-only: a chmod after bind would leave a moment in which
  // the socket has the umask's mode.
  const mode_t umask_before = ::umask(0177);
  auto lfd = sock::listen_at(socket, 128);
  ::umask(umask_before);
  if (!lfd) {
    close(lock);
    return std::unexpected(lfd.error());
  }
  if (chmod(socket.c_str(), 0600) != 0) {
    int e = errno;
    close(*lfd);
    close(lock);
    return std::unexpected("cannot restrict " + socket.native() + ": " + util::errno_text(e));
  }

  Daemon d;
  d.socket_ = socket;
  d.node_ = cfg.local_name();
  d.listener_ = *lfd;
  d.lock_ = lock;
  d.shared_ = std::make_shared<Shared>();
  Inner& in = d.shared_->inner;
  if (cfg.path) in.config_mtime = mtime_of(*cfg.path);
  in.use_config(cfg);
  // Builds that fell back to lock-file slots while no daemon ran count from
  // the first request on, not only from the first tick.
  daemon::refresh_foreign(in);
  in.last_broadcast = std::chrono::steady_clock::now();
  return d;
}

Daemon::Daemon(Daemon&& o) noexcept
    : socket_(std::move(o.socket_)),
      node_(std::move(o.node_)),
      shared_(std::move(o.shared_)),
      listener_(std::exchange(o.listener_, -1)),
      lock_(std::exchange(o.lock_, -1)) {}

Daemon::~Daemon() {
  if (listener_ >= 0) close(listener_);
  if (lock_ >= 0) close(lock_);
}

void Daemon::serve() {
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the daemon
  const std::string& p = socket_.native();
  if (p.size() < sizeof g_sig_path) {
    std::memcpy(g_sig_path, p.c_str(), p.size() + 1);
    g_socket_path = g_sig_path;
  }
  start_ender();
  struct sigaction sa {};
  sa.sa_handler = daemon::on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto shared = shared_;
  try {
    // The pointer is set at bind and never changes; the flag is atomic.
    auto wake = shared->inner.wake;
    const fs::path state = shared->inner.config.state_dir();
    std::thread([shared, wake, state] {
      // A slot file released or a lock-file waiter's ticket come or gone
      // rings: the ticker looks at once, so that a slot freed by a lock-file
      // build goes to the oldest waiter of either road without waiting for
      // the next tick. Without a bell it looks every tick as before.
      for (const char* sub : {"locks", "queue"}) (void)::mkdir((state / sub).c_str(), 0700);
      auto bell = platform::Doorbell::watch({state / "locks", state / "queue"});
      // Rings come in bursts (a storm of builds, this daemon's own tickets):
      // looks they start are at least a few milliseconds apart.
      constexpr auto kLeast = 5ms;
      auto last = std::chrono::steady_clock::now();
      for (;;) {
        for (auto slept = 0ms; slept < daemon::kTick && !wake->load(); slept += 25ms) {
          if (bell.wait(25ms).empty()) continue;
          // A freed slot or a ticket matters at once only to jobs waiting
          // here; with none, the next tick is soon enough. A look now would
          // hold the lock (a dozen folder and file reads) just as the next
          // build asks, which it mostly does right after a build has ended.
          if (!locked(*shared, [](Inner& in) { return daemon::anyone_waiting(in); })) continue;
          const auto since = std::chrono::steady_clock::now() - last;
          if (since < kLeast) std::this_thread::sleep_for(kLeast - since);
          break;
        }
        wake->store(false);
        last = std::chrono::steady_clock::now();
        locked(*shared, [](Inner& in) { daemon::tick(in); });
      }
    }).detach();
  } catch (const std::exception& e) {
    die(std::string("cannot start the ticker: ") + e.what());
  }

  say("kilnet daemon " + std::string(proto::VERSION) + " serving " + socket_.native() + " for node " + node_ +
      " (pid " + std::to_string(getpid()) + ")\n");
  auto acceptor = std::make_shared<Acceptor>(listener_, shared, node_, socket_);
  if (std::string why; !Acceptor::next(acceptor, why)) die("cannot start a connection thread: " + why);
  for (;;) ::pause();
}

// One thread at a time accepts. The thread that accepts a client serves it
// itself and first hands the accepting on to a parked thread: the client's
// first answer then waits for no other thread to be woken.
bool Acceptor::next(const std::shared_ptr<Acceptor>& a, std::string& why) {
  try {
    threads().run([a] { a->take_turn(); });
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

void Acceptor::refuse(int fd, const std::string& why) {
  // Its greeting is not read: a refusal needs none.
  (void)proto::frame::write_msg(fd, proto::FromDaemon(fd_::Error{std::string(client::kCannotAccept) + ": " + why}));
  close(fd);
}

void Acceptor::take_turn() {
  for (;;) {
    int fd = sock::accept_conn(listener_);
    bool refused = false;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
      const int e = errno;
      close(spare_);
      if (int c = sock::accept_conn(listener_); c >= 0) {
        refused = true;
        refuse(c, util::errno_text(e));
      }
      spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      errno = e;
    }
    if (fd < 0) {
      const int e = errno;
      ++failures_;
      auto now = std::chrono::steady_clock::now();
      if (!last_said_ || now - *last_said_ >= 30s) {
        say(std::string("kilnet daemon: accept failed: ") + util::errno_text(e) +
            (failures_ > 1 ? " (" + std::to_string(failures_) + " times)" : std::string()) + "\n");
        last_said_ = now;
      }
      if (refused) continue;  // that client has its answer; the next may be waiting
      std::this_thread::sleep_for(backoff_);
      backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, 2000ms);
      continue;
    }
    backoff_ = 100ms;
    failures_ = 0;
    last_said_.reset();
    // Every connection costs descriptors (its socket, its place in the
    // lock-file queue while it waits): past the most the limit allows, the
    // client is told at once and queues on lock files in its arrival order,
    // and the descriptors the ticker needs to count holders stay free.
    if (live_.fetch_add(1) >= most_) {
      live_.fetch_sub(1);
      refuse(fd, "it serves " + std::to_string(most_) + " clients already, as many as its descriptor limit allows");
      continue;
    }
    // The pool hands the turn over under its lock: the next thread sees
    // this one's counters as they were left. Without a thread for the next
    // turn, this one goes on accepting, and this client is told.
    std::string why;
    if (!next(shared_from_this(), why)) {
      live_.fetch_sub(1);
      refuse(fd, "cannot start a thread for this connection: " + why);
      if (!thread_said_ || std::chrono::steady_clock::now() - *thread_said_ >= 30s) {
        say("kilnet daemon: cannot start a connection thread (" + why + "); refusing clients until one can start\n");
        thread_said_ = std::chrono::steady_clock::now();
      }
      continue;
    }
    daemon::handle(fd, shared_, node_, socket_);
    live_.fetch_sub(1);
    return;
  }
}

size_t daemon::descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(rl.rlim_cur);
}

size_t daemon::connections_within(size_t limit) {
  if (limit <= kSpareDescriptors) return 1;
  return std::max<size_t>((limit - kSpareDescriptors) / 2, 1);
}

void daemon::raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rlimit want = rl;
  want.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  // An unlimited hard limit is not a number the kernel takes for the soft
  // one: its own ceiling is.
  if (rl.rlim_max == RLIM_INFINITY) {
    unsigned long ceiling = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      if (std::fscanf(f, "%lu", &ceiling) != 1) ceiling = 0;
      std::fclose(f);
    }
    want.rlim_cur = ceiling > rl.rlim_cur ? static_cast<rlim_t>(ceiling) : rl.rlim_cur;
    if (want.rlim_cur > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  }
  say("kilnet daemon: cannot raise the descriptor limit from " + std::to_string(rl.rlim_cur) + ": " +
      util::errno_text(errno) + "\n");
}

std::string serve(const config::Config& cfg) {
  // Every waiting client costs descriptors; the soft limit (1024 in many
  // sessions) is lifted to the hard one before any is taken.
  daemon::raise_descriptor_limit();
  // glibc gives every thread that allocates at once an arena of its own,
  // and keeps it: resident memory would follow the most clients ever
  // served together. The daemon's threads take one lock for nearly all
  // they do, so a couple of arenas cost no waiting.
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);
  auto d = Daemon::bind(cfg);
  if (!d) return d.error();
  d->serve();
}

}  // namespace kilnet::slots
