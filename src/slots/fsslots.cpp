#include "slots/fsslots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/owndir.hpp"
#include "exec/exec.hpp"
#include "exec/group.hpp"
#include "platform/doorbell.hpp"
#include "platform/procs.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/saturating.hpp"
#include "proto/hash.hpp"
#include "proto/msg.hpp"
#include "slots/sched.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

namespace fs = std::filesystem;
using proto::AcquireReq;
using proto::JobInfo;
using proto::ResourceReq;

namespace {

constexpr size_t kMaxFile = 1 << 20;  // notes and tickets are small; never slurp a huge file

uint32_t clamp32(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

using util::sat_add32;

bool pid_alive(uint32_t pid) {
  const auto p = static_cast<int32_t>(pid);
  if (p <= 0) return false;
  return ::kill(p, 0) == 0 || errno == EPERM;
}

// locks/ and queue/ of the state folder, made when missing; one that is not
// this user's own is never used (see config::own_dir).
std::optional<std::string> make_private_dirs(const fs::path& dir) { return config::own_dir(dir); }

// The owner of one queue ticket: holds its flock (the sign that the waiter
// lives) and removes the file when dropped.
struct Ticket {
  fs::path path;
  util::Fd fd;
  Ticket(fs::path p, util::Fd f) : path(std::move(p)), fd(std::move(f)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  // Unlinked before the lock goes, so no reader ever sees an unlocked ticket of a live waiter.
  ~Ticket() { ::unlink(path.c_str()); }
};

// Six hex digits that keep two tickets of one process in one millisecond
// apart. A mix of the clock, a counter and the command is enough: a
// cryptographic digest would cost more to start up than the ticket itself.
std::string ticket_tag(const AcquireReq& req) {
  static std::atomic<uint64_t> counter{0};
  const auto mono = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t x = mono ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ std::hash<std::string>{}(req.command);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return fmt::format("{:06x}", x & 0xFFFFFF);
}

struct TicketError {
  int err = 0;
  std::string text;
};

std::string ticket_name(const AcquireReq& req) {
  return fmt::format("{:013}-{:010}-{}.json", req.enqueued_at_ms, req.pid, ticket_tag(req));
}

std::expected<std::unique_ptr<Ticket>, TicketError> write_ticket(const fs::path& queue, const AcquireReq& req) {
  const std::string name = ticket_name(req);
  const fs::path final_path = queue / name;
  // Written under a name that readers ignore and renamed into place whole, so
  // nobody reads half a ticket; locked before it becomes visible.
  const fs::path tmp = queue / ("." + name + ".tmp");
  auto failure = [&](int e) {
    ::unlink(tmp.c_str());
    return std::unexpected(TicketError{e, final_path.string() + ": " + util::errno_text(e)});
  };
  util::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(TicketError{errno, final_path.string() + ": " + util::errno_text(errno)});
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failure(errno);
  if (!util::write_all(fd.get(), proto::encode(req))) return failure(errno);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return failure(errno);
  return std::make_unique<Ticket>(final_path, std::move(fd));
}

// Replaces a slot file's content with the note. Written over the old note and
// then cut to length, instead of cut to 0 and written: freeing the file's
// block on every grant costs a synchronous discard on some file systems, and
// the result is the same file.
void write_note(int fd, std::string_view note) {
  if (::lseek(fd, 0, SEEK_SET) != 0 || !util::write_all(fd, note)) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(note.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(note.size()));
  }
}

// A count above the capacity means holders that were given a larger one
// (KILNET_SLOTS, another configuration): shown as that many of that many.
std::string busy_text(const std::string& key, uint32_t busy, uint32_t cap) {
  return fmt::format("{} {}/{} busy", show_key(key), busy, std::max(busy, cap));
}

bool is_lock_file(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "lock") == 0;
}

struct Note {
  std::string key;
  uint32_t pid = 0;
  std::string label, cwd, command;
  uint64_t since_ms = 0;
  uint32_t pgid = 0;  // the build's process group, once it runs
  // Start times (clock ticks since boot) of the group's leader and of the
  // client, 0 in notes that do not record them: a pid alone may name
  // another process by now.
  uint64_t pgid_start = 0;
  uint64_t pid_start = 0;
  uint32_t cap = 0;  // the capacity the slot was taken under, 0 when not recorded
};

std::optional<Note> parse_note(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto uint = [&](const char* k, uint64_t max, uint64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return out <= max;
  };
  Note n;
  uint64_t pid = 0;
  if (!str("key", n.key) || !uint("pid", UINT32_MAX, pid) || !str("label", n.label) || !str("cwd", n.cwd) ||
      !str("command", n.command) || !uint("since_ms", UINT64_MAX, n.since_ms)) {
    return std::nullopt;
  }
  n.pid = static_cast<uint32_t>(pid);
  uint64_t pgid = 0;
  if (j.contains("pgid") && uint("pgid", INT32_MAX, pgid)) n.pgid = static_cast<uint32_t>(pgid);
  if (j.contains("pgid_start") && !uint("pgid_start", UINT64_MAX, n.pgid_start)) n.pgid_start = 0;
  if (j.contains("pid_start") && !uint("pid_start", UINT64_MAX, n.pid_start)) n.pid_start = 0;
  uint64_t cap = 0;
  if (j.contains("cap") && uint("cap", UINT32_MAX, cap)) n.cap = static_cast<uint32_t>(cap);
  return n;
}

std::string held_mark(uint32_t client) { return fmt::format("KILNET_HELD={}", client); }

// Whether the client that wrote the note is gone: no process has its pid,
// or only a zombie, one on its way out (the kernel lets go of its locks,
// and wakes waiters, before it becomes a zombie), or another process that
// got the number since.
bool client_gone(const Note& n) {
  if (static_cast<int32_t>(n.pid) <= 0) return true;
  auto info = platform::system_processes().info(static_cast<pid_t>(n.pid));
  if (!info) return !pid_alive(n.pid);
  if (info->zombie || info->exiting) return true;
  return n.pid_start != 0 && info->start_time != n.pid_start;
}

// The note's process group, when it provably still is the build's: its
// leader runs, leads that group, started when the note says, and carries
// its client's mark. A number alone proves nothing: after the build ended,
// pids wrap and an unrelated program may lead a group of that number.
// Notes that record no start time rest on the mark alone. 0 otherwise.
pid_t proven_group(const Note& n) {
  const auto pgid = static_cast<pid_t>(n.pgid);
  if (pgid < 2 || pgid == ::getpgrp() || static_cast<int32_t>(n.pid) <= 0) return 0;
  auto leader = platform::system_processes().info(pgid);
  if (!leader || leader->zombie || leader->pgrp != pgid) return 0;
  if (n.pgid_start != 0 && leader->start_time != n.pgid_start) return 0;
  return platform::environ_has(pgid, held_mark(n.pid)) ? pgid : 0;
}

// A holder stopped by SIGSTOP after it took its slot and before its build
// started (the note names no group yet): the slot stays idle until someone
// continues it. A stop cannot be caught, and the slot's flock cannot be
// taken from a process, so all a looker can do is say so.
bool stopped_before_start(const Note& n) {
  if (n.pgid != 0 || static_cast<int32_t>(n.pid) <= 0) return false;
  auto info = platform::system_processes().info(static_cast<pid_t>(n.pid));
  return info && info->stopped && (n.pid_start == 0 || info->start_time == n.pid_start);
}

bool alive(pid_t pid) {
  auto info = platform::system_processes().info(pid);
  return info && !info->zombie;
}

std::string build_text(const Note& n) {
  return fmt::format("{} in {}", util::quoted(n.command), util::quoted(n.label));
}

// A slot file just taken may still have a build running under it: its
// holder was killed (kill -9 frees the flock at once) while the build it
// started goes on. That build is stopped, and the stop announced, before
// the slot is used again, so that a slot never has two builds. A holder
// that released normally left an empty note, so what its build
// deliberately left running stays alone. Only what is provably that
// build's is signalled: its process group when proven_group says so, else
// the processes that carry its client's mark (KILNET_HELD=<client pid>).
void reclaim(int fd, const std::function<void(const std::string&)>& say) {
  const auto text = util::read_all(fd, kMaxFile);
  if (!text) return;
  auto note = parse_note(util::trim(*text));
  if (!note || note->pid == static_cast<uint32_t>(::getpid()) || !client_gone(*note)) return;
  auto tell = [&](const std::string& what) {
    if (say)
      say(fmt::format("kilnet pid {} is gone, but its build {} still runs: stopping {} before its slot is used again",
                      note->pid, build_text(*note), what));
  };
  if (const pid_t group = proven_group(*note)) {
    tell(fmt::format("its process group {}", group));
    (void)exec::stop_group(group, exec::STOP_GRACE);
    return;
  }
  if (static_cast<int32_t>(note->pid) <= 0) return;
  const std::string mark = held_mark(note->pid);
  if (note->pgid >= 2) {
    // A group whose leader runs but is not the build's leader has another
    // owner now: left alone. A group that lost its leader cannot have its
    // number taken again while it has members; it is the build's when every
    // member carries the build's mark.
    const auto group = static_cast<pid_t>(note->pgid);
    if (group == ::getpgrp() || alive(group)) return;
    // A busy build's processes come and go while they are looked at: one
    // that ended meanwhile is neither the build's nor another owner's.
    size_t marked = 0;
    for (const pid_t m : exec::group_members(group)) {
      const auto holds = platform::environ_holds(m, mark);
      if (holds && !*holds) return;
      if (holds) ++marked;
    }
    if (marked == 0) return;
    tell(fmt::format("its process group {}", group));
    (void)exec::stop_group(group, exec::STOP_GRACE);
    return;
  }
  // Killed between starting its build and noting the build's group: the
  // build's processes carry its mark.
  const auto marked = exec::marked_processes(mark);
  if (marked.empty()) return;
  tell(fmt::format("{} process(es) that carry its mark", marked.size()));
  (void)exec::stop_marked(mark, exec::STOP_GRACE);
}

// A free slot whose note names a build that provably still runs: its client
// is gone, its slot not yet taken again. It still counts as held, so that
// capacity holds until the next holder stops it.
std::optional<Note> orphan(int fd) {
  const auto text = util::read_all(fd, kMaxFile);
  if (!text) return std::nullopt;
  auto note = parse_note(util::trim(*text));
  if (!note || note->pgid < 2 || !client_gone(*note) || !proven_group(*note)) return std::nullopt;
  return note;
}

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
    util::Fd fd(::open((locks / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
  util::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
    if (n <= 0) return out;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
  }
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

namespace {

// This process's start time, which a note records beside its pid.
uint64_t own_start() {
  static const uint64_t t = [] {
    auto info = platform::system_processes().info(::getpid());
    return info ? info->start_time : 0;
  }();
  return t;
}

}  // namespace

std::string holder_note(std::string_view key, const AcquireReq& req, uint64_t since_ms, uint32_t pgid,
                        uint64_t pgid_start, uint32_t cap) {
  nlohmann::ordered_json j;
  j["key"] = std::string(key);
  j["pid"] = req.pid;
  j["label"] = req.label;
  j["cwd"] = req.cwd;
  j["command"] = req.command;
  j["since_ms"] = since_ms;
  if (pgid != 0) j["pgid"] = pgid;
  if (pgid != 0 && pgid_start != 0) j["pgid_start"] = pgid_start;
  if (req.pid == static_cast<uint32_t>(::getpid()) && own_start() != 0) j["pid_start"] = own_start();
  if (cap != 0) j["cap"] = cap;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void prepare_notes() { (void)own_start(); }

void mark_running(FsGrant& grant, const AcquireReq& req, uint32_t pgid) {
  const uint64_t now = util::now_ms();
  // The group's leader is the build's first process, still unreaped here.
  auto leader = platform::system_processes().info(static_cast<pid_t>(pgid));
  const uint64_t started = leader ? leader->start_time : 0;
  for (size_t i = 0; i < grant.files.size() && i < grant.keys.size(); ++i)
    write_note(grant.files[i].get(),
               holder_note(grant.keys[i], req, now, pgid, started, i < grant.caps.size() ? grant.caps[i] : 0));
}

Handback::Handback(const FsSlots& slots, const FsGrant& grant, const AcquireReq& req) {
  for (const auto& f : grant.files) fds_.push_back(f.get());
  const std::string name = ticket_name(req);
  path_ = (slots.queue / name).string();
  tmp_ = (slots.queue / ("." + name + ".tmp")).string();
  ticket_ = proto::encode(req);
}

Handback::~Handback() {
  if (ticket_fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(ticket_fd_);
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
      ticket_fd_ = fd;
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
  if (ticket_fd_ < 0) return std::nullopt;
  return FsPlace{path_, util::Fd(std::exchange(ticket_fd_, -1))};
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

HeldTicket::~HeldTicket() {
  // Unlinked before the lock goes, as a waiter's own ticket is.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<HeldTicket, std::string> hold_ticket(const fs::path& queue, const AcquireReq& req) {
  if (auto e = make_private_dirs(queue)) return std::unexpected(std::move(*e));
  auto t = write_ticket(queue, req);
  if (!t) return std::unexpected(t.error().text);
  HeldTicket held(std::move((*t)->path), std::move((*t)->fd));
  (*t)->path.clear();
  return held;
}

bool queued_as(const fs::path& queue, const AcquireReq& req) {
  const std::string prefix = fmt::format("{:013}-{:010}-", req.enqueued_at_ms, req.pid);
  for (const std::string& name : names_in(queue))
    if (name.starts_with(prefix) && name.ends_with(".json")) return true;
  return false;
}

}  // namespace fsslots

namespace {

// The queue's tickets by file name. Tickets whose waiter is gone are
// removed on the way (with `sweep`) or kept (without: cheaper, for a
// waiter that only needs to know who is ahead of it and sweeps now and
// then). Requests already in `known` are not read again: a ticket never
// changes once it has its name.
std::map<std::string, AcquireReq> list_queue(const fs::path& queue, bool sweep,
                                             std::map<std::string, AcquireReq>* known) {
  std::map<std::string, AcquireReq> out;
  // Tickets in a folder that is not this user's are nobody's of ours.
  if (config::foreign_dir(queue)) return out;
  for (std::string& name : fsslots::names_in(queue)) {
    if (!name.ends_with(".json")) continue;
    const fs::path path = queue / name;
    std::optional<AcquireReq> req;
    if (known) {
      if (auto k = known->find(name); k != known->end()) req = std::move(k->second);
    }
    util::Fd fd;
    if (!req || sweep) {
      fd = util::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!fd) continue;
    }
    if (!req) {
      // Unreadable tickets are read again next time: they neither block nor count.
      const auto text = util::read_all(fd.get(), kMaxFile);
      if (!text) continue;
      auto decoded = proto::decode<AcquireReq>(util::trim(*text));
      if (!decoded) continue;
      req = std::move(*decoded);
    }
    if (sweep) {
      // A waiter holds the flock on its ticket for as long as it waits, so a
      // ticket we can lock belongs to nobody (its owner was killed, or it was
      // left by hand). The pid is a fallback for file systems without flock.
      bool gone = false;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        gone = true;
      } else if (errno != EWOULDBLOCK) {
        gone = static_cast<int32_t>(req->pid) > 0 && !pid_alive(req->pid);
      }
      if (gone) {
        ::unlink(path.c_str());
        continue;
      }
    }
    out.emplace(std::move(name), std::move(*req));
  }
  return out;
}

}  // namespace

std::vector<std::pair<fs::path, AcquireReq>> FsSlots::tickets() const {
  std::vector<std::pair<fs::path, AcquireReq>> out;
  for (auto& [name, req] : list_queue(queue, true, nullptr)) out.emplace_back(queue / name, std::move(req));
  return out;
}

std::vector<AcquireReq> FsSlots::queued() const {
  std::vector<AcquireReq> out;
  for (auto& [path, req] : tickets()) out.push_back(std::move(req));
  return out;
}

std::expected<std::vector<std::pair<std::string, JobInfo>>, std::string> FsSlots::holders_checked(
    std::map<std::string, uint32_t>* given) const {
  std::vector<std::pair<std::string, JobInfo>> out;
  // Slot files in a folder of another user's hold none of our slots
  // (builds here never take them); a link in its place is not followed,
  // and, like anything else but a folder, cannot be counted.
  if (struct stat st {}; ::lstat(locks.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) return out;
    if (S_ISLNK(st.st_mode)) return std::unexpected(locks.string() + " is a symbolic link, so it is not read");
  }
  std::error_code ec;
  fs::directory_iterator it(locks, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(locks.string() + ": " + ec.message());
  }
  const uint64_t now = util::now_ms();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(locks.string() + ": " + ec.message());
    const fs::path path = it->path();
    if (!is_lock_file(path.filename().native())) continue;
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return std::unexpected(path.string() + ": " + util::errno_text(errno));
    }
    // A shared probe: lookers never make each other see a free slot as held.
    std::optional<Note> note;
    std::string_view gone;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      note = orphan(fd.get());  // closing unlocks
      gone = kClientGone;
    } else if (errno == EWOULDBLOCK) {
      note = parse_note(util::trim(util::read_all(fd.get(), kMaxFile).value_or("")));
    }
    if (!note) continue;
    if (gone.empty() && stopped_before_start(*note)) gone = kStoppedBeforeStart;
    if (given && note->cap != 0) {
      uint32_t& g = (*given)[note->key];
      g = std::max(g, note->cap);
    }
    JobInfo ji;
    ji.pid = note->pid;
    ji.label = std::move(note->label);
    ji.state = std::string(gone);
    ji.cwd = std::move(note->cwd);
    ji.command = std::move(note->command);
    ji.resources = {show_key(note->key)};
    ji.age_ms = now > note->since_ms ? now - note->since_ms : 0;
    out.emplace_back(std::move(note->key), std::move(ji));
  }
  return out;
}

