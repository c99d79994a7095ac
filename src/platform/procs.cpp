// What is the same on every system: the default of ProcessTable::info, the
// liveness checks built on the table and a null signal, the environment
// check's retries, and the made-up table of tests.
#include "platform/procs.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kilnet::platform {

std::optional<ProcInfo> ProcessTable::info(pid_t pid) const {
  auto n = name(pid);
  if (!n) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.name = std::move(*n);
  p.ppid = parent(pid).value_or(0);
  p.cpu_ns = cpu_ns(pid).value_or(0);
  p.start_time = start_time(pid).value_or(0);
  return p;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM: it exists, but is another account's.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_running(pid_t pid, std::optional<uint64_t> start_time) {
  const auto info = system_processes().info(pid);
  return info && !info->zombie && (!start_time || info->start_time == *start_time);
}

std::optional<bool> environ_holds(pid_t pid, std::string_view entry) {
  if (pid <= 0 || entry.empty()) return false;
  // A process that is executing a program shows its new name before its
  // new environment, which reads empty until then; a zombie's reads empty
  // for good.
  constexpr int EMPTY_READS = 50;
  for (int i = 0;; ++i) {
    switch (read_environ(pid, entry)) {
      case EnvironRead::Gone:
        return std::nullopt;
      case EnvironRead::Has:
        return true;
      case EnvironRead::HasNot:
        return false;
      case EnvironRead::Empty:
        break;
    }
    const auto info = system_processes().info(pid);
    if (!info || info->zombie) return std::nullopt;
    if (i + 1 == EMPTY_READS) return false;
    ::usleep(100);
  }
}

bool environ_has(pid_t pid, std::string_view entry) { return environ_holds(pid, entry).value_or(false); }

// ---- made-up table ----

void FakeProcessTable::set(pid_t pid, pid_t ppid, std::string name, uint64_t cpu_ns, uint64_t start_time) {
  remove(pid);
  ProcInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = std::move(name);
  p.cpu_ns = cpu_ns;
  p.start_time = start_time;
  procs_[pid] = std::move(p);
  if (ppid != pid) kids_[ppid].insert(pid);
}
void FakeProcessTable::set_cpu(pid_t pid, uint64_t cpu_ns) {
  auto it = procs_.find(pid);
  if (it != procs_.end()) it->second.cpu_ns = cpu_ns;
}

void FakeProcessTable::remove(pid_t pid) {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return;
  auto k = kids_.find(it->second.ppid);
  if (k != kids_.end()) k->second.erase(pid);
  procs_.erase(it);
}

std::vector<pid_t> FakeProcessTable::children(pid_t pid) const {
  auto k = kids_.find(pid);
  if (k == kids_.end()) return {};
  return {k->second.begin(), k->second.end()};
}

std::optional<std::string> FakeProcessTable::name(pid_t pid) const {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<pid_t> FakeProcessTable::parent(pid_t pid) const {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second.ppid;
}

std::optional<uint64_t> FakeProcessTable::cpu_ns(pid_t pid) const {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second.cpu_ns;
}

std::optional<uint64_t> FakeProcessTable::start_time(pid_t pid) const {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second.start_time;
}

std::optional<ProcInfo> FakeProcessTable::info(pid_t pid) const {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kilnet::platform
