#pragma once
// What a remote build sends: every git repository the build reads, each at
// one commit (uncommitted changes recorded as snapshot commits without
// touching the user's trees, indexes or branches), laid out relative to a
// common root so that a node can rebuild the same side-by-side layout.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "git/git.hpp"
#include "git/snapshot.hpp"

namespace kilnet::remote {

namespace fs = std::filesystem;

// One repository found while preparing.
struct Part {
  fs::path path;           // top level, canonical when it could be made so
  git::Snapshot snapshot;  // the commit to send
  std::string repo_id;     // names its mirror and work folders on nodes
  bool submodule = false;  // added as a checked-out submodule of another part
  bool operator==(const Part&) const = default;
};

// A further repository of a source.
struct Sibling {
  fs::path path;
  std::string rel;  // relative to the common root
  git::Snapshot snapshot;
  std::string repo_id;
  bool submodule = false;
  bool operator==(const Sibling&) const = default;
};

struct Source {
  fs::path path;           // top level of the main repository (holds the working directory)
  std::string subdir;      // the working directory below path; empty at the top
  git::Snapshot snapshot;  // of the main repository
  std::string repo_id;
  std::string main_path;          // the main repository relative to the common root
  std::vector<Sibling> siblings;  // in discovery order
  std::vector<std::string> notes;  // shown to the user before the build

  // A snapshot commit was created for the main repository or a sibling.
  bool dirty() const;
  // One line: the main commit and what it carries, then siblings and submodules.
  std::string describe() const;

  bool operator==(const Source&) const = default;
};

// Decides what a node gets for the build command argv run in cwd. head sends
// HEAD only (uncommitted changes ignored); include_untracked adds untracked,
// not ignored files to snapshots; allow_missing turns inputs a node would
// lack into notes. env is where planning, cargo and the state directory look.
std::expected<Source, std::string> prepare_source(const config::Config& cfg, const fs::path& cwd,
                                                  std::span<const std::string> argv, bool head,
                                                  bool include_untracked, bool allow_missing,
                                                  const config::EnvLookup& env = config::process_env());

// The commit text describe shows for one repository: 12 characters, and
// " = HEAD {} + {} uncommitted" when a snapshot commit was created.
std::string commit_text(const git::Snapshot& snapshot);

}  // namespace kilnet::remote
