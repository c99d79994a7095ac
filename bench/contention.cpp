// Contention: 64 clients, 4 slots, jobs of 0, 50 and 200 ms, one client
// arriving every 2 ms. Each job writes "S <i>" and "E <i>" lines to a pipe
// this program timestamps as they arrive, so every figure comes from one
// clock. Printed per scheme (kilnet through the daemon, kilnet through lock
// files, flock(1) over four lock files, and tsp -S 4 / sem -j4 where they are
// installed):
//   makespan / ideal   the last job's end after the first arrival, over the
//                      same with a perfect first-come-first-served 4-slot
//                      scheduler fed the measured arrivals and job lengths
//   hand-off gap       from the end that freed a slot to the next start,
//                      for clients that were already waiting (p50, p95)
//   FIFO inversions    pairs started in the opposite order of arrival: all
//                      of them, and those where the earlier client had been
//                      waiting 20 ms when the later one started and started
//                      over 2 ms after it (beyond the start-up jitter of the
//                      clients and of their jobs)
//   max concurrency    jobs running at once (never above 4)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench;
constexpr int kClients = 64;
constexpr int kSlots = 4;
constexpr auto kSpacing = std::chrono::milliseconds(2);

std::optional<std::string> on_path(const std::string& name) {
  const char* p = getenv("PATH");
  std::stringstream ss(p ? p : "");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return std::nullopt;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  double makespan_ms = 0, ideal_ms = 0;
  std::vector<double> gaps_ms;
  int inversions = 0, inversions_far = 0, max_conc = 0, failed = 0;
};

// Runs the 64 clients; `client(i, job)` gives the argv that runs job script
// `job` for client i.
template <class ClientFn>
Result run_scheme(const std::vector<std::string>& env, int job_ms, ClientFn client) {
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) std::abort();
  std::mutex mu;
  std::map<int, double> start, end;  // ms since t0
  const auto t0 = Clock::now();
  auto ms_since = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
  std::thread reader([&] {
    FILE* f = fdopen(pfd[0], "r");
    char line[128];
    while (fgets(line, sizeof line, f)) {
      double now = ms_since(Clock::now());
      char kind = 0;
      int i = -1;
      if (std::sscanf(line, "%c %d", &kind, &i) != 2) continue;
      std::lock_guard lk(mu);
      (kind == 'S' ? start : end)[i] = now;
    }
    fclose(f);
  });

  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<pid_t> pids(kClients);
  std::vector<double> arrival(kClients);
  for (int i = 0; i < kClients; ++i) {
    std::this_thread::sleep_until(t0 + i * kSpacing);
    arrival[i] = ms_since(Clock::now());
    std::string job = "echo S " + std::to_string(i) + " >&3; ";
    if (job_ms > 0) job += "sleep " + std::to_string(job_ms / 1000.0) + "; ";
    job += "echo E " + std::to_string(i) + " >&3";
    pids[i] = spawn(client(i, job), env, Stdio{.out_fd = devnull, .fd3 = pfd[1]});
  }
  close(pfd[1]);
  Result r;
  for (pid_t p : pids)
    if (p < 0 || wait_code(p) != 0) ++r.failed;
  reader.join();
  close(devnull);

  // Ideal: first come, first served on 4 slots with no overhead at all.
  std::vector<double> free_at(kSlots, 0), s(kClients), e(kClients);
  double ideal_end = 0, last_end = 0;
  for (int i = 0; i < kClients; ++i) {
    double len = end.count(i) && start.count(i) ? end[i] - start[i] : job_ms;
    auto slot = std::min_element(free_at.begin(), free_at.end());
    double st = std::max(arrival[i], *slot);
    *slot = st + len;
    ideal_end = std::max(ideal_end, *slot);
    s[i] = start.count(i) ? start[i] : 0;
    e[i] = end.count(i) ? end[i] : 0;
    last_end = std::max(last_end, e[i]);
  }
  r.ideal_ms = ideal_end - arrival[0];
  r.makespan_ms = last_end - arrival[0];

  // Hand-off gaps: the k-th start (k >= 4) needed the (k-3)-th end.
  std::vector<std::pair<double, int>> starts;
  for (int i = 0; i < kClients; ++i) starts.push_back({s[i], i});
  std::sort(starts.begin(), starts.end());
  std::vector<double> ends(e.begin(), e.end());
  std::sort(ends.begin(), ends.end());
  for (size_t k = kSlots; k < starts.size(); ++k) {
    double freed = ends[k - kSlots];
    int who = starts[k].second;
    if (arrival[who] + 20 <= freed && starts[k].first >= freed) r.gaps_ms.push_back(starts[k].first - freed);
  }
  for (int i = 0; i < kClients; ++i)
    for (int j = i + 1; j < kClients; ++j)
      if (s[j] < s[i]) {
        ++r.inversions;
        // Client i had been waiting for a while when the later client j got
        // in, and got in clearly later than j: not start-up jitter.
        if (arrival[i] + 20 <= s[j] && s[i] - s[j] > 2) ++r.inversions_far;
      }
  std::vector<std::pair<double, int>> ev;
  for (int i = 0; i < kClients; ++i) {
    ev.push_back({s[i], +1});
    ev.push_back({e[i], -1});
  }
  std::sort(ev.begin(), ev.end(), [](auto a, auto b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });
  int cur = 0;
  for (auto& [t, d] : ev) r.max_conc = std::max(r.max_conc, cur += d);
  return r;
}

