// `kilnet --agent` driven over its pipes as a requester would: greeting,
// probes, status, mirrors and the ways a session ends.
#include <gtest/gtest.h>

#include <thread>

#include "agent/harness.hpp"
#include "agent/info.hpp"
#include "config/config.hpp"
#include "git/git.hpp"
#include "node/layout.hpp"
#include "node/mirror.hpp"
#include "support/envvar.hpp"
#include "transport/transport.hpp"

namespace {

using namespace kilnet::test;
namespace proto = kilnet::proto;
namespace fa = kilnet::proto::from_agent;
namespace ta = kilnet::proto::to_agent;

struct GreetCase {
  uint32_t proto;
  bool welcomed;
};

class Greeting : public ::testing::TestWithParam<GreetCase> {};

TEST_P(Greeting, AcceptsTwoAndThreeAndRefusesOthersWithTheUpgradeAdvice) {
  Node node;
  Agent a(node);
  a.send(ta::Hello{GetParam().proto, "0.1.9"});
  auto m = a.msg();
  if (GetParam().welcomed) {
    auto* w = as<fa::Welcome>(m);
    ASSERT_NE(w, nullptr) << show(m);
    EXPECT_EQ(*w, (fa::Welcome{GetParam().proto, "0.2.0", "nodeA"}));
    a.close_input();
    EXPECT_EQ(a.wait(), 0);
  } else {
    auto* e = as<fa::Error>(m);
    ASSERT_NE(e, nullptr) << show(m);
    EXPECT_EQ(e->message, "kilnet on nodeA is 0.2.0 (protocol 3); the client is 0.1.9 (protocol " +
                              std::to_string(GetParam().proto) +
                              ") \u2014 run `kilnet --install-node nodeA` from the client");
    EXPECT_EQ(a.wait(), 2);
    EXPECT_TRUE(a.next().end);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Greeting,
                         ::testing::Values(GreetCase{2, true}, GreetCase{3, true}, GreetCase{4, false},
                                           GreetCase{1, false}));

// Anything but hello first, or no message at all, ends the agent with 2 and
// no output: the requester only sees the stream end. Input that is not a
// message at all is answered with why, which the requester shows.
TEST(Greeting, WrongFirstMessageOrEndOfInputGivesTwoAndSilence) {
  struct Case {
    const char* what;
    std::function<void(Agent&)> act;
    std::string error;  // the answer's text; none when empty
  } cases[] = {
      {"probe first", [](Agent& a) { a.send(ta::Probe{}); }, ""},
      {"cancel first", [](Agent& a) { a.send(ta::Cancel{}); }, ""},
      {"input ends", [](Agent& a) { a.close_input(); }, ""},
      {"data frame", [](Agent& a) { a.send_raw(2, 1, "hi"); },
       "cannot read the requester's message: expected a message frame, got data"},
      {"garbage message", [](Agent& a) { a.send_raw(1, std::nullopt, "{\"t\":\"launch\"}"); },
       "cannot read the requester's message: kilnet frame did not parse: unknown variant `launch`, expected one of "
       "`hello`, `probe`, `status`, `prepare_mirror`, `run`, `cancel`, `ack` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    Node node;
    Agent a(node);
    c.act(a);
    EXPECT_EQ(a.wait(), 2) << c.what;
    if (!c.error.empty()) {
      auto m = a.msg();
      const auto* e = as<fa::Error>(m);
      ASSERT_NE(e, nullptr) << c.what << ": " << show(m);
      EXPECT_EQ(e->message, c.error);
    }
    Got g = a.next();
    EXPECT_TRUE(g.end && !g.msg && !g.data) << c.what;
  }
}

TEST(Session, SecondHelloIsIgnoredAndProbeAnswersWithThisNode) {
  Node node;
  node.tool("cargo", "echo 'cargo 1.80.0 (fake)'");
  node.tool("node", "exit 0");              // prints nothing: left out
  node.tool("zig", "echo 0.13.0; exit 3");  // fails: left out
  Agent a(node);
  a.hello();
  ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
  a.hello();
  a.send(ta::Probe{});
  auto m = a.msg();
  auto* info = as<fa::Info>(m);
  ASSERT_NE(info, nullptr) << show(m);
  const auto& i = info->info;
  EXPECT_EQ(i.name, "nodeA");
  EXPECT_EQ(i.platform, kilnet::config::build_platform());
  EXPECT_EQ(i.arch, kilnet::config::build_arch());
  EXPECT_GE(i.cores, 1u);
  EXPECT_EQ(i.version, "0.2.0");
  EXPECT_EQ(i.proto, 3u);
  EXPECT_EQ(i.mode, "lockfile");
  EXPECT_TRUE(i.accepting);
  EXPECT_EQ(i.reason, std::nullopt);
  EXPECT_EQ(i.signing, "native");
  EXPECT_EQ(i.commit.size(), 12u);
  EXPECT_EQ(i.source.size(), 40u);
  // The data folder does not exist yet: the free space is that of the folder above.
  EXPECT_FALSE(fs::exists(node.data));
  EXPECT_TRUE(i.free_disk_gib.has_value());
  EXPECT_EQ(i.toolchains.at("cargo"), "cargo 1.80.0 (fake)");
  EXPECT_EQ(i.toolchains.count("node"), 0u);
  EXPECT_EQ(i.toolchains.count("zig"), 0u);
  EXPECT_EQ(i.toolchains.count("xcodebuild"), 0u);
  EXPECT_TRUE(i.toolchains.count("git"));
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
}

TEST(Session, StatusAnswersTheLockFileReport) {
  Node node;
  Agent a(node);
  a.hello();
  ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
  a.send(ta::Status{});
  auto m = a.msg();
  auto* st = as<fa::Status>(m);
  ASSERT_NE(st, nullptr) << show(m);
  EXPECT_EQ(st->report.node, "nodeA");
  EXPECT_EQ(st->report.mode, "lockfile");
  a.send(ta::Cancel{});
  EXPECT_EQ(a.wait(), 0);
}

TEST(Session, BadMirrorIdsAreRefusedAndTheSessionGoesOn) {
  Node node;
  Agent a(node);
  a.hello();
  ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
  // Names the cache uses for itself would put a mirror's jobs into shared folders.
  for (std::string id : {"../x", "", ".trash", "spm", "cargo-home", "a/b"}) {
    a.send(ta::PrepareMirror{id});
    auto m = a.msg();
    auto* e = as<fa::Error>(m);
    ASSERT_NE(e, nullptr) << id << ": " << show(m);
    EXPECT_EQ(e->message, "bad repository id \"" + id + "\"");
  }
  EXPECT_FALSE(fs::exists(node.data / "mirrors"));
  a.send(ta::PrepareMirror{"app-0123456789"});
  auto m = a.msg();
  auto* r = as<fa::MirrorReady>(m);
  ASSERT_NE(r, nullptr) << show(m);
  EXPECT_EQ(r->path, (node.data / "mirrors" / "app-0123456789.git").string());
  a.send(ta::PrepareMirror{"app-0123456789"});
  auto again = a.msg();
  ASSERT_NE(as<fa::MirrorReady>(again), nullptr) << show(again);
  EXPECT_EQ(as<fa::MirrorReady>(again)->path, r->path);
  EXPECT_EQ(git(r->path, "rev-parse --is-bare-repository"), "true");
  a.close_input();
  EXPECT_EQ(a.wait(), 0);
}

TEST(Session, AMirrorThatCannotBeMadeIsAnErrorAndTheSessionGoesOn) {
  Node node;
  write_file(node.data / "mirrors", "a file where the folder belongs");
  Agent a(node);
  a.hello();
  ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
  a.send(ta::PrepareMirror{"app-1"});
  auto m = a.msg();
  ASSERT_NE(as<fa::Error>(m), nullptr) << show(m);
  a.send(ta::Probe{});
  ASSERT_NE(as<fa::Info>(a.msg()), nullptr);
  a.close_input();
  EXPECT_EQ(a.wait(), 0);
}

// The session ends as at the end of input, after an answer saying what
// could not be read: the requester shows that instead of a closed
// connection.
TEST(Session, DataFrameOrUndecodableMessageEndsTheSessionWithWhy) {
  for (bool data : {true, false}) {
    Node node;
    Agent a(node);
    a.hello();
    ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
    if (data)
      a.send_raw(2, 1, "bytes");
    else
      a.send_raw(1, std::nullopt, "{\"t\":\"probe\",\"t\":\"probe\"}");
    EXPECT_EQ(a.wait(), 0);
    auto m = a.msg();
    const auto* e = as<fa::Error>(m);
    ASSERT_NE(e, nullptr) << show(m);
    EXPECT_EQ(e->message, data ? "cannot read the requester's message: expected a message frame, got data"
                               : "cannot read the requester's message: kilnet frame did not parse: duplicate field "
                                 "`t` at line 1 column 16");
    EXPECT_TRUE(a.next().end);
  }
}

// A note left by an agent that died: its temporary folder and the note go
// when the next session starts, before the greeting.
TEST(Session, LeftoversOfDeadAgentsAreReapedAtStart) {
  Node node;
  // A job id whose temporary folder is named as the layout names it.
  std::string job = "k1-1-abcd";
  fs::path job_tmp;
  {
    kilnet::node::Dirs d{node.data, node.state};
    ::setenv("TMPDIR", node.tmp.c_str(), 1);
    job_tmp = d.tmp(job);
    ::unsetenv("TMPDIR");
  }
  fs::create_directories(job_tmp / "x");
  write_file(node.state / "agent" / (job + ".json"),
             "{\"agent_pid\":" + std::to_string(dead_pid()) + ",\"job\":\"" + job + "\",\"tmp\":\"" +
                 job_tmp.string() + "\"}");
  Agent a(node);
  EXPECT_TRUE(eventually([&] { return !fs::exists(node.state / "agent" / (job + ".json")); }));
  EXPECT_FALSE(fs::exists(job_tmp));
  a.close_input();
  EXPECT_EQ(a.wait(), 2);
}

// Job refs that no session is using and no live agent runs go when a
// session starts, loose or packed; the slots' "last" refs, a running job's
// ref and the refs of a mirror another session has prepared stay.
TEST(Session, JobRefsNobodyWillUseAreSweptAtStart) {
  Node node;
  TmpDir src;
  make_repo(src / "r", {{"a", "a\n"}});
  auto push_ref = [&](const fs::path& mirror, const std::string& ref) {
    git(src / "r", "push -q " + quote(mirror.string()) + " HEAD:" + ref);
  };
  auto list = [](const fs::path& mirror) { return git(mirror, "for-each-ref --format='%(refname)' refs/kilnet"); };

  // A live session holds "busy" from its mirror request on.
  Agent holder(node);
  holder.hello();
  ASSERT_NE(as<fa::Welcome>(holder.msg()), nullptr);
  holder.send(ta::PrepareMirror{"busy-1"});
  auto ready = holder.msg();
  ASSERT_NE(as<fa::MirrorReady>(ready), nullptr) << show(ready);
  const fs::path busy = as<fa::MirrorReady>(ready)->path;
  push_ref(busy, "refs/kilnet/pushed-not-run");

  const fs::path idle = node.data / "mirrors" / "idle-1.git";
  ASSERT_TRUE(kilnet::node::ensure_bare(kilnet::git::Git(), idle));
  for (std::string ref : {"refs/kilnet/packed-1", "refs/kilnet/dead-1", "refs/kilnet/running-1",
                          "refs/kilnet/last/idle-1/s0"})
    push_ref(idle, ref);
  git(idle, "pack-refs --all");
  push_ref(idle, "refs/kilnet/loose-1");
  // "running-1" has a note of a live agent (this test), "dead-1" one of a dead agent.
  write_file(node.state / "agent" / "running-1.json",
             "{\"agent_pid\":" + std::to_string(::getpid()) + ",\"job\":\"running-1\",\"tmp\":\"/nonexistent\"}");
  write_file(node.state / "agent" / "dead-1.json",
             "{\"agent_pid\":" + std::to_string(dead_pid()) + ",\"job\":\"dead-1\",\"tmp\":\"/nonexistent\"}");

  auto session = [&] {
    Agent a(node);
    a.hello();
    ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
    a.close_input();
    EXPECT_EQ(a.wait(), 0);
  };
  session();
  EXPECT_EQ(list(idle), "refs/kilnet/last/idle-1/s0\nrefs/kilnet/running-1");
  EXPECT_EQ(list(busy), "refs/kilnet/pushed-not-run");

  // The holder's requester goes away without running its job.
  holder.close_input();
  EXPECT_EQ(holder.wait(), 0);
  session();
  EXPECT_EQ(list(busy), "");
  EXPECT_EQ(list(idle), "refs/kilnet/last/idle-1/s0\nrefs/kilnet/running-1");
}

// Many agents asking for the same new mirror at once all get it.
TEST(Mirror, RacingCreatorsAllSucceed) {
  TmpDir dir;
  kilnet::git::Git git;
  for (int round = 0; round < 6; ++round) {
    fs::path mirror = dir / ("mirrors/r" + std::to_string(round) + ".git");
    std::vector<std::thread> threads;
    std::vector<std::string> errors(8);
    for (size_t i = 0; i < errors.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = kilnet::node::ensure_bare(git, mirror);
        if (!r) errors[i] = r.error();
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "") << "round " << round;
    EXPECT_EQ(git_cmd(mirror).empty(), false);
    EXPECT_EQ(kilnet::test::git(mirror, "rev-parse --is-bare-repository"), "true");
  }
}

}  // namespace

namespace kilnet::agent {
namespace {

// A node user whose own git refuses forced updates and deletions of
// branches: kilnet's pushes name refs/kilnet/ refs only, which those
// settings leave alone, so each job's ref is still replaced and deleted.
TEST(MirrorSettings, TheNodeUsersRefusalsLeaveJobRefsAlone) {
  kilnet::test::TmpDir t;
  kilnet::test::write_file(t / "home" / ".gitconfig", "[receive]\n\tdenyNonFastForwards = true\n\tdenyDeletes = true\n");
  kilnet::test::EnvGuard home{{"HOME", (t / "home").string()}};
  kilnet::test::make_repo(t / "src", {{"a", "1\n"}});
  const std::string first = kilnet::test::git(t / "src", "rev-parse HEAD");
  kilnet::test::git(t / "src", "checkout -q --orphan other");
  kilnet::test::git(t / "src", "commit -q -m unrelated");
  const std::string unrelated = kilnet::test::git(t / "src", "rev-parse HEAD");
  const fs::path mirror = t / "mirror.git";
  ASSERT_TRUE(node::ensure_bare(git::Git(), mirror));
  auto push = [&](const std::string& src, const std::string& ref) {
    return transport::git_push(t / "src", mirror.string(), src, ref, {});
  };
  for (const std::string ref : {"refs/kilnet/J-1", "refs/kilnet/install"}) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(push(first, ref));
    auto forced = push(unrelated, ref);
    EXPECT_TRUE(forced) << forced.error();
    auto deleted = push("", ref);
    EXPECT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(kilnet::test::sh("git --git-dir=" + kilnet::test::quote(mirror.string()) + " rev-parse -q --verify " + ref).code, 1);
  }
  // The same settings do refuse a branch: they are in force here.
  ASSERT_TRUE(push(first, "refs/heads/main"));
  EXPECT_FALSE(push(unrelated, "refs/heads/main"));
}

}  // namespace
}  // namespace kilnet::agent
