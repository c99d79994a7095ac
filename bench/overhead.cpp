// Per-build overhead: `kilnet true` against bare `true` and `flock <file> true`,
// with output to a pseudo-terminal and to a pipe, through the daemon, through
// lock files and directly (a build nested in a kilnet build). Rounds alternate
// the variants; figures are medians of the per-round means, printed as ratios.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int spawn_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
               pid_t* started = nullptr, const std::string& cwd = "") {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (started) {
    *started = pid;
    return 0;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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

bool connectable(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 20;
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "legacy");
  std::ofstream(dir / "config.toml") << "";
  std::ofstream(dir / "flock.lock") << "";

  const std::vector<std::string> base = {"PATH=/usr/bin:/bin",
                                         "HOME=" + dir.string(),
                                         "KILNET_STATE_DIR=" + (dir / "st").string(),
                                         "KILNET_CONFIG=" + (dir / "config.toml").string(),
                                         "KILNET_LOCKROOT=" + (dir / "legacy").string()};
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

  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t daemon = -1;
  spawn_wait({KILNET_BIN, "--serve"}, base, devnull, &daemon);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!connectable(dir / "st" / "kilnet.sock") && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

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
  // (200 files), where a piped build computes its coalescing key.
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "repo");
  for (int i = 0; i < 200; ++i) std::ofstream(dir / "repo" / fs::path("f").concat(std::to_string(i))) << i << "\n";
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b -C " +
                          (dir / "repo").string();
  if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm first").c_str()) != 0) return 1;
  const std::string work = (dir / "work").string(), repo = (dir / "repo").string();

  struct Variant {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd;
  };
  const std::string held = "KILNET_HELD=" + std::to_string(getpid());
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
  // Measured after the others: the git runs of piped builds in a work tree
  // leave work behind that would slow whatever runs next.
  std::vector<Variant> in_repo = {{"kilnet true (daemon, in a git repo)", {KILNET_BIN, "true"}, base, repo}};
  struct Out {
    std::string name;
    int fd;
  } outs[] = {{"terminal", slave}, {"piped", pipefd[1]}};

  // name -> output -> per-round mean in microseconds
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;
  for (int r = 0; r < rounds + 1; ++r) {
    for (const auto& o : outs) {
      for (const auto& v : variants) {
        auto t0 = Clock::now();
        for (int i = 0; i < per_round; ++i) {
          int code = spawn_wait(v.argv, v.env, o.fd, nullptr, v.cwd);
          if (code != 0) {
            std::fprintf(stderr, "%s exited %d\n", v.name.c_str(), code);
            return 1;
          }
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per_round;
        if (r > 0) samples[v.name][o.name].push_back(us);  // the first round warms up
      }
    }
  }

  for (const auto& o : outs) {
    for (int r = 0; r < rounds + 1; ++r) {
      for (const auto& v : in_repo) {
        auto t0 = Clock::now();
        for (int i = 0; i < per_round; ++i)
          if (spawn_wait(v.argv, v.env, o.fd, nullptr, v.cwd) != 0) return 1;
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per_round;
        if (r > 0) samples[v.name][o.name].push_back(us);
      }
    }
  }
  variants.insert(variants.end(), in_repo.begin(), in_repo.end());

  std::printf("per-build wall time, median of %d rounds x %d runs\n", rounds, per_round);
  for (const auto& o : outs) {
    double t = median(samples["true"][o.name]);
    double f = median(samples["flock <file> true"][o.name]);
    std::printf("\n[%s]\n", o.name.c_str());
    for (const auto& v : variants) {
      double m = median(samples[v.name][o.name]);
      std::printf("  %-38s %8.0f us   x%.2f of true   x%.2f of flock\n", v.name.c_str(), m, m / t, m / f);
    }
  }

  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  close(slave);  // the drains see the end and stop
  close(pipefd[1]);
  pty_drain.t.join();
  pipe_drain.t.join();
  close(master);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
