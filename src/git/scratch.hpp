#pragma once
// Scratch in kilnet's own temporary folder: copies of git's index that git
// updates instead of the user's, and folders holding such an index beside
// objects of their own. No two runs share one, and what a process that is
// gone left behind is swept.
#include <time.h>

#include <expected>
#include <filesystem>
#include <string>

#include "git/git.hpp"
#include "util/filelock.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

// A scratch folder, locked (flock on the folder) for as long as it is used:
// a lock that can be taken means that nobody works in it any more, in this
// pid namespace or another.
struct KeyScratch {
  fs::path dir;
  util::FileLock lock;
  KeyScratch() = default;
  KeyScratch(const KeyScratch&) = delete;
  KeyScratch& operator=(const KeyScratch&) = delete;
  ~KeyScratch();
};

// A new scratch folder in tmp ("key.<pid>.<ms>.<n>"), locked, with an
// empty objects folder inside.
std::expected<void, std::string> make_key_scratch(const fs::path& tmp, KeyScratch& out);

// Removes scratch indexes (and their lock files) of processes that are gone,
// and scratch folders that nobody works in any more.
void sweep_scratch(const fs::path& tmp);

// Copies git's index to `to` with its modification time: git trusts an
// entry's stat data only when the entry is older than the index file, so
// an entry changed in the index's own second is still compared by content.
// True when the copy is surely the index that a reader started at
// `since` saw: git replaces the index by renaming a new file over it, which
// sets the change time, and this one has not changed since well before.
// No index (nothing added yet) copies nothing.
std::expected<bool, std::string> copy_index(const fs::path& from, const fs::path& to, timespec since);

// The tree id of the working copy in dir: every tracked file as it is on
// disk, and with `all` also the untracked files that are not ignored.
// Works on a private copy of git's index (`index_path`), timestamps kept,
// in `tmp` ("index.<pid>.<ms>.<n>"), removed afterwards; the user's index,
// worktree, HEAD and refs are never written. Scratch indexes that dead
// processes left in `tmp` are removed.
std::expected<std::string, std::string> staged_tree_of(const Git& git, const fs::path& dir,
                                                       const fs::path& index_path, bool all, const fs::path& tmp,
                                                       Stop* stop);

}  // namespace kilnet::git
