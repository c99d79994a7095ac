#pragma once
// The per-user slot daemon (`kilnet --serve`): one Scheduler and everything
// around it behind one mutex, a listening Unix socket in the state directory,
// one thread per client connection (and a writer thread for one that waits
// for a slot or follows a build), and a ticker
// that reloads the configuration, counts holders it does not own, forgets
// jobs of dead clients, grants slots and keeps waiting clients informed.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "proto/msg.hpp"
#include "slots/conn.hpp"
#include "slots/fsslots.hpp"
#include "slots/legacy.hpp"
#include "slots/sched.hpp"
#include "util/fd.hpp"
#include "util/filelock.hpp"

namespace kilnet::slots {

// A file's modification time to the nanosecond.
struct Mtime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const Mtime&) const = default;
};

// A build child that its client reported and that the daemon checked was
// that client's child: the only processes the daemon ever signals.
struct BuildProc {
  uint32_t pid = 0;
  uint32_t pgid = 0;  // its own process group, 0 when it has none
  uint64_t start_time = 0;
};

// A dead client's build being stopped. Its slots stay counted until nothing
// of it runs any more.
struct Reclaim {
  std::vector<std::string> keys;
  proto::JobInfo info;
  std::shared_ptr<std::atomic<bool>> done;
};

// All daemon state. Every field is read and written only under Shared::mu.
struct Inner {
  config::Config config;
  // caps_of(config), worked out when the configuration is loaded: working it
  // out reads files, and every request needs it.
  std::map<std::string, uint32_t> configured_caps;
  Scheduler scheduler;
  std::map<uint64_t, std::shared_ptr<OutQueue>> senders;  // job id -> its connection's queue
  std::map<uint64_t, std::shared_ptr<Spool>> spools;      // a leader's output for its followers
  std::map<uint64_t, legacy::Published> published;         // legacy holder entries of granted jobs
  std::map<std::string, uint32_t> foreign_counts;
  // One queue order across both roads: every queued job holds a ticket among
  // the lock-file waiters' until its build starts (lock-file waiters let an
  // older one go first), and slots are kept free for lock-file waiters older
  // than every queued job here (counted at each look at the other holders).
  std::map<uint64_t, fsslots::HeldTicket> tickets;
  std::map<std::string, uint32_t> reserved;
  std::vector<proto::JobInfo> foreign;
  // The largest capacity the lock-file holders of each key took their slots under.
  std::map<std::string, uint32_t> foreign_caps;
  // Capacities of "lock:" keys requested but not configured, kept while some
  // job asks for the key: a name nobody uses any more is forgotten, so that
  // what the daemon keeps does not grow with every name ever used.
  std::map<std::string, uint32_t> extra_caps;
  // Slot files of idle keys just removed, still locked for a moment (see
  // FsSlots::remove_idle), and when idle files were last looked for.
  std::vector<util::Fd> removed_slots;
  // When each slot file was first seen as last written, on the monotonic clock.
  IdleSeen slot_seen;
  std::optional<std::chrono::steady_clock::time_point> removed_at;
  // The older tool's root, tidied of what kilnet left there now and then.
  legacy::TidySeen legacy_seen;
  std::optional<std::chrono::steady_clock::time_point> legacy_tidied;
  std::chrono::steady_clock::time_point last_broadcast;
  std::optional<Mtime> config_mtime;
  std::map<uint64_t, BuildProc> builds;  // job id -> its checked build child
  std::vector<Reclaim> reclaiming;
  // Jobs whose grant was taken back while their client was stopped.
  std::set<uint64_t> taken_back;
  // Jobs whose client is gone while their connection is still open, since
  // when the ticker first saw it.
  std::map<uint64_t, std::chrono::steady_clock::time_point> gone_since;
  bool counting_failed = false;  // the last recount failed (said once per streak)
  // Set when a stopped build is gone: the ticker then runs at once, so the
  // slot is granted again without waiting for the next tick.
  std::shared_ptr<std::atomic<bool>> wake = std::make_shared<std::atomic<bool>>(false);

  // Takes a freshly loaded configuration and its capacities.
  void use_config(config::Config cfg);
  // Hands configured_caps plus extra_caps (the configuration wins) to the scheduler.
  void apply_caps();
};

// Exactly one mutex guards the daemon's state.
struct Shared {
  std::mutex mu;
  Inner inner;
};

class Daemon {
 public:
  // Creates the state directory, takes "daemon.lock", binds the socket (0600).
  static std::expected<Daemon, std::string> bind(const config::Config& cfg);
  // Accepts connections forever; the process ends through a signal, a
  // `shutdown` request or a fatal error.
  [[noreturn]] void serve();

