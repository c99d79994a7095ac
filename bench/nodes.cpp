// Reaching nodes as users do, against real sshd nodes on 127.0.0.1 that run
// this kilnet as their agent: `kilnet --list-nodes` and `kilnet --status`
// with one node, each against `ssh <node> true` (one connection and a
// command, the floor of anything that asks a node); and the node list with
// four nodes against one, which probing in parallel keeps near 1x (four
// ssh connections at once, shown for scale, are what it cannot go below).
// Needs root and sshd (scripts/setup installs it). Figures are medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"
#include "support/sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 15;

double median_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return bench::median_run_ms(kRuns, argv, env);
}

std::string nodes_config(int count) {
  std::string s = "[local]\nname = \"box\"\n";
  for (int i = 1; i <= count; ++i)
    s += fmt::format("[[node]]\nname = \"n{0}\"\nssh = \"n{0}\"\nkilnet = \"{1}\"\n", i, KILNET_BIN);
  return s;
}

}  // namespace

int main() {
  kilnet::test::TmpDir dir;
  kilnet::test::SshNodes nodes(dir.path(), 4);
  if (!nodes.skip.empty()) {
    fmt::print("skipped: {}\n", nodes.skip);
    return 0;
  }
  const auto env = bench::node_env(dir.path(), dir.path() / "config.toml", nodes.kilnet_ssh());
  auto with_config = [&](int count) {
    const auto file = dir.path() / fmt::format("nodes{}.toml", count);
    kilnet::test::write_file(file, nodes_config(count));
    return bench::node_env(dir.path(), file, nodes.kilnet_ssh());
  };
  const auto one = with_config(1);
  const auto four = with_config(4);
  const std::filesystem::path cfg = dir.path() / "ssh_config";

  const double ssh = median_ms({"ssh", "-F", cfg.string(), "n1", "true"}, env);
  const double list1 = median_ms({KILNET_BIN, "--list-nodes"}, one);
  const double status1 = median_ms({KILNET_BIN, "--status"}, one);
  const double list4 = median_ms({KILNET_BIN, "--list-nodes"}, four);
  // The floor of four at once: four ssh connections in parallel.
  const std::string par = fmt::format("for n in n1 n2 n3 n4; do ssh -F {} $n true & done; wait", cfg.string());
  const double ssh4 = median_ms({"/bin/sh", "-c", par}, env);

  fmt::print("ssh n1 true                   {:8.1f} ms\n", ssh);
  fmt::print("kilnet --list-nodes (1 node)  {:8.1f} ms  {:.2f}x ssh true\n", list1, list1 / ssh);
  fmt::print("kilnet --status (1 node)      {:8.1f} ms  {:.2f}x ssh true\n", status1, status1 / ssh);
  fmt::print("kilnet --list-nodes (4 nodes) {:8.1f} ms  {:.2f}x one node\n", list4, list4 / list1);
  fmt::print("4 x ssh true in parallel      {:8.1f} ms  {:.2f}x ssh true (the floor of the line above)\n", ssh4,
             ssh4 / ssh);
  return 0;
}
