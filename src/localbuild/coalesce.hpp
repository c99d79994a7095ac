#pragma once
// Two questions the local build driver asks before it queues a build: is it
// nested inside another kilnet build (KILNET_HELD), and which in-flight
// builds are identical to it (the coalescing key)?
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procs.hpp"
#include "git/git.hpp"
#include "git/nested.hpp"

namespace kilnet::localbuild {

namespace fs = std::filesystem;

// ---- Nesting

// Nothing when the KILNET_HELD value names a live holder (a kilnet ancestor
// of this process, pid 1 never counting, or a job an agent runs on this
// machine); otherwise the reason it is stale.
std::optional<std::string> held_by(std::string_view value, const fs::path& state_dir, std::string_view local_name,
                                   const platform::ProcessTable& procs = platform::system_processes());

struct Nesting {
  bool nested = false;
  std::optional<std::string> note;  // for the sink when a stale value is ignored
};

// Looks KILNET_HELD up in the environment snapshot (exact name).
Nesting nested(const git::EnvPairs& env, const fs::path& state_dir, std::string_view local_name,
               const platform::ProcessTable& procs = platform::system_processes());

// ---- Coalescing key

// Whether a variable counts in the key: every one except a fixed list
// (exact, case-sensitive names and name prefixes) of those that describe
// only the terminal or the session: TERM, COLUMNS, LINES, SHLVL, PS1,
// OLDPWD, PWD, DISPLAY, DBUS_SESSION_BUS_ADDRESS, SSH_*, TMUX*, ..., and
// KILNET_HELD and KILNET_TIMEOUT. PATH and HOME count.
bool build_env(std::string_view name);

// 32 hex digits: the first half of BLAKE3 over the compact JSON object
// {"argv","cwd","env","head","resources","top","tree"}; "env" holds the
// pairs that build_env keeps, sorted by name, then value; "head" the
// commit HEAD names (null before the first): builds that print or stamp
// the commit make different products at two commits of one tree. `top` is the repository's
// canonical top-level folder: builds in two clones of one repository make
// different products, so they are not the same build. Texts that are not
// valid UTF-8 are written as {"bytes":"<hex>"} so that different values
// never meet. "inner", between "head" and "resources" and only when there
// is one, holds [path, head, tree] of each repository inside the working
// copy (submodules, nested clones): their files are not in "tree".
std::string coalesce_key(std::string_view tree, const std::optional<std::string>& head, std::string_view top,
                         std::string_view rel_dir,
                         const std::vector<std::string>& argv, const git::EnvPairs& env,
                         const std::vector<std::string>& resources,
                         const std::vector<git::InnerCopy>& inner = {});

// Identical commands see the same input only when standard input is a
// terminal, the null device or closed; a pipe or a file may carry anything,
// and such builds are never coalesced.
bool input_shareable(int fd = 0);

// The background thread's body: the top level of the work tree around
// `dir` and the tree id of its working copy, untracked (not ignored) files
// included, scratch files in `tmp`; nothing is written into the repository.
std::expected<git::WorkTree, std::string> key_for(const git::Git& git, const fs::path& dir, const fs::path& tmp,
                                                  git::Stop* stop);
// The same, from status started ahead in that folder.
std::expected<git::WorkTree, std::string> key_for(const git::Git& git, git::StatusAhead ahead, const fs::path& tmp,
                                                  git::Stop* stop);

struct KeyRequest {
  fs::path cwd;
  std::vector<std::string> argv;       // the planned command
  git::EnvPairs env;                        // the environment snapshot
  std::vector<std::string> resources;  // the planned resource keys, in plan order
  fs::path tmp;                        // state_dir / "tmp"
};

// A key being computed on a thread of its own (top level, relative
// directory, tree id, key), so that the caller can do other work meanwhile
// (connect to the daemon). Dropped without waiting: the run is stopped.
class PendingKey {
 public:
  PendingKey() = default;
  PendingKey(PendingKey&&) noexcept;
  PendingKey& operator=(PendingKey&&) noexcept;
  ~PendingKey();

  // The key, awaited until the limit given at the start. At the limit the
  // git it runs is killed and its scratch index removed before this
  // returns. Any failure: no key. A second call answers nothing.
  std::optional<std::string> wait();
  // After wait: how the key was found (the road, and why faster ones
  // declined), or why there is none.
  const std::string& story() const { return story_; }

 private:
  struct Shared;
  friend PendingKey start_key(const git::Git&, const KeyRequest&, std::chrono::milliseconds);
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::time_point deadline_{};
  std::string story_;
};

PendingKey start_key(const git::Git& git, const KeyRequest& req,
                     std::chrono::milliseconds limit = std::chrono::seconds(8));

// start_key, then wait.
std::optional<std::string> compute_key(const git::Git& git, const KeyRequest& req,
                                       std::chrono::milliseconds limit = std::chrono::seconds(8));

}  // namespace kilnet::localbuild
