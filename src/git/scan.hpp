#pragma once
// The work tree compared with the index in this process, as
// `git status --untracked-files=all` compares them, for the working copies
// where that can be done without guessing: a file whose state on disk is
// the one the index noted is unchanged, any other is read, and untracked
// files are found with the ignore rules git reads. Where a rule, a file or
// a setting is not one read here, the scan gives up and git decides.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/index.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

class Stop;

struct ScanRules {
  fs::path top;                  // the folder that holds ".git"
  struct stat index_st {};       // the index file's state when it was read
  // The ignore files outside the work tree, the first taking precedence
  // (the repository's info/exclude, then the user's own); absent ones count
  // as empty.
  std::vector<fs::path> exclude_files;
  const Stop* stop = nullptr;  // once stopped, the scan gives up
  // Steps that matching names against ignore rules may take in the whole
  // scan before git decides instead; 0: a budget that grows with the
  // index, about what git status spends on such a copy.
  uint64_t match_steps = 0;
};

// A path whose content must be read: a tracked file that may have changed
// (its mode on disk, the index's entry), an untracked file, or a tracked
// file that is gone (mode 0).
struct Looked {
  std::string path;
  uint32_t mode = 0;
  const IndexEntry* entry = nullptr;  // none for an untracked file
};

struct Scan {
  std::vector<Looked> paths;  // in no particular order
  // A ".gitattributes" lies in a folder that was looked at: a file's
  // stored bytes may then differ from its bytes on disk.
  bool attributes = false;
};

// A small regular file read whole into `out`: absent, read, or refused
// (not a regular file, larger than `limit`, growing while read, a link
// unless `follow`, unreadable).
enum class Whole { Absent, Read, Refused };
Whole read_whole(int dirfd, const char* at, off_t limit, bool follow, std::string& out);

// Why git must look instead: an index entry git treats in its own way
// (unmerged, intended, unlooked, a submodule), an embedded repository, a
// file that is neither regular nor a link, an ignored folder holding
// tracked files, an ignore rule not read here, ignore rules that take
// longer to match than the budget allows, or a folder that cannot be read.
std::expected<Scan, std::string> scan_work_tree(const Index& index, const ScanRules& rules);

}  // namespace kilnet::git
