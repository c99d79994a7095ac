#include "git/scratch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "config/owndir.hpp"
#include "git/files.hpp"
#include "platform/clone.hpp"
#include "platform/filetimes.hpp"
#include "platform/procs.hpp"
#include "platform/tree.hpp"
#include "util/errno.hpp"
#include "util/time.hpp"

namespace kilnet::git {

namespace {

std::atomic<uint64_t> scratch_counter{0};

// "index.<pid>.<ms>[.<n>][.lock]": the pid, or nothing for other names.
std::optional<pid_t> scratch_pid(std::string_view name) {
  if (!name.starts_with("index.")) return std::nullopt;
  name.remove_prefix(6);
  if (name.ends_with(".lock")) name.remove_suffix(5);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  for (auto p : parts)
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t pid = 0;
  auto [ptr, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid);
  if (ec != std::errc() || pid < 1 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

constexpr std::string_view KEY_SCRATCH = "key.";

// File times come from a clock that may lag behind by a tick and, on some
// file systems, are cut to whole seconds or two.
constexpr time_t FILE_TIME_SLACK_S = 2;

// Removes a tree_id scratch folder that nobody holds; true when `p` is one
// (removed or not).
bool sweep_key_scratch(const fs::path& p) {
  const std::string name = p.filename().string();
  if (!name.starts_with(KEY_SCRATCH)) return false;
  auto lock = util::FileLock::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!lock) return true;
  if (lock->try_exclusive()) {
    // Made an instant ago by a live process that has not locked it yet?
    auto pid = scratch_pid("index." + name.substr(KEY_SCRATCH.size()));
    struct stat st {};
    bool fresh = pid && platform::process_exists(*pid) && ::fstat(lock->fd(), &st) == 0 &&
                 st.st_mtime + 60 > ::time(nullptr);
    if (!fresh) (void)platform::remove_tree(p);
  }
  return true;
}

}  // namespace

KeyScratch::~KeyScratch() {
  // Removed while still locked: a sweep never finds it half gone and free.
  if (!dir.empty()) (void)platform::remove_tree(dir);
}

std::expected<void, std::string> make_key_scratch(const fs::path& tmp, KeyScratch& out) {
  for (;;) {
    fs::path dir = tmp / (std::string(KEY_SCRATCH) + std::to_string(::getpid()) + "." + std::to_string(util::now_ms()) +
                          "." + std::to_string(scratch_counter.fetch_add(1)));
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("cannot create " + dir.string() + ": " + util::errno_text(errno));
    }
    out.dir = dir;
    auto lock = util::FileLock::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!lock) return std::unexpected("cannot lock " + dir.string() + ": " + lock.error());
    out.lock = std::move(*lock);
    if (!out.lock.try_exclusive())
      return std::unexpected("cannot lock " + dir.string() + ": " + util::errno_text(errno));
    if (::mkdir((dir / "objects").c_str(), 0700) != 0)
      return std::unexpected("cannot create " + (dir / "objects").string() + ": " + util::errno_text(errno));
    return {};
  }
}

void sweep_scratch(const fs::path& tmp) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return;
  pid_t self = ::getpid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (sweep_key_scratch(it->path())) continue;
    auto pid = scratch_pid(it->path().filename().native());
    if (!pid || *pid == self) continue;
    if (platform::process_exists(*pid)) continue;
    // A process in another pid namespace may look dead from here: leave
    // anything touched in the last minute.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtime + 60 > ::time(nullptr)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

std::expected<bool, std::string> copy_index(const fs::path& from, const fs::path& to, timespec since) {
  struct stat before {}, after {};
  if (::stat(from.c_str(), &before) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected("cannot read the index " + from.string() + ": " + util::errno_text(errno));
  }
  if (!S_ISREG(before.st_mode)) return std::unexpected("the index " + from.string() + " is not a file");
  auto copied = platform::clone_file(from, to);
  if (!copied) return std::unexpected("cannot copy the index: " + copied.error());
  struct timespec times[2] = {platform::accessed_time(before), platform::modified_time(before)};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  if (::stat(from.c_str(), &after) != 0 || !same_file_state(before, after)) return false;
  return platform::changed_time(before).tv_sec + FILE_TIME_SLACK_S < since.tv_sec;
}

std::expected<std::string, std::string> staged_tree_of(const Git& git, const fs::path& dir,
                                                       const fs::path& index_path, bool all, const fs::path& tmp,
                                                       Stop* stop) {
  std::error_code ec;
  // Scratch indexes go where only this user can put anything.
  if (auto e = config::own_dir(tmp)) return std::unexpected(*e);
  sweep_scratch(tmp);
  // git resolves GIT_INDEX_FILE from dir, not from our working directory.
  const fs::path scratch_dir = fs::absolute(tmp, ec);
  if (ec) return std::unexpected("cannot create " + tmp.string() + ": " + ec.message());

  // A name no thread of this process and no leftover file holds: the
  // per-process counter separates threads, the existence test leftovers of
  // an earlier process with the same id; the copy itself is exclusive.
  fs::path scratch;
  for (;;) {
    scratch = scratch_dir / ("index." + std::to_string(::getpid()) + "." + std::to_string(util::now_ms()) + "." +
                     std::to_string(scratch_counter.fetch_add(1)));
    struct stat st {};
    if (::lstat(scratch.c_str(), &st) != 0 && ::lstat((scratch.string() + ".lock").c_str(), &st) != 0) break;
  }
  fs::path scratch_lock = scratch.string() + ".lock";
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{scratch, scratch_lock};

  // With the index's own time, so that git still compares by content the
  // entries written in the index's second (a same-size edit made then).
  if (auto copied = copy_index(index_path, scratch, wall_clock()); !copied) return std::unexpected(copied.error());
  EnvPairs env{{"GIT_INDEX_FILE", scratch.string()}};
  std::vector<std::string> add = all ? std::vector<std::string>{"add", "-A", "--", ":/"}
                                     : std::vector<std::string>{"add", "-u", "--", ":/"};
  auto added = git.run(dir, add, env, stop);
  if (!added) return std::unexpected(added.error());
  return git.run(dir, {"write-tree"}, env, stop);
}

}  // namespace kilnet::git
