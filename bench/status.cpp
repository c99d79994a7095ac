// `kilnet --status --local` as a user runs it: the whole process, answered by
// a running daemon and, with no daemon, from the lock files; both against
// `true` (process start alone), with `kilnet --version` (the program's own
// start-up, no configuration) shown for scale. The machine is kept busy the same way in both
// cases: 2 running builds (one holding cpu and xcode) and 3 queued ones.
// Rounds alternate the three commands; figures are medians.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "proto/msg.hpp"
#include "slots/client.hpp"
#include "slots/daemon.hpp"
#include "slots/fsslots.hpp"
#include "util/time.hpp"
#include "support.hpp"

using namespace kilnet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each command runs 15 × 20 = 300 times in total, and the reported figures are medians of the 15
// per-round averages.
constexpr int kRounds = 15;
constexpr int kRunsPerRound = 20;

fs::path make_temp() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return fs::path(tmpl);
}

// The children get a minimal PATH and a HOME and configuration file inside the temporary
// directory, so no user files are read. KILNET_STATE_DIR selects which state, the lock files or
// the daemon, the status answers from.
std::vector<std::string> child_env(const fs::path& dir, const fs::path& state) {
  return {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "KILNET_CONFIG=" + (dir / "config.toml").string(),
          "KILNET_STATE_DIR=" + state.string(), "KILNET_LOCKROOT=" + (dir / "legacy").string()};
}

// Runs the command with stdout to /dev/null; false when it fails.
bool run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Stdout goes to /dev/null so terminal output is not part of the timing. Stderr is kept so that
  // failures stay visible.
  const pid_t pid = bench::spawn(args, env, bench::Stdio{.out_path = "/dev/null", .keep_err = true});
  return pid > 0 && bench::wait_code(pid) == 0;
}

// Microseconds per run of the command, over kRunsPerRound runs.
double per_run_us(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The timing covers the spawn and the wait of each run. Any failure exits the bench, because an
  // average over failed runs would mean nothing.
  const auto t0 = Clock::now();
  for (int i = 0; i < kRunsPerRound; ++i) {
    if (!run(args, env)) {
      std::fprintf(stderr, "%s failed\n", args[0].c_str());
      std::exit(1);
    }
  }
  // For example, 20 runs taking 40,000 us in total give 2,000 us per run.
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRunsPerRound;
}

// The vector must not be empty. With kRounds = 15 the size is odd, so the result is the element at
// index 7 after sorting. For an even size the two middle elements are averaged.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

proto::AcquireReq request(const std::string& label, std::vector<std::string> keys) {
  proto::AcquireReq r;
  r.pid = static_cast<uint32_t>(getpid());
  r.label = "~/" + label;
  r.cwd = "/tmp/" + label;
  r.command = "make " + label;
  // Each key becomes a resource request whose second field is left empty.
  for (auto& k : keys) r.resources.push_back({std::move(k), std::nullopt});
  r.enqueued_at_ms = util::now_ms();
  return r;
}

// A waiter's ticket, kept locked as a live waiter does.
struct Ticket {
  // The ticket's name is the enqueue time plus n padded to 13 digits, then the pid padded to 10
  // digits, then n in hex padded to 6. For example, time 5, pid 1234 and n 2 give
  // 0000000000007-0000001234-000002.json, and a distinct n keeps the names distinct.
  fs::path path;
  int fd = -1;
  Ticket(const fs::path& queue, const proto::AcquireReq& r, int n) {
    fs::create_directories(queue);
    path = queue / fmt::format("{:013}-{:010}-{:06x}.json", r.enqueued_at_ms + n, r.pid, n);
    // The request is written and the stream closed before the file is opened and locked, so the
    // lock covers a complete file. A failed open or flock is not checked.
    std::ofstream(path) << proto::encode(r);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    flock(fd, LOCK_EX | LOCK_NB);
  }
  // The source's fd becomes -1, so only the moved-to ticket unlinks and closes. The vector of
  // tickets relies on this when it grows.
  Ticket(Ticket&& o) noexcept : path(std::move(o.path)), fd(std::exchange(o.fd, -1)) {}
  ~Ticket() {
    if (fd < 0) return;
    // The file is unlinked before it is closed, so it disappears while still locked.
    unlink(path.c_str());
    close(fd);
  }
};

pid_t start_daemon(const fs::path& dir, const fs::path& state) {
  const pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given, so each string is duplicated to outlive the temporary
    // vector.
    for (const auto& e : child_env(dir, state)) putenv(strdup(e.c_str()));
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    auto cfg = config::Config::load();
    // Exit code 64 means the configuration failed to load, and 1 means serve returned.
    if (!cfg) _exit(64);
    slots::serve(*cfg);
    _exit(1);
  }
  // The parent polls the socket for up to 500 × 10 ms, about 5 s, and exits if the daemon never
  // answers.
  for (int i = 0; i < 500; ++i) {
    if (slots::client::status_at(state / "kilnet.sock", state)) return pid;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "daemon did not start\n");
  std::exit(1);
}

}  // namespace

