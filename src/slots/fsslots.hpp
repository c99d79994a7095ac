#pragma once
// Build slots without a daemon. Every slot of a resource is a file in
// <state>/locks, "<index>.<slug>.lock", held by whichever process keeps it
// open with an exclusive flock; the kernel frees it when that process ends.
// Waiting requests queue first-come-first-served through ticket files in
// <state>/queue, "<enqueued_at_ms:013>-<pid:010>-<6 hex>.json", whose names
// sort by enqueue time. Independent processes coordinate through nothing but
// these two folders. A waiter is woken when a slot file is closed after
// writing (a release, or a holder that died) or a ticket goes, through the
// platform doorbell; a periodic pass covers whatever does not ring.
// The parts are listed in fsslots_parts.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/fd.hpp"
#include "proto/types.hpp"

namespace kilnet::slots {

// The progress of a wait.
struct WaitState {
  std::vector<std::string> waiting_for;  // "behind 2 earlier request(s)", "cpu 2/2 busy"
  std::string slots;                     // "busy/capacity" of the first requested key, or ""
  uint32_t position = 0;
  uint32_t total = 0;
  bool operator==(const WaitState&) const = default;
};

// Slots taken by acquire: closing the files (dropping the grant) frees them.
struct FsGrant {
  std::vector<util::Fd> files;
  std::vector<std::string> keys;  // in the order taken (sorted, each key once)
  std::vector<uint32_t> caps;     // the capacity each key was taken under, as keys
};

// A ticket already in the queue, locked by this process: a holder that gave
// its slots back before its build started waits again in this place.
struct FsPlace {
  std::filesystem::path path;
  util::Fd fd;
};

// Why acquire gave no grant.
struct FsFailure {
  enum Kind : uint8_t {
    TimedOut,  // the time limit passed; `last` is the last pass's state
    Stopped,   // the progress callback answered false
    Failed,    // a folder, ticket or slot file could not be used; `error` says which
  };
  Kind kind = Failed;
  WaitState last;
  std::string error;
};

// Capacity of one request line; 0 counts as 1.
using CapacityFn = std::function<uint32_t(const proto::ResourceReq&)>;
// Holders of a key that the lock files do not show (the older shell tool).
using ForeignFn = std::function<uint32_t(const std::string&)>;
// Called on the first pass and then at most once a second; false stops the wait.
using ProgressFn = std::function<bool(const WaitState&)>;

// Slot file name -> (its modification time in ns as last seen, when that
// was first seen on the monotonic clock).
using IdleSeen = std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>>;

struct FsSlots {
  std::filesystem::path locks;  // <state>/locks
  std::filesystem::path queue;  // <state>/queue
  // The longest a waiter goes without looking again: what the doorbell
  // misses (no watch available, holders counted outside the lock files,
  // a ring lost) is seen at the latest on the next pass.
  std::chrono::milliseconds pass{250};
  // Told, one line each, what the slots do that the user should know of:
  // a gone client's build stopped before its slot is used again, a wait
  // that cannot keep its place in the queue. Nothing is told without it.
  std::function<void(const std::string&)> announce;
  // What the holder's build will carry as KILNET_HELD when that is not the
  // holder's pid (a node job's build carries its job's id): the notes
  // record it, so that a next holder can tell that build's processes.
  std::string build_mark;

  static FsSlots in(const std::filesystem::path& state_dir) {
    FsSlots s;
    s.locks = state_dir / "locks";
    s.queue = state_dir / "queue";
    return s;
  }

  // Queues the request and takes one slot of every requested key, all at once,
  // in first-come-first-served order with requests of other processes: a
  // waiter tries only while every key it wants has more free slots than
  // earlier waiters want of it, so it never takes a slot that an earlier
  // waiter could have had. It looks again whenever the doorbell rings and
  // at least every `pass`; the limit is checked after each look, so a limit
  // of 0 makes exactly one attempt. The ticket is gone when this returns.
  // Waiters stopped by a signal (Ctrl-Z, SIGSTOP) keep their place but do
  // not hold the queue: later waiters are served meanwhile. When no ticket
  // can be written (a full disk), the wait goes on without one, behind
  // every ticket there is, and says so. With a place, the wait uses that
  // ticket instead of writing one.
  std::expected<FsGrant, FsFailure> acquire(const proto::AcquireReq& req, const CapacityFn& capacity,
                                            const ForeignFn& foreign, std::chrono::milliseconds limit,
                                            const ProgressFn& progress,
                                            std::optional<FsPlace> place = std::nullopt) const;