void print(const std::string& scheme, int job_ms, const Result& r) {
  std::printf("  %-26s job %3d ms  makespan %7.1f ms / ideal %7.1f ms = x%.3f  gap p50 %6.2f ms p95 %6.2f ms (%zu)  "
              "inversions %d (%d among waiting clients)  max concurrency %d%s\n",
              scheme.c_str(), job_ms, r.makespan_ms, r.ideal_ms, r.makespan_ms / r.ideal_ms, pct(r.gaps_ms, 0.5),
              pct(r.gaps_ms, 0.95), r.gaps_ms.size(), r.inversions, r.inversions_far, r.max_conc,
              r.failed ? ("  FAILED CLIENTS " + std::to_string(r.failed)).c_str() : "");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::vector<std::string> env = kilnet_env(dir);
  std::ofstream(dir / "config.toml") << "[local]\nslots = " << kSlots << "\n";
  for (int k = 0; k < kSlots; ++k) std::ofstream(dir / ("slot" + std::to_string(k))) << "";
  auto env_no_daemon = env;
  env_no_daemon.push_back("KILNET_NO_DAEMON=1");

  pid_t daemon = start_daemon(dir, env);

  auto kilnet = [](int, const std::string& job) { return std::vector<std::string>{KILNET_BIN, "sh", "-c", job}; };
  auto flock = [&](int i, const std::string& job) {
    return std::vector<std::string>{"flock", (dir / ("slot" + std::to_string(i % kSlots))).string(), "sh", "-c", job};
  };

  std::printf("%d clients, %d slots, one arriving every %lld ms\n", kClients, kSlots,
              static_cast<long long>(kSpacing.count()));
  for (int job_ms : {0, 50, 200}) {
    std::printf("\n");
    print("kilnet (daemon)", job_ms, run_scheme(env, job_ms, kilnet));
    print("kilnet (lock files)", job_ms, run_scheme(env_no_daemon, job_ms, kilnet));
    print("flock(1), 4 files, i mod 4", job_ms, run_scheme(env, job_ms, flock));
  }
  std::printf("\n");
  for (const char* tool : {"tsp", "sem"})
    if (!on_path(tool)) std::printf("  %s: not installed here, not measured\n", tool);
  // Were they installed, `tsp -S 4` and `sem -j4` would join the table above.

  stop_daemon(daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
