#pragma once
// How many processors this process may run on: each system tells it its
// own way (Linux: cpus_linux.cpp). A macOS file (cpus_macos.cpp) provides
// the processors where the system narrows no process to fewer.
#include <cstdint>
#include <optional>

namespace kilnet::platform {

// The processors this process may be scheduled on (its affinity, which a
// container or `taskset` narrows); nothing when the system cannot tell.
std::optional<uint32_t> cpus_allowed();

}  // namespace kilnet::platform
