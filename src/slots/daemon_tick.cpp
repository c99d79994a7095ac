// The slot daemon's periodic pass: the configuration read again when it
// changed, holders it does not own counted again, jobs of clients that died
// dropped, unused keys and slot files let go, grants made, and waiting
// clients kept informed; and the thread that runs it every tick, or at once
// when a slot or a lock-file waiter rings.
#include <sys/stat.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "platform/doorbell.hpp"
#include "platform/procs.hpp"
#include "slots/daemon_parts.hpp"
#include "slots/fsslots.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

using namespace std::chrono_literals;
using namespace daemon::detail;

namespace {

void reload_if_changed(Inner& in) {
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

// How long a gone client's open connection is left to be read to its end.
constexpr auto kReportGrace = std::chrono::seconds(2);

// Jobs whose client is gone. A client that died with its connection open
// may have left the report of its build unread there: its reader gets the
// time to read it, and ends the job itself once the connection closes,
// knowing the build to stop. Dropped at once, that build would run on
// without a slot. A connection kept open by someone else is given up after
// the wait.
std::vector<uint64_t> gone_clients(Inner& in) {
  std::vector<uint64_t> dead;
  const auto seen = std::chrono::steady_clock::now();
  for (const auto& [id, j] : in.scheduler.jobs()) {
    auto pid = static_cast<int32_t>(j.req.pid);
    if (platform::process_exists(pid)) continue;
    if (in.senders.count(id)) {
      auto since = in.gone_since.try_emplace(id, seen).first->second;
      if (seen - since < kReportGrace) continue;
    }
    dead.push_back(id);
  }
  return dead;
}

// Every waiting client hears where it stands (others a keep-alive), every
// kBroadcast.
void broadcast(Inner& in) {
  auto now = std::chrono::steady_clock::now();
  if (now - in.last_broadcast < daemon::kBroadcast) return;
  in.last_broadcast = now;
  std::vector<uint64_t> ids;
  for (const auto& [id, j] : in.scheduler.jobs()) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = in.senders.find(id);
    if (it == in.senders.end()) continue;
    auto q = daemon::queued_msg(in, id);
    it->second->periodic(q ? std::move(*q) : proto::FromDaemon(fd_::Ping{}));
  }
}

}  // namespace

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
  // A file goes only after kSlotFileIdle unused, so a look a second is soon
  // enough; every tick's look would read every waiter's ticket under the
  // lock, and a queue that drains rings a tick per build. The files removed
  // at the last look stay locked until this one.
  const auto now = std::chrono::steady_clock::now();
  if (in.removed_at && now - *in.removed_at < 1s) return;
  in.removed_slots.clear();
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
  in.removed_slots = slots.remove_idle(keep, kSlotFileIdle, kSlotFilesAtOnce, &in.slot_seen);
  in.removed_at = now;
}

namespace {

// Our own ended entries and the empty folders kilnet made under the older
// tool's root, a share of them every so often: a client killed with kill -9
// or a lock name used once would otherwise leave them there for good.
void tidy_legacy_root(Inner& in) {
  constexpr auto kEvery = std::chrono::seconds(10);
  constexpr size_t kFoldersAtOnce = 256;
  if (!legacy_on(in.config)) return;
  const auto now = std::chrono::steady_clock::now();
  if (in.legacy_tidied && now - *in.legacy_tidied < kEvery) return;
  in.legacy_tidied = now;
  legacy::tidy(in.config.legacy_root(), daemon::kSlotFileIdle, kFoldersAtOnce, in.legacy_seen);
}

}  // namespace

void daemon::tick(Inner& in) {
  reload_if_changed(in);
  std::erase_if(in.reclaiming, [](const Reclaim& r) { return r.done->load(); });
  refresh_foreign(in);
  for (uint64_t id : gone_clients(in)) drop_job(in, id);
  queue_missing_tickets(in);
  forget_unused_keys(in);
  remove_idle_slot_files(in);
  tidy_legacy_root(in);
  take_back_stopped_grants(in);
  dispatch(in, daemon::schedule(in, util::now_ms()));
  broadcast(in);
}

void daemon::detail::start_ticker(const std::shared_ptr<Shared>& shared) {
  // The pointer is set at bind and never changes; the flag is atomic.
  auto wake = shared->inner.wake;
  const fs::path state = shared->inner.config.state_dir();
  std::thread([shared, wake, state] {
    // A slot file released or a lock-file waiter's ticket come or gone
    // rings: the ticker looks at once, so that a slot freed by a lock-file
    // build goes to the oldest waiter of either road without waiting for
    // the next tick. Without a bell it looks every tick as before.
    for (const char* sub : {"locks", "queue"}) (void)::mkdir((state / sub).c_str(), 0700);
    platform::Doorbell bell;
    bool rung = false;  // the bell was set up (or could not be, for good)
    // Rings come in bursts (a storm of builds, this daemon's own tickets):
    // looks they start are at least a few milliseconds apart.
    constexpr auto kLeast = 5ms;
    auto last = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> said;
    for (;;) {
      // Out of memory anywhere in a turn costs that turn, never the daemon:
      // the next one counts and grants afresh.
      try {
        if (!rung) {
          // Without memory for it now, the bell is silent until it can be set up.
          try {
            bell = platform::Doorbell::watch({state / "locks", state / "queue"});
            rung = true;
          } catch (const std::bad_alloc&) {
          }
        }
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
      } catch (const std::exception& e) {
        const auto now = std::chrono::steady_clock::now();
        if (!said || now - *said >= 30s) {
          said = now;
          try {
            say("kilnet daemon: a tick was skipped: " + limit_text(e) + "\n");
          } catch (...) {
          }
        }
        std::this_thread::sleep_for(daemon::kTick);
      }
    }
  }).detach();
}

}  // namespace kilnet::slots
