// The coalescing key in a small repository (200 files: clean, one file
// modified, one untracked file) against `flock FILE true`, which is what a
// build through kilnet should cost at most twice of. Then the key,
// working-copy tree and snapshot times on generated repositories of 1k,
// 10k and 100k files (clean, 10 modified, 1k untracked), against git's own
// `add -A` + `write-tree` on a temporary index; then cache pruning against
// cache size, against `rm -rf`.
//
// Usage: bench_gitkey [max files]   (default 100000; 0 for the small
// repository alone)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "localbuild/coalesce.hpp"
#include "git/git.hpp"
#include "git/snapshot.hpp"
#include "node/layout.hpp"

#include "support.hpp"
#include "support/tmpdir.hpp"
#include "support/gittree.hpp"

namespace fs = std::filesystem;
using namespace kilnet::git;
using namespace kilnet::node;
using namespace kilnet::localbuild;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::ms_of;
using bench::put;
using bench::run;
using bench::sh_quoted;

namespace {

// Files of a few hundred bytes, 100 per folder, like a source tree.
void fill(const fs::path& root, const std::string& prefix, int count) {
  std::string body(300, 'x');
  for (int i = 0; i < count; ++i) {
    fs::path dir = root / fmt::format("{}d{}", prefix, i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    put(dir / fmt::format("f{}.txt", i), fmt::format("{}{}\n{}", prefix, i, body));
  }
}

const char* GITENV = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";

void bench_repo(const fs::path& root, int files) {
  fs::path repo = root / fmt::format("r{}", files);
  fs::path tmp = root / "state/tmp";
  fs::create_directories(repo);
  fill(repo, "", files);
  std::string g = std::string(GITENV) + "git -C " + sh_quoted(repo.string()) + " -c user.name=b -c user.email=b@b ";
  run(g + "init -q && " + g + "add -A && " + g + "commit -q -m gen");
  // Let the index stop being racily clean, as it would be in daily use.
  ::sleep(1);
  run(g + "status --porcelain");

  Git git("git");
  fs::path ref_index = root / "ref-index";
  std::string reference = "cp " + sh_quoted((repo / ".git/index").string()) + " " + sh_quoted(ref_index.string()) + " && GIT_INDEX_FILE=" +
                          sh_quoted(ref_index.string()) + " git -C " + sh_quoted(repo.string()) + " add -A && GIT_INDEX_FILE=" +
                          sh_quoted(ref_index.string()) + " git -C " + sh_quoted(repo.string()) + " write-tree && rm -f " +
                          sh_quoted(ref_index.string());
  KeyRequest req{repo, {"cargo", "build"}, {{"RUSTFLAGS", "-O"}}, {"cpu"}, tmp};
  int reps = files >= 100000 ? 3 : 7;

  auto measure = [&](const char* scenario) {
    double ref = median([&] { run(reference); }, reps);
    double tree = median([&] { (void)kilnet::test::staged_tree(git, repo, true, tmp); }, reps);
    double key = median([&] { (void)compute_key(git, req); }, reps);
    double snap = median([&] { (void)snapshot(git, repo, false, true, tmp); }, reps);
    std::printf("%7d  %-13s %9.1f %9.1f %6.2fx %9.1f %6.2fx %9.1f %6.2fx\n", files, scenario, ref, tree, tree / ref,
                key, key / ref, snap, snap / ref);
    std::fflush(stdout);
  };

  measure("clean");
  std::vector<fs::path> modified;
  for (int i = 0; i < 10; ++i) {
    int n = i * (files / 10);
    modified.push_back(repo / fmt::format("d{}", n / 100) / fmt::format("f{}.txt", n));
    put(modified.back(), "modified " + std::to_string(i) + "\n");
  }
  measure("10 modified");
  run(g + "checkout -q -- .");
  fill(repo, "new", 1000);
  measure("1k untracked");

  // A large untracked file that changes between builds (a data file, a
  // core dump): what the key costs, and what it leaves in the repository.
  std::string blob(20u << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : blob) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  int gen = 0;
  auto rewrite = [&] {
    std::memcpy(blob.data(), &++gen, sizeof gen);
    put(repo / "big.bin", blob);
  };
  auto store_bytes = [&] {
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(repo / ".git/objects"))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  };
  uint64_t before = store_bytes();
  double key = median([&] { rewrite(); (void)compute_key(git, req); }, reps);
  double grew = static_cast<double>(store_bytes() - before) / 1e6 / reps;
  double ref = median([&] { rewrite(); run(reference); }, reps);
  std::printf("%7d  %-13s %9.1f %9s %7s %9.1f %6.2fx   .git grew %.1f MB per key\n", files, "20MB changing", ref, "-",
              "", key, key / ref, grew);
  std::fflush(stdout);
  fs::remove(repo / "big.bin");
}

// Rounds alternate the reference and the key, so that both see the same
// load; medians of each.
void bench_small(const fs::path& root) {
  fs::path repo = root / "small";
  fs::path tmp = root / "state/tmp";
  fs::create_directories(repo);
  fill(repo, "", 200);
  std::string g = std::string(GITENV) + "git -C " + sh_quoted(repo.string()) + " -c user.name=b -c user.email=b@b ";
  run(g + "init -q && " + g + "add -A && " + g + "commit -q -m gen");

  const std::vector<std::string> flock = {"flock", (root / "lockfile").string(), "true"};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  Git git("git");
  KeyRequest req{repo, {"cargo", "build"}, {{"RUSTFLAGS", "-O"}}, {"cpu"}, tmp};
  constexpr int rounds = 100;
  // An index written a while ago, as in daily use; or, with `touched`, one
  // written an instant before every key (git just ran), which costs the key
  // a second status.
  auto measure = [&](const char* scenario, bool touched) {
    run(g + "status --porcelain");
    ::sleep(3);
    std::vector<double> ref, key, tree;
    for (int i = 0; i < rounds; ++i) {
      if (touched) ::utimensat(AT_FDCWD, (repo / ".git/index").c_str(), nullptr, 0);
      ref.push_back(ms_of([&] { bench::wait_code(bench::spawn(flock, env, bench::Stdio{})); }));
      key.push_back(ms_of([&] {
        if (!compute_key(git, req)) throw std::runtime_error("no key");
      }));
      tree.push_back(ms_of([&] { (void)git.work_tree(repo, tmp); }));
    }
    auto mid = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double r = mid(ref), k = mid(key), t = mid(tree);
    std::printf("%-14s %9.2f %9.2f %6.2fx %9.2f %6.2fx\n", scenario, r, k, k / r, t, t / r);
    std::fflush(stdout);
  };
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("Coalescing key in a 200-file repository (median ms of %d paired rounds, load %.1f); "
              "reference = flock FILE true\n", rounds, load[0]);
  std::printf("%-14s %9s %9s %7s %9s %7s\n", "state", "flock", "key", "ratio", "tree", "ratio");
  measure("clean", false);
  put(repo / "d1" / "f150.txt", "modified\n");
  measure("1 modified", false);
  measure("1 mod., index", true);
  run(g + "checkout -q -- .");
  put(repo / "d0" / "new.txt", "untracked\n");
  measure("1 untracked", false);
  fs::remove(repo / "d0" / "new.txt");
  std::printf("\n");
}

void bench_prune(const fs::path& root, int files) {
  // 10 repositories' target folders sharing the files, 4 KiB each.
  Dirs dirs{root / fmt::format("data{}", files), root / "state"};
  auto make = [&](const fs::path& cache) {
    std::string body(4096, 'c');
    for (int e = 0; e < 10; ++e) {
      fs::path entry = cache / fmt::format("repo{}", e) / "target-w0";
      for (int i = 0; i < files / 10; ++i) {
        fs::path dir = entry / fmt::format("deps{}", i / 200);
        if (i % 200 == 0) fs::create_directories(dir);
        put(dir / fmt::format("o{}", i), body);
      }
      put(entry / ".kilnet-used", std::to_string(e + 1));
    }
  };
  make(dirs.cache());
  fs::path copy = root / "rmcopy";
  make(copy);
  run("sync");  // both trees on disk, as a cache that has been around would be
  uint64_t bytes = 0;
  double scan = median([&] { bytes = prune_cache(dirs, UINT64_MAX).before; }, 3);
  double prune = ms_of([&] { (void)prune_cache(dirs, 0); });
  double rm = ms_of([&] { run("rm -rf " + sh_quoted(copy.string())); });
  std::printf("%7d  %8.1f MB %12.1f %12.1f %12.1f %6.2fx\n", files, static_cast<double>(bytes) / 1e6, scan, prune, rm,
              prune / rm);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int max = argc > 1 ? std::atoi(argv[1]) : 100000;
  try {
    kilnet::test::TmpDir root;
    bench_small(root.path());
    if (max <= 0) return 0;
    std::printf("Working-copy tree, coalescing key and snapshot (median ms); reference = cp index + "
                "git add -A + git write-tree\n");
    std::printf("%7s  %-13s %9s %9s %7s %9s %7s %9s %7s\n", "files", "state", "reference", "tree", "ratio", "key",
                "ratio", "snapshot", "ratio");
    for (int files : {1000, 10000, 100000})
      if (files <= max) bench_repo(root.path(), files);

    std::printf("\nCache pruning: 10 target folders of 4 KiB files; scan = nothing to remove, "
                "prune = budget 0 removes all; reference = rm -rf of the same tree (ms)\n");
    std::printf("%7s  %11s %12s %12s %12s %7s\n", "files", "size", "scan", "prune", "rm -rf", "ratio");
    for (int files : {1000, 10000, 100000})
      if (files <= max) bench_prune(root.path(), files);

    // Bytes do not matter, files do: sparse entries of 10 GiB each.
    Dirs sparse{root.path() / "sparse", root.path() / "state"};
    for (int e = 0; e < 10; ++e) {
      fs::path entry = sparse.cache() / fmt::format("repo{}", e) / "target-w0";
      fs::create_directories(entry);
      int fd = ::open((entry / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, off_t{10} << 30) != 0) throw std::runtime_error("ftruncate failed");
      ::close(fd);
    }
    uint64_t before = 0;
    double t = ms_of([&] { before = prune_cache(sparse, 1).before; });
    std::printf("%7d  %8.1f GB %12s %12.1f   (budget 1 GiB, 10 sparse files of 10 GiB)\n", 10,
                static_cast<double>(before) / 1e9, "-", t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_gitkey: %s\n", e.what());
    return 1;
  }
  return 0;
}
