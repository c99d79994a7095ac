/*
 * Reads the kernel's descriptor ceiling from /proc/sys/fs/nr_open and hands the arena cap to
 * mallopt, ignoring whether it took.
 */
#include "platform/proclimits.hpp"

#include <malloc.h>

#include <cstdio>

namespace kilnet::platform {

std::optional<uint64_t> open_files_ceiling() {
  unsigned long ceiling = 0;
  FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (!f) return std::nullopt;
  const bool read = std::fscanf(f, "%lu", &ceiling) == 1;
  std::fclose(f);
  if (!read) return std::nullopt;
  return ceiling;
}

void limit_malloc_arenas(int most) { (void)::mallopt(M_ARENA_MAX, most); }

}  // namespace kilnet::platform