  // One taking attempt outside the queue: one slot of every requested key,
  // all or none, among the first capacity-minus-foreign slot files. Answers
  // the grant, or the "<key> n/c busy" text when a key has no free slot, or
  // the error when a slot file cannot be opened (or, on a full disk, when
  // no slot file of a key can be). A slot whose last holder died while its
  // build ran has that build stopped first, and the stop announced.
  std::expected<std::variant<FsGrant, std::string>, std::string> take(const proto::AcquireReq& req,
                                                                      const CapacityFn& capacity,
                                                                      const ForeignFn& foreign) const;

  // Every slot that some process holds now: (resource key, holder), in
  // folder-listing order. Free slots and unreadable notes are left out,
  // except a slot whose client is gone while its build provably still runs:
  // it counts until its next holder stops that build.
  // With `given`, the largest capacity a holder of each key took its slot
  // under (as its note records it; notes of older versions record none).
  std::vector<std::pair<std::string, proto::JobInfo>> holders(std::map<std::string, uint32_t>* given = nullptr) const;
  // The same, but a folder or slot file that cannot be read (no descriptors
  // left, no permission) is an error instead of a holder fewer. A missing
  // folder holds nobody.
  // The state holders_checked gives a build whose client is gone: it is
  // counted until the next taker of its slot stops it.
  static constexpr std::string_view kClientGone = "its client is gone";
  // The state of a holder that was stopped (SIGSTOP) after it took its slot
  // and before its build started: the slot stays idle until it runs again.
  static constexpr std::string_view kStoppedBeforeStart = "stopped before its build started";
  std::expected<std::vector<std::pair<std::string, proto::JobInfo>>, std::string> holders_checked(
      std::map<std::string, uint32_t>* given = nullptr) const;
  // How many slots of `key` are held now: its holders, or its slot files
  // locked where more (a holder without a note).
  uint32_t held(std::string_view key) const;
  // Waiting requests by ticket path (that is, by enqueue time). Tickets whose
  // owner is gone are removed on the way.
  std::vector<std::pair<std::filesystem::path, proto::AcquireReq>> tickets() const;
  // The tickets of waiters that arrived before (enqueued_at_ms, pid), in
  // the queue's order, without reading any other ticket, nor those whose
  // file names are in `skip`: one who asks often (at every hand-off) pays
  // for the older waiters only.
  std::vector<std::pair<std::filesystem::path, proto::AcquireReq>> tickets_before(
      uint64_t enqueued_at_ms, uint32_t pid, const std::set<std::string>& skip = {}) const;
  std::vector<proto::AcquireReq> queued() const;

