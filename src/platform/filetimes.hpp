#pragma once
// The times a file's stat record holds, which each system names its own
// way. Defined inline by the system's own header, since the working-copy
// scan asks them of every file: filetimes_linux.hpp (st_mtim, st_ctim,
// st_atim). A macOS port writes filetimes_macos.hpp on st_mtimespec,
// st_ctimespec and st_atimespec, with the same three functions:
//
//   const timespec& modified_time(const struct stat&);  // contents last written
//   const timespec& changed_time(const struct stat&);   // contents or metadata last changed
//   const timespec& accessed_time(const struct stat&);  // last read
#include <sys/stat.h>
#include <time.h>

#include <cstdint>

#if defined(__linux__)
#include "platform/filetimes_linux.hpp"
#elif defined(__APPLE__)
#include "platform/filetimes_macos.hpp"
#endif

namespace kilnet::platform {

// The modification time in nanoseconds since the epoch.
inline int64_t modified_ns(const struct stat& st) {
  const timespec& t = modified_time(st);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace kilnet::platform
