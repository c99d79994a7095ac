// Slow followers: 17 identical piped builds of 64 MiB output whose readers
// start 4 s late. Every follower must get every byte and its leader's exit
// code, while the daemon's memory stays bounded (the output waits in a
// spool file, not in the daemon). Prints the daemon's peak resident size.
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
constexpr int kClients = 17;
constexpr size_t kBytes = 64u << 20;

// Reads a field such as VmRSS or VmHWM from /proc/<pid>/status, which gives it in kB. stoull skips
// the blanks after the colon and stops at " kB", so "VmRSS:    1234 kB" yields 1234. A missing
// file or field yields 0.
uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl then holds the new directory's path.
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "src.txt") << "source\n";
  // Leaving out system and global git config, and naming the user inline, lets the commit succeed
  // whatever the machine's setup.
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b -C " +
                          repo.string();
  if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm first").c_str()) != 0) return 1;

  const std::vector<std::string> env = kilnet_env(dir);
  pid_t daemon = start_daemon(dir, env);
  // The resident size before any client starts is the baseline for the growth printed below.
  const uint64_t before = status_kib(daemon, "VmRSS");

  // Each run of the build appends one line here, so the line count is how many times it really
  // ran, not how many clients asked.
  const std::string counter = (dir / "runs").string();
  auto out_of = [&](int i) { return dir / ("f" + std::to_string(i) + ".out"); };
  std::vector<pid_t> pids;
  auto t0 = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    // The reader sleeps 4 s before draining into its own file, so each client's stdout stays
    // blocked while its output backs up.
    const std::string line = std::string(KILNET_BIN) + " sh -c 'echo run >> " + counter +
                             "; yes 0123456789abcdef | head -c " + std::to_string(kBytes) + "' | (sleep 4; cat > " +
                             out_of(i).string() + ")";
    pids.push_back(spawn({"sh", "-c", line}, env, Stdio{.out_path = dir / "sh.out", .cwd = repo}));
  }
  int ok = 0;
  for (pid_t p : pids) ok += wait_code(p) == 0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const uint64_t peak = status_kib(daemon, "VmHWM");

  int whole = 0;
  for (int i = 0; i < kClients; ++i) {
    std::error_code ec;
    // On error, file_size sets ec and returns -1 cast to unsigned, which never equals kBytes, so a
    // missing file counts as incomplete.
    whole += fs::file_size(out_of(i), ec) == kBytes;
  }
  std::string runs = read_file(counter);
  size_t ran = static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  std::printf("%d identical piped builds of %zu MiB, readers 4 s late: %.0f ms\n", kClients, kBytes >> 20, ms);
  std::printf("  the build ran %zu time(s); %d/%d got every byte; %d/%d exited 0\n", ran, whole, kClients, ok,
              kClients);
  std::printf("  daemon resident: %llu KiB before, peak %llu KiB (+%llu KiB)\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(peak), static_cast<unsigned long long>(peak - std::min(before, peak)));

  stop_daemon(daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