std::vector<std::pair<std::string, JobInfo>> FsSlots::holders(std::map<std::string, uint32_t>* given) const {
  auto h = holders_checked(given);
  return h ? std::move(*h) : std::vector<std::pair<std::string, JobInfo>>{};
}

std::vector<util::Fd> FsSlots::remove_idle(const std::set<std::string>& keep, std::chrono::seconds idle,
                                           size_t most) const {
  std::vector<util::Fd> out;
  // Only this user's own folder is tidied: never through a link, never another's.
  if (most == 0 || config::foreign_dir(locks)) return out;
  util::Fd dir(::open(locks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return out;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto idle_enough = [&](const struct stat& st) { return now.tv_sec - st.st_mtim.tv_sec >= idle.count(); };
  for (const std::string& name : fsslots::names_in(locks)) {
    const std::string_view slug = fsslots::slot_slug(name);
    if (slug.empty() || keep.contains(std::string(slug))) continue;
    // Looked at without opening first: most files are young or kept.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !idle_enough(st))
      continue;
    util::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Locked: nobody holds it, and nobody writes it until this lock goes.
    // Written since the look above, or no longer this name's file: kept.
    if (::fstat(fd.get(), &st) != 0 || !idle_enough(st) || !fsslots::still_named(fd.get(), locks / name)) continue;
    // A note that names a build is a holder that did not release: the
    // next taker of the slot may have to stop what is left of that build.
    const auto text = util::read_all(fd.get(), kMaxFile);
    if (!text || parse_note(util::trim(*text))) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) continue;
    out.push_back(std::move(fd));
    if (out.size() >= most) break;
  }
  return out;
}

uint32_t FsSlots::held(std::string_view key) const {
  uint32_t n = 0;
  for (const auto& [k, info] : holders()) {
    if (k == key) ++n;
  }
  return n;
}

std::expected<std::variant<FsGrant, std::string>, std::string> FsSlots::take(const AcquireReq& req,
                                                                              const CapacityFn& capacity,
                                                                              const ForeignFn& foreign) const {
  auto cap_of = [&](const ResourceReq& line) -> uint32_t {
    return std::max<uint32_t>(capacity ? capacity(line) : line.cap.value_or(1), 1);
  };
  auto foreign_of = [&](const std::string& key) -> uint32_t { return foreign ? foreign(key) : 0; };
  // Slot files that someone else could have made (a folder of another
  // user's by this name, in a shared state folder) are never taken.
  if (auto e = make_private_dirs(locks)) return std::unexpected(std::move(*e));
  auto open_slot = [&](const fs::path& path) -> std::expected<util::Fd, std::string> {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    return util::Fd(::open(path.c_str(), kFlags, 0600));
  };

  // Lines in key order, each key once (the first line of a key gives its
  // capacity): every process takes keys in the same order.
  std::vector<const ResourceReq*> sorted;
  for (const auto& line : req.resources) sorted.push_back(&line);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key == b->key; }),
               sorted.end());

  FsGrant grant;
  std::vector<LineTry> tried;
  for (const ResourceReq* line : sorted) {
    const LineTry t{line, cap_of(*line), foreign_of(line->key)};
    tried.push_back(t);
    const std::string slug = fsslots::slug(line->key);
    bool got = false;
    std::optional<std::string> unopened;  // the first slot file that could not be made
    bool opened = false;
    std::vector<std::pair<util::Fd, fs::path>> looked_at;  // free but for lookers
    auto hold = [&](util::Fd fd) {
      reclaim(fd.get(), announce);
      // The note is informational; a slot whose note failed is still held.
      write_note(fd.get(), fsslots::holder_note(line->key, req, util::now_ms(), 0, 0, t.cap));
      grant.files.push_back(std::move(fd));
      grant.keys.push_back(line->key);
      grant.caps.push_back(t.cap);
      got = true;
    };
    for (uint32_t idx = 0; !got && t.foreign < t.cap && idx < t.cap - t.foreign; ++idx) {
      const fs::path path = locks / fmt::format("{}.{}.lock", idx, slug);
      // An idle slot file may be removed (by a daemon) between its opening
      // and its locking here: the lock then holds a file without the name,
      // which the next taker would make anew. Locked, it is looked up again.
      for (int attempt = 0; attempt < kRenamedTries; ++attempt) {
        auto opened_slot = open_slot(path);
        if (!opened_slot) return std::unexpected(std::move(opened_slot.error()));
        util::Fd fd = std::move(*opened_slot);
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
        hold(std::move(fd));
        break;
      }
    }
    for (auto& [fd, path] : looked_at) {
      if (got) break;
      if (take_when_looked_at(fd.get()) && fsslots::still_named(fd.get(), path)) hold(std::move(fd));
    }
    if (!got) {
      fsslots::release(grant);
      if (!opened && unopened) return std::unexpected(std::move(*unopened));
      return busy_text(line->key, sat_add32(t.foreign, held(line->key)), t.cap);
    }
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

namespace {

// The request's lines in the order keys are taken (sorted, each key once,
// the first line of a key in request order giving its capacity).
std::vector<const ResourceReq*> first_line_of_each_key(const AcquireReq& req) {
  std::vector<const ResourceReq*> sorted;
  for (const auto& line : req.resources) sorted.push_back(&line);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key == b->key; }),
               sorted.end());
  return sorted;
}