int main() {
  // SIGPIPE is ignored so that writing to a socket the daemon has closed cannot kill the bench.
  signal(SIGPIPE, SIG_IGN);
  const fs::path dir = make_temp();
  fs::create_directories(dir / "legacy");
  // With two cpu slots, app and lib take both, so the three cpu waiters must queue.
  std::ofstream(dir / "config.toml") << "[local]\nname = \"bench\"\n[resources]\ncpu = 2\n";
  const fs::path files_state = dir / "files";
  const fs::path daemon_state = dir / "daemon";

  // Lock files: this process holds two builds' slots and three live tickets.
  const auto fsl = slots::FsSlots::in(files_state);
  std::vector<slots::FsGrant> grants;
  for (auto [label, keys] : {std::pair<std::string, std::vector<std::string>>{"app", {"cpu", "xcode"}},
                             {"lib", {"cpu"}}}) {
    // The capacity callback returns 2 for any resource.
    auto g = fsl.acquire(request(label, keys), [](const proto::ResourceReq&) { return 2u; }, nullptr, 0ms, nullptr);
    if (!g) {
      std::fprintf(stderr, "acquire failed: %s\n", g.error().error.c_str());
      return 1;
    }
    grants.push_back(std::move(*g));
  }
  std::vector<Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.emplace_back(fsl.queue, request(fmt::format("q{}", i), {"cpu"}), i);

  // The daemon: the same builds as clients of a daemon in a child process.
  const pid_t daemon = start_daemon(dir, daemon_state);
  std::vector<slots::DaemonConn> conns;
  // The order matters: app and lib connect first and take the cpu slots, and q0 to q2 then queue
  // behind them. The connections stay open in conns until teardown.
  for (auto [label, keys] : {std::pair<std::string, std::vector<std::string>>{"app", {"cpu", "xcode"}},
                             {"lib", {"cpu"}},
                             {"q0", {"cpu"}},
                             {"q1", {"cpu"}},
                             {"q2", {"cpu"}}}) {
    auto c = slots::DaemonConn::connect_at(daemon_state / "kilnet.sock", daemon_state, 2s);
    if (!c || !c->send(proto::to_daemon::Acquire{request(label, keys)})) {
      std::fprintf(stderr, "daemon client failed\n");
      return 1;
    }
    conns.push_back(std::move(*c));
  }
  // The pause gives the daemon time to handle the five acquires before the check, which requires
  // exactly 2 running and 3 queued builds.
  std::this_thread::sleep_for(200ms);
  auto check = slots::client::status_at(daemon_state / "kilnet.sock", daemon_state);
  if (!check || check->running.size() != 2 || check->queued.size() != 3) {
    std::fprintf(stderr, "the daemon does not show 2 running and 3 queued builds\n");
    return 1;
  }

  const std::vector<std::string> status = {KILNET_BIN, "--status", "--local"};
  const std::vector<std::string> truth = {"/bin/true"};
  const std::vector<std::string> version = {KILNET_BIN, "--version"};
  const auto env_files = child_env(dir, files_state);
  const auto env_daemon = child_env(dir, daemon_state);

  // The warm-up runs are not recorded.
  for (int i = 0; i < 3; ++i) {  // warm-up: page cache, dynamic loader
    run(status, env_files);
    run(status, env_daemon);
    run(truth, env_files);
    run(version, env_files);
  }
  std::vector<double> t_true, t_version, t_files, t_daemon, r_version, r_files, r_daemon;
  for (int round = 0; round < kRounds; ++round) {
    // Alternating the order spreads slow phases of the machine over all four.
    double a = 0, b = 0, c = 0, v = 0;
    // Even rounds run true first and the daemon last, and odd rounds run the reverse order.
    if (round % 2 == 0) {
      a = per_run_us(truth, env_files);
      v = per_run_us(version, env_files);
      b = per_run_us(status, env_files);
      c = per_run_us(status, env_daemon);
    } else {
      c = per_run_us(status, env_daemon);
      b = per_run_us(status, env_files);
      v = per_run_us(version, env_files);
      a = per_run_us(truth, env_files);
    }
    t_true.push_back(a);
    t_version.push_back(v);
    // The ratios are taken within each round and their median is reported, which is not the same
    // as a ratio of the medians.
    r_version.push_back(v / a);
    t_files.push_back(b);
    t_daemon.push_back(c);
    r_files.push_back(b / a);
    r_daemon.push_back(c / a);
  }

  std::printf("kilnet --status --local, 2 running and 3 queued builds (%d rounds of %d runs, medians)\n", kRounds,
              kRunsPerRound);
  std::printf("  true (process start alone)         %8.0f us\n", median(t_true));
  std::printf("  kilnet --version (start-up alone)  %8.0f us   ratio to true %.1f\n", median(t_version),
              median(r_version));
  std::printf("  through the daemon                 %8.0f us   ratio to true %.1f\n", median(t_daemon),
              median(r_daemon));
  std::printf("  through the lock files (no daemon) %8.0f us   ratio to true %.1f\n", median(t_files),
              median(r_files));

  // Teardown closes the daemon connections, stops and reaps the daemon, and then releases the
  // grants and tickets, unlinking the ticket files, before removing the directory. The error_code
  // makes a failed removal silent.
  conns.clear();
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  grants.clear();
  tickets.clear();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
