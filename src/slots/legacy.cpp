#include "slots/legacy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dirops.hpp"
#include "util/fd.hpp"
#include "platform/filetimes.hpp"
#include "platform/listing.hpp"
#include "platform/procs.hpp"
#include "platform/startstamp.hpp"
#include "platform/trusted.hpp"
#include "util/files.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace kilnet::slots::legacy {

namespace fs = std::filesystem;

namespace {

// Holder info files are one short line: "pid|text|seconds". One longer than
// this is no holder's.
constexpr size_t kMaxInfo = 4096;

// The extended attribute that marks a holders folder kilnet made.
constexpr const char* kMadeMark = "user.kilnet.made";

// An unsigned decimal with one optional leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- folders reached without following symbolic links
//
// The holders folders may be shared with other accounts (the older tool
// makes them world-writable). A symbolic link planted in place of any
// component would make us create folders, write files or remove trees
// wherever it points, so every component is opened with O_NOFOLLOW.

using util::Fd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Fd open_below(int at, const char* name) { return Fd(::openat(at, name, kDirFlags)); }

// Whether a listed entry may be an entry folder: the listing alone rules
// out everything else, without a look at it.
bool maybe_folder(platform::EntryKind kind) {
  return kind == platform::EntryKind::Directory || kind == platform::EntryKind::Unknown;
}

// A folder in `dir` by that name, not a link, of this account or root.
bool trusted_dir_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         platform::trusted_owner(st.st_uid);
}

// The folder at `path`, every component opened without following a link:
// in one step where the kernel can refuse every link on the way itself,
// else component by component.
Fd open_dir(const fs::path& path) { return platform::open_dir_without_links(path, kDirFlags); }

// The folder `name` in `at`, made when missing; `likely_there`: looked for
// before it is made.
Fd make_below(int at, const std::string& name, bool likely_there = false) {
  if (likely_there) {
    Fd there = open_below(at, name.c_str());
    if (there || errno != ENOENT) return there;
  }
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
  return open_below(at, name.c_str());
}

// Removes the entry `name` of folder `at` with everything in it, never
// leaving the folder through a link (a link itself is removed, not followed).
void remove_below(int at, const std::string& name, int depth = 0) {
  if (::unlinkat(at, name.c_str(), 0) == 0) return;
  if (depth < 8) {
    Fd dir = open_below(at, name.c_str());
    if (dir) {
      int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
      DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
      if (!d && listing >= 0) ::close(listing);
      if (d) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) remove_below(dir.get(), n, depth + 1);
      }
    }
  }
  ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// "kn.<pid>": the pid of one of our own entries.
std::optional<uint32_t> own_entry_pid(std::string_view name) {
  if (!name.starts_with("kn.")) return std::nullopt;
  name.remove_prefix(3);
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_unsigned<uint32_t>(name);
}

uint64_t wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

// "pid|text|seconds": the pid (0 when not a number), the text and the
// seconds (0 when missing or not a number).
LiveHolder parse_info(std::string_view line) {
  line = util::trim(line);
  std::string_view pieces[3];
  size_t n = 0;
  while (n < 2) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) break;
    pieces[n++] = line.substr(0, bar);
    line.remove_prefix(bar + 1);
  }
  pieces[n++] = line;
  LiveHolder h;
  h.pid = parse_unsigned<uint32_t>(pieces[0]).value_or(0);
  if (n > 1) h.text = std::string(pieces[1]);
  if (n > 2) h.seconds = parse_unsigned<uint64_t>(util::trim(pieces[2])).value_or(0);
  return h;
}

