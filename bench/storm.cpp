// A storm of short builds over both roads with clients killed at random
// (SIGKILL, SIGTERM, SIGINT; long builds always, once they run), the daemon
// killed and restarted twice, "cpu" with 3 slots and the lock "db" with 2.
// Prints the peak number of builds running per key, the time any key had
// more builds running than its capacity (sampled every few milliseconds),
// and the wait from a client's start to its build's start (p50, p95), next
// to the same wait for flock(1) queueing the same builds on one lock file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "support.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// Records its start, counts nothing itself: the sampler does.
constexpr const char* kBuild = R"(#!/bin/sh
mkdir -p "$RUNDIR/$1"; : > "$RUNDIR/$1/$$"
echo "S $1 $$ ${KILNET_HELD:-$PPID}" >> "$LOG"
sleep "$2"
rm -f "$RUNDIR/$1/$$"
)";

bool live(pid_t p) {
  std::string s = read_file("/proc/" + std::to_string(p) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  char st = s[close + 2];
  return st != 'Z' && st != 'X';
}

std::map<std::string, int> running(const fs::path& run) {
  std::map<std::string, int> n;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(run, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (live(std::atoi(it->path().filename().c_str()))) ++n[it->path().parent_path().filename().string()];
  }
  return n;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Result {
  std::map<std::string, int> peak;
  double over_ms = 0;
  std::vector<double> waits;
  int clients = 0;
};

// kilnet: true for the storm through kilnet, false for flock(1) on one lock
// file per key (no kills, no daemon: the reference wait).
Result storm(const fs::path& dir, bool kilnet, int total, unsigned seed) {
  const fs::path run = dir / (kilnet ? "run-k" : "run-f"), log = dir / (kilnet ? "log-k" : "log-f");
  fs::create_directories(run);
  std::vector<std::string> env = kilnet_env(dir);
  std::ofstream(dir / "config.toml") << "[local]\nslots = 3\n\n[resources]\n\"lock:db\" = 2\n";
  env[0] = "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";
  env.push_back("RUNDIR=" + run.string());
  env.push_back("LOG=" + log.string());
  env.push_back("KILNET_COALESCE=0");
  env.push_back("KILNET_TIMEOUT=100");
  auto no_daemon = env;
  no_daemon.push_back("KILNET_NO_DAEMON=1");
  const std::map<std::string, int> cap = {{"cpu", 3}, {"db", 2}};

  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  pid_t daemon = kilnet ? start_daemon(dir, env) : -1;
  struct Client {
    pid_t pid;
    Clock::time_point launched;
    bool long_build;
    int fate;
    Clock::time_point due;
    bool sent = false;
  };
  std::vector<Client> live_clients;
  std::map<pid_t, Clock::time_point> launched_at;
  std::set<pid_t> seen;
  Result r;
  int launched = 0, restarts = 0;
  auto last = Clock::now();
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  while ((launched < total || !live_clients.empty()) && Clock::now() < deadline) {
    if (kilnet && restarts < 2 && launched >= (restarts + 1) * total / 3) {
      ::kill(daemon, SIGKILL);
      wait_code(daemon);
      daemon = start_daemon(dir, env);
      ++restarts;
    }
    while (launched < total && live_clients.size() < 16) {
      const bool db = chance(20), via_daemon = chance(50);
      Client c{};
      c.long_build = kilnet && chance(8);
      const std::string secs = c.long_build ? "30" : (chance(50) ? "0.02" : "0.1");
      const std::string key = db ? "db" : "cpu";
      std::vector<std::string> argv;
      if (kilnet) {
        argv = {KILNET_BIN};
        if (db) argv.insert(argv.end(), {"--lock", "db"});
      } else {
        // One lock file per slot is what flock offers; its queue is the kernel's.
        argv = {"flock", (dir / (key + std::to_string(rng() % cap.at(key)) + ".lock")).string()};
      }
      argv.insert(argv.end(), {"b.sh", key, secs});
      if (c.long_build) {
        c.fate = chance(65) ? SIGKILL : SIGTERM;
      } else if (kilnet && chance(12)) {
        const int sigs[] = {SIGKILL, SIGTERM, SIGINT};
        c.fate = sigs[rng() % 3];
        c.due = Clock::now() + std::chrono::milliseconds(rng() % 400);
      }
      c.pid = spawn(argv, via_daemon ? env : no_daemon, Stdio{.out_fd = devnull, .cwd = dir});
      c.launched = Clock::now();
      launched_at[c.pid] = c.launched;
      ++launched;
      live_clients.push_back(c);
    }
    // Sample: who runs, and which clients' builds have started.
    const auto now = Clock::now();
    auto counts = running(run);
    bool over = false;
    for (const auto& [key, n] : counts) {
      r.peak[key] = std::max(r.peak[key], n);
      if (n > cap.at(key)) over = true;
    }
    if (over) r.over_ms += std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    std::istringstream in(read_file(log));
    std::string kind, key;
    pid_t build = 0, client = 0;
    while (in >> kind >> key >> build >> client) {
      if (seen.insert(client).second && launched_at.count(client))
        r.waits.push_back(std::chrono::duration<double, std::milli>(now - launched_at[client]).count());
    }
    for (auto& c : live_clients) {
      if (c.fate == 0 || c.sent) continue;
      if (c.long_build ? seen.count(c.pid) > 0 : now >= c.due) {
        ::kill(c.pid, c.fate);
        c.sent = true;
      }
    }
    std::erase_if(live_clients, [&](const Client& c) {
      int st = 0;
      if (::waitpid(c.pid, &st, WNOHANG) != c.pid) return false;
      ++r.clients;
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(devnull);
  stop_daemon(daemon);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 240;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 13;
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "b.sh") << kBuild;
  fs::permissions(dir / "bin" / "b.sh", fs::perms::owner_all);

  Result k = storm(dir, true, total, seed);
  Result f = storm(dir, false, total, seed);
  std::printf("storm of %d builds (seed %u): cpu 3 slots, lock db 2 slots; clients killed at random, the daemon\n"
              "killed and restarted twice; waits from a client's start to its build's start\n",
              total, seed);
  std::printf("  kilnet   peak cpu %d  db %d   time over capacity %.0f ms   wait p50 %7.0f ms  p95 %7.0f ms\n",
              k.peak["cpu"], k.peak["db"], k.over_ms, pct(k.waits, 0.5), pct(k.waits, 0.95));
  std::printf("  flock(1) peak cpu %d  db %d   time over capacity %.0f ms   wait p50 %7.0f ms  p95 %7.0f ms"
              " (no kills; a random slot file per build)\n",
              f.peak["cpu"], f.peak["db"], f.over_ms, pct(f.waits, 0.5), pct(f.waits, 0.95));
  std::printf("  wait ratio to flock: p50 x%.1f  p95 x%.1f\n", pct(k.waits, 0.5) / std::max(pct(f.waits, 0.5), 1.0),
              pct(k.waits, 0.95) / std::max(pct(f.waits, 0.95), 1.0));
  // Whatever a killed client's build left (the sampler's records of it) goes.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
