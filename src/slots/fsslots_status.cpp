// Lock-file slots as lookers see them: who holds which slot now (for the
// status, the daemon's count of holders it does not own, and a waiter's
// progress), and the tidying of slot files that no key uses any more.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/filetimes.hpp"
#include "slots/fsslots_parts.hpp"
#include "slots/sched.hpp"
#include "util/errno.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

using namespace fsslots::detail;
using proto::JobInfo;

namespace {

bool is_lock_file(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "lock") == 0;
}

}  // namespace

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
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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

std::vector<Fd> FsSlots::remove_idle(const std::set<std::string>& keep, std::chrono::seconds idle,
                                           size_t most, IdleSeen* seen) const {
  std::vector<Fd> out;
  // Only this user's own folder is tidied: never through a link, never another's.
  if (most == 0 || config::foreign_dir(locks)) return out;
  Fd dir(::open(locks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return out;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto mono = std::chrono::steady_clock::now();
  // The wall clock alone would keep a file written "in the future" (the
  // clock was set back since) for as long as the clock went back.
  auto idle_enough = [&](const std::string& name, const struct stat& st) {
    if (now.tv_sec - platform::modified_time(st).tv_sec >= idle.count()) return true;
    if (!seen) return false;
    auto [it, fresh] = seen->try_emplace(name, platform::modified_ns(st), mono);
    if (!fresh && it->second.first != platform::modified_ns(st)) it->second = {platform::modified_ns(st), mono};
    return mono - it->second.second >= idle;
  };
  const std::vector<std::string> names = fsslots::names_in(locks);
  if (seen) {
    const std::set<std::string_view> listed(names.begin(), names.end());
    std::erase_if(*seen, [&](const auto& e) { return !listed.contains(e.first); });
  }
  for (const std::string& name : names) {
    const std::string_view slug = fsslots::slot_slug(name);
    if (slug.empty() || keep.contains(std::string(slug))) continue;
    // Looked at without opening first: most files are young or kept.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !idle_enough(name, st))
      continue;
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Locked: nobody holds it, and nobody writes it until this lock goes.
    // Written since the look above, or no longer this name's file: kept.
    if (::fstat(fd.get(), &st) != 0 || !idle_enough(name, st) || !fsslots::still_named(fd.get(), locks / name))
      continue;
    // A note that names a build is a holder that did not release: the
    // next taker of the slot may have to stop what is left of that build.
    const auto text = util::read_all(fd.get(), kMaxFile);
    if (!text || parse_note(util::trim(*text))) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) continue;
    if (seen) seen->erase(name);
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
  // A holder that could not write its note (a full disk) still holds its
  // slot file: the files locked count too, so that a waiter never reads a
  // held slot as free.
  const ResourceReq line{std::string(key), std::nullopt};
  return std::max(n, busy_files(locks, {&line}).front());
}

}  // namespace kilnet::slots
