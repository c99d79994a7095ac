#pragma once
// What each system's file provides to clone.cpp (clone_linux.cpp on Linux),
// and the plain copy it may fall back on. A macOS file (clone_macos.cpp)
// provides copy_contents(): a clone where the file system makes one (APFS
// does), else copy_plain().

namespace kilnet::platform {

// Copies everything from `in`'s offset to its end into `out` the fastest
// way the system and file system allow (sharing storage where they can);
// 0 or an errno.
int copy_contents(int in, int out);

// Plain read/write copy from the current offsets; 0 or an errno.
int copy_plain(int in, int out);

}  // namespace kilnet::platform
