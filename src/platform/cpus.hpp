#pragma once
// How many processors this process may run on, and the short names of
// signals: each system tells them its own way (Linux: cpus_linux.cpp). A
// macOS file (cpus_macos.cpp) provides both: the processors where the
// system narrows no process to fewer, and its own table of signal names.
#include <cstdint>
#include <optional>
#include <string>

namespace kilnet::platform {

// The processors this process may be scheduled on (its affinity, which a
// container or `taskset` narrows); nothing when the system cannot tell.
std::optional<uint32_t> cpus_allowed();

// "SIGTERM" for SIGTERM; "signal N" for a number the system has no name for.
std::string signal_name(int sig);

}  // namespace kilnet::platform
