#pragma once
// The hung-build watchdog. An Xcode build whose engine is still there but
// whose whole process tree has printed nothing, started or ended no process
// and used next to no CPU for the hang limit holds a build slot forever; the
// waiting thread samples the tree (there is no watchdog thread) and the
// child driver stops the build, which then ends with EXIT_HUNG.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procs.hpp"

namespace kilnet::exec::hang {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Exit code of a build the watchdog stopped.
inline constexpr int EXIT_HUNG = 79;
// Most processes a tree walk collects (the children of the process being
// expanded are all kept, so a walk can end somewhat above it).
inline constexpr size_t TREE_CAP = 4096;

// One process of a tree.
struct Proc {
  std::string name;     // as the system reports it, invalid UTF-8 replaced
  uint64_t cpu_ns = 0;  // user + system CPU time
  uint32_t pid = 0;
  uint64_t start_time = 0;  // tells a reused pid from this process
  bool operator==(const Proc&) const = default;
};

// True for the processes whose presence makes a tree watched.
bool is_engine(std::string_view name);

// A detected hang.
struct Hang {
  std::vector<Proc> procs;  // the sample that found it, root first
  Nanos idle{0};            // length of the quiet period

  // "<pid> <name>" of every process, joined by ", ".
  std::string tree() const;
  // "<name> <pid>" of every build engine in tree order, joined by ", ";
  // the root alone when there is none.
  std::string engines() const;
};

// Hang state of one child.
struct Watch {
  std::optional<Instant> quiet_since;  // absent while no build engine is in the tree
  std::optional<Instant> next_sample;  // absent before the first sample
  uint64_t cpu_threshold = 0;          // ns the tree may use without ending a quiet period
  uint64_t cpu_used = 0;               // ns used since quiet_since
  std::map<uint32_t, uint64_t> last_cpu;
  Nanos hang_after{0};
  Nanos interval{0};
  std::optional<Instant> last_sample;  // when feed last ran
  const platform::ProcessTable* table = nullptr;

  // hang_after is raised to 100 ms; the interval is a tenth of it within
  // 50 ms..5 s; the CPU threshold a thousandth of it.
  explicit Watch(Nanos hang_after, const platform::ProcessTable& table = platform::system_processes());

  // Samples the tree under pid when a sample is due; a hang when the rule
  // finds one.
  std::optional<Hang> poll(pid_t pid, Instant now);
  // One sample through the hang rule: the quiet duration when it is a hang.
  std::optional<Nanos> feed(Instant now, const std::vector<Proc>& sample);
  // Build output arrived: a running quiet period starts again.
  void output(Instant now);
};

namespace os {
// One process through the table; nothing when it cannot be read.
std::optional<Proc> proc(pid_t pid, const platform::ProcessTable& table = platform::system_processes());
// Its child pids above 0.
std::vector<pid_t> children_of(pid_t pid, const platform::ProcessTable& table = platform::system_processes());
}  // namespace os

// The processes under and including pid, breadth-first, root first, capped
// at about TREE_CAP; empty for a pid below 2 or an unreadable root.
std::vector<Proc> tree(pid_t pid, const platform::ProcessTable& table = platform::system_processes());

// The user text of a hang.
std::string message(const Hang& h);

// The hangs.log records of the local build driver and of a node's job run.
std::string local_record(std::string_view machine, uint32_t pid, const std::filesystem::path& dir,
                         const std::vector<std::string>& argv, const Hang& h);
std::string job_record(std::string_view node, std::string_view job, std::string_view requester,
                       const std::vector<std::string>& argv, const Hang& h);

// hangs.log in the state directory.
std::filesystem::path log_path(const std::filesystem::path& state_dir);
// Appends "<UTC date> <record>\n" to hangs.log in the state directory (a
// capped log); every error is ignored.
void log(const std::filesystem::path& state_dir, std::string_view record);
void log(const std::filesystem::path& state_dir, std::string_view record, uint64_t now_ms);

}  // namespace kilnet::exec::hang
