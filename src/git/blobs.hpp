#pragma once
// Whether blobs hold a CR, read here from the object folder instead of
// through git cat-file: a blob kept loose is inflated, one in a pack is
// found through the pack's index and, when it is stored as a delta, told
// by the bytes the delta inserts and by its base. Whatever is not plainly
// there (another object folder, a replacement, an object of a form not
// read here, a damaged one) is left to git.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "git/index.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

struct CrHere {
  bool cr = false;          // one of the blobs holds a CR (or may: a delta's base does)
  std::vector<Oid> unsure;  // the blobs not told here, for git to show
};

// The blobs `ids` (SHA-1) looked up in `objects`, a repository's object
// folder, by at most `threads` threads. Once a CR is found or `stop` is
// stopped the rest are unsure.
CrHere blobs_cr_here(const fs::path& objects, const std::vector<Oid>& ids, const Stop* stop = nullptr,
                     size_t threads = 4);

}  // namespace kilnet::git
