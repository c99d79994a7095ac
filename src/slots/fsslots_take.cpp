// Lock-file slots: holding and freeing a slot. A slot is the flock of one
// file in <state>/locks, "<index>.<slug>.lock"; taking one of every
// requested key is all or none, and giving them back leaves notes that tell
// the next holder there is nothing to stop. A holder stopped before its
// build started hands its slots back and queues again in its old place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/listing.hpp"
#include "util/errno.hpp"
#include "util/saturating.hpp"
#include "proto/hash.hpp"
#include "proto/msg.hpp"
#include "slots/fsslots_parts.hpp"
#include "slots/sched.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

namespace fsslots::detail {

// A count above the capacity means holders that were given a larger one
// (KILNET_SLOTS, another configuration): shown as that many of that many.
std::string busy_text(const std::string& key, uint32_t busy, uint32_t cap) {
  return fmt::format("{} {}/{} busy", show_key(key), busy, std::max(busy, cap));
}

}  // namespace fsslots::detail

using namespace fsslots::detail;
using util::sat_add32;

namespace {

// How many slots of `key` are taken now: its slot files whose flock someone
// holds (one being taken, its note not written yet, included; one that
// cannot be opened counted as held) and free ones whose build provably
// still runs after its client died. Only that key's files are opened, and a
// held one's note is not read.
uint32_t taken_now(const fs::path& locks, const std::string& key) {
  const std::string suffix = "." + fsslots::slug(key) + ".lock";
  uint32_t n = 0;
  for (const std::string& name : fsslots::names_in(locks)) {
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || std::string_view(name).substr(dot) != suffix ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    Fd fd(::open((locks / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      if (errno != ENOENT) n = sat_add32(n, 1);  // ENOENT: removed meanwhile
      continue;
    }
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || orphan(fd.get())) n = sat_add32(n, 1);
  }
  return n;
}

// Lookers (a daemon's count, `--status`, a taker's recount) hold a slot
// file's flock shared, for an instant. A slot that only they hold is free:
// when no other slot is, it is tried again until they have let go, instead
// of counting as busy until the next look (their close rings no doorbell).
// A slot someone holds exclusively is busy at once. A looker stopped
// mid-look (Ctrl-Z) makes the slot count as busy after the limit, as before.
constexpr std::chrono::milliseconds kLookerLimit{500};

// Only lookers hold the file now: a shared lock is refused while anyone
// holds it exclusively.
bool only_looked_at(int fd) {
  if (errno != EWOULDBLOCK || ::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
  (void)::flock(fd, LOCK_UN);
  return true;
}

bool take_when_looked_at(int fd) {
  const auto until = std::chrono::steady_clock::now() + kLookerLimit;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (!only_looked_at(fd) || std::chrono::steady_clock::now() >= until) return false;
  }
}

// Looks at one slot index again after finding the file it locked removed:
// a removal needs the file idle, so a second removal in a row is rare.
constexpr int kRenamedTries = 8;

struct LineTry {
  const ResourceReq* line;
  uint32_t cap;
  uint32_t foreign;
};

}  // namespace

namespace fsslots {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;
  platform::DirReader reader(fd.get());
  while (const auto e = reader.next()) out.emplace_back(e->name);
  return out;
}

bool still_named(int fd, const fs::path& path) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string_view slot_slug(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || !name.ends_with(".lock") || name.size() <= dot + 1 + 5) return {};
  for (size_t i = 0; i < dot; ++i)
    if (name[i] < '0' || name[i] > '9') return {};
  return name.substr(dot + 1, name.size() - dot - 1 - 5);
}

std::string slug(std::string_view key) {
  // Every build takes the key "cpu": its name is spelled out, since warming
  // the hasher up costs a process more than the rest of taking a slot.
  if (key == "cpu") return "cpu-5ee10a0c";
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < key.size() && chars < 40; ++chars) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" for each non-ASCII character, whatever its length in bytes.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xF8 || i + len > key.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(key[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.push_back('_');
    i += len;
  }
  return out + "-" + proto::blake3_hex(key).substr(0, 8);
}

Handback::Handback(const FsSlots& slots, const FsGrant& grant, const AcquireReq& req) {
  for (const auto& f : grant.files) fds_.push_back(f.get());
  const std::string name = ticket_name(req);
  path_ = (slots.queue / name).string();
  tmp_ = (slots.queue / ("." + name + ".tmp")).string();
  ticket_ = proto::encode(req);
}

Handback::~Handback() {
  if (ticket_fd_) ::unlink(path_.c_str());
}

