// Sessions against scripted agents: the greeting, odd answers, time limits,
// and closing.
#include "remote/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::remote {
namespace {

using namespace std::chrono_literals;
using kilnet::test::fake_agent;
using kilnet::test::TmpDir;
namespace fs = std::filesystem;

const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

class SessionTest : public testing::Test {
 protected:
  TmpDir t;
  std::unique_ptr<transport::LocalTransport> agent(const std::string& body) {
    static int n = 0;
    const auto path = t / ("agent" + std::to_string(++n));
    kilnet::test::write_script(path, fake_agent(body));
    return std::make_unique<transport::LocalTransport>("x", path);
  }
};

TEST_F(SessionTest, GreetingFailures) {
  struct Case {
    std::string body;
    std::string want;  // "{d}" stands for the transport's description
  };
  const std::vector<Case> cases = {
      {"frame '" + kilnet::test::welcome_json(2, "0.1.9") + "'; cat >/dev/null",
       "x: its kilnet is 0.1.9 (protocol 2), this one 0.2.0 (protocol 3) \u2014 run `kilnet --install-node x`"},
      {"frame '{\"t\":\"error\",\"message\":\"kilnet on x is 9.0.0\"}'", "x: kilnet on x is 9.0.0"},
      {"frame '{\"t\":\"mirror_ready\",\"path\":\"/m\"}'", "x: unexpected greeting MirrorReady { path: \"/m\" }"},
      // The node's shell found no kilnet to start, or could not run the file.
      {"echo 'sh: 1: exec: kilnet: not found' >&2; exit 127",
       "x: kilnet is not installed there (kilnet --install-node x)"},
      {"echo 'bash: line 1: /h/.kilnet/bin/kilnet: cannot execute binary file: Exec format error' >&2; exit 126",
       "x: kilnet there cannot be run: bash: line 1: /h/.kilnet/bin/kilnet: cannot execute binary file: Exec "
       "format error (kilnet --install-node x)"},
      // Another end of the connection is not a missing kilnet.
      {"echo 'ssh: connect to host x port 22: Connection refused' >&2; exit 255",
       "x: connection closed ({d}): ssh: connect to host x port 22: Connection refused"},
      {"exit 0", "x: connection closed ({d})"},
      {"frame 'not json'", "x: kilnet frame did not parse: expected ident at line 1 column 2 ({d})"},
  };
  for (const auto& c : cases) {
    // Several rounds: the complaint must be in the text however the stderr
    // thread and the reader happen to be scheduled.
    for (int round = 0; round < 5; ++round) {
      auto tr = agent(c.body);
      testing::internal::CaptureStderr();
      auto s = Session::open(*tr, 20s);
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(s) << c.body;
      std::string want = c.want;
      if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, tr->describe());
      EXPECT_EQ(s.error(), want) << c.body;
    }
  }
}

TEST_F(SessionTest, StartReturnsBeforeTheWelcomeAndWelcomedWaitsForIt) {
  // The agent records the greeting it got, then welcomes only once the test
  // opens the gate: start() must come back with the greeting sent and no
  // answer read.
  const fs::path gate = t / "gate", heard = t / "heard";
  auto tr = agent("head -c 5 > " + kilnet::test::quote(heard.string()) + "\nwhile [ ! -e " + kilnet::test::quote(gate.string()) +
                  " ]; do sleep 0.05; done\nframe '" + kilnet::test::welcome_json() + "'\ncat >/dev/null");
  auto s = Session::start(*tr);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(kilnet::test::eventually([&] { return kilnet::test::read_file(heard).size() == 5; }));
  EXPECT_EQ(s->agent_version(), "");
  kilnet::test::write_file(gate, "");
  auto w = s->welcomed(20s);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(s->agent_version(), "0.2.0");
  // Asked again, nothing more is read.
  EXPECT_TRUE(s->welcomed(0ms));
  std::move(*s).close();
}

TEST_F(SessionTest, StartedSessionReportsGreetingFailuresFromWelcomed) {
  auto old = agent("frame '" + kilnet::test::welcome_json(2, "0.1.9") + "'; cat >/dev/null");
  auto s = Session::start(*old);
  ASSERT_TRUE(s) << s.error();
  auto w = s->welcomed(20s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "x: its kilnet is 0.1.9 (protocol 2), this one 0.2.0 (protocol 3) \u2014 run `kilnet "
                       "--install-node x`");

  // A program that cannot start fails start() itself, naming the node.
  transport::LocalTransport missing("x", t / "no-such-agent");
  auto m = Session::start(missing);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("x: cannot connect (local agent (")) << m.error();
}