// Live tickets by file name, ascending; the requests are owned by a QueueView.
using Listing = std::vector<std::pair<std::string, const AcquireReq*>>;

// What a waiter knows of the queue between looks: the request of every
// ticket it has read, by file name. A ticket is complete once it has its
// name and never changes, so a look after a ring lists the folder and reads
// only the tickets that are new.
class QueueView {
 public:
  // The tickets in the folder now, without looking for gone owners.
  Listing listed(const fs::path& queue) {
    known_ = list_queue(queue, false, &known_);
    return listing();
  }
  // The same after removing tickets whose waiter is gone.
  Listing swept(const fs::path& queue) {
    known_ = list_queue(queue, true, &known_);
    return listing();
  }
  // A ticket heard to go.
  void forget(const std::string& name) { known_.erase(name); }
  bool knows(const std::string& name) const { return known_.contains(name); }
  // The tickets as last listed, less those heard to go.
  Listing listing() const {
    Listing out;
    out.reserve(known_.size());
    for (const auto& [name, req] : known_) out.emplace_back(name, &req);
    return out;
  }

 private:
  std::map<std::string, AcquireReq> known_;
};

bool any_listed(const Listing& listing, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto it = std::lower_bound(listing.begin(), listing.end(), n, [](const auto& e, const std::string& v) {
      return e.first < v;
    });
    if (it != listing.end() && it->first == n) return true;
  }
  return false;
}

