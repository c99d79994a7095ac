#pragma once
// When a process started, as a stamp (ProcInfo::start_time and
// ProcessTable::start_time give one): the same number for the same process
// whoever reads it and whenever, a record another process wrote included,
// so that a pid given to another process since is told from the original;
// and stamps of this machine order as the moments they stand for, this
// one's now among them, so that a process can be told to have started
// before or after a moment this process saw. Otherwise opaque: only
// seconds_between turns stamps into a duration.
//
// Linux: clock ticks since boot (startstamp_linux.cpp). A macOS file
// (startstamp_macos.cpp) provides both functions on the clock its process
// table (procs_macos.cpp) gives start times on.
#include <cstdint>

namespace kilnet::platform {

// The stamp of this moment; 0 when the clock cannot be read.
uint64_t start_stamp_now();

// Whole seconds from the stamp `earlier` to the stamp `later`; 0 when
// `later` is not later.
uint64_t seconds_between(uint64_t earlier, uint64_t later);

}  // namespace kilnet::platform
