// Source preparation for a remote build on a generated repository (10k
// files): clean, and with 1,000 modified files; against git's own
// `git stash create` and `add -A` + `write-tree` on a scratch index of the
// same state. Then the committed-secret check: a first scan of the history
// and a remembered commit, against `git rev-list --objects` of that history.
//
// Usage: bench_source [files]   (default 10000)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remote/secrets.hpp"
#include "remote/source.hpp"

#include "support.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
namespace config = kilnet::config;
using namespace kilnet::remote;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::ms_of;
using bench::put;
using bench::run;
using bench::sh_quoted;

namespace {

// Groups files 100 to a directory by integer division, so file 1234 is d12/f1234.txt and files 0
// to 99 share d0.
fs::path file_of(const fs::path& repo, int i) { return repo / fmt::format("d{}", i / 100) / fmt::format("f{}.txt", i); }

// Each file holds its own index on the first line and then 300 'x' characters, so every file has
// distinct content. A directory is created only when i is a multiple of 100, which is the first
// index of each directory, so the loop relies on counting upward from 0.
void fill(const fs::path& repo, int count) {
  std::string body(300, 'x');
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 0) fs::create_directories(file_of(repo, i).parent_path());
    put(file_of(repo, i), fmt::format("{}\n{}", i, body));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  try {
    kilnet::test::TmpDir root;
    fs::path repo = root.path() / "repo";
    fs::create_directories(repo);
    fill(repo, files);
    // Every git command gets this prefix. It ignores the system and global git configuration so
    // that user settings cannot change the timings, and it passes the identity with -c so that
    // commits work without any configuration.
    std::string g = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C " + sh_quoted(repo.string()) +
                    " -c user.name=b -c user.email=b@b ";
    run(g + "init -q && " + g + "add -A && " + g + "commit -q -m gen");
    ::sleep(1);  // past git's racy-clean window, as a repository in daily use is
    // git status refreshes the index's cached file stats once the racy window has passed, so the
    // measured runs start from a settled index.
    run(g + "status --porcelain");

    fs::path state = root.path() / "state";
    config::Config cfg;
    // The state directory sits under the temporary root. HOME points at a path that does not
    // exist, so no per-user files are found.
    config::EnvLookup env = config::fixed_env({{"KILNET_STATE_DIR", state.string()}, {"HOME", "/nonexistent"}});
    std::vector<std::string> argv_make{"make"};
    fs::path scratch = root.path() / "ref-index";
    std::string stash = g + "stash create";
    // The reference copies the repository's index to a scratch file and points GIT_INDEX_FILE at
    // it. This way add -A never rewrites the real index that prepare_source and stash create read,
    // and the scratch file is removed after each run.
    std::string write_tree = "cp " + sh_quoted((repo / ".git/index").string()) + " " + sh_quoted(scratch.string()) +
                             " && GIT_INDEX_FILE=" + sh_quoted(scratch.string()) + " " + g + "add -A && GIT_INDEX_FILE=" +
                             sh_quoted(scratch.string()) + " " + g + "write-tree && rm -f " + sh_quoted(scratch.string());

    std::printf("prepare_source on %d files (median ms of 7)\n", files);
    std::printf("%-14s %10s %8s %12s %8s %12s %8s\n", "state", "prepare", "", "stash create", "ratio", "write-tree",
                "ratio");
    // Each of the three commands runs 7 times and reports its median, and a ratio above 1 means
    // prepare_source was slower than the git reference. A failed prepare_source throws, which ends
    // the bench through the handler in main.
    auto measure = [&](const char* scenario) {
      double prep = median(
          [&] {
            auto src = prepare_source(cfg, repo, argv_make, false, true, false, env);
            if (!src) throw std::runtime_error(src.error());
          },
          7);
      double st = median([&] { run(stash); }, 7);
      double wt = median([&] { run(write_tree); }, 7);
      std::printf("%-14s %10.1f %8s %12.1f %7.2fx %12.1f %7.2fx\n", scenario, prep, "", st, prep / st, wt, prep / wt);
      std::fflush(stdout);
    };
    measure("clean");
    // Up to 1000 files are modified, evenly spaced by the stride files / min(files, 1000). With
    // 10000 files the stride is 10, so files 0, 10 and so on up to 9990 change. With 1500 files
    // the stride is 1, so only files 0 to 999 change.
    for (int i = 0; i < std::min(files, 1000); ++i) put(file_of(repo, i * (files / std::min(files, 1000))), "m\n");
    measure("1000 modified");

    // The secret check over a history of 200 commits.
    run(g + "checkout -q -- .");
    // Each of the 200 commits rewrites one already-tracked file, so commit -am picks it up.
    // Together with the initial commit this gives the 201 commits printed below.
    for (int c = 0; c < 200; ++c) {
      put(file_of(repo, c), fmt::format("commit {}\n", c));
      run(g + "commit -q -am c" + std::to_string(c));
    }
    // The source is prepared once after the history exists, because the secret check needs its
    // repo_id and the prepared source.
    auto src = prepare_source(cfg, repo, argv_make, false, true, false, env);
    if (!src) throw std::runtime_error(src.error());
    // The remembered scan result is stored per state directory, repository id and allow-list key.
    fs::path memory = scan_memory_path(state, src->repo_id, allow_key(cfg.secrets.allow));
    double first = median(
        [&] {
          // The memory is deleted before every run, so each run scans the whole history instead of
          // finding a remembered commit.
          fs::remove(memory);
          // A returned message means the check refused the source, and that aborts the bench.
          if (auto refused = refuse_committed_secrets(cfg, *src, "bench", env)) throw std::runtime_error(*refused);
        },
        5);
    // The last first-scan run left its memory in place, so every run here takes the
    // remembered-commit path. The result is ignored.
    double remembered = median([&] { (void)refuse_committed_secrets(cfg, *src, "bench", env); }, 7);
    double revlist = median([&] { run(g + "rev-list --objects HEAD"); }, 5);
    std::printf("\ncommitted-secret check, %d files, 201 commits (median ms)\n", files);
    std::printf("%-28s %10.1f   reference git rev-list --objects HEAD %8.1f  ratio %6.2fx\n", "first scan", first,
                revlist, first / revlist);
    std::printf("%-28s %10.3f\n", "remembered commit (no git)", remembered);
  } catch (const std::exception& e) {
    // Any failure, from git, from prepare_source or from the secret check, reaches this point and
    // exits with code 1.
    std::fprintf(stderr, "bench_source: %s\n", e.what());
    return 1;
  }
  return 0;
}