// Where a waiter stands: the earlier tickets that share a key with it, and
// how many earlier tickets want each of its keys (by line, as the lines of
// first_line_of_each_key). With its own ticket missing, every ticket is earlier.
struct Standing {
  uint64_t earlier = 0;
  std::vector<uint64_t> per_line;
};

// Whether a waiter is stopped (Ctrl-Z, SIGSTOP): it takes nothing until it
// is continued, so it must not hold up those behind it meanwhile. It keeps
// its ticket, and with it its place once it runs again.
bool stopped_waiter(const AcquireReq& req) {
  const auto pid = static_cast<int32_t>(req.pid);
  if (pid <= 0) return false;
  auto info = platform::system_processes().info(pid);
  return info && info->stopped;
}

// Stopped earlier waiters are passed over, but only as far as it matters:
// once the earlier waiters that run fill every key, whether the others are
// stopped changes nothing, so a long queue costs few looks at processes.
template <class CapOf>
Standing standing(const Listing& listing, const std::string& own_name, const std::vector<const ResourceReq*>& lines,
                  const CapOf& cap_of) {
  Standing s;
  s.per_line.assign(lines.size(), 0);
  std::vector<uint32_t> caps;
  for (const auto* line : lines) caps.push_back(cap_of(*line));
  auto filled = [&] {
    for (size_t i = 0; i < lines.size(); ++i)
      if (s.per_line[i] < caps[i]) return false;
    return true;
  };
  std::vector<bool> wants(lines.size());
  for (const auto& [name, other] : listing) {
    if (name == own_name) break;
    bool shares = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      wants[i] = std::any_of(other->resources.begin(), other->resources.end(),
                             [&](const ResourceReq& r) { return r.key == lines[i]->key; });
      shares = shares || wants[i];
    }
    if (!shares || (!filled() && stopped_waiter(*other))) continue;
    for (size_t i = 0; i < lines.size(); ++i)
      if (wants[i]) ++s.per_line[i];
    ++s.earlier;
  }
  return s;
}

