#pragma once
// A state folder shared by kilnet clients on both roads (the daemon and the
// lock files), a daemon that can be killed, stopped and restarted, and a
// build script that records, as it starts, how many builds of its key are
// running at that moment. The largest of those numbers is the peak
// concurrency of the key: any overlap of k builds is seen by the last of
// them to start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::test::roads {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline Proc start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                  const fs::path& out, const fs::path& err) {
  return start_process({.argv = argv, .env = env, .cwd = cwd, .out = {out}, .err = {err}});
}

inline bool connectable(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Running, and not a zombie (nobody here reaps orphans).
inline bool running(pid_t pid) { return pid > 0 && !kilnet::test::gone(pid); }

// Nothing of the process group runs: some member is stopped and every other
// one waits (a shell that was starting a command waits for that stopped
// child, uninterruptibly, until it is continued).
inline bool group_stopped(pid_t pgid) {
  bool any_stopped = false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = ProcTable::fields(static_cast<pid_t>(std::stol(name)));
    if (f.size() < 3 || std::stol(f[2]) != pgid || f[0] == "Z" || f[0] == "X") continue;
    if (f[0] == "T") {
      any_stopped = true;
      continue;
    }
    if (f[0] != "D") return false;
  }
  return any_stopped;
}

// The build: `b.sh KEY SECONDS [RELEASE-FILE]` records "S KEY PID N CLIENT"
// (N = builds of KEY running now, itself included; CLIENT the kilnet that
// runs it), waits for the release file
// when one is named, sleeps, and records "E KEY PID". Each running build
// leaves a file named by its pid holding its start time: a build killed
// before it could remove its file is not counted when its pid is taken by
// another process (process numbers come round fast on a busy machine).
inline constexpr const char* kBuildScript = R"(#!/bin/sh
key=$1; secs=$2; rel=$3
run="$RUNDIR/$key"; mkdir -p "$run"
read -r st < /proc/$$/stat; set -- ${st##*) }; echo "${20}" > "$run/$$"
n=0
for f in "$run"/*; do
  st=; { read -r st < "/proc/${f##*/}/stat"; } 2>/dev/null
  [ -n "$st" ] || continue
  set -- ${st##*) }
  case "$1" in Z|X) continue;; esac
  born=; { read -r born < "$f"; } 2>/dev/null
  [ "$born" = "${20}" ] && n=$((n+1))
done
echo "S $key $$ $n ${KILNET_HELD:-0}" >> "$LOG"
if [ -n "$rel" ]; then while [ ! -e "$rel" ]; do sleep 0.02; done; fi
sleep "$secs"
rm -f "$run/$$"
echo "E $key $$" >> "$LOG"
)";

// One record of the builds' log: a start ('S') or an end ('E').
struct Entry {
  char kind;
  std::string key;
  pid_t pid;
  int running;
  pid_t client;
};

class Roads : public ::testing::Test {
 protected:
  void SetUp() override {
    state = tmp.path() / "st";
    fs::create_directories(tmp.path() / "legacy");
    fs::create_directories(tmp.path() / "w");
    fs::create_directories(tmp.path() / "bin");
    fs::create_directories(tmp.path() / "run");
    write_script(tmp.path() / "bin" / "b.sh", kBuildScript);
    config("[local]\nslots = 2\n");
  }
  void TearDown() override {
    if (daemon_proc.pid > 0) {
      ::kill(daemon_proc.pid, SIGCONT);
      ::kill(daemon_proc.pid, SIGTERM);
      daemon_proc.wait();
    }
    // Whatever a failed test left running goes with it.
    for (pid_t p : builds()) ::kill(p, SIGKILL);
  }

  void config(const std::string& text) { write_file(tmp.path() / "config.toml", text); }

  // The environment of every kilnet here: no daemon unless `daemon_road`.
  std::vector<std::string> env(bool daemon_road, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + (tmp.path() / "bin").string() + ":/usr/bin:/bin",
                                  "HOME=" + tmp.path().string(),
                                  "KILNET_STATE_DIR=" + state.string(),
                                  "KILNET_CONFIG=" + (tmp.path() / "config.toml").string(),
                                  "KILNET_LOCKROOT=" + (tmp.path() / "legacy").string(),
                                  "KILNET_COALESCE=0",
                                  "RUNDIR=" + (tmp.path() / "run").string(),
                                  "LOG=" + log_path().string(),
                                  "ASAN_OPTIONS=detect_leaks=0"};
    if (!daemon_road) e.push_back("KILNET_NO_DAEMON=1");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  void start_daemon() {
    daemon_proc = start({KILNET_BIN, "--serve"}, env(true), tmp.path(), tmp.path() / "daemon.out",
                        tmp.path() / ("daemon.err." + std::to_string(++daemons)));
    ASSERT_TRUE(eventually([&] { return connectable(state / "kilnet.sock"); }, 20s));
  }
  void kill_daemon() {
    ::kill(daemon_proc.pid, SIGKILL);
    daemon_proc.wait();
  }

  // kilnet on one road; its output goes to out.<n> and err.<n>.
  Proc kilnet(int n, bool daemon_road, const std::vector<std::string>& args,
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KILNET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv, env(daemon_road, extra), tmp.path() / "w", out(n), err(n));
  }
  fs::path out(int n) const { return tmp.path() / ("out." + std::to_string(n)); }
  fs::path err(int n) const { return tmp.path() / ("err." + std::to_string(n)); }
  fs::path log_path() const { return tmp.path() / "log"; }
  fs::path release_path() const { return tmp.path() / "release"; }

  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    std::istringstream in(read_file(log_path()));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      Entry e{};
      l >> e.kind >> e.key >> e.pid;
      if (e.kind == 'S') l >> e.running >> e.client;
      if (l) out.push_back(e);
    }
    return out;
  }
  size_t starts() const {
    auto e = entries();
    return static_cast<size_t>(std::count_if(e.begin(), e.end(), [](const Entry& x) { return x.kind == 'S'; }));
  }
  std::map<std::string, int> peaks() const {
    std::map<std::string, int> p;
    for (const auto& e : entries())
      if (e.kind == 'S') p[e.key] = std::max(p[e.key], e.running);
    return p;
  }
  // Builds still running (their records of a start without an end), each
  // still the process that started as that build: a pid taken by another
  // process since is not a build, and is never signalled.
  std::vector<pid_t> builds() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path() / "run", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      pid_t p = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
      std::string born = read_file(it->path());
      while (!born.empty() && (born.back() == '\n' || born.back() == ' ')) born.pop_back();
      const auto f = ProcTable::fields(p);
      if (running(p) && f.size() > 19 && f[19] == born) out.push_back(p);
    }
    return out;
  }
  // Requests waiting in the lock-file queue.
  size_t tickets() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(state / "queue", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".json") ++n;
    return n;
  }

  kilnet::test::TmpDir tmp;
  fs::path state;
  Proc daemon_proc;
  int daemons = 0;
};

}  // namespace kilnet::test::roads
