// Per-build overhead: `kilnet true` against bare `true`, `flock <file> true`
// and task-spooler's `tsp -nf true` (when installed), with output to a
// pseudo-terminal and to a pipe, through the daemon, through lock files and
// directly (a build nested in a kilnet build). Within each round the
// variants take turns run by run, so each round compares them under the same
// load; figures are medians of the per-round means, and ratios are medians of
// the per-round ratios. KILNET_BENCH_AGAINST=<another kilnet> adds that executable's
// roads (against the same daemon) for an A/B comparison in one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench;

// Runs a program to its end with both output streams on out_fd.
int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
               const std::string& cwd) {
  pid_t pid = spawn(argv, env, Stdio{.out_fd = out_fd, .cwd = cwd});
  return pid < 0 ? -1 : wait_code(pid);
}

// Reads and drops everything written to fd until it is closed.
struct Drain {
  int fd;
  std::thread t;
  explicit Drain(int f) : fd(f), t([f] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(f, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }) {}
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of a / b taken round by round.
double paired(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return median(r);
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool on_path(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (::access((std::string(d) + name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 20;
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::vector<std::string> base = kilnet_env(dir);
  std::ofstream(dir / "flock.lock") << "";
  auto with = [&](const std::vector<std::string>& extra) {
    auto e = base;
    for (const auto& x : extra) {
      auto name = x.substr(0, x.find('=') + 1);
      auto same = std::find_if(e.begin(), e.end(), [&](const std::string& y) { return y.starts_with(name); });
      if (same != e.end())
        *same = x;
      else
        e.push_back(x);
    }
    return e;
  };

  pid_t daemon = start_daemon(dir, base);

  // A pseudo-terminal whose output is drained, and a drained pipe.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  Drain pty_drain(master);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return 1;
  Drain pipe_drain(pipefd[0]);

  // Builds run in a folder outside any git work tree, and in a small one
  // (200 files), clean or with one file modified, where a piped build
  // computes its coalescing key.
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "repo");
  for (int i = 0; i < 200; ++i) std::ofstream(dir / "repo" / fs::path("f").concat(std::to_string(i))) << i << "\n";
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b -C " +
                          (dir / "repo").string();
  if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm first").c_str()) != 0) return 1;
  if (std::system(("cp -a " + (dir / "repo").string() + " " + (dir / "repo-mod").string()).c_str()) != 0) return 1;
  std::ofstream(dir / "repo-mod" / "f7") << "modified\n";
  // Indexes written a while after the files, as in daily use (else every
  // file is as recent as the index and is read again by every key).
  const std::string status_of = "sleep 1 && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C ";
  if (std::system((status_of + (dir / "repo").string() + " status -s >/dev/null && " + status_of +
                   (dir / "repo-mod").string() + " status -s >/dev/null").c_str()) != 0)
    return 1;
  const std::string work = (dir / "work").string(), repo = (dir / "repo").string();
  const std::string repo_mod = (dir / "repo-mod").string();

  struct Variant {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd;
  };
  const std::string held = "KILNET_HELD=" + std::to_string(getpid());
  const bool tsp = on_path("tsp");
  // task-spooler's server starts with the first job (in the warm-up round)
  // and keeps its socket in the scratch folder.
  const auto tsp_env = with({"TS_SOCKET=" + (dir / "tsp.sock").string(), "TMPDIR=" + dir.string()});
  std::vector<Variant> variants = {
      {"true", {"true"}, base, work},
      {"flock <file> true", {"flock", (dir / "flock.lock").string(), "true"}, base, work},
      // The executable's own start-up, with no build at all: the floor.
      {"kilnet --describe (start-up only)", {KILNET_BIN, "--describe"}, base, work},
      {"kilnet true (daemon)", {KILNET_BIN, "true"}, base, work},
      // Its own state folder: the daemon would count its lock-file holders
      // as foreign holders until its next tick, slowing the daemon runs.
      {"kilnet true (lock files)",
       {KILNET_BIN, "true"},
       with({"KILNET_NO_DAEMON=1", "KILNET_STATE_DIR=" + (dir / "st-lock").string()}),
       work},
      {"kilnet true (direct)", {KILNET_BIN, "true"}, with({held}), work},
  };
  if (tsp) variants.insert(variants.begin() + 2, Variant{"tsp -nf true", {"tsp", "-nf", "true"}, tsp_env, work});
  if (const char* other = std::getenv("KILNET_BENCH_AGAINST"); other && *other) {
    variants.push_back({"[against] kilnet true (daemon)", {other, "true"}, base, work});
    variants.push_back({"[against] kilnet true (lock files)",
                        {other, "true"},
                        with({"KILNET_NO_DAEMON=1", "KILNET_STATE_DIR=" + (dir / "st-lock").string()}),
                        work});
    variants.push_back({"[against] kilnet true (direct)", {other, "true"}, with({held}), work});
  }
  // Measured after the others: the git runs of piped builds in a work tree
  // leave work behind that would slow whatever runs next. flock runs
  // beside them again, so that their ratios pair runs of the same moments.
  const std::string flock_beside = "flock <file> true (beside the repo builds)";
  std::vector<Variant> in_repo = {{flock_beside, {"flock", (dir / "flock.lock").string(), "true"}, base, work},
                                  {"kilnet true (daemon, in a git repo)", {KILNET_BIN, "true"}, base, repo},
                                  {"kilnet true (daemon, git repo, 1 modified)", {KILNET_BIN, "true"}, base, repo_mod}};
  struct Out {
    std::string name;
    int fd;
  } outs[] = {{"terminal", slave}, {"piped", pipefd[1]}};

  const std::string load_before = load_average();
  // name -> output -> per-round mean in microseconds
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;
  // Within a round the variants take turns run by run, so that a change of
  // load on this shared machine reaches all of them alike.
  for (int r = 0; r < rounds + 1; ++r) {
    for (const auto& o : outs) {
      std::vector<double> total(variants.size(), 0.0);
      for (int i = 0; i < per_round; ++i) {
        for (size_t k = 0; k < variants.size(); ++k) {
          const auto& v = variants[k];
          auto t0 = Clock::now();
          int code = run_to_end(v.argv, v.env, o.fd, v.cwd);
          total[k] += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          if (code != 0) {
            std::fprintf(stderr, "%s exited %d\n", v.name.c_str(), code);
            return 1;
          }
        }
      }
      if (r == 0) continue;  // the first round warms up
      for (size_t k = 0; k < variants.size(); ++k) samples[variants[k].name][o.name].push_back(total[k] / per_round);
    }
  }

  for (const auto& o : outs) {
    for (int r = 0; r < rounds + 1; ++r) {
      std::vector<double> total(in_repo.size(), 0.0);
      for (int i = 0; i < per_round; ++i) {
        for (size_t k = 0; k < in_repo.size(); ++k) {
          const auto& v = in_repo[k];
          auto t0 = Clock::now();
          if (run_to_end(v.argv, v.env, o.fd, v.cwd) != 0) return 1;
          total[k] += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
      }
      if (r == 0) continue;
      for (size_t k = 0; k < in_repo.size(); ++k) samples[in_repo[k].name][o.name].push_back(total[k] / per_round);
    }
  }
  variants.insert(variants.end(), in_repo.begin(), in_repo.end());

  std::printf("per-build wall time, median of %d rounds x %d runs; load average %s before, %s after\n", rounds,
              per_round, load_before.c_str(), load_average().c_str());
  if (!tsp) std::printf("(task-spooler is not installed: no tsp column; scripts/bench installs it)\n");
  for (const auto& o : outs) {
    const auto& t = samples["true"][o.name];
    const auto& ts = samples["tsp -nf true"][o.name];
    std::printf("\n[%s]\n", o.name.c_str());
    for (const auto& v : variants) {
      const bool beside = std::any_of(in_repo.begin(), in_repo.end(), [&](const Variant& x) { return x.name == v.name; });
      const auto& f = samples[beside ? flock_beside : std::string("flock <file> true")][o.name];
      const auto& m = samples[v.name][o.name];
      std::printf("  %-44s %8.0f us   +%6.0f us over true   x%.2f of flock", v.name.c_str(), median(m),
                  median(m) - median(t), paired(m, f));
      if (tsp) std::printf("   x%.2f of tsp", paired(m, ts));
      std::printf("\n");
    }
  }
  if (tsp) {
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    wait_code(spawn({"tsp", "-K"}, tsp_env, Stdio{.out_fd = devnull}));
    ::close(devnull);
  }

  stop_daemon(daemon);
  close(slave);  // the drains see the end and stop
  close(pipefd[1]);
  pty_drain.t.join();
  pipe_drain.t.join();
  close(master);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