// Whether the process that has the pid now started after the entry's
// recorded time: the entry's holder is gone and the pid was given to
// another process since. A holder writes its entry after it started, so
// its own process never started later. Both clocks are read in whole
// seconds, hence the margin; an entry without a time is not judged.
bool pid_taken_since(int32_t pid, uint64_t seconds) {
  if (seconds == 0) return false;
  const auto start = platform::system_processes().start_time(pid);
  const uint64_t now = platform::start_stamp_now();
  if (!start || now == 0 || *start > now) return false;
  const uint64_t age = platform::seconds_between(*start, now);
  const uint64_t wall = wall_seconds();
  const uint64_t started = wall > age ? wall - age : 0;
  return started > util::sat_add(seconds, 2);
}

// Our own entries whose build has ended (a client killed before it could
// remove its entry) would pile up forever: nobody counts them, so nobody
// else would ever clear them. An entry whose pid went to another process
// since is as ended.
// Lists the folder through its own descriptor, which nothing else reads
// from (everything else here goes by name from it); every name is looked
// at, but only our own names of folders cost more than the listing.
// Only entries of this account are cleared: another account's (its own
// kilnet's, or planted) are not ours to remove.
void sweep_own(int holders) {
  std::vector<std::string> ended;
  platform::DirReader reader(holders);
  while (const auto e = reader.next()) {
    if (!maybe_folder(e->kind)) continue;
    auto pid = own_entry_pid(e->name);
    if (!pid) continue;
    const auto p = static_cast<int32_t>(*pid);
    if (platform::process_exists(p)) {
      const std::string info = std::string(e->name) + "/info";
      const auto line = platform::read_trusted_at(holders, info.c_str(), kMaxInfo);
      if (!line || !pid_taken_since(p, parse_info(*line).seconds)) continue;
    }
    struct stat st {};
    if (::fstatat(holders, std::string(e->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    ended.emplace_back(e->name);
  }
  for (const auto& name : ended) remove_below(holders, name);
}

// ---- spare entry folders
//
// Spares live in a folder of this account's own beside the holders folders,
// so both sides of a move are on one file system and nobody else can add
// to it. Slots have fixed names; a move never replaces anything, so two
// processes can never take or return the same spare.

constexpr int kSpareSlots = 8;

std::string spares_name() { return ".kilnet-spare." + std::to_string(::geteuid()); }

// A folder of this account's; `closed`: and closed to everyone else.
bool own_dir(int fd, bool closed = false) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (!closed || (st.st_mode & 077) == 0);
}

// The spare folder under the root, made when `make` and missing.
Fd open_spares(int root, bool make) {
  const std::string name = spares_name();
  Fd spares = open_below(root, name.c_str());
  if (!spares && errno == ENOENT && make && ::mkdirat(root, name.c_str(), 0700) == 0)
    spares = open_below(root, name.c_str());
  if (spares && !own_dir(spares.get(), true)) return Fd();
  return spares;
}

// Moves a spare into `holders` as `name`; false when there is none (or the
// name is taken already: the caller then uses what is there).
bool take_spare(int spares, int holders, const std::string& name) {
  for (int k = 0; k < kSpareSlots; ++k) {
    const std::string slot = std::to_string(k);
    if (platform::rename_no_replace(spares, slot.c_str(), holders, name.c_str()) == 0) return true;
    if (errno != ENOENT) return false;
  }
  return false;
}

// Whether the open folder holds nothing but a regular file "info".
bool only_info(int fd) {
  platform::DirReader reader(fd);
  while (const auto e = reader.next())
    if (!(e->name == "info" && e->kind == platform::EntryKind::Regular)) return false;
  return !reader.failed();
}

// Moves the entry `name`, still as publish made it and ours, out of
// `holders` into a free spare slot; false when it stays where it is. Its
// info file goes along: removing it would free its block too once written
// back, and the next publish writes over it in place.
bool return_spare(int spares, int holders, const std::string& name) {
  Fd entry = open_below(holders, name.c_str());
  if (!entry || !own_dir(entry.get()) || !only_info(entry.get())) return false;
  for (int k = 0; k < kSpareSlots; ++k) {
    const std::string slot = std::to_string(k);
    if (platform::rename_no_replace(holders, name.c_str(), spares, slot.c_str()) == 0) return true;
    if (errno != EEXIST && errno != ENOTEMPTY) return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> legacy_name(std::string_view key) {
  if (key == "cpu") return std::string("build");
  if (!key.starts_with("lock:")) return std::nullopt;
  const std::string_view name = key.substr(5);
  // The name becomes part of a folder name under the shared root; one that
  // could climb out of it ("lock:/../../x") gets no legacy presence at all.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name == "." || name == "..") {
    return std::nullopt;
  }
  return std::string(name);
}

fs::path holders_dir(const fs::path& root, std::string_view name) {
  std::string folder = "kilnet-";
  folder.append(name);
  folder.append(".holders.d");
  return root / folder;
}

namespace {

// The holders folder of a name, opened without following a link in its
// place (the root itself is where the configuration says).
Fd open_holders(const fs::path& root, std::string_view name) {
  const Fd root_fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return Fd();
  return open_below(root_fd.get(), holders_dir(fs::path(), name).c_str());
}

}  // namespace

std::vector<LiveHolder> live_holders(const fs::path& root, std::string_view name, const std::set<uint32_t>& counted) {
  std::vector<LiveHolder> out;
  const Fd holders = open_holders(root, name);
  if (!holders) return out;
  // Every entry is looked at, so that no live holder goes uncounted however
  // many stale ones the folder holds; what each one costs is bounded by
  // what it is: the listing rules out names and kinds, a look at the entry
  // rules out other accounts' folders, and only a small regular file of a
  // trusted owner is read.
  platform::DirReader reader(holders.get());
  std::string info_path;
  while (const auto e = reader.next()) {
    // Our own holders are counted from the scheduler and the lock files;
    // anything the listing shows is not a folder is no entry at all.
    if (e->name.starts_with("kn.") || !maybe_folder(e->kind)) continue;
    info_path.assign(e->name);
    // Entries of other accounts never count: only this account's older
    // tool (or root's) shares our slots.
    if (!trusted_dir_at(holders.get(), info_path.c_str())) continue;
    info_path.append("/info");
    auto info = platform::read_trusted_at(holders.get(), info_path.c_str(), kMaxInfo);
    if (!info) continue;
    LiveHolder h = parse_info(*info);
    const auto pid = static_cast<int32_t>(h.pid);
    // A process of another account (pid 1, say) holds none of our slots.
    if (!platform::own_process_alive(pid)) continue;
    // One of our own builds, counted already, under a name someone gave
    // its entry: it is that build, not one more holder.
    if (counted.contains(h.pid)) continue;
    // The holder is gone and its pid went to a process that came later.
    if (pid_taken_since(pid, h.seconds)) continue;
    out.push_back(std::move(h));
  }
  return out;
}

bool holders_readable(const fs::path& root, std::string_view name) {
  const Fd root_fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return errno == ENOENT || errno == ENOTDIR;
  const std::string folder = holders_dir(fs::path(), name).string();
  struct stat st {};
  if (::fstatat(root_fd.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  // Whatever stands there in place of a folder holds nobody.
  if (!S_ISDIR(st.st_mode)) return true;
  if (open_below(root_fd.get(), folder.c_str())) return true;
  if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return false;
  // A folder of another account that we may not read holds nothing of ours.
  return !platform::trusted_owner(st.st_uid);
}

Counts foreign_counts(const fs::path& root, std::span<const std::string> keys, const std::set<uint32_t>& counted) {
  Counts counts;
  std::map<std::string, uint32_t> by_name;
  for (const auto& key : keys) {
    const auto name = legacy_name(key);
    if (!name) continue;
    auto it = by_name.find(*name);
    if (it == by_name.end()) {
      const size_t n = live_holders(root, *name, counted).size();
      it = by_name.emplace(*name, n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n)).first;
    }
    if (it->second > 0) counts[key] = it->second;
  }
  return counts;
}

namespace {

// Removes the holders folder (open as `holders`, at `path`) when kilnet
// made it and it holds nothing: a folder per lock name ever used would
// otherwise pile up under the shared root. A publisher that opened it just
// before finds it gone when it makes its entry, and makes it again.
void remove_if_ours_and_empty(int holders, const fs::path& path) {
  if (!platform::has_dir_mark(holders, kMadeMark)) return;
  if (Fd root = open_dir(path.parent_path())) (void)::unlinkat(root.get(), path.filename().c_str(), AT_REMOVEDIR);
}

}  // namespace

Published& Published::operator=(Published&& o) noexcept {
  if (this != &o) {
    // Entries are named by pid, so a new entry of the same process and name
    // is the very folder this one owns: replacing must not remove it.
    if (dir_ != o.dir_) remove();
    dir_ = std::move(o.dir_);
    o.dir_.clear();
    holders_ = std::move(o.holders_);
    spares_ = std::move(o.spares_);
    tidy_ = o.tidy_;
  }
  return *this;
}

void Published::remove() noexcept {
  const Fd held = std::move(holders_);
  const Fd spares = std::move(spares_);
  if (dir_.empty()) return;
  try {
    if (held) {
      // The entry as publish made it: its info file, then the folder (kept
      // as a spare when it can be); only an entry that holds more than that
      // is walked.
      const std::string name = dir_.filename().string();
      if (!(spares && return_spare(spares.get(), held.get(), name))) {
        if (Fd entry = open_below(held.get(), name.c_str())) (void)::unlinkat(entry.get(), "info", 0);
        if (::unlinkat(held.get(), name.c_str(), AT_REMOVEDIR) != 0) remove_below(held.get(), name);
      }
      if (tidy_) remove_if_ours_and_empty(held.get(), dir_.parent_path());
    } else {
      Fd parent = open_dir(dir_.parent_path());
      if (parent) remove_below(parent.get(), dir_.filename().string());
    }
    dir_.clear();
  } catch (...) {
    // Out of memory while building paths: the entry stays until a later
    // publish finds its process gone.
  }
}

namespace {

// One try at publishing; `again` is set when the holders folder went away
// (tidied as empty) between its opening and the making of the entry.
std::optional<Published> publish_once(const fs::path& root, const std::string& name, uint32_t pid,
                                      std::string_view label, bool& again) {
  again = false;
  // The root must exist already: the bridge never creates it.
  Fd root_fd = open_dir(root);
  if (!root_fd) return std::nullopt;
  const std::string holders_name = holders_dir(fs::path(), name).string();
  Fd holders = open_below(root_fd.get(), holders_name.c_str());
  if (!holders && errno == ENOENT) {
    if (::mkdirat(root_fd.get(), holders_name.c_str(), 0777) == 0) {
      holders = open_below(root_fd.get(), holders_name.c_str());
      // Marked as ours, so that it goes again once nobody holds anything in
      // it; a folder the older tool made is never removed.
      if (holders) (void)platform::set_dir_mark(holders.get(), kMadeMark);
    } else if (errno == EEXIST) {
      holders = open_below(root_fd.get(), holders_name.c_str());  // made by someone else just now
    }
  }
  if (!holders) {
    again = errno == ENOENT;  // made and tidied away again meanwhile
    return std::nullopt;
  }
  // Our ended entries are left to tidy(): clearing them here would list the
  // whole folder while the build waits for its grant.

  const std::string entry_name = "kn." + std::to_string(pid);
  Fd spares = open_spares(root_fd.get(), false);
  Fd entry;
  if (spares && take_spare(spares.get(), holders.get(), entry_name)) {
    entry = open_below(holders.get(), entry_name.c_str());
    // A spare that is not what this account left there is not written in.
    if (entry && !own_dir(entry.get())) {
      entry = Fd();
      remove_below(holders.get(), entry_name);
    }
  }
  if (!entry) {
    entry = make_below(holders.get(), entry_name);
    again = !entry && errno == ENOENT;
  }
  // An entry by this name that is not this account's (planted by another
  // one, with a named pipe for its info) is never written in: the holder
  // goes unpublished instead.
  if (!entry || !own_dir(entry.get())) return std::nullopt;
  if (!spares) spares = open_spares(root_fd.get(), true);
  // From here the entry belongs to `guard`, which removes it on every way out
  // that does not hand it to the caller.
  Published guard(root / holders_name / entry_name, std::move(holders), std::move(spares));
  // The main folder ("build") is in use all day; a named lock's folder is
  // tidied as soon as its last entry leaves.
  if (name != "build") guard.tidy_when_empty();
  const std::string line = std::to_string(pid) + "|" + std::string(label) + "|" + std::to_string(wall_seconds()) + "\n";
  // Over the old line in place (a spare's, or this pid's own entry made
  // before), then cut to length: the file keeps its block. Until then a
  // spare names its last holder, which can only count one holder too many
  // for a moment, never one too few.
  // Never blocks (a named pipe by that name would, until someone read it)
  // and writes only a regular file of this account.
  const int fd = ::openat(entry.get(), "info", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  bool ok = kilnet::util::write_all(fd, line);
  ok = ok && ::ftruncate(fd, static_cast<off_t>(line.size())) == 0;
  if (::close(fd) != 0 || !ok) return std::nullopt;
  return std::optional<Published>(std::move(guard));
}

}  // namespace

void tidy(const fs::path& root, std::chrono::seconds idle, size_t most, TidySeen& seen) {
  const Fd root_fd = open_dir(root);
  if (!root_fd) return;
  // The holders folders in name order, from where the last call stopped.
  std::vector<std::string> names;
  {
    platform::DirReader reader(root_fd.get());
    while (const auto e = reader.next())
      if (maybe_folder(e->kind) && e->name.starts_with("kilnet-") && e->name.ends_with(".holders.d"))
        names.emplace_back(e->name);
  }
  std::sort(names.begin(), names.end());
  std::erase_if(seen.empty_since, [&](const auto& e) { return !std::binary_search(names.begin(), names.end(), e.first); });
  auto from = std::upper_bound(names.begin(), names.end(), seen.after);
  if (from == names.end()) from = names.begin();
  const auto now = std::chrono::steady_clock::now();
  for (size_t n = 0; n < most && n < names.size(); ++n, ++from) {
    if (from == names.end()) from = names.begin();
    const std::string& name = *from;
    seen.after = name;
    Fd holders = open_below(root_fd.get(), name.c_str());
    if (!holders || !own_dir(holders.get())) continue;
    sweep_own(holders.get());
    bool empty = false;
    if (platform::has_dir_mark(holders.get(), kMadeMark) && ::lseek(holders.get(), 0, SEEK_SET) == 0) {
      platform::DirReader reader(holders.get());  // from the start again: the sweep read it to its end
      empty = !reader.next() && !reader.failed();
    }
    struct stat st {};
    if (!empty || ::fstat(holders.get(), &st) != 0) {
      seen.empty_since.erase(name);
      continue;
    }
    const int64_t mtime = platform::modified_ns(st);
    auto [it, fresh] = seen.empty_since.try_emplace(name, mtime, now);
    if (!fresh && it->second.first != mtime) it->second = {mtime, now};
    if (now - it->second.second < idle) continue;
    // Empty, as ours, for a while: gone. A publisher that opened it just
    // now makes it again.
    (void)::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    seen.empty_since.erase(it);
  }
}

std::optional<Published> publish(const fs::path& root, std::string_view key, uint32_t pid,
                                 std::string_view label) {
  const auto name = legacy_name(key);
  if (!name) return std::nullopt;
  bool again = false;
  // Each try loses only to a tidy that came between two steps of its own;
  // a few more always win.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto p = publish_once(root, *name, pid, label, again);
    if (p || !again) return p;
  }
  return std::nullopt;
}

}  // namespace kilnet::slots::legacy
