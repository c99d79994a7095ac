// The coalescing key against `git status --porcelain --untracked-files=all`
// in the same working copy, rounds alternating so that both see the same
// load: 200 and 10,000 files, clean and with one file modified; then an
// ignore file of many-star lines (1,000 lines of "*a*a...*b", 8 untracked
// names of 201 letters), where matching every name against every line
// would take seconds: the key gives the decision to git once its matching
// budget is spent, so it stays within a few git statuses. Then the shapes
// of copies people have: a usual 200-line .gitignore with 20,000 build
// products beside 10,000 sources; a clean copy of 50,000 files; a few
// hundred anchored ignore lines; text=auto with CR LF files and 2,000 of
// them modified (objects loose, then packed); a 512 MiB untracked file; and how long a build waits for
// the key when a 16 GiB untracked file cannot be hashed within the cap.
//
// Usage: bench_keystatus [rounds] [row]   (default 40 rounds; with a row,
// only the rows whose name holds that text)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "localbuild/coalesce.hpp"
#include "git/git.hpp"

#include "support.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
using namespace kilnet::localbuild;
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

// `count` files of a few hundred bytes named "<stem><i><ext>", 100 a folder,
// under `root`; lines end in `eol`.
void fill(const fs::path& root, int count, const std::string& stem, const std::string& ext,
          const std::string& eol = "\n") {
  std::string body;
  for (int l = 0; l < 8; ++l) body += std::string(36, char('a' + l)) + eol;
  for (int i = 0; i < count; ++i) {
    const fs::path dir = root / fmt::format("d{}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    bench::put(dir / fmt::format("{}{}{}", stem, i, ext), fmt::format("{}{}", i, eol) + body);
  }
}

fs::path commit_all(const fs::path& repo) {
  // No gc behind our back: it would race the removal of the copy.
  const std::string g = std::string(GITENV) + "git -C " + bench::sh_quoted(repo.string()) +
                        " -c user.name=b -c user.email=b@b -c gc.auto=0 ";
  bench::run(g + "init -q && " + g + "add -A && " + g + "commit -q -m gen");
  return repo;
}

// About 200 lines of the ignore files projects carry (C, C++, Node,
// Python, Java, editors, systems), none of them anchored.
std::string usual_gitignore() {
  std::string out = "# Build products\n";
  for (const char* ext : {"o", "obj", "a", "lib", "so", "dylib", "dll", "exe", "out", "app", "d", "gch", "pch",
                          "ko", "elf", "ilk", "map", "exp", "lo", "la", "lai", "mod", "smod", "idb", "pdb",
                          "class", "jar", "war", "ear", "pyc", "pyo", "pyd", "egg", "whl", "log", "tmp", "temp",
                          "bak", "swp", "swo", "orig", "rej", "cache", "iml", "ipr", "iws", "sublime-workspace",
                          "tsbuildinfo", "eslintcache", "gcda", "gcno", "gcov", "profraw", "profdata", "dSYM",
                          "hex", "bin", "su", "idb", "tlog", "lastbuildstate", "nupkg", "snupkg", "vsix"})
    out += fmt::format("*.{}\n", ext);
  for (const char* dir : {"build", "builds", "dist", "out", "target", "bin", "obj", "node_modules", "bower_components",
                          "jspm_packages", "__pycache__", ".pytest_cache", ".mypy_cache", ".tox", ".nox", ".venv",
                          "venv", "env", ".eggs", "eggs", "parts", "sdist", "wheels", "htmlcov", ".coverage",
                          "coverage", ".nyc_output", ".gradle", ".idea", ".vscode", ".vs", "CMakeFiles",
                          "cmake-build-debug", "cmake-build-release", "Testing", "_deps", "DerivedData",
                          "xcuserdata", ".next", ".nuxt", ".cache", ".parcel-cache", ".serverless", ".dynamodb",
                          ".fusebox", ".yarn", "logs", "tmp", "temp", "[Dd]ebug", "[Rr]elease", "x64", "x86",
                          "[Aa][Rr][Mm]", "[Ll]og", "ipch", "Pods", "Carthage", "fastlane", ".terraform", ".bundle",
                          "vendor", "jspm", "web_modules", ".svelte-kit", ".docusaurus", ".angular", ".sass-cache"})
    out += fmt::format("{}/\n", dir);
  for (const char* name : {".DS_Store", "Thumbs.db", "ehthumbs.db", "Desktop.ini", "*~", ".*.swp", "npm-debug.log*",
                           "yarn-debug.log*", "yarn-error.log*", "lerna-debug.log*", ".pnpm-debug.log*",
                           "report.[0-9]*.[0-9]*.[0-9]*.[0-9]*.json", "pids", "*.pid", "*.seed", "*.pid.lock",
                           "lib-cov", ".lock-wscript", ".npm", ".env", ".env.local", ".env.*.local", "*.tgz",
                           ".yarn-integrity", "CMakeCache.txt", "cmake_install.cmake", "install_manifest.txt",
                           "compile_commands.json", "CTestTestfile.cmake", "Makefile.in", "*.egg-info",
                           ".installed.cfg", "MANIFEST", "pip-log.txt", "pip-delete-this-directory.txt",
                           "nosetests.xml", "coverage.xml", "*.cover", "*.py,cover", ".hypothesis", "*.mo", "*.pot",
                           "local_settings.py", "db.sqlite3", "instance", ".webassets-cache", ".scrapy",
                           "docs/_build/", ".pybuilder", "profile_default", "ipython_config.py", ".python-version",
                           "celerybeat-schedule", "*.sage.py", ".spyderproject", ".ropeproject", "site",
                           ".pyre", ".pytype", "cython_debug", "*.userprefs", "*.suo", "*.user", "*.userosscache",
                           "*.sln.docstates", "*.VisualState.xml", "TestResult.xml", "*_i.c", "*_p.c", "*_h.h",
                           "*.meta", "*.iobj", "*.ipdb", "*.pgc", "*.pgd", "*.rsp", "*.sbr", "*.tlb", "*.tli",
                           "*.tlh", "*.vspscc", "*.vssscc", ".builds", "*.pidb", "*.svclog", "*.scc", "*.psess",
                           "*.vsp", "*.vspx", "*.sap", "*.e2e", "$tf/", "*.gpState", "_ReSharper*/", "*.DotSettings.user",
                           "_TeamCity*", "*.coverage", "*.coveragexml", "_NCrunch_*", ".*crunch*.local.xml",
                           "nCrunchTemp_*", "*.mm.*", "AutoTest.Net/", ".sass-cache/", "[Ee]xpress/", "publish/",
                           "*.azurePubxml", "*.pubxml", "*.publishproj", "PublishScripts/", "*.nuget.props",
                           "*.nuget.targets"})
    out += fmt::format("{}\n", name);
  return out;
}

double mid(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string only;  // rows whose name holds it; empty: all

bool wanted(const std::string& what) { return only.empty() || what.find(only) != std::string::npos; }

// Median ms of the key and of git status, alternating.
void measure(const fs::path& root, const fs::path& repo, const std::string& what, int rounds) {
  if (!wanted(what)) return;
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
  std::string story;
  for (int i = 0; i < rounds; ++i) {
    ref.push_back(bench::ms_of([&] { bench::wait_code(bench::spawn(status, env, bench::Stdio{.out_fd = null_fd})); }));
    key.push_back(bench::ms_of([&] {
      auto pending = start_key(git, req, std::chrono::seconds(60));
      if (!pending.wait()) throw std::runtime_error("no key");
      story = pending.story();
    }));
  }
  ::close(null_fd);
  const double k = mid(key), r = mid(ref);
  // The road the key took (what follows the key in its story).
  const std::string road = story.substr(std::min(story.size(), story.find(" ") + 1), 60);
  std::printf("%-34s %9.2f %9.2f %7.2fx   %s\n", what.c_str(), r, k, k / r, road.c_str());
  std::fflush(stdout);
}

// The shapes of copies people have; big ones take fewer rounds.
void shapes(const fs::path& root, int rounds) {
  const int few = std::min(rounds, 15);
  if (wanted("usual .gitignore")) {
    const fs::path repo = root / "usual";
    fill(repo, 10000, "f", ".c");
    bench::put(repo / ".gitignore", usual_gitignore());
    commit_all(repo);
    fill(repo, 10000, "f", ".o");
    fill(repo, 10000, "f", ".d");
    measure(root, repo, "usual .gitignore, 20,000 products", few);
    fs::remove_all(repo);
  }
  if (wanted("50,000")) {
    const fs::path repo = root / "fifty";
    fill(repo, 50000, "f", ".txt");
    commit_all(repo);
    measure(root, repo, "50,000 files, clean", few);
    fs::remove_all(repo);
  }
  if (wanted("anchored")) {
    // Generated and vendored paths named one by one, the way a project
    // lists what its tools write into the tree.
    const fs::path repo = root / "anchored";
    fill(repo, 10000, "f", ".c");
    std::string lines;
    for (int i = 0; i < 100; ++i) {
      lines += fmt::format("/d{}/gen{}.c\n", i, i);
      lines += fmt::format("d{}/out{}/\n", i, i);
      lines += fmt::format("/third_party/lib{}/build*\n", i);
    }
    lines += "/d1*/f1*.tmp\n!/d1/f1.tmp\n";
    bench::put(repo / ".gitignore", lines);
    commit_all(repo);
    fill(repo, 1000, "u", ".c");  // untracked sources beside the tracked ones
    for (int i = 0; i < 100; i += 3) bench::put(repo / fmt::format("d{}/gen{}.c", i, i), "generated\n");
    measure(root, repo, "300 anchored lines, 1,000 untracked", few);
    fs::remove_all(repo);
  }
  if (wanted("text=auto")) {
    const fs::path repo = root / "crlf";
    fill(repo, 10000, "f", ".txt", "\r\n");
    bench::put(repo / ".gitattributes", "* text=auto\n");
    commit_all(repo);
    std::string body;
    for (int l = 0; l < 8; ++l) body += std::string(36, char('A' + l)) + "\r\n";
    for (int i = 0; i < 10000; i += 5)
      bench::put(repo / fmt::format("d{}/f{}.txt", i / 100, i), fmt::format("edited {}\r\n", i) + body);
    measure(root, repo, "text=auto, CR LF, 2,000 modified", few);
    // The objects packed, as a clone has them: the index's blobs are
    // read from the pack, not from 2,000 files.
    bench::run(std::string(GITENV) + "git -C " + bench::sh_quoted(repo.string()) + " gc -q");
    measure(root, repo, "text=auto, ... modified, packed", few);
    fs::remove_all(repo);
  }
  if (wanted("512 MiB")) {
    const fs::path repo = root / "huge";
    fill(repo, 200, "f", ".txt");
    commit_all(repo);
    std::string mib(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (auto& c : mib) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    {
      const int fd = ::open((repo / "data.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (int i = 0; i < 512; ++i)
        if (::write(fd, mib.data(), mib.size()) != static_cast<ssize_t>(mib.size())) throw std::runtime_error("short write");
      ::close(fd);
    }
    measure(root, repo, "512 MiB untracked file", std::min(rounds, 5));
    fs::remove_all(repo);
  }
  if (wanted("16 GiB")) {
    // Sparse: read at the speed of memory, more than the cap allows.
    const fs::path repo = root / "sparse";
    fill(repo, 200, "f", ".txt");
    commit_all(repo);
    const int fd = ::open((repo / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t{16} << 30) != 0) throw std::runtime_error("ftruncate failed");
    ::close(fd);
    bench::run(std::string(GITENV) + "git -C " + bench::sh_quoted(repo.string()) + " status --porcelain");
    ::sleep(2);
    Git git("git");
    const KeyRequest req{repo, {"cargo", "build"}, {{"RUSTFLAGS", "-O"}}, {"cpu"}, root / "state/tmp"};
    bool keyed = false;
    const double ms = bench::ms_of([&] { keyed = compute_key(git, req).has_value(); });
    std::printf("%-34s %9s %9.2f   (cap 8,000 ms; %s)\n", "16 GiB untracked file, key given up", "-", ms,
                keyed ? "a key" : "no key");
    std::fflush(stdout);
    fs::remove_all(repo);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  if (argc > 2) only = argv[2];
  try {
    kilnet::test::TmpDir root;
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // The user's settings: an empty file (a key that read /dev/null as
    // unknown settings would take git's road on every row).
    bench::put(root.path() / "gitconfig", "");
    ::setenv("GIT_CONFIG_GLOBAL", (root.path() / "gitconfig").c_str(), 1);
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("Coalescing key against git status --porcelain --untracked-files=all (median ms of %d paired rounds, "
                "load %.1f)\n",
                rounds, load[0]);
    std::printf("%-34s %9s %9s %8s\n", "working copy", "status", "key", "ratio");
    for (int files : {200, 10000}) {
      if (!wanted(fmt::format("{} files, clean", files)) && !wanted(fmt::format("{} files, one modified", files)))
        continue;
      const fs::path repo = make_repo(root.path(), fmt::format("r{}", files), files);
      measure(root.path(), repo, fmt::format("{} files, clean", files), rounds);
      bench::put(repo / "d1" / "f150.txt", "modified\n");
      measure(root.path(), repo, fmt::format("{} files, one modified", files), rounds);
    }
    // Many-star lines, every one matched against every untracked name.
    if (!wanted("many-star")) {
      shapes(root.path(), rounds);
      return 0;
    }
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
    shapes(root.path(), rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_keystatus: %s\n", e.what());
    return 1;
  }
  return 0;
}
