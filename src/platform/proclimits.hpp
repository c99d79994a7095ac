#pragma once
// Limits of this process that only the system can tell or set: how many
// descriptors a process may have at most, and how much memory the
// allocator keeps for threads that allocate at the same moment (Linux:
// proclimits_linux.cpp). A macOS file (proclimits_macos.cpp) provides
// both: the ceiling from the system's own setting for it, and nothing to
// do for an allocator without per-thread arenas.
#include <cstdint>
#include <optional>

namespace kilnet::platform {

// The most descriptors the kernel lets any process have open, which is
// what a soft limit can be raised to when the hard limit is unlimited;
// none when it cannot be told.
std::optional<uint64_t> open_files_ceiling();

// Keeps the allocator to at most `most` arenas for threads that allocate
// at once, where it keeps one per such thread (and keeps it for good).
void limit_malloc_arenas(int most);

}  // namespace kilnet::platform