  Daemon(Daemon&&) noexcept = default;
  Daemon& operator=(Daemon&&) = delete;
  Daemon(const Daemon&) = delete;

  const fs::path& socket() const { return socket_; }
  const std::string& node() const { return node_; }
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  Daemon() = default;
  fs::path socket_;
  std::string node_;
  std::shared_ptr<Shared> shared_;
  util::Fd listener_;
  util::FileLock lock_;  // "daemon.lock", held for the daemon's whole life
};

// `--serve`: binds and serves forever; returns only the bind error.
std::string serve(const config::Config& cfg);

namespace daemon {

inline constexpr std::chrono::milliseconds kTick{500};
inline constexpr std::chrono::seconds kBroadcast{2};
// A connection that has not said hello by then is closed.
inline constexpr std::chrono::seconds kHelloLimit{5};

// Every function below is called with Shared::mu held.
void tick(Inner& in);
void refresh_foreign(Inner& in);
// Forgets the capacities of unconfigured keys that no job asks for.
void forget_unused_keys(Inner& in);
// Removes slot files of keys that nobody here holds or waits for, a batch
// at a time; the files of the last batch stay locked until the next.
void remove_idle_slot_files(Inner& in);
// How long a slot file of an unused key is left before it is removed, and
// how many go at once (each stays open until the next batch).
inline constexpr std::chrono::seconds kSlotFileIdle{10};
inline constexpr size_t kSlotFilesAtOnce = 256;
void dispatch(Inner& in, const std::vector<Event>& events);
// Some job waits for its slots.
bool anyone_waiting(const Inner& in);
// The job's client process is stopped (Ctrl-Z, SIGSTOP).
bool client_stopped(const Job& j);
// The scheduler's pass, passing over waiters whose client is stopped.
// `asking`: a job whose client sent its request just now, and so ran a
// moment ago; its client is not looked at (a stop that came since is taken
// back by the next tick, as any stop between a grant and the build's start).
std::vector<Event> schedule(Inner& in, uint64_t now_ms, std::optional<uint64_t> asking = std::nullopt);
void send(Inner& in, uint64_t job, proto::FromDaemon m);
// The job leaves. `stop_build`: its client is gone, so a build it was
// granted is stopped; false when the daemon itself gave up the connection
// (out of memory) while the client lives: the build runs on.
void drop_job(Inner& in, uint64_t job, bool stop_build = true);
// No more output of the job will come: its followers get the rest of what
// was kept, and the spool file goes with the last of them.
void end_spool(Inner& in, uint64_t job);
// Records the child a client reported when it is that client's child
// (client_pid as the socket reported it); answers whether it was.
// A client killed right after it reported leaves its child to another parent
// before the report is read: then a child started after the client connected
// (connected_at, a process start stamp) counts as its child.
bool note_build(Inner& in, uint64_t job, uint32_t child, std::optional<pid_t> client_pid,
                uint64_t connected_at = UINT64_MAX);
std::optional<proto::FromDaemon> queued_msg(Inner& in, uint64_t job);
std::string main_slots(const Inner& in, uint64_t job);
std::map<std::string, uint32_t> caps_of(const config::Config& cfg);

// Descriptors kept free beside the connections: the listener, the lock, the
// doorbell and the spare for refusals, and what one look at the holders and
// the queue (folders, slot files, tickets, legacy entries) opens at once.
inline constexpr size_t kSpareDescriptors = 24;
// The soft descriptor limit (SIZE_MAX when there is none).
size_t descriptor_limit();
// The most connections served at once within a descriptor limit: each costs
// up to two (its socket, and its ticket in the lock-file queue while it
// waits), and kSpareDescriptors stay free. At least one.
size_t connections_within(size_t limit);
// Lifts the soft descriptor limit to the hard one; says so when it cannot.
void raise_descriptor_limit();

// Serves one accepted connection until it ends; takes ownership of fd.
// `answered` (when given) is called once, as soon as the client has its
// first answers or would be waited for, and at the latest on the way out.
void handle(int fd, std::shared_ptr<Shared> shared, std::string node, fs::path socket,
            const std::function<void()>& answered = {});

// SIGTERM/SIGINT: unlink the socket, end the process with status 0.
void on_exit_signal(int sig, siginfo_t* info, void* context);
// Ends the daemon with status 0. In a build with LeakSanitizer, what is
// still allocated is checked first, and a leak ends it with the
// sanitizer's status instead.
[[noreturn]] void end_process();

}  // namespace daemon
}  // namespace kilnet::slots
