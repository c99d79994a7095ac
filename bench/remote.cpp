// One remote build as users start it, against a real sshd node on 127.0.0.1
// running this kilnet as its agent: `kilnet --node n1 true` in a clean
// repository against its floor, `ssh n1 true` plus a `git push` of the same
// commit into a bare repository on the node; the same with 1,000 modified
// files (the snapshot and its push); and receiving a 1 GiB artifact against
// `ssh n1 cat` of the file. Needs root and sshd. Figures are medians.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"
#include "support/sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::function<void()>& before = {}) {
  return bench::median_run_ms(runs, argv, env, {}, before);
}

}  // namespace

int main() {
  kilnet::test::TmpDir dir;
  kilnet::test::SshNodes nodes(dir.path(), 1);
  if (!nodes.skip.empty()) {
    fmt::print("skipped: {}\n", nodes.skip);
    return 0;
  }
  const auto cfg_file = dir.path() / "remote.toml";
  kilnet::test::write_file(nodes.nodes[0].home / ".kilnet" / "config.toml", "[local]\nname = \"n1\"\n");
  kilnet::test::write_file(cfg_file, fmt::format("[local]\nname = \"box\"\n[[node]]\nname = \"n1\"\nssh = \"n1\"\n"
                                           "kilnet = \"{}\"\n",
                                           KILNET_BIN));
  const auto env = bench::node_env(dir.path(), cfg_file, nodes.kilnet_ssh());
  const std::string ssh_cfg = (dir.path() / "ssh_config").string();

  // A clean repository with a few hundred files.
  const auto repo = dir.path() / "repo";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1000; ++i) files[fmt::format("src/f{}.txt", i)] = fmt::format("file {}\n", i);
  kilnet::test::make_repo(repo, files);
  const auto bare = nodes.nodes[0].home / "floor.git";
  kilnet::test::must("git init -q --bare " + kilnet::test::quote(bare.string()));
  auto in_repo = [&](std::vector<std::string> argv) {
    std::vector<std::string> cmd{"/bin/sh", "-c", "cd " + kilnet::test::quote(repo.string()) + " && exec \"$@\"", "sh"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
  };
  int n = 0;
  const std::string floor = fmt::format(
      "ssh -F {0} n1 true && cd {1} && GIT_SSH_COMMAND='ssh -F {0}' git push -q --force n1:{2} HEAD:refs/heads/b$$",
      ssh_cfg, kilnet::test::quote(repo.string()), bare.string());
  const double floor_ms = median_ms(9, {"/bin/sh", "-c", floor}, env);
  const double clean_ms = median_ms(9, in_repo({KILNET_BIN, "--node", "n1", "true"}), env);
  // 1,000 modified files, different each time so every run makes a new snapshot.
  auto modify = [&] {
    ++n;
    for (int i = 0; i < 1000; ++i) kilnet::test::write_file(repo / fmt::format("src/f{}.txt", i), fmt::format("v{} {}\n", n, i));
  };
  const double dirty_ms = median_ms(5, in_repo({KILNET_BIN, "--node", "n1", "true"}), env, modify);

  // A 1 GiB artifact, made on the node and brought back.
  const auto big = nodes.nodes[0].home / "big.bin";
  kilnet::test::must("head -c 1073741824 /dev/urandom > " + kilnet::test::quote(big.string()));
  const double cat_ms =
      median_ms(3, {"/bin/sh", "-c", fmt::format("ssh -F {} n1 cat {} > /dev/null", ssh_cfg, big.string())}, env);
  const double art_ms = median_ms(3,
                                  in_repo({KILNET_BIN, "--node", "n1", "--artifact", "big.bin", "--out",
                                           (dir.path() / "out").string(), "sh", "-c",
                                           "ln -f " + big.string() + " big.bin 2>/dev/null || cp " + big.string() +
                                               " big.bin"}),
                                  env);
  // The build's own copy of the file is part of the remote figure; show it.
  const double cp_ms = median_ms(3, {"cp", big.string(), (dir.path() / "copy.bin").string()}, env);

  fmt::print("ssh n1 true + git push (floor)   {:8.1f} ms\n", floor_ms);
  fmt::print("kilnet --node n1 true (clean)    {:8.1f} ms  {:.2f}x floor\n", clean_ms, clean_ms / floor_ms);
  fmt::print("  with 1,000 modified files      {:8.1f} ms  {:.2f}x floor\n", dirty_ms, dirty_ms / floor_ms);
  fmt::print("ssh n1 cat 1 GiB                 {:8.1f} ms\n", cat_ms);
  fmt::print("1 GiB artifact back              {:8.1f} ms  {:.2f}x ssh cat (cp of the file on the node: {:.1f} ms)\n",
             art_ms, art_ms / cat_ms, cp_ms);
  return 0;
}