void Handback::give_back() noexcept {
  const int saved = errno;
  // Freed first: a waiter woken by the close takes the slot before this
  // ticket could stand in its way.
  for (int& fd : fds_) {
    if (fd < 0) continue;
    if (::lseek(fd, 0, SEEK_SET) == 0 && ::write(fd, "{}", 2) == 2) (void)::ftruncate(fd, 2);
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
  }
  // As write_ticket does, with nothing but system calls.
  const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (size_t done = 0; ok && done < ticket_.size();) {
      const ssize_t n = ::write(fd, ticket_.data() + done, ticket_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    if (ok && ::rename(tmp_.c_str(), path_.c_str()) == 0) {
      ticket_fd_.reset(fd);
    } else {
      ::unlink(tmp_.c_str());
      ::close(fd);
    }
  }
  errno = saved;
}

std::optional<FsPlace> Handback::place(FsGrant& grant) {
  for (auto& f : grant.files) (void)f.release();
  grant.files.clear();
  grant.keys.clear();
  grant.caps.clear();
  if (!ticket_fd_) return std::nullopt;
  return FsPlace{path_, std::move(ticket_fd_)};
}

void release(FsGrant& grant) {
  // An empty note ("{}", names no build) tells the next holder that nothing
  // of this build is to be stopped; then the flock goes. Not cut to zero
  // bytes: freeing and reallocating the file's block on every build costs
  // more than the whole note.
  for (auto& f : grant.files) {
    if (!f) continue;
    write_note(f.get(), "{}");
    // The close wakes waiters (the doorbell), but the kernel lets go of a
    // flock only after it has announced the close: unlocked first, the
    // slot is free by the time anyone looks.
    (void)::flock(f.get(), LOCK_UN);
  }
  grant.files.clear();
  grant.keys.clear();
  grant.caps.clear();
}

}  // namespace fsslots

namespace {

// What looking through one key's slot files found.
struct SlotLook {
  Fd fd;                                // the free slot, locked; empty when none was
  std::optional<std::string> unopened;  // the first slot file that could not be made, when none could be opened
};

// Looks for a free slot of the line's key among its first capacity-minus-
// foreign slot files and locks it; answers the error when a slot file
// cannot be opened for any reason but a full disk.
std::expected<SlotLook, std::string> free_slot(const fs::path& locks, const LineTry& t) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  const std::string slug = fsslots::slug(t.line->key);
  SlotLook look;
  std::optional<std::string> unopened;
  bool opened = false;
  std::vector<std::pair<Fd, fs::path>> looked_at;  // free but for lookers
  for (uint32_t idx = 0; t.foreign < t.cap && idx < t.cap - t.foreign; ++idx) {
    const fs::path path = locks / fmt::format("{}.{}.lock", idx, slug);
    // An idle slot file may be removed (by a daemon) between its opening
    // and its locking here: the lock then holds a file without the name,
    // which the next taker would make anew. Locked, it is looked up again.
    for (int attempt = 0; attempt < kRenamedTries; ++attempt) {
      Fd fd(::open(path.c_str(), kFlags, 0600));
      if (!fd) {
        // A full disk cannot make a missing slot file, but the slot files
        // that exist still take a flock: those keep the capacity.
        if (errno != ENOSPC && errno != EDQUOT) return std::unexpected(path.string() + ": " + util::errno_text(errno));
        if (!unopened) unopened = path.string() + ": " + util::errno_text(errno);
        break;
      }
      opened = true;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (only_looked_at(fd.get())) looked_at.emplace_back(std::move(fd), path);
        break;
      }
      if (!fsslots::still_named(fd.get(), path)) continue;
      look.fd = std::move(fd);
      return look;
    }
  }
  for (auto& [fd, path] : looked_at) {
    if (take_when_looked_at(fd.get()) && fsslots::still_named(fd.get(), path)) {
      look.fd = std::move(fd);
      return look;
    }
  }
  if (!opened) look.unopened = std::move(unopened);
  return look;
}

}  // namespace

std::expected<std::variant<FsGrant, std::string>, std::string> FsSlots::take(const AcquireReq& req,
                                                                              const CapacityFn& capacity,
                                                                              const ForeignFn& foreign) const {
  const Sizing sizing{capacity, foreign};
  // Slot files that someone else could have made (a folder of another
  // user's by this name, in a shared state folder) are never taken.
  if (auto e = make_private_dirs(locks)) return std::unexpected(std::move(*e));

  // Lines in key order, each key once (the first line of a key gives its
  // capacity): every process takes keys in the same order.
  FsGrant grant;
  std::vector<LineTry> tried;
  for (const ResourceReq* line : first_line_of_each_key(req)) {
    const LineTry t{line, sizing.cap(*line), sizing.foreign_of(line->key)};
    tried.push_back(t);
    auto look = free_slot(locks, t);
    if (!look) return std::unexpected(std::move(look.error()));
    if (!look->fd) {
      fsslots::release(grant);
      if (look->unopened) return std::unexpected(std::move(*look->unopened));
      return busy_text(line->key, sat_add32(t.foreign, held(line->key)), t.cap);
    }
    reclaim(look->fd.get(), announce);
    // The note is informational; a slot whose note failed is still held.
    write_note(look->fd.get(), fsslots::holder_note(line->key, req, util::now_ms(), 0, 0, t.cap, build_mark));
    grant.files.push_back(std::move(look->fd));
    grant.keys.push_back(line->key);
    grant.caps.push_back(t.cap);
  }
  // Foreign holders shrink the indices tried, but another process may
  // still hold a higher index (taken before those holders came, or
  // under a larger capacity): count again and give back an over-grant.
  for (const auto& t : tried) {
    if (sat_add32(t.foreign, taken_now(locks, t.line->key)) <= t.cap) continue;
    fsslots::release(grant);
    return busy_text(t.line->key, sat_add32(t.foreign, held(t.line->key)), t.cap);
  }
  return grant;
}

}  // namespace kilnet::slots
