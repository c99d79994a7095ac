// Contention: 64 clients, one arriving every 2 ms, jobs of 0, 50 and 200 ms.
// Each job writes "S <i>" and "E <i>" lines into a named pipe that this
// program timestamps as they arrive, so every figure comes from one clock.
//
// First table, 4 slots: kilnet through lock files, kilnet through the
// daemon, flock(1) over four lock files (client i on file i mod 4) and
// task-spooler's `tsp -S 4` (when installed), each printing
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
//   max concurrency    jobs running at once (never above the slots)
// Second table, 1 slot: the same schemes against flock(1) on one file, as
// makespan over flock's makespan.
//
// KILNET_BENCH_BIN names another kilnet executable to measure (an older
// build, for before/after figures).
#include <sys/stat.h>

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

// Runs the 64 clients over `slots` slots; `client(i, job)` gives the argv
// that runs the shell command `job` for client i. Jobs report through the
// named pipe `events`.
template <class ClientFn>
Result run_scheme(const fs::path& events, const std::vector<std::string>& env, int slots, int job_ms,
                  ClientFn client) {
  // Opened for reading and writing: writers never block, and the reader
  // ends on the "Q" line written below instead of waiting for every writer.
  const int rfd = open(events.c_str(), O_RDWR | O_CLOEXEC);
  if (rfd < 0) std::abort();
  std::mutex mu;
  std::map<int, double> start, end;  // ms since t0
  const auto t0 = Clock::now();
  auto ms_since = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
  std::thread reader([&] {
    FILE* f = fdopen(rfd, "r");
    char line[128];
    while (fgets(line, sizeof line, f)) {
      double now = ms_since(Clock::now());
      char kind = 0;
      int i = -1;
      if (std::sscanf(line, "%c %d", &kind, &i) != 2 || kind == 'Q') break;
      std::lock_guard lk(mu);
      (kind == 'S' ? start : end)[i] = now;
    }
    fclose(f);
  });

  const std::string to = " > " + events.string();
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<pid_t> pids(kClients);
  std::vector<double> arrival(kClients);
  for (int i = 0; i < kClients; ++i) {
    std::this_thread::sleep_until(t0 + i * kSpacing);
    arrival[i] = ms_since(Clock::now());
    std::string job = "echo S " + std::to_string(i) + to + "; ";
    if (job_ms > 0) job += "sleep " + std::to_string(job_ms / 1000.0) + "; ";
    job += "echo E " + std::to_string(i) + to;
    pids[i] = spawn(client(i, job), env, Stdio{.out_fd = devnull});
  }
  Result r;
  for (pid_t p : pids)
    if (p < 0 || wait_code(p) != 0) ++r.failed;
  {
    const int w = open(events.c_str(), O_WRONLY | O_CLOEXEC);
    if (w < 0 || write(w, "Q 0\n", 4) != 4) std::abort();
    close(w);
  }
  reader.join();
  close(devnull);

  // Ideal: first come, first served on the slots with no overhead at all.
  std::vector<double> free_at(static_cast<size_t>(slots), 0), s(kClients), e(kClients);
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

  // Hand-off gaps: the k-th start (k >= slots) needed the (k-slots)-th end.
  std::vector<std::pair<double, int>> starts;
  for (int i = 0; i < kClients; ++i) starts.push_back({s[i], i});
  std::sort(starts.begin(), starts.end());
  std::vector<double> ends(e.begin(), e.end());
  std::sort(ends.begin(), ends.end());
  for (size_t k = static_cast<size_t>(slots); k < starts.size(); ++k) {
    double freed = ends[k - static_cast<size_t>(slots)];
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

void print_vs(const std::string& scheme, int job_ms, const Result& r, double flock_ms) {
  std::printf("  %-26s job %3d ms  makespan %7.1f ms = x%.3f flock(1)  gap p50 %6.2f ms p95 %6.2f ms  "
              "inversions %d (%d among waiting clients)  max concurrency %d%s\n",
              scheme.c_str(), job_ms, r.makespan_ms, r.makespan_ms / flock_ms, pct(r.gaps_ms, 0.5),
              pct(r.gaps_ms, 0.95), r.inversions, r.inversions_far, r.max_conc,
              r.failed ? ("  FAILED CLIENTS " + std::to_string(r.failed)).c_str() : "");
}

// task-spooler with its own server, socket and temporary folder.
struct Spooler {
  std::vector<std::string> env;
  explicit Spooler(const fs::path& dir, const std::vector<std::string>& base, int slots) : env(base) {
    fs::create_directories(dir);
    env.push_back("TS_SOCKET=" + (dir / "sock").string());
    env.push_back("TMPDIR=" + dir.string());
    env.push_back("TS_MAXFINISHED=1000");
    run_quiet({"tsp", "-S", std::to_string(slots)});
  }
  ~Spooler() { run_quiet({"tsp", "-K"}); }
  void run_quiet(const std::vector<std::string>& argv) {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    wait_code(spawn(argv, env, Stdio{.out_fd = devnull}));
    close(devnull);
  }
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const char* other = getenv("KILNET_BENCH_BIN");
  const std::string bin = other && *other ? other : KILNET_BIN;
  const std::vector<std::string> base = kilnet_env(dir);
  const fs::path events = dir / "events";
  if (mkfifo(events.c_str(), 0600) != 0) return 1;
  for (int k = 0; k < 4; ++k) std::ofstream(dir / ("slot" + std::to_string(k))) << "";
  const bool tsp = on_path("tsp").has_value();

  auto kilnet = [&](int, const std::string& job) { return std::vector<std::string>{bin, "sh", "-c", job}; };
  auto flock_over = [&](int slots) {
    return [&dir, slots](int i, const std::string& job) {
      return std::vector<std::string>{"flock", (dir / ("slot" + std::to_string(i % slots))).string(), "sh", "-c", job};
    };
  };
  auto spooled = [](int, const std::string& job) { return std::vector<std::string>{"tsp", "-nf", "sh", "-c", job}; };

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s\n%d clients, one arriving every %lld ms; load average %.2f\n", bin.c_str(), kClients,
              static_cast<long long>(kSpacing.count()), load[0]);
  for (int slots : {4, 1}) {
    auto env = base;
    env.push_back("KILNET_SLOTS=" + std::to_string(slots));
    auto env_no_daemon = env;
    env_no_daemon.push_back("KILNET_NO_DAEMON=1");
    std::ofstream(dir / "config.toml") << "[local]\nslots = " << slots << "\n";
    pid_t daemon = start_daemon(dir, base);
    std::printf("\n%d slot%s\n", slots, slots == 1 ? "" : "s");
    for (int job_ms : {0, 50, 200}) {
      if (slots == 1 && job_ms == 200) continue;  // 64 x 200 ms one at a time says nothing new
      std::printf("\n");
      const Result lf = run_scheme(events, env_no_daemon, slots, job_ms, kilnet);
      const Result dm = run_scheme(events, env, slots, job_ms, kilnet);
      const Result fl = run_scheme(events, base, slots, job_ms, flock_over(slots));
      std::optional<Result> ts;
      if (tsp) {
        Spooler sp(dir / ("tsp" + std::to_string(slots) + "-" + std::to_string(job_ms)), base, slots);
        ts = run_scheme(events, sp.env, slots, job_ms, spooled);
      }
      if (slots > 1) {
        print("kilnet (lock files)", job_ms, lf);
        print("kilnet (daemon)", job_ms, dm);
        print("flock(1), 4 files, i mod 4", job_ms, fl);
        if (ts) print("tsp -S 4", job_ms, *ts);
      } else {
        print_vs("kilnet (lock files)", job_ms, lf, fl.makespan_ms);
        print_vs("kilnet (daemon)", job_ms, dm, fl.makespan_ms);
        print_vs("flock(1), one file", job_ms, fl, fl.makespan_ms);
        if (ts) print_vs("tsp -S 1", job_ms, *ts, fl.makespan_ms);
      }
    }
    stop_daemon(daemon);
  }
  std::printf("\n");
  if (!tsp) std::printf("  tsp: not installed here, not measured\n");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
