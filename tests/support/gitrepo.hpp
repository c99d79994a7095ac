#pragma once
// Test helpers for git repositories and processes: a temporary folder under
// /tmp, shell commands with captured output, files, and a /proc-backed
// process table (parent pid and start time).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/procs.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

namespace kilnet::test {

namespace fs = std::filesystem;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct ShOut {
  int code = -1;
  std::string out;
};

// Runs a bash command line; standard error joins standard output.
inline ShOut sh(const std::string& cmd) {
  std::string full = "bash -c " + quote(cmd) + " 2>&1";
  ShOut res;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return res;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) res.out.append(buf, n);
  int st = ::pclose(p);
  res.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// Runs a command that must succeed; answers its output without the final newline.
inline std::string must(const std::string& cmd) {
  auto r = sh(cmd);
  if (r.code != 0) throw std::runtime_error("command failed (" + std::to_string(r.code) + "): " + cmd + "\n" + r.out);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// git with a fixed identity and no user or system configuration.
inline std::string git_cmd(const fs::path& dir) {
  return "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@t "
         "-c init.defaultBranch=main -C " +
         quote(dir.string()) + " ";
}

inline std::string git(const fs::path& dir, const std::string& args) { return must(git_cmd(dir) + args); }

// A repository with a first commit holding the given files.
inline void make_repo(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  git(dir, "init -q");
  for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
  git(dir, "add -A");
  git(dir, "commit -q -m first");
}

// A setting that kilnet's own comparison of a small working copy leaves
// to git's status: for tests of what only status's answer shows.
inline void leave_to_status(const fs::path& repo) { git(repo, "config core.ignoreCase false"); }

// The tree that git itself computes for the working copy of `repo`: every
// change (`all`) or the tracked files' alone, added to a copy of its index.
inline std::string reference_tree(const fs::path& repo, bool all) {
  auto idx = repo.string() + "/../ref-index";
  // The copy keeps the index's time: a copy made later would make git trust
  // the stat data of an entry written in the index's own clock tick, and an
  // edit of the same size in that tick would go unseen.
  must("cp -p " + quote(repo.string() + "/.git/index") + " " + quote(idx) + " 2>/dev/null || rm -f " + quote(idx));
  std::string env = "GIT_INDEX_FILE=" + quote(idx) + " ";
  must(env + git_cmd(repo) + (all ? "add -A" : "add -u"));
  auto tree = must(env + git_cmd(repo) + "write-tree");
  fs::remove(idx);
  return tree;
}

// Parent pid and start time from /proc/<pid>/stat; nothing else.
class ProcTable : public kilnet::platform::ProcessTable {
 public:
  std::vector<pid_t> children(pid_t) const override { return {}; }
  std::optional<std::string> name(pid_t) const override { return std::nullopt; }
  std::optional<uint64_t> cpu_ns(pid_t) const override { return std::nullopt; }
  std::optional<pid_t> parent(pid_t pid) const override {
    auto f = fields(pid);
    if (f.size() < 2) return std::nullopt;
    return static_cast<pid_t>(std::stol(f[1]));
  }
  std::optional<uint64_t> start_time(pid_t pid) const override {
    auto f = fields(pid);
    if (f.size() < 20) return std::nullopt;
    return std::stoull(f[19]);
  }
  // Fields after the name: [0] state, [1] ppid, ... [19] start time.
  static std::vector<std::string> fields(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = s.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(s.substr(close + 1));
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
  }
};

// A git at `path` that hangs where the shell test `hang_if` (on its
// arguments) holds: it starts a child of its own and waits for it, after
// adding both pids to `pids`. Otherwise it is git.
inline void write_hanging_git(const fs::path& path, const std::string& hang_if, const fs::path& pids) {
  write_script(path, "#!/bin/bash\n"
                     "if " + hang_if + "; then\n"
                     "  sleep 300 & echo $! >> " + quote(pids.string()) + "; echo $$ >> " + quote(pids.string()) + "\n"
                     "  wait; exit 0\n"
                     "fi\n"
                     "exec git \"$@\"\n");
}

// True when pid is gone or a zombie.
inline bool gone(pid_t pid) {
  auto f = ProcTable::fields(pid);
  return f.empty() || f[0] == "Z" || f[0] == "X";
}

// Waits (up to a generous bound) for a condition that the code under test
// makes true asynchronously; the bound only guards against hanging forever.
template <class F>
bool eventually(F cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A pid that belonged to a process that has ended and been reaped.
inline pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

}  // namespace kilnet::test
