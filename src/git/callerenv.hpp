#pragma once
// The caller's own git variables. Every git kilnet runs has GIT_DIR,
// GIT_WORK_TREE and GIT_INDEX_FILE removed and finds the repository from
// the folder; a build started with them (git hooks set them, and so do some
// wrappers) runs gits that read another repository, index or work tree.
#include <optional>
#include <string>

#include "git/git.hpp"

namespace kilnet::git {

// Why a working copy found from the folder is not the one the gits of a
// build with this environment see: the first variable, in the snapshot,
// that names the repository, its work tree, its index, its common folder
// or its object store, set at all (even empty). Nothing when there is
// none.
std::optional<std::string> moved_by_caller(const EnvPairs& env);

}  // namespace kilnet::git
