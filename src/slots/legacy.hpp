#pragma once
// Bridge to the older shell-script implementation of the same slot scheme.
// It records each build it runs as a folder in a shared holders folder under
// the legacy lock root (".build-locks" in the home folder by default):
//   <root>/kilnet-<name>.holders.d/<entry>/info   "pid|text|seconds\n"
// Its live holders count against our capacities, and we publish our own
// holders there ("kn.<pid>" entries) so that it counts them too.
//
// Nothing here reports an error: unreadable folders count as no holders and
// a failed publish leaves the holder unpublished.
//
// An entry that leaves is moved, with its info file, into a small folder of
// spare entry folders of this account under the root (".kilnet-spare.<uid>",
// which the older tool never reads), and the next publish moves one back in
// under its own name and writes its info over the old: removing a folder or
// a written file frees its block, which costs a synchronous discard on file
// systems mounted with discard, on every build.
#include <chrono>
#include <cstdint>
#include <map>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slots/sched.hpp"
#include "util/fd.hpp"

namespace kilnet::slots::legacy {

// "cpu" -> "build"; "lock:<name>" -> <name> (possibly empty); every other key
// has none. A lock name that could leave the holders folder ("/", NUL, "."
// or "..") has none either.
std::optional<std::string> legacy_name(std::string_view key);

// <root>/kilnet-<name>.holders.d
std::filesystem::path holders_dir(const std::filesystem::path& root, std::string_view name);

struct LiveHolder {
  std::string text;
  uint32_t pid = 0;
  uint64_t seconds = 0;  // start of the hold, seconds since the Unix epoch
  bool operator==(const LiveHolder&) const = default;
};

// Live holders recorded by the older tool under a legacy name, in listing
// order. Our own "kn." entries and entries of dead processes are skipped,
// and so is an entry whose pid went to a process that started after the
// entry's recorded time. `counted`: pids of our own builds, counted already
// (slot file holders, the daemon's jobs): an entry of one of them under
// another name (renamed by whoever can write the folder) is that build.
// The folder may be shared with other accounts, so only entry folders and
// info files of this account or root count, and only when the pid is a
// live process of this account; nothing there is followed when it is a
// link or waited for when it is not a regular file. Every entry is looked
// at; names and kinds the listing rules out cost nothing more.
std::vector<LiveHolder> live_holders(const std::filesystem::path& root, std::string_view name,
                                     const std::set<uint32_t>& counted = {});

// Whether the holders folder of a name can be looked at: a missing one, or
// something other than a folder in its place, holds nobody; a folder that
// cannot be opened (no descriptors left) is a failure to count.
bool holders_readable(const std::filesystem::path& root, std::string_view name);

// Resource key -> number of live legacy holders of its legacy name; only keys
// with at least one holder appear.
Counts foreign_counts(const std::filesystem::path& root, std::span<const std::string> keys,
                      const std::set<uint32_t>& counted = {});

// One holder entry that we made; dropping it removes the entry folder.
class Published {
 public:
  explicit Published(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // With the holders folder already open (`holders`, owned from now on):
  // the removal needs no walk down to it.
  Published(std::filesystem::path dir, util::Fd holders) : dir_(std::move(dir)), holders_(std::move(holders)) {}
  // With the spare folder open too (`spares`, owned from now on): the entry
  // leaves into it instead of being removed.
  Published(std::filesystem::path dir, util::Fd holders, util::Fd spares)
      : dir_(std::move(dir)), holders_(std::move(holders)), spares_(std::move(spares)) {}
  Published(Published&& o) noexcept
      : dir_(std::move(o.dir_)), holders_(std::move(o.holders_)), spares_(std::move(o.spares_)), tidy_(o.tidy_) {
    o.dir_.clear();
  }
  Published& operator=(Published&& o) noexcept;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  ~Published() { remove(); }

  const std::filesystem::path& path() const { return dir_; }
  // The holders folder goes too when kilnet made it and this is its last
  // entry to leave.
  void tidy_when_empty() { tidy_ = true; }
  // Removes the entry now (errors ignored); later calls do nothing.
  void remove() noexcept;

 private:
  std::filesystem::path dir_;
  util::Fd holders_;
  util::Fd spares_;
  bool tidy_ = false;
};

// Tidies what kilnet left under the root: in every holders folder, our own
// entries whose build has ended (a client killed with kill -9), and the
// holders folders kilnet made that have stood empty for `idle` (on the
// monotonic clock: `seen` keeps, from one call to the next, when each was
// first seen as it is). Folders of the older tool are never removed. At
// most `most` folders are looked into per call, in turn from one call to
// the next (`seen` remembers where it stopped).
struct TidySeen {
  std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>> empty_since;
  std::string after;  // the last folder looked into
};
void tidy(const std::filesystem::path& root, std::chrono::seconds idle, size_t most, TidySeen& seen);

// Publishes a holder of `key` for `pid` with `label` as its text. Nothing when
// the key has no legacy name, the root is not an existing folder (it is never
// created here), a component of the entry's path is a symbolic link (none is
// ever followed, the root's own components included) or the entry cannot be
// written (our own entries whose build has ended are tidy()'s). A spare
// entry folder is used when there is one. Entries are named by pid, so
// a process holds at most one entry per legacy name: drop an older Published
// of the same pid and name before publishing again.
std::optional<Published> publish(const std::filesystem::path& root, std::string_view key, uint32_t pid,
                                  std::string_view label);

}  // namespace kilnet::slots::legacy
