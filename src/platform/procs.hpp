#pragma once
// Process inspection seam: what the hang watchdog, the nesting check and
// the slot keepers need to know about other processes, and whether one is
// still there. Linux reads /proc (procs_linux.cpp); a made-up table serves
// tests of the rules built on top. procs.cpp builds the liveness checks on
// the table and a null signal.
//
// A macOS file (procs_macos.cpp) provides system_processes() (children,
// name, parent, CPU time, start stamp, and the state: zombie, exiting,
// stopped, process group), process_ids(), process_works_in(),
// process_uid(), process_end_fd() (a descriptor that polls readable at the
// end; -1 where it cannot make one, and the waits then look on a timer),
// own_executable(), read_environ() (the environment the process started
// with), bytes_moved() and bytes_written() (see there: they must count
// pipe traffic) and children_by_scan().
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"

namespace kilnet::platform {

// Everything known about one process, read at one moment.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;
  uint64_t cpu_ns = 0;      // user + system time of every thread, dead ones included
  uint64_t start_time = 0;  // a start stamp (platform/startstamp.hpp)
  bool zombie = false;      // ended, waiting to be reaped: no longer runs or holds anything
  // On its way out: its descriptors, and the locks they held, may already
  // be gone although it is not a zombie yet.
  bool exiting = false;
  // Stopped by a signal (SIGSTOP, Ctrl-Z) or a tracer: it runs again only
  // when continued, and does nothing meanwhile.
  bool stopped = false;
  pid_t pgrp = 0;  // its process group
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<pid_t> children(pid_t pid) const = 0;
  virtual std::optional<std::string> name(pid_t pid) const = 0;
  virtual std::optional<pid_t> parent(pid_t pid) const = 0;
  virtual std::optional<uint64_t> cpu_ns(pid_t pid) const = 0;
  // The process's start stamp (platform/startstamp.hpp): tells a reused pid
  // from the original.
  virtual std::optional<uint64_t> start_time(pid_t pid) const = 0;
  // All of the above but the children at once (one read of /proc on Linux);
  // nothing when the process cannot be read. The default asks the
  // operations above one by one.
  virtual std::optional<ProcInfo> info(pid_t pid) const;
};

// This machine's processes.
const ProcessTable& system_processes();

// Whether a process has this pid: a null signal reaches it, or is refused
// because the process is another account's. A zombie counts. False for a
// pid below 1.
bool process_exists(pid_t pid);

// Whether pid names a process that runs (is readable and not a zombie)
// and, when a start time is given, is still the process that started then
// rather than one that got the number since.
bool process_running(pid_t pid, std::optional<uint64_t> start_time = std::nullopt);

// The pid of every process this account can see, in no particular order.
std::vector<pid_t> process_ids();

// Whether another process (not this one) has its working folder at or
// below dir, as a folder about to be removed asks; nothing when that
// cannot be told.
std::optional<bool> process_works_in(const std::filesystem::path& dir);

// The account a process runs as; nothing when it cannot be read.
std::optional<uid_t> process_uid(pid_t pid);

// A descriptor (close-on-exec) that polls readable once the process has
// ended, for waits that should wake at once; none (errno set) where the
// system offers none.
util::Fd process_end_fd(pid_t pid);

// The path of the running executable; nothing when the system cannot tell.
std::optional<std::filesystem::path> own_executable();

// One read of a process's environment, as it was when the process started.
enum class EnvironRead {
  Gone,    // no such process
  Empty,   // nothing to read (it is executing a new program, or has ended)
  Has,     // it holds the entry
  HasNot,  // it does not, or belongs to an account whose environment cannot be read
};
EnvironRead read_environ(pid_t pid, std::string_view entry);

// Whether the process's environment, as it was when the process started,
// holds exactly this entry ("NAME=value"). None when the process is gone
// (or has ended and waits to be reaped); an environment that reads empty is
// read again for a moment, as one does while its process executes a new
// program.
std::optional<bool> environ_holds(pid_t pid, std::string_view entry);
// The same, false when the process is gone.
bool environ_has(pid_t pid, std::string_view entry);

// The bytes the process has moved through its descriptors so far, read
// and written, pipes and sockets included and not only what reached a
// disk: the push stall watch tells a push that still sends (git handing
// its pack to ssh through a pipe) from one that hangs by them. Nothing
// when they cannot be read. A count of disk traffic alone does not keep
// this promise.
std::optional<uint64_t> bytes_moved(pid_t pid);
// Of those, the bytes written.
std::optional<uint64_t> bytes_written(pid_t pid);

// Monotonic clock in nanoseconds.
uint64_t monotonic_ns();

// The children of pid found by reading every process's parent: what
// system_processes() falls back to where the system lists no children
// (Linux kernels without the per-thread children files). Ascending pid order.
std::vector<pid_t> children_by_scan(pid_t pid);

// A made-up process table for tests: processes are what was set, children
// are the processes whose parent is the given pid, in ascending pid order.
class FakeProcessTable final : public ProcessTable {
 public:
  void set(pid_t pid, pid_t ppid, std::string name, uint64_t cpu_ns = 0, uint64_t start_time = 0);
  void set_cpu(pid_t pid, uint64_t cpu_ns);
  void remove(pid_t pid);

  std::vector<pid_t> children(pid_t pid) const override;
  std::optional<std::string> name(pid_t pid) const override;
  std::optional<pid_t> parent(pid_t pid) const override;
  std::optional<uint64_t> cpu_ns(pid_t pid) const override;
  std::optional<uint64_t> start_time(pid_t pid) const override;
  std::optional<ProcInfo> info(pid_t pid) const override;

 private:
  std::map<pid_t, ProcInfo> procs_;
  std::map<pid_t, std::set<pid_t>> kids_;
};

}  // namespace kilnet::platform
