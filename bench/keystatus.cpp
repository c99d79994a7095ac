// The coalescing key against `git status --porcelain --untracked-files=all`
// in the same working copy: 200 and 10,000 files, clean and with one file
// modified, rounds alternating so that both see the same load. Then an
// ignore file of many-star lines (1,000 lines of "*a*a...*b", 8 untracked
// names of 201 letters), where matching every name against every line
// would take seconds: the key gives the decision to git once its matching
// budget is spent, so it stays within a few git statuses.
//
// Usage: bench_keystatus [rounds]   (default 40)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "build/coalesce.hpp"
#include "git/git.hpp"

#include "support.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
using namespace kilnet::build;
using kilnet::git::Git;

namespace {

const char* GITENV = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";

// Files of a few hundred bytes, 100 per folder, like a source tree.
fs::path make_repo(const fs::path& root, const std::string& name, int files) {
  const fs::path repo = root / name;
  std::string body(300, 'x');
  for (int i = 0; i < files; ++i) {
    fs::path dir = repo / fmt::format("d{}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    bench::put(dir / fmt::format("f{}.txt", i), fmt::format("{}\n{}", i, body));
  }
  const std::string g = std::string(GITENV) + "git -C " + bench::sh_quoted(repo.string()) +
                        " -c user.name=b -c user.email=b@b ";
  bench::run(g + "init -q && " + g + "add -A && " + g + "commit -q -m gen");
  return repo;
}

double mid(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median ms of the key and of git status, alternating.
void measure(const fs::path& root, const fs::path& repo, const std::string& what, int rounds) {
  const fs::path tmp = root / "state/tmp";
  const std::string g = std::string(GITENV) + "git -C " + bench::sh_quoted(repo.string()) + " ";
  // An index written a while ago, as in daily use.
  bench::run(g + "status --porcelain >/dev/null");
  ::sleep(2);
  Git git("git");
  KeyRequest req{repo, {"cargo", "build"}, {{"RUSTFLAGS", "-O"}}, {"cpu"}, tmp};
  const std::vector<std::string> status = {"git", "-C", repo.string(), "status", "--porcelain",
                                           "--untracked-files=all"};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                        "HOME=" + root.string()};
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<double> key, ref;
  for (int i = 0; i < rounds; ++i) {
    ref.push_back(bench::ms_of([&] { bench::wait_code(bench::spawn(status, env, bench::Stdio{.out_fd = null_fd})); }));
    key.push_back(bench::ms_of([&] {
      if (!compute_key(git, req, std::chrono::seconds(60))) throw std::runtime_error("no key");
    }));
  }
  ::close(null_fd);
  const double k = mid(key), r = mid(ref);
  std::printf("%-34s %9.2f %9.2f %7.2fx\n", what.c_str(), r, k, k / r);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  try {
    kilnet::test::TmpDir root;
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("Coalescing key against git status --porcelain --untracked-files=all (median ms of %d paired rounds, "
                "load %.1f)\n",
                rounds, load[0]);
    std::printf("%-34s %9s %9s %8s\n", "working copy", "status", "key", "ratio");
    for (int files : {200, 10000}) {
      const fs::path repo = make_repo(root.path(), fmt::format("r{}", files), files);
      measure(root.path(), repo, fmt::format("{} files, clean", files), rounds);
      bench::put(repo / "d1" / "f150.txt", "modified\n");
      measure(root.path(), repo, fmt::format("{} files, one modified", files), rounds);
    }
    // Many-star lines, every one matched against every untracked name.
    const fs::path repo = make_repo(root.path(), "stars", 200);
    std::string line;
    for (int i = 0; i < 20; ++i) line += "*a";
    line += "*b\n";
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += line;
    bench::put(repo / ".git/info/exclude", lines);
    // Names git dismisses at once (its matcher gives up when the text
    // runs out); a matcher that remembers every position pair goes through
    // all of them.
    std::string ba;
    for (int i = 0; i < 100; ++i) ba += "ba";
    for (int i = 0; i < 8; ++i) bench::put(repo / fmt::format("{}{}", i, ba), "u\n");
    measure(root.path(), repo, "200 files, 1,000 many-star lines", std::min(rounds, 10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_keystatus: %s\n", e.what());
    return 1;
  }
  return 0;
}