// A shell that prints at login, before the agent behind it answers: the
// quote holds the shell's bytes and none of the agent's frame.
TEST_F(SessionTest, AGreetingShellIsQuotedWithoutTheAgentsFrame) {
  const std::vector<std::string> greetings = {"Welcome to node\\n", "hi", "Last login: today\\r\\nmotd\\n"};
  const std::vector<std::string> quoted = {"\"Welcome to node\\n\"", "\"hi\"", "\"Last login: today\\r\\nmotd\\n\""};
  for (size_t i = 0; i < greetings.size(); ++i) {
    // The frame follows in the same write as the greeting, and in a later one.
    for (const std::string gap : {"", "sleep 0.2\n"}) {
      auto tr = agent("printf '" + greetings[i] + "'\n" + gap + "frame '" + kilnet::test::welcome_json() + "'\ncat >/dev/null");
      auto s = Session::open(*tr, 20s);
      ASSERT_FALSE(s) << greetings[i];
      EXPECT_TRUE(s.error().starts_with("x: its shell printed " + quoted[i] + " before the agent spoke; "))
          << s.error();
      EXPECT_TRUE(reached_without_kilnet(s.error())) << s.error();
    }
  }
  EXPECT_FALSE(reached_without_kilnet("x: connection closed (ssh x)"));
  EXPECT_FALSE(reached_without_kilnet("x: no answer within 20s (ssh x)"));
}

// A wait past a few seconds is said once, naming the node and the limit.
TEST_F(SessionTest, ALongWaitForTheWelcomeIsSaidOnce) {
  const fs::path gate = t / "gate";
  auto tr = agent("while [ ! -e " + kilnet::test::quote(gate.string()) + " ]; do sleep 0.05; done\nframe '" +
                  kilnet::test::welcome_json() + "'\ncat >/dev/null");
  auto s = Session::start(*tr);
  ASSERT_TRUE(s) << s.error();
  std::vector<std::string> said;
  std::atomic<bool> told{false};
  std::thread opener([&] {
    // The gate opens only once the line has been said.
    if (kilnet::test::eventually([&] { return told.load(); }, 60s)) kilnet::test::write_file(gate, "");
  });
  auto w = s->welcomed(120s, [&](const std::string& line) {
    said.push_back(line);
    told = true;
  });
  opener.join();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(said, std::vector<std::string>{"x: no answer yet after 3s (" + tr->describe() + "); waiting up to 120s"});
  std::move(*s).close();
}

TEST_F(SessionTest, SilenceIsNamedWithTheLimitNotTheTimeWaited) {
  auto tr = agent("exec sleep 60");
  auto s = Session::open(*tr, 1s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "x: no answer within 1s (" + tr->describe() + ")");
}

TEST_F(SessionTest, DataFramesWhileWaitingForAnAnswerAreSkipped) {
  const auto info = kilnet::test::sample_info();
  proto::StatusReport report;
  report.node = "fake";
  report.mode = "lockfile";
  report.version = "0.2.0";
  report.resources = {{"cpu", 2, 0}};
  auto tr = agent("frame '" + kilnet::test::welcome_json(3, "0.2.1") + "'\ndata 1 'out'\ndata 2 'err'\nframe '" +
                  kilnet::test::msg_json(proto::from_agent::Info{info}) + "'\ndata 3 'zzz'\nframe '" +
                  kilnet::test::msg_json(proto::from_agent::Status{report}) + "'\ncat >/dev/null");
  auto s = Session::open(*tr, 20s);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->agent_version(), "0.2.1");
  auto got = s->probe();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, info);
  auto st = s->status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(*st, report);
  std::move(*s).close();
}

TEST_F(SessionTest, AnswersOtherThanTheOneAskedFor) {
  auto tr = agent("frame '" + kilnet::test::welcome_json() +
                  "'\nframe '{\"t\":\"error\",\"message\":\"no probing today\"}'\nframe '{\"t\":\"started\"}'\n"
                  "cat >/dev/null");
  auto s = Session::open(*tr, 20s);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->probe().error(), "no probing today");
  EXPECT_EQ(s->status().error(), "unexpected Started");
}

