#pragma once
// What each system's file provides to the launcher (launch_linux.cpp on
// Linux): the plan launch() makes before the start, and the start itself.
// Between its start and exec the child runs nothing but system calls on
// this plan, and reports a failure through the pipe `report`.
//
// A macOS file (launch_macos.cpp) provides start_child() for both
// starters, carrying out every field of the Plan before the exec; for
// NoCopy a start that copies nothing of this process (posix_spawn alone has
// no step for the niceness). Where the system cannot tie a child
// to the starting thread, orphan_signal is not sent: a kill -9 of kilnet
// then leaves its gits and ssh to finish on their own.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>

#include "platform/launch.hpp"

namespace kilnet::platform {

// What the child reports through the close-on-exec pipe: the step that
// failed and its errno, or (detached) the pid of the program's process.
enum Stage : int32_t { StageSetup = 1, StageCwd = 2, StageExec = 3, StagePid = 4 };

// Signals as the kernel numbers them (1..64).
constexpr int kMaxSignal = 64;

// Everything the child needs, made before the start.
struct Plan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char* const* sh_argv = nullptr;  // "/bin/sh <path> <args…>" for a file without #!
  const char* path = nullptr;      // the resolved program; null when there is none
  int path_errno = ENOENT;         // why there is none
  const char* cwd = nullptr;
  int32_t nice = 0;
  bool new_group = false;
  bool new_session = false;
  int std_src[3] = {-1, -1, -1};  // descriptors to put on 0, 1, 2 (-1: leave as is)
  bool err_to_out = false;
  bool close_other = false;
  uint64_t keep_ignored = 0;  // bit n-1 for signal n
  int orphan_signal = 0;
  long parent = 0;  // this process, for telling whether it died before the child armed its signal
  int report = -1;
};

// How the child is started. NoCopy, the default: nothing of this process
// is copied (Linux: a vfork-style clone that shares its memory, this
// thread suspended until the exec). Fork: a copy of this process, which
// the tests and the benchmark compare NoCopy with and which
// ThreadSanitizer builds use.
enum class Starter { NoCopy, Fork };

// Starts the child that runs the plan (detached: the middle process that
// starts the program's process, says its pid and leaves), with every
// signal blocked on the calling thread. Its pid, or -1 with errno set.
pid_t start_child(Plan& plan, bool detached, Starter how);

// launch() with a chosen starter.
std::expected<Launched, LaunchError> launch_with(const LaunchSpec& spec, Starter how);

}  // namespace kilnet::platform
