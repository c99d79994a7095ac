// Lock-file slots: the holder notes. A held slot file says who holds it
// (compact JSON: the request, since when, the build's process group once it
// runs); its next taker reads it to stop what a holder that died left
// running, and lookers read it to show and count holders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/exec.hpp"
#include "exec/group.hpp"
#include "platform/procs.hpp"
#include "slots/fsslots_parts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

namespace fsslots::detail {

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
  if (j.contains("held") && (!str("held", n.held) || !util::valid_id(n.held))) n.held.clear();
  return n;
}

namespace {

// What the build of a note's holder carries in its environment.
std::string held_mark(const Note& n) {
  return n.held.empty() ? fmt::format("KILNET_HELD={}", n.pid) : "KILNET_HELD=" + n.held;
}

// Whether the client that wrote the note is gone: no process has its pid,
// or only a zombie, one on its way out (the kernel lets go of its locks,
// and wakes waiters, before it becomes a zombie), or another process that
// got the number since.
bool client_gone(const Note& n) {
  if (static_cast<int32_t>(n.pid) <= 0) return true;
  auto info = platform::system_processes().info(static_cast<pid_t>(n.pid));
  if (!info) return !platform::process_exists(static_cast<int32_t>(n.pid));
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
  return platform::environ_has(pgid, held_mark(n)) ? pgid : 0;
}

}  // namespace

// A holder stopped by SIGSTOP after it took its slot and before its build
// started (the note names no group yet): the slot stays idle until someone
// continues it. A stop cannot be caught, and the slot's flock cannot be
// taken from a process, so all a looker can do is say so.
bool stopped_before_start(const Note& n) {
  if (n.pgid != 0 || static_cast<int32_t>(n.pid) <= 0) return false;
  auto info = platform::system_processes().info(static_cast<pid_t>(n.pid));
  return info && info->stopped && (n.pid_start == 0 || info->start_time == n.pid_start);
}

namespace {

std::string build_text(const Note& n) {
  return fmt::format("{} in {}", util::quoted(n.command), util::quoted(n.label));
}

}  // namespace

// A slot file just taken may still have a build running under it: its
// holder was killed (kill -9 frees the flock at once) while the build it
// started goes on. That build is stopped, and the stop announced, before
// the slot is used again, so that a slot never has two builds. A holder
// that released normally left an empty note, so what its build
// deliberately left running stays alone. Only what is provably that
// build's is signalled: its process group when proven_group says so, else
// the processes that carry its client's mark (KILNET_HELD=<client pid>, or
// the id a node job's build carries there).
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
  const std::string mark = held_mark(*note);
  if (note->pgid >= 2) {
    // A group whose leader runs but is not the build's leader has another
    // owner now: left alone. A group that lost its leader cannot have its
    // number taken again while it has members; it is the build's when every
    // member carries the build's mark.
    const auto group = static_cast<pid_t>(note->pgid);
    if (group == ::getpgrp() || platform::process_running(group)) return;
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

}  // namespace fsslots::detail

namespace fsslots {

using namespace detail;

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
                        uint64_t pgid_start, uint32_t cap, std::string_view held) {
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
  if (!held.empty()) j["held"] = std::string(held);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void prepare_notes() { (void)own_start(); }

namespace {

// The group's leader is the build's first process, still unreaped here.
uint64_t leader_start(uint32_t pgid) {
  auto leader = platform::system_processes().info(static_cast<pid_t>(pgid));
  return leader ? leader->start_time : 0;
}

}  // namespace

void mark_running(FsGrant& grant, const AcquireReq& req, uint32_t pgid, std::string_view held) {
  const uint64_t now = util::now_ms();
  const uint64_t started = leader_start(pgid);
  for (size_t i = 0; i < grant.files.size() && i < grant.keys.size(); ++i)
    write_note(grant.files[i].get(),
               holder_note(grant.keys[i], req, now, pgid, started, i < grant.caps.size() ? grant.caps[i] : 0, held));
}

void hold_file(int fd, std::string_view key, const AcquireReq& req, uint32_t pgid, std::string_view held) {
  write_note(fd, holder_note(key, req, util::now_ms(), pgid, pgid != 0 ? leader_start(pgid) : 0, 0, held));
}

void free_file(int fd) { write_note(fd, "{}"); }

void stop_left_running(int fd, const std::function<void(const std::string&)>& say) { reclaim(fd, say); }

bool left_running(int fd) { return orphan(fd).has_value(); }

}  // namespace fsslots

}  // namespace kilnet::slots
