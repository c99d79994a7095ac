// The fan-out end to end: this machine and two real sshd nodes on 127.0.0.1
// running the built kilnet as their agent, plus a dead one. Prefixed lines,
// the table, the JSON document, the exit rule and --then.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/program.hpp"
#include "roads.hpp"
#include "support/gitrepo.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class Fanout : public SshNodeTest {
 protected:
  Fanout() : SshNodeTest(2) {}

  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[resources]\ncpu = 2\n"
                                  "[[node]]\nname = \"n1\"\nssh = \"n1\"\nkilnet = \"" KILNET_BIN "\"\n"
                                  "[[node]]\nname = \"n2\"\nssh = \"n2\"\nkilnet = \"" KILNET_BIN "\"\n"
                                  "[[node]]\nname = \"dead\"\nssh = \"dead\"\n");
    kilnet::test::make_repo(t / "repo", {{"a.txt", "committed\n"}});
  }

  // kilnet run in the repository.
  Ran kilnet(const std::vector<std::string>& args) const { return kilnet_in(t / "repo", args); }
};

TEST_F(Fanout, HereAndTwoNodesLinesTableAndThen) {
  const std::string ran = (t / "then-ran").string();
  Ran r = kilnet({"--nodes", "here,n1,n2,n1", "--then", "touch " + ran, "--", "sh", "-c",
                  "cat a.txt; echo two; printf tail"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Nodes' lines interleave; each node's own lines arrive whole and in order.
  for (const std::string n : {"box", "n1 ", "n2 "}) {
    const size_t first = r.out.find("[" + n + "] committed\n");
    const size_t second = r.out.find("[" + n + "] two\n");
    const size_t third = r.out.find("[" + n + "] tail\n");
    ASSERT_NE(first, std::string::npos) << n << r.out;
    ASSERT_NE(second, std::string::npos) << n << r.out;
    ASSERT_NE(third, std::string::npos) << n << r.out;
    EXPECT_LT(first, second) << n << r.out;
    EXPECT_LT(second, third) << n << r.out;
  }
  const std::string head = kilnet::test::git(t / "repo", "rev-parse HEAD");
  EXPECT_NE(r.out.find("\nkilnet fan-out: `sh -c cat a.txt; echo two; printf tail` at " + head.substr(0, 12) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nnode  result   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbox   ok   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nn1    ok   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nn2    ok   "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("kilnet: fan-out of `sh -c cat a.txt; echo two; printf tail` on box, n1, n2: "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(ran));  // every node succeeded
}

TEST_F(Fanout, ADeadNodeIsAnErrorRowAnd69) {
  const std::string ran = (t / "then-ran").string();
  Ran r = kilnet({"--nodes", "n1,dead", "--json", "--then", "touch " + ran, "--", "true"});
  EXPECT_EQ(r.status, 69) << r.err << r.out;
  EXPECT_FALSE(fs::exists(ran));
  // Standard output is the document alone.
  ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  auto doc = nlohmann::json::parse(r.out);
  const std::string last = r.out;
  EXPECT_EQ(doc["commit"], kilnet::test::git(t / "repo", "rev-parse HEAD"));
  EXPECT_EQ(doc["dirty"], false);
  ASSERT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["results"][0]["code"], 0);
  EXPECT_EQ(doc["results"][1]["node"], "dead");
  EXPECT_TRUE(doc["results"][1].contains("error")) << last;
}

TEST_F(Fanout, HeadBuildsTheWorkingCopyHereAndSaysSo) {
  write_file(t / "repo" / "a.txt", "changed\n");
  Ran r = kilnet({"--nodes", "here,n1", "--head", "--json", "--", "cat", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // With --json the builds' lines go to standard error.
  EXPECT_NE(r.err.find("[box] changed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[n1 ] committed\n"), std::string::npos) << r.err;
  const std::string head = kilnet::test::git(t / "repo", "rev-parse HEAD");
  ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["results"][0]["commit"], head);
  EXPECT_EQ(doc["results"][0]["notes"], nlohmann::json::array({"built the working copy here, not " + head.substr(0, 12)}));
}

// Ctrl-C or SIGTERM, sent to kilnet alone, stops the fan-out's builds on
// every node, this machine's included, grandchildren too. kilnet ends after
// this machine's build with 128+n, its slot is free, and the node's build
// goes with the session.
TEST_F(Fanout, AStopSentToKilnetEndsEveryNodesBuild) {
  const std::vector<std::string> env = SshNodeTest::env();
  int n = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ++n;
    const fs::path pids = t / ("pids." + std::to_string(n));
    // Each node's grandchild records its pid and its folder.
    const std::string build = "sh -c 'echo $$ $PWD >> " + pids.string() + "; exec sleep 300'; echo after";
    Proc k = roads::start({KILNET_BIN, "--nodes", "here,n1", "--", "sh", "-c", build}, env,
                                                 t / "repo", t / ("out." + std::to_string(n)),
                                                 t / ("err." + std::to_string(n)));
    auto recorded = [&] {
      std::vector<std::pair<pid_t, std::string>> out;
      std::istringstream in(read_file(pids));
      for (std::string l; std::getline(in, l);) {
        const size_t sp = l.find(' ');
        if (sp != std::string::npos) out.emplace_back(std::stoi(l.substr(0, sp)), l.substr(sp + 1));
      }
      return out;
    };
    ASSERT_TRUE(kilnet::test::eventually([&] { return recorded().size() == 2; }, std::chrono::seconds(120)))
        << read_file(t / ("err." + std::to_string(n)));
    ::kill(k.pid, sig);
    EXPECT_EQ(k.wait(), 128 + sig) << read_file(t / ("err." + std::to_string(n)));
    for (const auto& [pid, dir] : recorded()) {
      if (dir == (t / "repo").string())
        EXPECT_TRUE(kilnet::test::gone(pid)) << "this machine's build ended before kilnet";
      else
        EXPECT_TRUE(kilnet::test::eventually([&] { return kilnet::test::gone(pid); }, std::chrono::seconds(60))) << dir;
    }
    EXPECT_EQ(read_file(t / ("out." + std::to_string(n))).find("] after"), std::string::npos);
    // The node's row says what happened: the stop came from here.
    const std::string table = read_file(t / ("out." + std::to_string(n)));
    EXPECT_NE(table.find("n1: interrupted"), std::string::npos) << table;
    EXPECT_EQ(table.find("connection closed"), std::string::npos) << table;
    // The slot it held is free: a build needing the only one runs at once.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                     (t / "repo").string(), KILNET_BIN, "true"};
    std::vector<std::string> one = env;
    one.push_back("KILNET_SLOTS=1");
    one.push_back("KILNET_TIMEOUT=5");
    Ran r = run_program(argv, one);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// The requester's own helpers stop with it: a stop that arrives while the
// pushes to the nodes hang (an ssh that never answers git) ends them, and
// kilnet ends with 128+n after them instead of leaving them running.
TEST_F(Fanout, AStopDuringThePushesEndsThem) {
  const fs::path pushes = t / "pushes";
  kilnet::test::write_script(t / "wrapssh", "#!/bin/sh\ncase \"$*\" in *git-receive-pack*) echo $$ >> " +
                                          pushes.string() + "; exec sleep 300;; esac\nexec " + sshd->kilnet_ssh() +
                                          " \"$@\"\n");
  const std::vector<std::string> env = SshNodeTest::env({"KILNET_SSH=" + (t / "wrapssh").string()});
  Proc k = roads::start({KILNET_BIN, "--nodes", "n1,n2", "--", "true"}, env, t / "repo",
                                               t / "out", t / "err");
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream in(read_file(pushes));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(kilnet::test::eventually([&] { return pids().size() == 2; }, std::chrono::seconds(120))) << read_file(t / "err");
  ::kill(k.pid, SIGINT);
  EXPECT_EQ(k.wait(), 128 + SIGINT) << read_file(t / "err");
  for (pid_t p : pids()) EXPECT_TRUE(kilnet::test::eventually([&] { return kilnet::test::gone(p); })) << p;
  const std::string table = read_file(t / "out");
  EXPECT_NE(table.find("n1: interrupted"), std::string::npos) << table;
  EXPECT_NE(table.find("n2: interrupted"), std::string::npos) << table;
}

// A build's long lines reach the terminal whole through the fan-out, as on
// the one-node road, from this machine and from a node; a 64 KiB cut would
// show as a shorter line or a marker. One node at a time: lines of two
// nodes at once may rightly break each other.
TEST_F(Fanout, LongLinesPassWhole) {
  const std::string o(100000, 'o'), e(200000, 'e');
  const std::string both = "head -c 100000 /dev/zero | tr '\\0' o; echo; head -c 200000 /dev/zero | tr '\\0' e >&2; echo >&2";
  for (const std::string node : {"here", "n1"}) {
    SCOPED_TRACE(node);
    const std::string p = node == "here" ? "[box] " : "[n1] ";
    Ran r = kilnet({"--nodes", node, "--", "sh", "-c", both});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.out.find(p + o + "\n"), std::string::npos);
    EXPECT_NE(r.err.find(p + e + "\n"), std::string::npos);
    // With --json both streams go to standard error.
    r = kilnet({"--nodes", node, "--json", "--", "sh", "-c", "head -c 100000 /dev/zero | tr '\\0' o; echo"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(p + o + "\n"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out.substr(0, 2000);
    EXPECT_EQ(r.err.find("line cut"), std::string::npos);
  }
}

// A node that failed a moment ago and was mended since builds at once when
// a fan-out names it, and is no longer remembered as failed.
TEST_F(Fanout, ANodeThatFailedAMomentAgoIsTriedAgain) {
  const fs::path memory = t / "state" / "unreachable.json";
  fs::create_directories(memory.parent_path());
  write_file(memory, R"({"n1":{"at_ms":)" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                         R"(,"error":"connection refused","ssh":"n1"}})");
  Ran r = kilnet({"--nodes", "n1", "--", "cat", "a.txt"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("[n1] committed\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(memory).find("n1"), std::string::npos) << read_file(memory);
}

TEST_F(Fanout, UnknownNodeStopsBeforeAnyBuild) {
  Ran r = kilnet({"--nodes", "n1,nowhere", "--", "touch", "built"});
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_FALSE(fs::exists(t / "repo" / "built"));
}

}  // namespace
}  // namespace kilnet::test
