#pragma once
// What the parts of the slot daemon share and nobody outside them uses. The
// parts are daemon (binding, accepting connections, signals and the end of
// the process), daemon_conn (one client's connection), daemon_grants (the
// grant loop: scheduling, grants, dropped jobs and their builds),
// daemon_foreign (holders and waiters of the lock files and of the older
// tool) and daemon_tick (the periodic pass and the thread that runs it).
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "proto/msg.hpp"
#include "slots/daemon.hpp"
#include "slots/pool.hpp"

namespace kilnet::slots::daemon::detail {

namespace fd_ = proto::from_daemon;
namespace td = proto::to_daemon;
using Foreign = std::map<std::string, uint32_t>;

inline bool legacy_on(const config::Config& cfg) { return cfg.local.legacy_bridge.value_or(true); }

// Writes one line to stderr in one write, which keeps lines of different
// threads apart.
void say(const std::string& line);

// The socket's path, removed by die(); set once the daemon serves.
extern std::atomic<const char*> g_socket_path;

// A fault while the state is half-changed: nothing can be trusted any more.
// Claims re-register and waiting clients fall back when a fresh daemon runs.
[[noreturn]] void die(const std::string& why);

// The daemon cannot run at all (no thread for its ticker): said as the
// limit it is, not as a fault.
[[noreturn]] void stop(const std::string& why);

// What stopped a thread from starting or memory from being had, worded as
// the limit that was reached ("the limit on this account's processes and
// threads is reached (…)"), not as the library's bare text.
std::string limit_text(const std::exception& e);

// Runs f on the daemon's state under its mutex; an exception ends the
// daemon, except running out of memory: that is the machine's limit, not
// a fault of the state, and is thrown on for the caller to give up what it
// was doing (a tick, one connection) while the daemon goes on.
template <class F>
auto locked(Shared& sh, F&& f) {
  std::lock_guard lk(sh.mu);
  try {
    return f(sh.inner);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    die(e.what());
  } catch (...) {
    die("unknown exception");
  }
}

std::optional<Mtime> mtime_of(const std::filesystem::path& p);

// Connection and writer threads. Never destroyed: its threads may still run
// while the process ends.
ThreadPool& threads();

// ---- with Shared::mu held

// The job's legacy holder entry, so that the older tool counts it.
void publish(Inner& in, uint64_t id, const Job& j);

// The job waits: it takes its place among the lock-file waiters too. A
// ticket that cannot be written (a full disk) costs only that order, not
// the wait, and is written at a later tick, still named by its arrival.
// False when it could not be written.
bool queue_ticket(Inner& in, uint64_t id);
// Waiting jobs whose ticket could not be written take it now, oldest first;
// the first that still cannot waits for the next tick with those after it.
void queue_missing_tickets(Inner& in);
// A slot freed here goes to the oldest waiter of either road: with jobs
// waiting here, the lock-file queue is read again before the next grant.
void recount_lockfile_waiters(Inner& in);

// Grants whose client was stopped before its build started go back to the
// queue, in their old place.
void take_back_stopped_grants(Inner& in);

// Starts the thread that runs daemon::tick every kTick, and at once when a
// slot file or a lock-file ticket rings while jobs wait here.
void start_ticker(const std::shared_ptr<Shared>& shared);

}  // namespace kilnet::slots::daemon::detail
