#pragma once
// A node's folders: mirrors, worktree slots and build caches under the data
// directory, running-job notes and the prune log under the state directory;
// the lock files that guard slots and caches; trimming the cache to budget.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "platform/procs.hpp"
#include "util/filelock.hpp"
#include "util/text.hpp"

namespace kilnet::node {

namespace fs = std::filesystem;

// The two roots of a node (Config::data_dir and Config::state_dir).
struct Dirs {
  fs::path data;
  fs::path state;

  // Repository ids must pass valid_repo_id before they reach these.
  fs::path mirror(std::string_view repo) const;                   // data/mirrors/<repo>.git
  fs::path mirror_lock(std::string_view repo) const;              // data/mirrors/<repo>.git/kilnet-use.lock
  fs::path work(std::string_view repo) const;                     // data/work/<repo>
  fs::path slot(std::string_view repo, uint32_t n) const;         // data/work/<repo>/s<n>
  fs::path slot_lock(std::string_view repo, uint32_t n) const;    // data/work/<repo>/s<n>.lock
  fs::path cache() const;                                         // data/cache
  fs::path target(std::string_view repo, uint32_t n) const;       // data/cache/<repo>/target-w<n>
  fs::path derived_data(std::string_view repo, uint32_t n) const; // data/cache/<repo>/dd-s<n>
  fs::path packages() const;                                      // data/cache/spm
  fs::path packages_lock() const;                                 // data/cache/spm.lock
  fs::path cargo_home() const;                                    // data/cache/cargo-home
  fs::path notes() const;                                         // state/agent
  fs::path running_note(std::string_view job) const;              // state/agent/<job>.json
  fs::path prune_log() const;                                     // state/prune.log
  fs::path agent_log() const;                                     // state/agent.log
  // The job's TMPDIR: system_tmp()/"kn-" + 10 hex digits of BLAKE3(job).
  fs::path tmp(std::string_view job) const;
};

// TMPDIR when set and not empty, else "/tmp".
fs::path system_tmp(const config::EnvLookup& env = config::process_env());

// A job's temporary folder in a folder every local user writes to: where
// its own name (Dirs::tmp) is taken by something not of this user's, a
// spare name of the same form, kn- and 10 random hex digits, is used.
fs::path spare_tmp();
// Whether a name has that form.
bool tmp_form(std::string_view name);

// util::valid_id, and not a name the cache folder uses for itself: ids that
// begin with "." (".trash", ".prune.lock"), "spm", "spm.lock", "cargo-home".
bool valid_repo_id(std::string_view id);

// Creates missing parent folders (0777 before the umask), then opens the file
// for writing, creating it with mode 0666 before the umask, never truncating.
// The error is the system's text of the failing step.
std::expected<util::FileLock, std::string> lock_file(const fs::path& path);

// The lock file guarding a prunable cache entry, or nothing.
std::optional<fs::path> cache_guard(const fs::path& data, const fs::path& entry);

// Bytes under root, by lstat: links are counted, never followed. Saturates.
uint64_t tree_size(const fs::path& root);

// ".kilnet-used" stamps of cache entries: the time of the last job start.
void write_stamp(const fs::path& entry);
uint64_t read_stamp(const fs::path& entry);  // 0 when missing or malformed

// The note of a running job (state/agent/<job>.json), keys sorted.
struct RunningNote {
  uint32_t agent_pid = 0;
  std::optional<uint64_t> agent_start;  // the agent's start stamp (platform/startstamp.hpp)
  std::string job;
  std::optional<int32_t> pgid;          // the child's process group, once it runs
  std::optional<uint64_t> pgid_start;   // start time of the group's leader
  std::string tmp;
};

std::string note_json(const RunningNote& note);
// A note for this process: agent_pid and agent_start of this process, and
// pgid_start read from procs when pgid is given.
RunningNote running_note(std::string_view job, const fs::path& tmp, std::optional<pid_t> pgid,
                         const platform::ProcessTable& procs = platform::system_processes());
// Writes (creating state/agent) and removes notes; errors are ignored.
void write_running_note(const Dirs& dirs, const RunningNote& note);
void remove_running_note(const Dirs& dirs, std::string_view job);

// Reaps what agents that are gone left behind: their job's process group
// (only when its leader is still the process that was recorded; a note
// without the leader's start time only when the leader is still the agent's
// child, otherwise the group is left and agent.log says so), their job's own
// temporary folder, and the note. Called when an agent session starts.
void reap_stale(const Dirs& dirs, const platform::ProcessTable& procs = platform::system_processes());

// Whether the agent running this job is alive on this machine.
bool job_running(const fs::path& state_dir, std::string_view job,
                 const platform::ProcessTable& procs = platform::system_processes());

struct Removed {
  fs::path path;
  uint64_t bytes = 0;
  bool operator==(const Removed&) const = default;
};

struct PruneOutcome {
  // No budget set; another pruning holds .prune.lock; .prune.lock cannot be
  // opened; over budget but every candidate's guard is held (or it could
  // not be moved); nothing needed removing; entries removed.
  enum class Case { NoBudget, Busy, Failed, InUse, WithinBudget, Removed };
  Case what = Case::NoBudget;
  std::string error;              // with Failed
  fs::path cache;                 // data/cache
  std::vector<Removed> removed;   // in removal order
  uint64_t before = 0;            // cache total in bytes before removing anything
  uint64_t after = 0;
};

// Trims data/cache to cache_max_gib GiB (none: touch nothing, create nothing).
// A guard whose lock is free may still be the slot of a build whose agent
// died while it ran: `in_use`, asked with the guard's path once its lock is
// taken, answers whether such a build still runs there (then the entry stays).
PruneOutcome prune_cache(const Dirs& dirs, std::optional<uint64_t> cache_max_gib,
                         const std::function<bool(const fs::path& guard)>& in_use = {});

// The --cache-prune mode: prunes and returns the lines to print on standard
// output, one distinct line for each case when nothing was removed.
std::vector<std::string> prune_report(const PruneOutcome& outcome);

// After a job: starts `exe --cache-prune` detached (null standard streams,
// a process group of its own, never waited for) when a budget is set. An
// empty exe means this program's own executable.
void prune_later(std::optional<uint64_t> cache_max_gib, const fs::path& exe = {});

// The search path of node jobs: [local] path entries (~ expanded), then
// ~/.cargo/bin and the usual system folders, duplicates dropped.
std::string job_path(const std::vector<std::string>& local_path);

}  // namespace kilnet::node
