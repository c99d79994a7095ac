#pragma once
// A hint that an open file is about to be read once from start to end, so
// that the system reads ahead further than it would for reads it cannot
// foresee: hashing a large artifact then waits less on the disk. Only a
// hint: nothing changes where the system takes none.
//
// Linux: posix_fadvise (readahead_linux.cpp). A macOS file
// (readahead_macos.cpp) provides the same function, or one that does
// nothing.

namespace kilnet::platform {

void will_read_through(int fd);

}  // namespace kilnet::platform