// How many slot files of each line's key are held now, whatever their
// index or note: a file being taken, whose note is not written yet, counts.
// Probed with a shared lock, so lookers never hide a free slot from each
// other; a file that cannot be opened counts as held.
std::vector<uint32_t> busy_files(const fs::path& locks, const std::vector<const ResourceReq*>& lines) {
  std::vector<std::string> suffixes;
  for (const auto* line : lines) suffixes.push_back("." + fsslots::slug(line->key) + ".lock");
  std::vector<uint32_t> busy(lines.size(), 0);
  std::error_code ec;
  fs::directory_iterator it(locks, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string_view rest = std::string_view(name).substr(dot);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (rest != suffixes[i]) continue;
      util::Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      const bool held = fd ? ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 : errno != ENOENT;  // ENOENT: removed meanwhile
      if (held) busy[i] = sat_add32(busy[i], 1);
      break;
    }
  }
  return busy;
}

// Whether a waiter may try now: every key must have more free slots than
// earlier waiters want of it, so whatever this waiter takes leaves one for
// each of them. Answers nothing when it may, else the "<key> n/c busy" text
// of the first key without room (empty when earlier waiters fill it).
template <class CapOf, class ForeignOf>
std::optional<std::string> room_for(const fs::path& locks, const std::vector<const ResourceReq*>& lines,
                                    const Standing& ahead, const CapOf& cap_of, const ForeignOf& foreign_of) {
  std::vector<uint32_t> caps;
  for (size_t i = 0; i < lines.size(); ++i) {
    caps.push_back(cap_of(*lines[i]));
    if (ahead.per_line[i] >= caps.back()) return std::string();  // no slot file need be looked at
  }
  const std::vector<uint32_t> busy = busy_files(locks, lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const uint32_t taken = sat_add32(foreign_of(lines[i]->key), busy[i]);
    if (sat_add32(taken, clamp32(ahead.per_line[i])) >= caps[i]) return busy_text(lines[i]->key, taken, caps[i]);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A name that sorts after every ticket's (they begin with digits): the
// place of a waiter without a ticket, behind everyone.
constexpr std::string_view kAfterEveryTicket = "\x7f";

// The longest a waiter without a doorbell goes without looking again,
// whatever its pass.
constexpr std::chrono::milliseconds kSilentPass{250};

// The name a ticket gets once written in full, from the name it is written
// under (".<name>.tmp"); empty for any other name.
std::string arriving_ticket(const std::string& name) {
  if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) return {};
  return name.substr(1, name.size() - 5);
}

// Waits for what could change this waiter's lot, at most until the next
// pass or the time limit. Most rings cannot: a slot freed while more
// earlier waiters want each of its keys than the key has slots, or a later
// ticket coming or going. Those are heard without touching the folders, so
// a long queue is not woken all at once by every release. Answers whether
// the next look is to sweep the queue for gone waiters (no ring within the
// pass, rings lost); `closed_tickets` gets tickets closed by their waiter
// that may still be there (a killed waiter).
// Whether fewer earlier waiters want each of the lines' keys than it has
// slots: only then can this waiter's turn come with the next release.
template <class CapOf>
bool near_front(const Standing& ahead, const std::vector<const ResourceReq*>& lines, const CapOf& cap_of) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (ahead.per_line[i] >= cap_of(*lines[i])) return false;
  return true;
}

