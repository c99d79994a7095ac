#pragma once
// What the end-to-end benchmarks share: starting programs with their output
// redirected, waiting for them, a scratch kilnet environment and a daemon.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// Where a started program's streams go. Standard input is always /dev/null.
struct Stdio {
  int out_fd = -1;         // standard output (and error, unless err_path is set)
  fs::path out_path;       // instead of out_fd: a file, created or truncated
  fs::path err_path;       // standard error to its own file
  bool keep_err = false;   // standard error stays this process's
  int fd3 = -1;            // passed on as descriptor 3
  fs::path cwd;            // empty: this process's
};

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Stdio& io) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!io.out_path.empty())
    posix_spawn_file_actions_addopen(&fa, 1, io.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else if (io.out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
  if (!io.err_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, io.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else if (!io.keep_err)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (io.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, io.fd3, 3);  // dup2 clears close-on-exec
  if (!io.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, io.cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Exit code, or 128 + the signal.
inline int wait_code(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

// kilnet confined to the scratch folder dir: its own home, state, empty
// configuration and legacy folder.
inline std::vector<std::string> kilnet_env(const fs::path& dir) {
  fs::create_directories(dir / "legacy");
  std::ofstream(dir / "config.toml") << "";
  return {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "KILNET_STATE_DIR=" + (dir / "st").string(),
          "KILNET_CONFIG=" + (dir / "config.toml").string(), "KILNET_LOCKROOT=" + (dir / "legacy").string()};
}

// That environment for a benchmark that reaches nodes: the configuration
// `config`, `ssh` as KILNET_SSH and no daemon.
inline std::vector<std::string> node_env(const fs::path& dir, const fs::path& config, const std::string& ssh) {
  auto env = kilnet_env(dir);
  std::erase_if(env, [](const std::string& v) { return v.starts_with("KILNET_CONFIG="); });
  env.push_back("KILNET_CONFIG=" + config.string());
  env.push_back("KILNET_SSH=" + ssh);
  env.push_back("KILNET_NO_DAEMON=1");
  return env;
}

// `kilnet --serve` for that environment, output dropped; returns once its
// socket answers (or after 10 s). Stop it with stop_daemon.
inline pid_t start_daemon(const fs::path& dir, const std::vector<std::string>& env,
                          const std::string& kilnet = KILNET_BIN) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn({kilnet, "--serve"}, env, Stdio{.out_fd = devnull});
  ::close(devnull);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connectable(dir / "st" / "kilnet.sock") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

inline void stop_daemon(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_code(pid);
}

// Shell commands that set up a benchmark's fixtures; a failure ends it.
inline std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void run(const std::string& cmd) {
  int st = std::system(("bash -c " + sh_quoted(cmd) + " >/dev/null 2>&1").c_str());
  if (st != 0) throw std::runtime_error("failed: " + cmd);
}

inline void put(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + p.string());
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write");
  ::close(fd);
}

inline double ms_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median time of `runs` runs of a program in `cwd`, output dropped;
// `before` runs ahead of each run, untimed. A run that fails is said.
inline double median_run_ms(int runs, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const fs::path& cwd = {}, const std::function<void()>& before = {}) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const auto start = std::chrono::steady_clock::now();
    const int code = wait_code(spawn(argv, env, Stdio{.out_path = "/dev/null", .cwd = cwd}));
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (code != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
      std::fprintf(stderr, "%s exited %d\n", cmd.c_str(), code);
    }
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

inline double median(const std::function<void()>& f, int reps) {
  std::vector<double> v;
  for (int i = 0; i < reps; ++i) v.push_back(ms_of(f));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
