#pragma once
// One remote job on a node: the order checked, every repository checked out
// at its exact commit in a worktree slot, caches and a clean environment
// prepared, a build slot of the node taken, the build run under its limits
// with its output streamed, then the completion.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/serve.hpp"
#include "config/config.hpp"
#include "node/layout.hpp"
#include "proto/types.hpp"

namespace kilnet::agent {

// The number of worktree slots of one repository.
inline constexpr uint32_t SLOTS = 16;

struct Source {
  std::string repo;
  std::string commit;
  std::string path;  // layout path below the slot
  bool operator==(const Source&) const = default;
};

// The main repository first, then the siblings in the order's sequence.
std::vector<Source> sources(const proto::RunSpec& spec);

// The order of checkouts: fewest path components first, the order's sequence
// among equals, so a repository inside another is checked out after it.
std::vector<Source> checkout_order(std::vector<Source> srcs);

// The components of a relative path made of plain names, as path iteration
// sees them (empty and inner "." pieces drop out). Nothing when the text is
// absolute, holds a NUL byte, starts with a "." piece or holds "..".
std::optional<std::vector<std::string>> plain_parts(std::string_view text);

// The first reason to refuse the order, as the requester will read it.
std::optional<std::string> validate(const proto::RunSpec& spec);

// Runs one order. 0: the job ran (or failed to start) and its result was
// sent; 2: refused with an `error`; 3: cancelled or the requester left.
int run_job(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, Input& input, Writer& w);

}  // namespace kilnet::agent
