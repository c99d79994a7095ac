// Offloading end to end: this machine's only slot is held by a live build
// of the older tool, and a cargo build (a stand-in cargo on both sides)
// leaves the queue for a loopback sshd node; --no-offload keeps it here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "support/program.hpp"
#include "roads.hpp"
#include "support/gitrepo.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class Offload : public SshNodeTest {
 protected:
  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[resources]\ncpu = 1\n"
                                  "[offload]\nafter_s = 1\nmax_load_per_core = 1000\n"
                                  "[[node]]\nname = \"n1\"\nssh = \"n1\"\ntags = [\"rust\"]\n"
                                  "kilnet = \"" KILNET_BIN "\"\n");
    kilnet::test::make_repo(t / "repo", {{"Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\n"}});
    kilnet::test::write_script(t / "bin" / "cargo", "#!/bin/sh\necho \"cargo here $*\"\n");
    kilnet::test::write_script(home() / ".cargo" / "bin" / "cargo", "#!/bin/sh\necho \"cargo on the node $*\"\n");
    // A live build of the older tool holds this machine's only slot (its
    // entry written once it ran).
    old_build = start_process({.argv = {"sleep", "600"}});
    write_file(t / "legacy" / "kilnet-build.holders.d" / "old1" / "info",
               std::to_string(old_build.pid) + "|old build|" + std::to_string(::time(nullptr)) + "\n");
  }
  Proc old_build;

  // kilnet in the repository, the stand-in cargo first on its PATH.
  std::vector<std::string> env(const std::string& offload, int timeout_s) const {
    return SshNodeTest::env({"PATH=" + (t / "bin").string() + ":/usr/bin:/bin",
                             "KILNET_LOCKROOT=" + (t / "legacy").string(),
                             "KILNET_TIMEOUT=" + std::to_string(timeout_s), "KILNET_OFFLOAD=" + offload});
  }
  Ran kilnet(const std::vector<std::string>& args, const std::string& offload, int timeout_s = 4) const {
    return kilnet_in(t / "repo", args, env(offload, timeout_s));
  }
};

TEST_F(Offload, AQueuedCargoBuildGoesToTheFreeNode) {
  // The wait here is long; the build leaves it as soon as the node is offered.
  Ran r = kilnet({"cargo", "build"}, "1", 120);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("cargo on the node build"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("cargo here"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("kilnet: offload \u2192 n1: queued here for "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(products stay on n1; --no-offload builds here)"), std::string::npos) << r.err;
}

// Ctrl-C or SIGTERM sent to kilnet while its build runs on the offload node
// stops that build (grandchildren too) and ends kilnet with 128+n; the cut
// session is not a failed offload to make up for by building here.
TEST_F(Offload, AStopEndsTheOffloadedBuildAndNothingRunsHere) {
  int n = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ++n;
    const fs::path pids = t / ("pids." + std::to_string(n));
    // Only the build waits; the node's probe asks for cargo's version.
    kilnet::test::write_script(home() / ".cargo" / "bin" / "cargo",
                         "#!/bin/sh\ncase \"$1\" in build) ;; *) echo \"cargo 1.0.0\"; exit 0;; esac\n"
                         "sh -c 'echo $$ >> " + pids.string() + "; exec sleep 300'\necho after\n");
    const fs::path out = t / ("out." + std::to_string(n)), err = t / ("err." + std::to_string(n));
    Proc k = roads::start({KILNET_BIN, "cargo", "build"}, env("1", 120), t / "repo", out, err);
    ASSERT_TRUE(kilnet::test::eventually([&] { return !kilnet::test::read_file(pids).empty(); }, std::chrono::seconds(120)))
        << kilnet::test::read_file(err);
    const pid_t grandchild = std::stoi(kilnet::test::read_file(pids));
    ::kill(k.pid, sig);
    EXPECT_EQ(k.wait(), 128 + sig) << kilnet::test::read_file(err);
    EXPECT_NE(kilnet::test::read_file(err).find("kilnet: offload \u2192 n1: "), std::string::npos) << kilnet::test::read_file(err);
    EXPECT_TRUE(kilnet::test::eventually([&] { return kilnet::test::gone(grandchild); }, std::chrono::seconds(60)));
    EXPECT_EQ(kilnet::test::read_file(out).find("cargo here"), std::string::npos) << kilnet::test::read_file(out);
    EXPECT_EQ(kilnet::test::read_file(err).find("building here"), std::string::npos) << kilnet::test::read_file(err);
    // The node's only slot is free again: the next build there gets it.
    Ran next = kilnet({"--node", "n1", "true"}, "0", 30);
    EXPECT_EQ(next.status, 0) << next.err;
  }
}

TEST_F(Offload, NoOffloadKeepsItHere) {
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--no-offload", "cargo", "build"}, "1"}, {{"cargo", "build"}, " 0 "}}) {
    Ran r = kilnet(args, env);
    EXPECT_EQ(r.status, 75) << r.err << r.out;  // timed out waiting here
    EXPECT_EQ(r.err.find("offload"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("cargo on the node"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kilnet::test
