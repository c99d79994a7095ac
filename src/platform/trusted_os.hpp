#pragma once
// What each system's file provides to trusted.cpp (trusted_linux.cpp on
// Linux: openat2). A macOS file (trusted_macos.cpp) provides
// open_resolved_beneath(), answering nothing where the system cannot
// refuse every link on the way in one open.
#include <optional>

#include "util/fd.hpp"

namespace kilnet::platform {

// `name` below the open folder `dir`, opened with `flags`, the system
// itself refusing any link on the way and any step out of `dir`. Nothing
// when the system cannot do that here (the caller then walks the path
// component by component); an empty util::Fd when the open failed.
std::optional<util::Fd> open_resolved_beneath(int dir, const char* name, int flags);

}  // namespace kilnet::platform
