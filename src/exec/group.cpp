#include "exec/group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <string>
#include <thread>

#include "exec/hang.hpp"
#include "platform/procs.hpp"

namespace kilnet::exec {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct StatFields {
  char state = 0;
  pid_t pgrp = 0;
};

// State and process group from /proc/<pid>/stat, read after the last ")"
// because the name may hold spaces and parentheses.
std::optional<StatFields> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 >= s.size()) return std::nullopt;
  s.remove_prefix(close + 2);  // "S ppid pgrp ..."
  StatFields f;
  f.state = s.front();
  // Skip the state and the parent pid.
  for (int field = 0; field < 2; ++field) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    s.remove_prefix(sp + 1);
  }
  long long v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  if (i == 0 || v > 0x7fffffff) return std::nullopt;
  f.pgrp = static_cast<pid_t>(v);
  return f;
}

bool still_there(const hang::Proc& p) {
  auto info = platform::system_processes().info(static_cast<pid_t>(p.pid));
  return info && !info->zombie && info->start_time == p.start_time;
}

bool may_signal(pid_t pgid) { return pgid >= 2 && pgid != ::getpgrp(); }

}  // namespace

std::optional<pid_t> group_of(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto f = read_stat(pid);
  if (!f) return std::nullopt;
  return f->pgrp;
}

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid < 2) return out;
  // Nothing in the group at all: no need to read every process.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    long long v = 0;
    bool digits = true;
    for (const char* c = name; *c; ++c) {
      if (*c < '0' || *c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (*c - '0');
      if (v > 0x7fffffff) {
        digits = false;
        break;
      }
    }
    if (!digits) continue;
    auto f = read_stat(static_cast<pid_t>(v));
    // A zombie runs nothing and holds nothing; nobody may ever reap it.
    if (f && f->pgrp == pgid && f->state != 'Z' && f->state != 'X') out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

bool stop_group(pid_t pgid, std::chrono::nanoseconds grace, std::chrono::nanoseconds settle) {
  if (!may_signal(pgid)) return group_members(pgid).empty();
  auto members = group_members(pgid);
  if (members.empty()) return true;

  // Descendants may have left the group (a shell's subshell, setsid): they
  // are found through the members' process trees, as a child's stop finds them.
  std::vector<hang::Proc> descendants;
  for (pid_t m : members) {
    for (auto& p : hang::tree(m)) {
      bool seen = std::any_of(descendants.begin(), descendants.end(), [&](const auto& d) { return d.pid == p.pid; });
      if (!seen && p.pid >= 2) descendants.push_back(std::move(p));
    }
  }

  ::kill(-pgid, SIGTERM);
  for (const auto& d : descendants) ::kill(static_cast<pid_t>(d.pid), SIGTERM);

  auto gone = [&] {
    return group_members(pgid).empty() && std::none_of(descendants.begin(), descendants.end(), still_there);
  };
  // Most builds end at once on SIGTERM: look again soon, then less often.
  const auto start = Clock::now(), deadline = start + grace;
  while (!gone() && Clock::now() < deadline) std::this_thread::sleep_for(Clock::now() - start < 200ms ? 5ms : 50ms);

  if (!group_members(pgid).empty()) ::kill(-pgid, SIGKILL);
  for (const auto& d : descendants) {
    auto now = hang::os::proc(static_cast<pid_t>(d.pid));
    if (now && now->name == d.name && now->start_time == d.start_time) ::kill(static_cast<pid_t>(d.pid), SIGKILL);
  }
  const auto until = Clock::now() + settle;
  for (;;) {
    if (group_members(pgid).empty()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<pid_t> marked_processes(std::string_view entry) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::string env;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    const long v = std::strtol(name, &end, 10);
    if (*end != '\0' || v < 2 || v > 0x7fffffff) continue;
    const std::string path = std::string("/proc/") + name + "/environ";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    env.clear();
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      env.append(buf, static_cast<size_t>(n));
      if (env.size() > (1u << 20)) break;
    }
    ::close(fd);
    // Entries are NUL-terminated: match a whole entry only.
    for (size_t at = 0; at < env.size();) {
      size_t z = env.find('\0', at);
      if (z == std::string::npos) z = env.size();
      if (std::string_view(env).substr(at, z - at) == entry) {
        auto f = read_stat(static_cast<pid_t>(v));
        if (f && f->state != 'Z' && f->state != 'X') out.push_back(static_cast<pid_t>(v));
        break;
      }
      at = z + 1;
    }
  }
  ::closedir(d);
  return out;
}

bool stop_marked(std::string_view entry, std::chrono::nanoseconds grace) {
  const auto found = marked_processes(entry);
  if (found.empty()) return true;
  std::vector<pid_t> leaders, loners;
  for (pid_t p : found) {
    if (group_of(p) == p && may_signal(p))
      leaders.push_back(p);
  }
  for (pid_t p : found) {
    auto g = group_of(p);
    if (!g || std::find(leaders.begin(), leaders.end(), *g) == leaders.end()) loners.push_back(p);
  }
  std::vector<hang::Proc> lone;
  for (pid_t p : loners)
    if (auto info = hang::os::proc(p)) lone.push_back(*info);
  for (const auto& p : lone) ::kill(static_cast<pid_t>(p.pid), SIGTERM);
  bool all = true;
  for (pid_t g : leaders) all = stop_group(g, grace) && all;
  const auto deadline = Clock::now() + grace;
  while (std::any_of(lone.begin(), lone.end(), still_there) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  for (const auto& p : lone)
    if (still_there(p)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  return all;
}

}  // namespace kilnet::exec