// With `soon`, a look is due after that long even without a ring.
struct Heard {
  bool sweep = false;     // the next look also sweeps the queue
  bool released = false;  // a slot file was closed
};

template <class CapOf>
Heard listen(platform::Doorbell& bell, QueueView& view, const std::string& own_name,
             const std::vector<const ResourceReq*>& lines, const CapOf& cap_of,
             std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit,
             std::chrono::milliseconds pass, std::optional<std::chrono::milliseconds> soon,
             std::vector<std::string>& closed_tickets) {
  using Clock = std::chrono::steady_clock;
  closed_tickets.clear();
  const auto listening = Clock::now();
  const auto until = soon ? std::min(pass, *soon) : pass;
  for (;;) {
    const auto now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(limit - (now - start), until - (now - listening)));
    if (left.count() <= 0) return {.sweep = !soon};
    const auto rings = bell.wait(left);
    if (rings.empty()) return {.sweep = !soon};
    bool look = false, released = false, earlier_gone = false;
    for (const auto& r : rings) {
      if (r.kind == platform::Ring::Lost) return {.sweep = true};
      if (r.folder == 0) {  // a slot file released
        look = released = true;
        continue;
      }
      if (const std::string coming = arriving_ticket(r.name); !coming.empty()) {
        look = look || coming < own_name;  // an earlier ticket arriving late: its keys are unknown
      } else if (r.kind == platform::Ring::Removed) {
        earlier_gone = earlier_gone || (r.name < own_name && view.knows(r.name));
        view.forget(r.name);
      } else if (view.knows(r.name) && r.name < own_name) {
        closed_tickets.push_back(r.name);
        look = true;
      }
    }
    if (!look && !earlier_gone) continue;
    // Only a waiter that every key could have room for has a reason to look.
    if (closed_tickets.empty() && !near_front(standing(view.listing(), own_name, lines, cap_of), lines, cap_of))
      continue;
    return {.released = released};
  }
}

}  // namespace