TEST_F(SessionTest, RecvWithZeroTimeoutAndAfterTheEnd) {
  // The agent sends its data only once told to: the session's own hello
  // reaches it at once, so its input cannot be the signal.
  const fs::path go = t / "go";
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\nuntil [ -e " + kilnet::test::quote(go.string()) +
                  " ]; do sleep 0.01; done\ndata 1 'x'\nexec sleep 1");
  auto s = Session::open(*tr, 20s);
  ASSERT_TRUE(s) << s.error();
  auto none = s->recv(0ms);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  kilnet::test::write_file(go, "");
  std::optional<proto::Frame> f;
  ASSERT_TRUE(kilnet::test::eventually([&] {
    auto r = s->recv(0ms);
    if (r && *r) f = std::move(*r);
    return f.has_value();
  }));
  EXPECT_EQ(f->bytes, "x");
  // The agent ends: then and ever after, the connection is closed.
  for (int i = 0; i < 2; ++i) {
    auto r = s->recv(20s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: connection closed (" + tr->describe() + ")");
  }
}

TEST_F(SessionTest, CloseEndsTheAgentOrKillsIt) {
  // A polite agent ends at the end of its input and records that it did.
  auto polite = agent("frame '" + kilnet::test::welcome_json() + "'\ncat >/dev/null\ntouch " +
                      kilnet::test::quote((t / "ended").string()));
  auto s = Session::open(*polite, 20s);
  ASSERT_TRUE(s) << s.error();
  std::move(*s).close();
  EXPECT_TRUE(fs::exists(t / "ended"));

  // One that ignores the end of its input is killed after the grace period.
  auto stubborn = agent("frame '" + kilnet::test::welcome_json() + "'\necho $$ > " + kilnet::test::quote((t / "pid").string()) +
                        "\nexec sleep 300");
  auto s2 = Session::open(*stubborn, 20s);
  ASSERT_TRUE(s2) << s2.error();
  ASSERT_TRUE(kilnet::test::eventually([&] { return !kilnet::test::read_file(t / "pid").empty(); }));
  const pid_t pid = std::stoi(kilnet::test::read_file(t / "pid"));
  std::move(*s2).close();
  EXPECT_TRUE(kilnet::test::gone(pid));
}

TEST_F(SessionTest, DroppingASessionKillsTheAgent) {
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\necho $$ > " + kilnet::test::quote((t / "pid").string()) +
                  "\nexec sleep 300");
  pid_t pid = -1;
  {
    auto s = Session::open(*tr, 20s);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(kilnet::test::eventually([&] { return !kilnet::test::read_file(t / "pid").empty(); }));
    pid = std::stoi(kilnet::test::read_file(t / "pid"));
  }
  EXPECT_TRUE(kilnet::test::gone(pid));
}

// sshd past its start-up limit (MaxStartups) hangs up before
// authentication: nothing reached the node, so the connection is made again
// after a short pause and what was sent behind the greeting is sent anew.
// Any other end of the connection is final.
TEST_F(SessionTest, AConnectionDroppedBeforeAuthenticationIsMadeAgain) {
  const fs::path calls = t / "calls", heard = t / "heard";
  const std::string drop =
      "echo x >> " + kilnet::test::quote(calls.string()) + "\nif [ \"$(wc -l < " + kilnet::test::quote(calls.string()) +
      ")\" -le 2 ]; then echo 'kex_exchange_identification: Connection closed by remote host' >&2; exit 255; fi\n";
  auto tr = agent(drop + "frame '" + kilnet::test::welcome_json() + "'\ncat > " + kilnet::test::quote(heard.string()));
  testing::internal::CaptureStderr();
  auto s = Session::start(*tr);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->send(proto::to_agent::PrepareMirror{"r-0123456789"}));
  auto w = s->welcomed(60s);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(kilnet::test::read_file(calls), "x\nx\nx\n");
  std::move(*s).close();
  const std::string got = kilnet::test::read_file(heard);
  EXPECT_NE(got.find("{\"t\":\"hello\""), std::string::npos) << got;
  EXPECT_NE(got.find("{\"t\":\"prepare_mirror\",\"repo\":\"r-0123456789\"}"), std::string::npos) << got;

  // Dropped every time: a few tries, and the error says so.
  fs::remove(calls);
  auto always = agent("echo x >> " + kilnet::test::quote(calls.string()) +
                      "\necho 'kex_exchange_identification: read: Connection reset by peer' >&2; exit 255");
  testing::internal::CaptureStderr();
  auto a = Session::open(*always, 60s);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "x: connection closed (" + always->describe() +
                           "): kex_exchange_identification: read: Connection reset by peer (tried 5 times: the "
                           "node's sshd dropped each connection before authentication)");
  EXPECT_EQ(kilnet::test::read_file(calls), "x\nx\nx\nx\nx\n");

  // Refused after the start-up: once.
  fs::remove(calls);
  auto denied = agent("echo x >> " + kilnet::test::quote(calls.string()) +
                      "\necho 'root@127.0.0.1: Permission denied (publickey).' >&2; exit 255");
  testing::internal::CaptureStderr();
  auto d = Session::open(*denied, 60s);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "x: connection closed (" + denied->describe() +
                           "): root@127.0.0.1: Permission denied (publickey).");
  EXPECT_EQ(kilnet::test::read_file(calls), "x\n");
}

// A node's words that would reorder a bidirectional terminal ("build ok
// <RLO>1 tixe<PDF> done" shows as "... exit 1 ...") are escaped like
// control characters.
TEST_F(SessionTest, BidiControlsFromTheNodeAreEscaped) {
  auto tr = agent("frame '{\"t\":\"error\",\"message\":\"build ok \\u202e1 tixe\\u202c done\"}'");
  auto s = Session::open(*tr, 20s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "x: build ok \\u{202e}1 tixe\\u{202c} done");
}

}  // namespace
}  // namespace kilnet::remote
