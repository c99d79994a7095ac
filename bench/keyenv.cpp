// The coalescing key's own cost (the digest of the request, without git)
// when it holds the whole environment, against the earlier rule that kept
// only variables with 21 build-tool prefixes. Measured for this process's
// environment and for a large one (300 variables, about 30 KB), and next
// to the git work that precedes it in a 200-file repository, so the
// difference can be read against what a piped build pays anyway.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "localbuild/coalesce.hpp"
#include "platform/environment.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kilnet::git::EnvPairs;

// The earlier rule, kept here only to compare with.
constexpr std::string_view OLD_PREFIXES[] = {
    "CARGO_",      "RUST",      "CC",         "CXX",           "CFLAGS",         "CXXFLAGS",
    "CPPFLAGS",    "LDFLAGS",   "SDKROOT",    "DEVELOPER_DIR", "MACOSX_DEPLOYMENT_TARGET",
    "IPHONEOS_DEPLOYMENT_TARGET", "NODE_ENV", "npm_config_",   "PKG_CONFIG",     "ZIG_",
    "GOFLAGS",     "GOOS",      "GOARCH",     "CGO_",          "KILNET_LOCK",
};

// Keeps variables whose name starts with any listed prefix, in their original order. Matching is
// by prefix only, so "CC" also keeps CCACHE_DIR, and "RUST" keeps RUSTUP_HOME as well as
// RUSTFLAGS.
EnvPairs old_pick(const EnvPairs& env) {
  EnvPairs out;
  for (const auto& kv : env)
    if (std::any_of(std::begin(OLD_PREFIXES), std::end(OLD_PREFIXES),
                    [&](std::string_view p) { return std::string_view(kv.first).starts_with(p); }))
      out.push_back(kv);
  return out;
}

// Each entry is split at its first '=', so "A=b=c" becomes ("A", "b=c"). Entries with no '=' are
// skipped.
EnvPairs process_env() {
  EnvPairs out;
  for (char* const* e = kilnet::platform::environment(); *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// Each added variable is about 5 to 7 name bytes plus 90 value bytes, so 300 of them add roughly
// 29 KB on top of the process environment. The two flag variables match old prefixes, so the
// earlier rule keeps something as well.
EnvPairs big_env() {
  EnvPairs out = process_env();
  for (int i = 0; i < 300; ++i)
    out.emplace_back("VAR_" + std::to_string(i), std::string(90, static_cast<char>('a' + i % 26)));
  out.emplace_back("RUSTFLAGS", "-C target-cpu=native");
  out.emplace_back("CFLAGS", "-O2 -g");
  return out;
}

// Runs 7 rounds of reps calls each and records each round's mean per call in microseconds. It
// returns the median, the fourth of the seven sorted values.
template <class F>
double per_call_us(F f, int reps) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reps);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

// Adding every result into a volatile keeps the compiler from dropping the measured calls.
volatile size_t sink = 0;

// The earlier rule's timing calls old_pick inside the loop, so its figure includes the cost of
// filtering on every call.
void compare(const char* what, const EnvPairs& env) {
  const std::vector<std::string> argv{"cargo", "build", "--release"};
  const std::vector<std::string> res{"cpu", "cargo-target:/w/target"};
  const std::string tree(40, 'a');
  double old_us = per_call_us(
      [&] { sink += kilnet::localbuild::coalesce_key(tree, tree, "/w", "", argv, old_pick(env), res).size(); }, 2000);
  double new_us =
      per_call_us([&] { sink += kilnet::localbuild::coalesce_key(tree, tree, "/w", "", argv, env, res).size(); }, 2000);
  size_t bytes = 0;
  // Two extra bytes per variable count the '=' and the terminating NUL of a NAME=VALUE entry.
  for (const auto& [k, v] : env) bytes += k.size() + v.size() + 2;
  std::printf("%-28s %4zu variables, %6zu bytes: earlier rule %7.1f us, whole environment %7.1f us (x%.2f)\n", what,
              env.size(), bytes, old_us, new_us, new_us / old_us);
}

}  // namespace

int main() {
  compare("this process's environment", process_env());
  compare("a large environment", big_env());

  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  for (int i = 0; i < 200; ++i) std::ofstream(repo / ("f" + std::to_string(i) + ".txt")) << "source " << i << "\n";
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b -C " +
                          repo.string();
  if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm first").c_str()) != 0) return 1;
  // Rewriting f7.txt after the commit gives the key a working copy with one modified file.
  std::ofstream(repo / "f7.txt") << "edited\n";
  kilnet::localbuild::KeyRequest req{repo, {"make"}, process_env(), {"cpu"}, dir / "tmp"};
  kilnet::git::Git g;
  // Each round holds 20 calls; dividing microseconds by 1000 gives milliseconds. value_or("")
  // counts a missing key as zero bytes rather than failing.
  double whole_ms = per_call_us([&] { sink += kilnet::localbuild::compute_key(g, req).value_or("").size(); }, 20) / 1000;
  std::printf("the whole key in a 200-file repository, one file modified: %.2f ms\n", whole_ms);
  std::error_code ec;
  // The error_code overload makes a failed removal return quietly instead of throwing.
  fs::remove_all(dir, ec);
  return 0;
}
