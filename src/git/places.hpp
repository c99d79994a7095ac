#pragma once
// Where git keeps a work tree's parts: its top level, index, object folder,
// common folder and HEAD, asked of rev-parse or found here as git finds
// them.
//
// With GIT_DIR and GIT_WORK_TREE cleared, git walks up from the folder to
// the first ".git" that is a repository and takes the folder holding it
// as the top level, unless a setting or a variable moves the work tree or
// the repository's parts. When none can, the places are known here and no
// rev-parse is needed; HEAD comes from status.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/runner.hpp"

namespace kilnet::git {

// Where a work tree's parts are, and HEAD's commit and tree (none before
// the first commit), from one rev-parse.
struct Layout {
  fs::path top;
  fs::path index;
  fs::path objects;
  std::optional<std::string> head;
  std::optional<std::string> head_tree;
};

// rev-parse's questions: the top level, the index and the object folder;
// in LAYOUT_ARGS also HEAD and its tree.
extern const std::vector<std::string> PLACES_ARGS;
extern const std::vector<std::string> LAYOUT_ARGS;

// One line per question (and the "--" echoed). Paths are git's bytes: a
// top level that is not UTF-8 is still the same folder.
std::expected<Layout, std::string> parse_layout(Captured&& res, const std::vector<std::string>& args,
                                                bool with_head, const fs::path& dir);

// rev-parse alone: where things are, HEAD and its tree; before the first
// commit (no HEAD to name) the places alone.
std::expected<Layout, std::string> layout_of(const Git& git, const fs::path& dir, Stop* stop);

// The index git reads for the work tree around dir, found the way git
// finds it (the first ".git" on the way up: the repository's folder, or a
// file naming it), with its state before status starts: an index in the
// same state after status has ended is the one status compared with.
struct IndexSeen {
  fs::path path;
  struct stat st {};
  fs::path top;  // the folder that holds ".git"
  fs::path gitdir;
};

// The index for the work tree around dir and its state now; nothing when
// it is not found that way (or is not a file).
std::optional<IndexSeen> index_before(const fs::path& dir);

// A linked work tree keeps its settings, objects, refs and info/ in the
// common folder its gitdir names; any other gitdir is its own.
std::optional<fs::path> common_dir(const fs::path& gitdir);

// The places rev-parse would give for `seen`, when they are proven.
std::optional<Layout> places_of(const IndexSeen& seen);

// The commit HEAD names, read as git reads it: a commit id, or a branch
// as a loose ref or a line of packed-refs; none for a branch without a
// commit yet. A reason instead for what is read only by git (a link, a
// ref naming another ref, a ref in an odd form).
std::expected<std::optional<std::string>, std::string> head_commit(const fs::path& gitdir, const fs::path& common);

}  // namespace kilnet::git
