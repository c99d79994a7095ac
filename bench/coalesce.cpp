// Coalescing: 16 identical 2 s builds started together in one git work tree
// (output piped, so that they coalesce) against one such build alone. Goal:
// all 16 finish within 1.1x one build's wall time, the build runs once, and
// every client prints byte-identical output with the same exit code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kBuilds = 16;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
            const fs::path& out, const fs::path& err) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_code(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool connectable(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string fmt_name(int i, const char* ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "c%d%s", i, ext);
  return buf;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path repo = dir / "repo";
  fs::create_directories(dir / "legacy");
  fs::create_directories(repo);
  std::ofstream(dir / "config.toml") << "";
  for (int i = 0; i < 200; ++i) std::ofstream(repo / fmt_name(i, ".txt")) << "source " << i << "\n";
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b -C " +
                          repo.string();
  if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm first").c_str()) != 0) return 1;

  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + dir.string(),
                                        "KILNET_STATE_DIR=" + (dir / "st").string(),
                                        "KILNET_CONFIG=" + (dir / "config.toml").string(),
                                        "KILNET_LOCKROOT=" + (dir / "legacy").string()};
  pid_t daemon = spawn({KILNET_BIN, "--serve"}, env, dir, dir / "daemon.out", dir / "daemon.err");
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!connectable(dir / "st" / "kilnet.sock") && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The build: counts its runs outside the tree, prints a good deal, sleeps 2 s.
  const std::string counter = (dir / "runs").string();
  const std::vector<std::string> build = {
      KILNET_BIN, "sh", "-c", "echo run >> " + counter + "; seq 1 20000; sleep 2; echo done >&2; exit 3"};

  auto t0 = Clock::now();
  pid_t one = spawn(build, env, repo, dir / "one.out", dir / "one.err");
  int one_code = wait_code(one);
  double one_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::ofstream(counter, std::ios::trunc) << "";

  auto out_of = [&](int i) { return dir / fmt_name(i, ".out"); };
  auto err_of = [&](int i) { return dir / fmt_name(i, ".err"); };
  std::vector<pid_t> pids;
  t0 = Clock::now();
  for (int i = 0; i < kBuilds; ++i) pids.push_back(spawn(build, env, repo, out_of(i), err_of(i)));
  int same_code = 0;
  for (pid_t p : pids) same_code += wait_code(p) == one_code;
  double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  const std::string expected = read_file(dir / "one.out");
  int identical = 0;
  for (int i = 0; i < kBuilds; ++i) identical += read_file(out_of(i)) == expected;
  std::string runs = read_file(counter);
  size_t ran = static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));

  std::printf("one build alone: %.0f ms (exit %d, %zu bytes of output)\n", one_ms, one_code, expected.size());
  std::printf("%d identical builds started together: %.0f ms = x%.3f of one build (goal <= x1.1)\n", kBuilds, all_ms,
              all_ms / one_ms);
  std::printf("  the build ran %zu time(s); %d/%d outputs byte-identical to the lone build's; %d/%d exit codes equal\n",
              ran, identical, kBuilds, same_code, kBuilds);

  kill(daemon, SIGTERM);
  wait_code(daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
