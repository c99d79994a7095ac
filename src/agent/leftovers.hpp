#pragma once
// Job refs nobody will use: a requester killed during its push (its git
// and ssh may still finish it) or an agent killed mid-job leaves
// `refs/kilnet/<job>` in a mirror, pinning the pushed objects for ever.
// A session holds a shared lock on each mirror it prepares until it ends,
// so a mirror whose lock can be taken exclusively has no job on its way;
// the next session's start deletes such refs there.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/git.hpp"
#include "node/layout.hpp"

namespace kilnet::agent {

namespace fs = std::filesystem;

// The shared lock on a mirror for the rest of the session; nothing when the
// lock file cannot be opened (the sweep cannot open it either, and keeps
// away from that mirror).
node::LockFile use_mirror(const node::Dirs& dirs, std::string_view repo);

// The job ids of the mirror's `refs/kilnet/<job>` refs, loose and packed
// (the per-slot `refs/kilnet/last/...` refs are not job refs), in no
// particular order, duplicates dropped.
std::vector<std::string> job_refs(const fs::path& mirror);

// Deletes the job refs of every mirror no session is using, except those
// of jobs whose agent is alive. Called when a session starts.
void sweep_job_refs(const node::Dirs& dirs, const git::Git& git);

}  // namespace kilnet::agent
