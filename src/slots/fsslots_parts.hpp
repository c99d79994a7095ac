#pragma once
// What the parts of lock-file slots share and nobody outside them uses: the
// queue's tickets, the holder notes in slot files, and the sizes a request
// is weighed by. The parts are fsslots_queue (tickets and arrival order),
// fsslots_notes (holder notes, and what a holder that died left running),
// fsslots_take (holding and freeing a slot), fsslots_wait (the waiting loop)
// and fsslots_status (who holds what, and tidying unused slot files).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/owndir.hpp"
#include "util/fd.hpp"
#include "proto/types.hpp"
#include "slots/fsslots.hpp"

namespace kilnet::slots::fsslots::detail {

namespace fs = std::filesystem;
using proto::AcquireReq;
using proto::ResourceReq;
using util::Fd;

// ---- small helpers

constexpr size_t kMaxFile = 1 << 20;  // notes and tickets are small; never slurp a huge file


inline uint32_t clamp32(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

// locks/ and queue/ of the state folder, made when missing; one that is not
// this user's own is never used (see config::own_dir).
inline std::optional<std::string> make_private_dirs(const fs::path& dir) { return config::own_dir(dir); }

// A count above the capacity means holders that were given a larger one
// (KILNET_SLOTS, another configuration): shown as that many of that many.
std::string busy_text(const std::string& key, uint32_t busy, uint32_t cap);

// How many slot files of each line's key are held now, whatever their
// index or note (fsslots_wait.cpp).
std::vector<uint32_t> busy_files(const fs::path& locks, const std::vector<const ResourceReq*>& lines);

// How a request's keys are sized: capacities are never below 1 (a key of
// capacity 0 would make its requests wait until they time out), and
// holders the lock files do not show count against them.
struct Sizing {
  const CapacityFn& capacity;
  const ForeignFn& foreign;
  uint32_t cap(const ResourceReq& line) const {
    return std::max<uint32_t>(capacity ? capacity(line) : line.cap.value_or(1), 1);
  }
  uint32_t foreign_of(const std::string& key) const { return foreign ? foreign(key) : 0; }
};

// ---- tickets (fsslots_queue.cpp)

// The owner of one queue ticket: holds its flock (the sign that the waiter
// lives) and removes the file when dropped.
struct Ticket {
  fs::path path;
  Fd fd;
  Ticket(fs::path p, Fd f) : path(std::move(p)), fd(std::move(f)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  // Unlinked before the lock goes, so no reader ever sees an unlocked ticket of a live waiter.
  ~Ticket() { ::unlink(path.c_str()); }
};

struct TicketError {
  int err = 0;
  std::string text;
};

// "<enqueued_at_ms:013>-<pid:010>-<6 hex>.json".
std::string ticket_name(const AcquireReq& req);
std::expected<std::unique_ptr<Ticket>, TicketError> write_ticket(const fs::path& queue, const AcquireReq& req);

// The queue's tickets by file name. Tickets whose waiter is gone are
// removed on the way (with `sweep`) or kept (without: cheaper, for a
// waiter that only needs to know who is ahead of it and sweeps now and
// then). Requests already in `known` are not read again: a ticket never
// changes once it has its name.
// `wanted`: only tickets whose name it accepts are read (the others are
// neither read nor swept).
std::map<std::string, AcquireReq> list_queue(const fs::path& queue, bool sweep,
                                             std::map<std::string, AcquireReq>* known,
                                             const std::function<bool(std::string_view)>& wanted = {});

// The request's lines in the order keys are taken (sorted, each key once,
// the first line of a key in request order giving its capacity).
std::vector<const ResourceReq*> first_line_of_each_key(const AcquireReq& req);

// Live tickets by file name, ascending; the requests are owned by a QueueView.
using Listing = std::vector<std::pair<std::string, const AcquireReq*>>;

// What a waiter knows of the queue between looks: the request of every
// ticket it has read, by file name. A ticket is complete once it has its
// name and never changes, so a look after a ring lists the folder and reads
// only the tickets that are new.
class QueueView {
 public:
  // The tickets in the folder now, without looking for gone owners.
  Listing listed(const fs::path& queue);
  // The same after removing tickets whose waiter is gone.
  Listing swept(const fs::path& queue);
  // A ticket heard to go.
  void forget(const std::string& name) { known_.erase(name); }
  bool knows(const std::string& name) const { return known_.contains(name); }
  // The tickets as last listed, less those heard to go.
  Listing listing() const;

 private:
  std::map<std::string, AcquireReq> known_;
};

bool any_listed(const Listing& listing, const std::vector<std::string>& names);

// Where a waiter stands: the earlier tickets that share a key with it, and
// how many earlier tickets want each of its keys (by line, as the lines of
// first_line_of_each_key). With its own ticket missing, every ticket is earlier.
struct Standing {
  uint64_t earlier = 0;
  std::vector<uint64_t> per_line;
};

// Stopped earlier waiters are passed over, but only as far as it matters:
// once the earlier waiters that run fill every key, whether the others are
// stopped changes nothing, so a long queue costs few looks at processes.
Standing standing(const Listing& listing, const std::string& own_name, const std::vector<const ResourceReq*>& lines,
                  const Sizing& sizing);

// ---- holder notes (fsslots_notes.cpp)

struct Note {
  std::string key;
  uint32_t pid = 0;
  std::string label, cwd, command;
  uint64_t since_ms = 0;
  uint32_t pgid = 0;  // the build's process group, once it runs
  // Start stamps (platform/startstamp.hpp) of the group's leader and of the
  // client, 0 in notes that do not record them: a pid alone may name
  // another process by now.
  uint64_t pgid_start = 0;
  uint64_t pid_start = 0;
  uint32_t cap = 0;  // the capacity the slot was taken under, 0 when not recorded
  // The KILNET_HELD value the build carries when it is not the client's pid
  // (a node job's build carries its job's id); empty in other notes.
  std::string held;
};

std::optional<Note> parse_note(std::string_view text);

// Replaces a slot file's content with the note.
void write_note(int fd, std::string_view note);

// A holder stopped by SIGSTOP after it took its slot and before its build
// started (the note names no group yet).
bool stopped_before_start(const Note& n);

// A slot file just taken may still have a build running under it, left by
// a holder that was killed: that build is stopped, and the stop told to
// `say`, before the slot is used again.
void reclaim(int fd, const std::function<void(const std::string&)>& say);

// A free slot whose note names a build that provably still runs: its client
// is gone, its slot not yet taken again. It still counts as held, so that
// capacity holds until the next holder stops it.
std::optional<Note> orphan(int fd);

}  // namespace kilnet::slots::fsslots::detail