std::expected<FsGrant, FsFailure> FsSlots::acquire(const AcquireReq& req, const CapacityFn& capacity,
                                                   const ForeignFn& foreign, std::chrono::milliseconds limit,
                                                   const ProgressFn& progress, std::optional<FsPlace> place) const {
  using Clock = std::chrono::steady_clock;
  auto failed = [](std::string text) { return std::unexpected(FsFailure{FsFailure::Failed, {}, std::move(text)}); };
  // Capacities are never below 1: a key of capacity 0 would make its
  // requests wait until they time out.
  auto cap_of = [&](const ResourceReq& line) -> uint32_t {
    return std::max<uint32_t>(capacity ? capacity(line) : line.cap.value_or(1), 1);
  };
  auto foreign_of = [&](const std::string& key) -> uint32_t { return foreign ? foreign(key) : 0; };

  for (const fs::path* dir : {&locks, &queue}) {
    if (auto e = make_private_dirs(*dir)) return failed(std::move(*e));
  }
  const std::vector<const ResourceReq*> lines = first_line_of_each_key(req);
  // Nobody waits for any of these keys: a free slot is taken at once,
  // without a ticket, whose writing and removal are most of an uncontended
  // wait. A waiter whose ticket lands meanwhile came at the same moment;
  // the flock decides between the two.
  if (QueueView view;
      !place && standing(view.listed(queue), std::string(kAfterEveryTicket), lines, cap_of).earlier == 0) {
    auto got = take(req, capacity, foreign);
    if (!got) return failed(std::move(got.error()));
    if (auto* g = std::get_if<FsGrant>(&*got)) return std::move(*g);
  }
  auto ticket = place ? std::expected<std::unique_ptr<Ticket>, TicketError>(
                             std::make_unique<Ticket>(std::move(place->path), std::move(place->fd)))
                      : write_ticket(queue, req);
  // A full disk takes no new ticket, but the slot files that exist still
  // lock: waiting without a ticket keeps the capacity. Such a waiter stands
  // behind every ticket there is (its name sorts after all of them), and
  // others cannot see it, so it may be passed over or go before waiters that
  // came after it, until the disk has room: then it takes its ticket, named
  // by its first arrival, and with it its place.
  std::string own_name(kAfterEveryTicket);
  const auto full_disk = [](int e) { return e == ENOSPC || e == EDQUOT; };
  if (ticket) {
    own_name = (*ticket)->path.filename().native();
  } else if (full_disk(ticket.error().err)) {
    if (announce)
      announce(fmt::format("cannot queue for a slot ({}): waiting for a free slot without a place in the queue, "
                           "so first come may not be first served",
                           ticket.error().text));
  } else {
    return failed(std::move(ticket.error().text));
  }

  const auto start = Clock::now();
  std::optional<Clock::time_point> last_call;
  // Set up after the first look fails, and followed by another look at
  // once: a release before the watch began is seen by that look, any
  // later one rings. An acquire that is granted at once never needs it.
  std::optional<platform::Doorbell> bell;
  QueueView view;
  bool sweep = true;  // also look for tickets of waiters that are gone
  int misses = 0;     // tries in a row that found no slot
  std::vector<std::string> closed_tickets;
  Heard heard;
  bool listening_to_releases = true;
  for (;;) {
    WaitState st;
    // No doorbell could be had (the user's inotify instances all in use by
    // other programs): asked for again before each look, so that a waiter
    // hears releases again once one is free, instead of only looking on
    // its passes for the rest of its wait. Set up before the look, a
    // release after it rings.
    if (bell && bell->silent()) {
      bell = platform::Doorbell::watch({locks, queue});
      listening_to_releases = true;
    }
    if (!ticket) {
      if (auto again = write_ticket(queue, req)) {
        ticket = std::move(again);
        own_name = (*ticket)->path.filename().native();
        if (announce) announce("the disk has room again: queued for a slot in the place of its first arrival");
      }
    }
    auto listing = sweep ? view.swept(queue) : view.listed(queue);
    // A ticket closed but still there: its waiter was killed. Swept now,
    // so that it does not hold up everyone behind it until the next pass.
    if (!sweep && any_listed(listing, closed_tickets)) listing = view.swept(queue);
    st.total = clamp32(listing.size());
    const Standing ahead = standing(listing, own_name, lines, cap_of);

    bool try_now = ahead.earlier == 0 && !bell;  // the first look of the head of the queue: simply try
    std::optional<std::string> full;             // a key without room, when that is why it waits
    if (!try_now) {
      full = room_for(locks, lines, ahead, cap_of, foreign_of);
      try_now = !full;
    }
    if (try_now) {
      auto got = take(req, capacity, foreign);
      if (!got) return failed(std::move(got.error()));
      if (auto* g = std::get_if<FsGrant>(&*got)) return std::move(*g);
      if (ahead.earlier == 0) full = std::get<std::string>(*got);
      ++misses;
    } else {
      misses = 0;
    }
    if (ahead.earlier > 0) {
      st.waiting_for = {fmt::format("behind {} earlier request(s)", ahead.earlier)};
      st.position = clamp32(ahead.earlier + 1);
    } else {
      st.waiting_for = {full.value_or("")};
      st.position = 1;
    }

    const auto now = Clock::now();
    const bool timed_out = now - start >= limit;
    const bool report = !last_call || now - *last_call >= std::chrono::seconds(1);
    if ((timed_out || report) && !req.resources.empty()) {
      // The capacity shown is the largest the running builds were given, so
      // that holders started with more slots never read as "3/2".
      const auto& first = req.resources.front();
      std::map<std::string, uint32_t> given;
      uint32_t busy = foreign_of(first.key);
      for (const auto& [key, info] : holders(&given))
        if (key == first.key) busy = sat_add32(busy, 1);
      const auto g = given.find(first.key);
      st.slots = fmt::format("{}/{}", busy, std::max({cap_of(first), busy, g == given.end() ? 0u : g->second}));
    }
    // Without its own ticket in the listing (none could be written), the
    // waiter still counts itself among those waiting.
    st.total = std::max(st.total, st.position);
    if (timed_out) return std::unexpected(FsFailure{FsFailure::TimedOut, std::move(st), {}});
    if (report) {
      last_call = now;
      if (progress && !progress(st)) return std::unexpected(FsFailure{FsFailure::Stopped, std::move(st), {}});
    }

    if (!bell) {
      bell = platform::Doorbell::watch({locks, queue});
      sweep = false;
      closed_tickets.clear();
      continue;
    }
    // A failed try rings the bell itself (its slot files were open for
    // writing), and a slot that looks free but cannot be taken (another
    // taker, a looker holding it for a moment) makes the next look fail
    // again: after repeated misses, back off a little before listening.
    if (misses >= 2) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
      const auto pause = std::min({pass, left, std::chrono::milliseconds(1 << std::min(misses - 2, 8))});
      std::this_thread::sleep_for(std::max(pause, std::chrono::milliseconds(0)));
    }
    // The kernel announces a close before it lets go of the closing
    // process's flock: a slot released by a holder that died (or dropped
    // it without releasing) can still look held to a waiter woken at once.
    // One more look shortly after tells.
    const bool near = near_front(ahead, lines, cap_of);
    std::optional<std::chrono::milliseconds> soon;
    if (heard.released && !try_now && near) soon = std::chrono::milliseconds(2);
    // Waiters further back do not listen to releases (a long queue is not
    // woken all at once by each); one that comes near looks once more
    // after it starts listening, so that no release goes unheard.
    bell->listen_to(0, near);
    if (near && !listening_to_releases) {
      listening_to_releases = true;
      heard = {};
      sweep = false;
      closed_tickets.clear();
      continue;
    }
    listening_to_releases = near;
    // A pass longer than kSilentPass is for a waiter that the doorbell wakes:
    // without one, nothing else would.
    const auto pass_now = bell->silent() ? std::min(pass, kSilentPass) : pass;
    heard = listen(*bell, view, own_name, lines, cap_of, start, limit, pass_now, soon, closed_tickets);
    sweep = heard.sweep;
  }
}

}  // namespace kilnet::slots
