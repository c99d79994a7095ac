#pragma once
// A node's git side: the bare mirrors that requesters push to, and the
// worktree slots checked out from them, clean at the commit of a job.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "git/git.hpp"

namespace kilnet::node {

namespace fs = std::filesystem;

// The bare mirror at path, made private and without reflogs unless it is
// there already; agents making the same one at once take turns.
std::expected<void, std::string> ensure_bare(const git::Git& git, const fs::path& path);
// The worktree slot of the mirror checked out at the commit and clean: a
// slot that is a worktree already is reused when checkout and clean leave
// it so, any other is made anew.
std::expected<void, std::string> prepare_worktree(const git::Git& git, const fs::path& mirror, const fs::path& slot,
                                                  std::string_view commit);
// The slot is at the commit, and status sees nothing else there (ignored
// and untracked files included).
std::expected<void, std::string> verify_clean(const git::Git& git, const fs::path& slot, std::string_view commit);

}  // namespace kilnet::node