  // Removes up to `most` slot files that nobody holds, whose name is not of
  // a key in `keep` (slugs), that were last written at least `idle` ago and
  // whose note names no build (their last holder released them). Each is
  // unlinked while it is locked here; the locks come back still held, for
  // the caller to keep a moment longer: a taker of an older kilnet that
  // opened one just before it went then finds it busy instead of holding a
  // file that no longer has the name. Takers of this version check after
  // locking that the file is still the one of that name.
  // `seen`, kept by the caller from one call to the next: when each file
  // was first seen as last written, on the monotonic clock. A file counts
  // as idle once either clock says so: a wall clock set back an hour would
  // otherwise keep every file an hour.
  std::vector<util::Fd> remove_idle(const std::set<std::string>& keep, std::chrono::seconds idle, size_t most,
                                    IdleSeen* seen = nullptr) const;
};

namespace fsslots {

// File-name form of a resource key: letters, digits and "-" kept, every other
// character one "_", cut to 40 characters, then "-" and 8 hex digits of the
// key's BLAKE3 digest ("cpu" -> "cpu-xxxxxxxx").
std::string slug(std::string_view key);

// The names in a folder ("." and ".." left out), in listing order; none when
// it cannot be listed, and those listed so far when a read fails midway.
// Read through one descriptor and a buffer on the stack: every build lists
// its slot folders, and a directory stream costs it several more calls.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The holder note written into a held slot file (compact JSON).
// With a process group (pgid above 0) the note also names the group the
// build runs in, so that whoever takes the slot after a holder that died
// can stop what is left of its build.
// With the group's leader's start time (pgid_start) the number can be told
// from a reused one. The holder's own start time is recorded beside its pid
// when the holder is this process.
// With cap above 0 the note records the capacity the slot was taken under.
// With `held` the note records the KILNET_HELD value of the build when it
// is not the holder's pid.
std::string holder_note(std::string_view key, const proto::AcquireReq& req, uint64_t since_ms, uint32_t pgid = 0,
                        uint64_t pgid_start = 0, uint32_t cap = 0, std::string_view held = {});

// Whether the open file is still the one that `path` names: a slot file
// removed (or removed and made again) between its opening and its locking
// holds no slot.
bool still_named(int fd, const std::filesystem::path& path);

// The slug part of a slot file's name ("3.cpu-5ee10a0c.lock" gives
// "cpu-5ee10a0c"); empty for a name of any other form.
std::string_view slot_slug(std::string_view name);

// Reads ahead what every note of this process records about the process
// itself, for a caller that has a moment to wait anyway.
void prepare_notes();

// The build under these slots started in process group pgid: the notes say so.
void mark_running(FsGrant& grant, const proto::AcquireReq& req, uint32_t pgid, std::string_view held = {});

// Another lock file held for a build the way a slot file is (a node's
// worktree slot, flock-locked by its job): the same notes, so that what a
// holder that died left running there is stopped before the file's next
// holder uses what it guards.
// hold_file writes the holder's note (with the build's process group once
// it runs, 0 before); free_file says that nothing is left to stop;
// stop_left_running, called right after the lock was taken, stops the
// build of a dead last holder that provably still runs, and tells `say`.
void hold_file(int fd, std::string_view key, const proto::AcquireReq& req, uint32_t pgid, std::string_view held);
void free_file(int fd);
void stop_left_running(int fd, const std::function<void(const std::string&)>& say);
// Whether the file's last holder died while its build ran and that build
// provably still runs: what the file guards is still that build's.
bool left_running(int fd);

// Slots given back, from a signal handler, by a holder stopped (Ctrl-Z)
// before its build started: a holder that does nothing must not keep
// everyone behind it waiting. Everything is prepared while the slots are
// held, so that giving them back takes only system calls, which a signal
// handler may make. The holder keeps its place: the ticket it queues with
// again carries its first enqueue time.
class Handback {
 public:
  Handback(const FsSlots& slots, const FsGrant& grant, const proto::AcquireReq& req);
  Handback(const Handback&) = delete;
  Handback& operator=(const Handback&) = delete;
  ~Handback();
  // Frees every slot of the grant (an empty note, unlocked, closed: the
  // close wakes waiters), then puts the ticket in the queue, locked as a
  // live waiter's. Async-signal-safe; called at most once.
  void give_back() noexcept;
  // After give_back: forgets the grant's files (closed already) and answers
  // the ticket to wait in, or nothing when it could not be written.
  std::optional<FsPlace> place(FsGrant& grant);

 private:
  std::vector<int> fds_;
  std::string tmp_, path_, ticket_;
  util::Fd ticket_fd_;  // set by give_back, in a signal handler
};

// Frees the slots, leaving empty notes ("{}"): nothing of this build is to
// be stopped by the next holder (what it deliberately left running stays).
// Each file is unlocked before it is closed, so that a waiter woken by the
// close finds the slot free.
void release(FsGrant& grant);

// A queue ticket held for a request that waits elsewhere (a daemon's queued
// client), so that lock-file waiters let it go first while it is older than
// theirs. Dropping it removes it; when its holder dies, the flock goes and
// the next lock-file waiter sweeps it.
class HeldTicket {
 public:
  HeldTicket(std::filesystem::path path, util::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  HeldTicket(HeldTicket&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  HeldTicket& operator=(HeldTicket&&) = delete;
  HeldTicket(const HeldTicket&) = delete;
  HeldTicket& operator=(const HeldTicket&) = delete;
  ~HeldTicket();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  util::Fd fd_;
};
std::expected<HeldTicket, std::string> hold_ticket(const std::filesystem::path& queue, const proto::AcquireReq& req);

// Whether the queue holds a ticket of this request (its enqueue time and
// pid), written by whoever queues for it (a daemon for its waiting client).
bool queued_as(const std::filesystem::path& queue, const proto::AcquireReq& req);

}  // namespace fsslots

}  // namespace kilnet::slots
