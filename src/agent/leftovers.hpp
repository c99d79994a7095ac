#pragma once
// Job refs nobody will use: a requester killed during its push (its git
// and ssh may still finish it) or an agent killed mid-job leaves
// `refs/kilnet/<job>` in a mirror, pinning the pushed objects for ever.
// A session holds a shared lock on each mirror it prepares until it ends,
// so a mirror whose lock can be taken exclusively has no job on its way;
// the next session's start deletes such refs there.
#include <chrono>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "git/git.hpp"
#include "node/layout.hpp"
#include "util/filelock.hpp"

namespace kilnet::agent {

namespace fs = std::filesystem;

// The shared lock on a mirror for the rest of the session; nothing when the
// lock file cannot be opened (the sweep cannot open it either, and keeps
// away from that mirror).
util::FileLock use_mirror(const node::Dirs& dirs, std::string_view repo);

// The job ids of the mirror's `refs/kilnet/<job>` refs, loose and packed
// (the per-slot `refs/kilnet/last/...` refs are not job refs), in no
// particular order, duplicates dropped.
std::vector<std::string> job_refs(const fs::path& mirror);

// Deletes the job refs of every mirror no session is using, except those
// of jobs whose agent is alive. Called when a session starts.
void sweep_job_refs(const node::Dirs& dirs, const git::Git& git);

// After a session that prepared these mirrors ended without running a job
// (its requester killed or stopped during its push): a push still under way
// may land a job ref that nothing will use. A push that can still change a
// ref has its receiving git working in the mirror from before it reads the
// first command, so this waits (at most `limit`) until no process works
// there, then sweeps those mirrors as a session start would. Where process
// folders cannot be read, or the wait runs out, the next session's start
// sweeps instead.
void sweep_after_abandoned(const node::Dirs& dirs, const git::Git& git, const std::vector<std::string>& repos,
                           std::chrono::milliseconds limit);

// Whether any process but this one has its working folder in dir or below
// it; nothing when that cannot be told on this system.
std::optional<bool> busy_in(const fs::path& dir);

}  // namespace kilnet::agent
