#pragma once
// Process inspection seam: what the hang watchdog and the nesting check need
// to know about other processes. Linux reads /proc; a made-up table serves
// tests of the rules built on top.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kilnet::platform {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<pid_t> children(pid_t pid) const = 0;
  virtual std::optional<std::string> name(pid_t pid) const = 0;
  virtual std::optional<pid_t> parent(pid_t pid) const = 0;
  virtual std::optional<uint64_t> cpu_ns(pid_t pid) const = 0;
  // Start time in clock ticks since boot; tells a reused pid from the original.
  virtual std::optional<uint64_t> start_time(pid_t pid) const = 0;
};

// This machine's processes.
const ProcessTable& system_processes();

// Monotonic clock in nanoseconds.
uint64_t monotonic_ns();

}  // namespace kilnet::platform
