// Coalescing: 16 identical 2 s builds started together in one git work tree
// (output piped, so that they coalesce) against one such build alone. Goal:
// all 16 finish within 1.1x one build's wall time, the build runs once, and
// every client prints byte-identical output with the same exit code.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench;
constexpr int kBuilds = 16;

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
  fs::create_directories(repo);
  for (int i = 0; i < 200; ++i) std::ofstream(repo / fmt_name(i, ".txt")) << "source " << i << "\n";
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b -C " +
                          repo.string();
  if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm first").c_str()) != 0) return 1;

  const std::vector<std::string> env = kilnet_env(dir);
  pid_t daemon = start_daemon(dir, env);

  // The build: counts its runs outside the tree, prints a good deal, sleeps 2 s.
  const std::string counter = (dir / "runs").string();
  const std::vector<std::string> build = {
      KILNET_BIN, "sh", "-c", "echo run >> " + counter + "; seq 1 20000; sleep 2; echo done >&2; exit 3"};

  auto t0 = Clock::now();
  pid_t one = spawn(build, env, Stdio{.out_path = dir / "one.out", .err_path = dir / "one.err", .cwd = repo});
  int one_code = wait_code(one);
  double one_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::ofstream(counter, std::ios::trunc) << "";

  auto out_of = [&](int i) { return dir / fmt_name(i, ".out"); };
  auto err_of = [&](int i) { return dir / fmt_name(i, ".err"); };
  std::vector<pid_t> pids;
  t0 = Clock::now();
  for (int i = 0; i < kBuilds; ++i) pids.push_back(spawn(build, env, Stdio{.out_path = out_of(i), .err_path = err_of(i), .cwd = repo}));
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

  stop_daemon(daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
