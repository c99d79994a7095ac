// The fan-out as users run it, against real sshd nodes on 127.0.0.1 running
// this kilnet as their agent: `kilnet --nodes here,n1,n2 -- true` against
// the slowest single node alone (`kilnet --node n1 -- true` or n2, whichever
// is slower), which running every node at once should keep near 1x.
// Needs root and sshd (scripts/setup installs it). Figures are medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"
#include "support/gitrepo.hpp"
#include "support/sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 9;

double median_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& cwd) {
  return bench::median_run_ms(kRuns, argv, env, cwd);
}

}  // namespace

int main() {
  kilnet::test::TmpDir dir;
  kilnet::test::SshNodes nodes(dir.path(), 2);
  if (!nodes.skip.empty()) {
    fmt::print("skipped: {}\n", nodes.skip);
    return 0;
  }
  const auto file = dir.path() / "nodes.toml";
  kilnet::test::write_file(file, fmt::format("[local]\nname = \"box\"\n"
                                       "[[node]]\nname = \"n1\"\nssh = \"n1\"\nkilnet = \"{0}\"\n"
                                       "[[node]]\nname = \"n2\"\nssh = \"n2\"\nkilnet = \"{0}\"\n",
                                       KILNET_BIN));
  const auto env = bench::node_env(dir.path(), file, nodes.kilnet_ssh());
  const auto repo = dir.path() / "repo";
  kilnet::test::make_repo(repo, {{"a.txt", "a\n"}});

  const double n1 = median_ms({KILNET_BIN, "--node", "n1", "--", "true"}, env, repo);
  const double n2 = median_ms({KILNET_BIN, "--node", "n2", "--", "true"}, env, repo);
  const double slowest = std::max(n1, n2);
  const double fan = median_ms({KILNET_BIN, "--nodes", "here,n1,n2", "--", "true"}, env, repo);

  fmt::print("kilnet --node n1 -- true               {:8.1f} ms\n", n1);
  fmt::print("kilnet --node n2 -- true               {:8.1f} ms\n", n2);
  fmt::print("kilnet --nodes here,n1,n2 -- true      {:8.1f} ms  {:.2f}x the slowest single node (goal <= 1.2x)\n",
             fan, fan / slowest);
  return 0;
}
