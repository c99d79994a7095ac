#pragma once
// Stopping a build that is no longer our child: the process group a dead
// client's build ran in, found again by its id. The daemon and the next
// holder of a lock-file slot use it so that a build never runs on after the
// slot it ran under was given to someone else.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace kilnet::exec {

// Live (not zombie) members of a process group; empty for ids below 2.
std::vector<pid_t> group_members(pid_t pgid);

// The process group of a process, or nothing when it cannot be read.
std::optional<pid_t> group_of(pid_t pid);

// Ends a process group and every descendant of its members the way a
// child's stop does: SIGTERM to the group and to each descendant, up to
// `grace` for them to go (less when all are gone sooner), then SIGKILL to
// the group and to descendants still running the same program, and waits
// up to `settle` for the group to empty. Never signals this process's own
// group or an id below 2. True when nothing of the group runs any more.
bool stop_group(pid_t pgid, std::chrono::nanoseconds grace,
                std::chrono::nanoseconds settle = std::chrono::seconds(5));

// Processes whose environment holds exactly this entry ("NAME=value"), in
// no particular order: what one kilnet client started for its build carries
// its mark even after the client is gone. Processes that cannot be read are
// left out.
std::vector<pid_t> marked_processes(std::string_view entry);

// Stops every process that carries the mark: the process groups that such
// processes lead with stop_group, the others one by one (SIGTERM, grace,
// SIGKILL). True when none of them runs any more.
bool stop_marked(std::string_view entry, std::chrono::nanoseconds grace);

}  // namespace kilnet::exec
