// A daemon after a long life: resident memory, CPU while idle and the time
// of `kilnet --status --local`, for a fresh daemon and for one that has
// served 3,000 and 20,000 builds each under a lock name of its own
// (`kilnet --lock NAME true`, eight at a time). Each figure is taken once
// the daemon has been idle a while (what it forgets of unused names, it
// forgets meanwhile), and `--status` is timed against `true`.
//
//   bench_longevity [--kilnet PATH] [--names N,N,...] [--settle S]
//   bench_longevity --arenas [--kilnet PATH] [--env K=V]...
//
// --kilnet runs another build of kilnet (an older one, for a comparison);
// --arenas measures instead what 24 clients connected at once leave
// resident, with the daemon's environment given by --env
// (MALLOC_ARENA_MAX=1 and the like: a build that sets its own arena limit
// ignores it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_kilnet = KILNET_BIN;
std::vector<std::string> g_daemon_env;

fs::path make_temp() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return fs::path(tmpl);
}

struct Place {
  fs::path dir, state;
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "KILNET_CONFIG=" + (dir / "config.toml").string(),
            "KILNET_STATE_DIR=" + state.string(), "KILNET_LOCKROOT=" + (dir / "legacy").string(),
            "KILNET_COALESCE=0"};
  }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const pid_t pid = bench::spawn(args, env, bench::Stdio{.out_path = "/dev/null"});
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
    std::exit(1);
  }
  return pid;
}

bool reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs the commands, `at_once` at a time; false when one fails.
bool run_all(const std::vector<std::vector<std::string>>& cmds, const std::vector<std::string>& env, size_t at_once) {
  std::vector<pid_t> running;
  bool ok = true;
  for (const auto& c : cmds) {
    if (running.size() >= at_once) {
      ok = reap(running.front()) && ok;
      running.erase(running.begin());
    }
    running.push_back(spawn(c, env));
  }
  for (pid_t p : running) ok = reap(p) && ok;
  return ok;
}

struct Daemon {
  pid_t pid = -1;
  Daemon(const Place& p) {
    std::vector<std::string> env = p.env();
    env.insert(env.end(), g_daemon_env.begin(), g_daemon_env.end());
    pid = spawn({g_kilnet, "--serve"}, env);
    for (int i = 0; i < 1000 && !fs::exists(p.state / "kilnet.sock"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
  }
  ~Daemon() {
    ::kill(pid, SIGTERM);
    reap(pid);
  }
  uint64_t rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
  }
  // User and system CPU time so far, in clock ticks.
  uint64_t cpu_ticks() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds per run, the median of rounds of one run each.
double ms_per_run(const std::vector<std::string>& args, const std::vector<std::string>& env, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!reap(spawn(args, env))) {
      std::fprintf(stderr, "%s failed\n", args[0].c_str());
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(t);
}

size_t files_in(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

void one_life(size_t names, int settle_s) {
  Place p{make_temp(), {}};
  p.state = p.dir / "st";
  std::ofstream(p.dir / "config.toml") << "[resources]\ncpu = 4\n";
  fs::create_directories(p.dir / "legacy");
  const auto env = p.env();
  {
    Daemon d(p);
    std::vector<std::vector<std::string>> cmds;
    for (size_t i = 0; i < names; ++i) cmds.push_back({g_kilnet, "--lock", "name-" + std::to_string(i), "true"});
    const auto t0 = Clock::now();
    if (!run_all(cmds, env, 8)) std::fprintf(stderr, "(some builds failed)\n");
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t files_after = files_in(p.state / "locks");
    // Idle: what the daemon lets go of, it lets go of now.
    std::this_thread::sleep_for(std::chrono::seconds(names ? settle_s : 2));
    const size_t files_settled = files_in(p.state / "locks");
    const uint64_t c0 = d.cpu_ticks();
    std::this_thread::sleep_for(10s);
    const double idle_pct = 100.0 * static_cast<double>(d.cpu_ticks() - c0) / (10.0 * ::sysconf(_SC_CLK_TCK));
    const double status_ms = ms_per_run({g_kilnet, "--status", "--local"}, env, 15);
    const double true_ms = ms_per_run({"/bin/true"}, env, 15);
    std::printf("%6zu names | %6.1f s to run | slot files %6zu after, %5zu settled | RSS %7.1f MiB | idle CPU %5.2f%% "
                "| --status %7.2f ms (true %.2f ms, ratio %.1f)\n",
                names, took, files_after, files_settled, static_cast<double>(d.rss_kib()) / 1024.0, idle_pct,
                status_ms, true_ms, status_ms / true_ms);
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(p.dir, ec);
}

// 24 clients connected at once, ten times over: what stays resident.
void arenas() {
  Place p{make_temp(), {}};
  p.state = p.dir / "st";
  std::ofstream(p.dir / "config.toml") << "[resources]\ncpu = 4\n";
  fs::create_directories(p.dir / "legacy");
  Daemon d(p);
  const uint64_t fresh = d.rss_kib();
  std::vector<std::vector<std::string>> cmds;
  for (int i = 0; i < 240; ++i)
    cmds.push_back({g_kilnet, "--lock", "a" + std::to_string(i % 24), "sh", "-c", "sleep 0.2"});
  run_all(cmds, p.env(), 24);
  std::this_thread::sleep_for(3s);
  std::string env_text;
  for (const auto& e : g_daemon_env) env_text += e + " ";
  std::printf("%-24s fresh %6.1f MiB, after 24 clients at once %6.1f MiB\n",
              env_text.empty() ? "(default)" : env_text.c_str(), static_cast<double>(fresh) / 1024.0,
              static_cast<double>(d.rss_kib()) / 1024.0);
  std::error_code ec;
  fs::remove_all(p.dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> names = {0, 3000, 20000};
  int settle_s = 30;
  bool arena_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--kilnet") {
      g_kilnet = next();
    } else if (a == "--names") {
      names.clear();
      std::stringstream ss(next());
      for (std::string n; std::getline(ss, n, ',');) names.push_back(std::stoul(n));
    } else if (a == "--settle") {
      settle_s = std::stoi(next());
    } else if (a == "--arenas") {
      arena_mode = true;
    } else if (a == "--env") {
      g_daemon_env.push_back(next());
    } else {
      std::fprintf(stderr, "bench_longevity: unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  if (arena_mode) {
    arenas();
    return 0;
  }
  std::printf("kilnet: %s; settled %d s after the names, then 10 s idle measured\n", g_kilnet.c_str(), settle_s);
  for (size_t n : names) one_life(n, settle_s);
  return 0;
}
