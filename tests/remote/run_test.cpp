// The requester's side of one remote build against scripted agents: pushes
// (how many at once, what a failed one leaves on the node), the artifacts
// landing through a whole run, the notes and the completed result.
#include "remote/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "remote/landing.hpp"
#include "remote/prefix.hpp"
#include "support/envvar.hpp"
#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"
#include "support/rec_sink.hpp"
#include "support/relay.hpp"
#include "support/sshd.hpp"
#include "util/fd.hpp"
#include "util/host.hpp"

namespace kilnet::remote {
namespace {

using namespace std::chrono_literals;
using kilnet::test::announce;
using kilnet::test::fake_agent;
using kilnet::test::listing;
using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;
namespace fa = proto::from_agent;

const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// The result a scripted agent reports for the test job.
proto::JobResult job_result() {
  proto::JobResult r;
  r.job_id = "J-x";
  r.node = "x";
  r.commit = std::string(40, 'c');
  return r;
}

// ---------------------------------------------------------------------------
// Whole runs against a scripted agent, with pushes that only count.

using kilnet::test::RecSink;

class CountingTransport : public transport::LocalTransport {
 public:
  using LocalTransport::LocalTransport;
  std::expected<void, std::string> push(const fs::path& repo, const std::string& mirror, const std::string& src,
                                        const std::string& dst) override {
    int now = ++running;
    {
      std::lock_guard l(mu);
      peak = std::max(peak, now);
      calls.push_back(repo.filename().string() + " " + mirror + " " + (src.empty() ? "(delete)" : src) + " " + dst);
    }
    std::this_thread::sleep_for(50ms);
    --running;
    if (fail && repo.filename() == *fail) return std::unexpected("git push to " + mirror + " failed: boom");
    return {};
  }
  std::atomic<int> running{0};
  std::mutex mu;
  int peak = 0;
  std::vector<std::string> calls;
  std::optional<std::string> fail;
};

class RunTest : public testing::Test {
 protected:
  TmpDir t;
  config::Config cfg;

  // A source whose main repository has n siblings; the last two share an id.
  Source source(int n) {
    Source s;
    s.path = t / "main";
    s.repo_id = "main-id";
    s.snapshot.commit = std::string(40, 'c');
    s.main_path = "main";
    for (int i = 0; i < n; ++i) {
      Sibling sib;
      sib.path = t / ("s" + std::to_string(i));
      sib.rel = "s" + std::to_string(i);
      sib.repo_id = "id" + std::to_string(i < n - 1 ? i : i - 1);
      sib.snapshot.commit = std::string(40, 'a' + (i % 6));
      s.siblings.push_back(sib);
    }
    return s;
  }
  RemoteJob job() {
    RemoteJob j;
    j.job_id = "J-x";
    j.command = {"make", "all"};
    j.out_dir = t / "out";
    j.artifacts = {"*"};
    j.origin = "box pid 1: ~/p";
    j.wait_s = 5;
    j.timeout_s = 60;
    return j;
  }
  // Lock-file slots in a state folder of the test's own.
  config::EnvLookup env() {
    const std::string state = (t / "state").string();
    return [state](std::string_view k) -> std::optional<std::string> {
      if (k == "KILNET_NO_DAEMON") return "1";
      if (k == "KILNET_STATE_DIR") return state;
      return std::nullopt;
    };
  }
  std::unique_ptr<CountingTransport> agent(const std::string& body) {
    kilnet::test::write_script(t / "agent", fake_agent(body));
    return std::make_unique<CountingTransport>("x", t / "agent");
  }
  static std::string frame(const proto::FromAgent& m) { return "frame '" + kilnet::test::msg_json(m) + "'\n"; }
  static std::string mirrors(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += frame(fa::MirrorReady{"/m" + std::to_string(i)});
    return out;
  }
  static config::EnvLookup no_daemon() {
    return [](std::string_view k) -> std::optional<std::string> {
      if (k == "KILNET_NO_DAEMON") return "1";
      return std::nullopt;
    };
  }
};

TEST_F(RunTest, AtMostEightPushesAtOnceAndOneMirrorPerRepository) {
  // 13 siblings, two sharing an id: 13 mirrors.
  proto::JobResult done = job_result();
  done.code = 0;
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(13) + frame(fa::Done{done}) + "cat >/dev/null");
  RecSink sink;
  auto r = run_remote(cfg, *tr, source(13), job(), sink, no_daemon());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tr->calls.size(), 13u);
  EXPECT_LE(tr->peak, static_cast<int>(MAX_PUSHES));
  EXPECT_GE(tr->peak, 2);
  EXPECT_EQ(r->artifacts.size(), 0u);
  EXPECT_FALSE(fs::exists(t / "out"));
  EXPECT_EQ(sink.notes.size(), 1u);
  EXPECT_TRUE(sink.notes[0].starts_with("x: pushed cccccccccccc and 13 sibling repo(s) in ")) << sink.notes[0];
}

TEST_F(RunTest, AFailedPushTakesBackTheRefsThatArrived) {
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(3) + "cat >/dev/null");
  tr->fail = "s1";
  RecSink sink;
  auto r = run_remote(cfg, *tr, source(3), job(), sink, no_daemon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "x: " + util::tilde(t / "s1") + ": git push to /m2 failed: boom");
  std::vector<std::string> deletes;
  for (const auto& c : tr->calls)
    if (c.find("(delete)") != std::string::npos) deletes.push_back(c);
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"main /m0 (delete) refs/kilnet/J-x", "s0 /m1 (delete) refs/kilnet/J-x"}));
}

TEST_F(RunTest, EventsBecomeOutputNotesArtifactsAndTheResult) {
  const std::string good = "good bytes\n", bad = "flipped\n";
  proto::JobResult done = job_result();
  done.code = 2;
  done.missing = {"nope: no match"};
  const std::string cut = "0123456789";
  done.artifacts = {{"good", good.size(), announce("", good).sha256, announce("", good).blake3},
                    {"bad", bad.size(), announce("", bad).sha256, announce("", bad).blake3},
                    {"cut", cut.size(), announce("", cut).sha256, announce("", cut).blake3}};
  const std::string q = frame(fa::Queued{1, 2, {"a", "b"}});
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) + frame(fa::Phase{"queued", ""}) + q + q +
                  frame(fa::Queued{2, 2, {"a"}}) + frame(fa::Phase{"fetching", "main"}) + frame(fa::Started{}) +
                  "data 1 'hello'\ndata 2 'oops'\n" + frame(fa::Exited{2, 1500}) +
                  frame(announce("good", good)) + "data 3 'good bytes\n'\n" + frame(announce("bad", bad)) +
                  "data 3 'flipPed\n'\n" + frame(announce("cut", cut)) + "data 3 '0123'\n" + frame(fa::Done{done}) +
                  "cat >/dev/null");
  RecSink sink;
  auto r = run_remote(cfg, *tr, source(0), job(), sink, no_daemon());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sink.so, "hello");
  EXPECT_EQ(sink.se, "oops");
  ASSERT_EQ(sink.notes.size(), 6u);
  EXPECT_TRUE(sink.notes[0].starts_with("x: pushed cccccccccccc in ")) << sink.notes[0];
  EXPECT_EQ(std::vector<std::string>(sink.notes.begin() + 1, sink.notes.end()),
            (std::vector<std::string>{"x: queued #1 of 2 \u2014 waiting for a, b", "x: queued #2 of 2 \u2014 waiting for a",
                                      "x: fetching main", "x: running make all", "x: exited 2 after 1s"}));
  EXPECT_EQ(r->code, 2);
  ASSERT_EQ(r->artifacts.size(), 1u);
  EXPECT_EQ(r->artifacts[0].name, "good");
  EXPECT_EQ(r->missing, (std::vector<std::string>{"nope: no match", "bad: hash mismatch after transfer (discarded)",
                                                  "cut: transfer cut short", "bad: not received intact",
                                                  "cut: not received intact"}));
  // The two that arrived damaged fail the run; the pattern that matched
  // nothing on the node does not.
  EXPECT_EQ(r->damaged, (std::vector<std::string>{"bad: hash mismatch after transfer (discarded)",
                                                  "cut: transfer cut short"}));
  EXPECT_EQ(damaged_text("x", *r),
            "x: 2 requested artifact(s) did not arrive intact (bad: hash mismatch after transfer (discarded); cut: "
            "transfer cut short), so the run failed");
  EXPECT_EQ(r->out_dir, (t / "out").string());
  EXPECT_EQ(listing(t / "out"), (std::set<std::string>{"good", "manifest.json"}));
  auto m = nlohmann::json::parse(read_file(t / "out/manifest.json"));
  EXPECT_EQ(m["artifacts"].size(), 1u);
  EXPECT_EQ(m["code"], 2);
  EXPECT_EQ(m["job_id"], "J-x");
}

// A node that lists an artifact it never sent, under another spelling of a
// name that did arrive, and with a job id and commit of its own: the
// result, the manifest and the notes say what this requester sent and what
// landed.
TEST_F(RunTest, TheResultSaysWhatWasSentAndWhatLanded) {
  proto::JobResult done;
  done.job_id = "J-forged";
  done.node = "x";
  done.commit = std::string(40, 'f');
  const std::string a = "one\n", b = "two\n";
  done.artifacts = {{"dist//a", a.size(), announce("", a).sha256, announce("", a).blake3},
                    {"dist/./b/", b.size(), announce("", b).sha256, announce("", b).blake3},
                    {"dist/ghost", 1, announce("", "g").sha256, announce("", "g").blake3}};
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) + frame(fa::Exited{0, 10}) +
                  frame(announce("dist/./a", a)) + "data 3 'one\n'\n" + frame(announce("dist//b/", b)) +
                  "data 3 'two\n'\n" + frame(fa::Done{done}) + "cat >/dev/null");
  RecSink sink;
  RemoteJob j = job();
  j.artifacts = {"dist/*"};
  auto r = run_remote(cfg, *tr, source(0), j, sink, no_daemon());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->job_id, "J-x");
  EXPECT_EQ(r->commit, std::string(40, 'c'));
  EXPECT_EQ(r->notes, (std::vector<std::string>{"the node reported the job id \"J-forged\" for \"J-x\"",
                                                "the node reported the commit \"" + std::string(40, 'f') +
                                                    "\" for \"" + std::string(40, 'c') + "\""}));
  ASSERT_EQ(r->artifacts.size(), 2u);
  EXPECT_EQ(r->artifacts[0].name, "dist/a");
  EXPECT_EQ(r->artifacts[1].name, "dist/b");
  EXPECT_EQ(r->missing, std::vector<std::string>{"dist/ghost: not received intact"});
  EXPECT_EQ(r->damaged, std::vector<std::string>{"dist/ghost: not received intact"});
  auto m = nlohmann::json::parse(read_file(t / "out/manifest.json"));
  EXPECT_EQ(m["job_id"], "J-x");
  EXPECT_EQ(m["commit"], std::string(40, 'c'));
  EXPECT_EQ(m["artifacts"][0]["name"], "dist/a");
  EXPECT_EQ(m["artifacts"][1]["name"], "dist/b");
}

// --out swapped for a link once the artifacts have landed: manifest.json
// goes beside them, through the folder held open, not where the link
// points.
TEST_F(RunTest, TheManifestLandsBesideTheArtifactsWhateverThePathNamesLater) {
  proto::JobResult done = job_result();
  const std::string a = "bytes";
  done.artifacts = {{"a", a.size(), announce("", a).sha256, announce("", a).blake3}};
  const std::string out = (t / "out").string(), moved = (t / "moved").string(), other = (t / "other").string();
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) + frame(announce("a", a)) +
                  "data 3 'bytes'\n" + "while [ ! -e " + out + "/a ]; do sleep 0.05; done\n" + "mv " + out + " " +
                  moved + " && mkdir " + other + " && ln -s " + other + " " + out + "\n" + frame(fa::Done{done}) +
                  "cat >/dev/null");
  RecSink sink;
  auto r = run_remote(cfg, *tr, source(0), job(), sink, no_daemon());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(listing(t / "moved"), (std::set<std::string>{"a", "manifest.json"}));
  EXPECT_EQ(listing(t / "other"), std::set<std::string>{});
}

// A job that used its slot wait and its run limit and then sends a large
// artifact slowly is still talking: after `exited` what counts is that
// bytes keep coming, not the time.
TEST_F(RunTest, ASlowArtifactPastTheLimitsStillLands) {
  proto::JobResult done = job_result();
  const std::string a = "abcdef";
  done.artifacts = {{"slow", a.size(), announce("", a).sha256, announce("", a).blake3}};
  std::string body = frame(fa::Started{}) + frame(fa::Exited{0, 1000}) + frame(announce("slow", a));
  // Six pieces a second apart: past the 3 s that the slot wait, the run
  // limit and the grace together give, each well within the 5 s window.
  for (char c : a) body += "sleep 1\ndata 3 '" + std::string(1, c) + "'\n";
  auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) + body + frame(fa::Done{done}) +
                  "cat >/dev/null");
  RecSink sink;
  RemoteJob j = job();
  j.wait_s = 1;
  j.timeout_s = 1;
  j.patience.grace = 1s;
  j.patience.window = 5s;
  j.patience.window_bytes = 1;
  auto r = run_remote(cfg, *tr, source(0), j, sink, no_daemon());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->damaged, std::vector<std::string>{});
  EXPECT_EQ(read_file(t / "out/slow"), a);
}

TEST_F(RunTest, AgentErrorsEndTheRun) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {frame(fa::Error{"no space"}), "x: no space"},
      {frame(fa::Started{}), "x: unexpected Started"},
      {mirrors(1) + frame(fa::Error{"busy forever"}), "x: busy forever"},
      {mirrors(1) + "data 3 'zz'\n", "x: artifact bytes without an artifact"},
      {mirrors(1) + "frame '{\"t\":\"nonsense\"}'\n", ""},
  };
  for (const auto& c : cases) {
    auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + c.body + "cat >/dev/null");
    RecSink sink;
    auto r = run_remote(cfg, *tr, source(0), job(), sink, no_daemon());
    ASSERT_FALSE(r) << c.body;
    if (c.want.empty())
      EXPECT_TRUE(r.error().starts_with("x: ")) << r.error();
    else
      EXPECT_EQ(r.error(), c.want);
  }
}

// A message that does not decode says so, wherever in the session it comes.
TEST_F(RunTest, MalformedMessagesAreNamedAsSuch) {
  for (const std::string& where : {std::string(), mirrors(1)}) {
    for (const std::string bad : {"{\"t\":", "{\"t\":\"nonsense\"}", "not json"}) {
      SCOPED_TRACE(bad);
      auto tr = agent("frame '" + kilnet::test::welcome_json() + "'\n" + where + "frame '" + bad + "'\ncat >/dev/null");
      RecSink sink;
      auto r = run_remote(cfg, *tr, source(0), job(), sink, no_daemon());
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("x: kilnet frame did not parse: ")) << r.error();
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile agents behind a stand-in ssh (KILNET_SSH): the whole ssh road,
// with a real repository for the secret check and pushes that only count.

class StandInSsh : public transport::SshTransport {
 public:
  using SshTransport::SshTransport;
  std::expected<void, std::string> push(const fs::path&, const std::string&, const std::string&,
                                        const std::string&) override {
    return {};
  }
};

class HostileAgent : public RunTest {
 protected:
  void SetUp() override { kilnet::test::make_repo(t / "main", {{"f", "1\n"}}); }
  Source repo() {
    Source s = source(0);
    s.snapshot.commit = kilnet::test::git(t / "main", "rev-parse HEAD");
    return s;
  }
  std::expected<proto::JobResult, std::string> run(const std::string& before_greeting, const std::string& body,
                                                   const std::vector<std::string>& patterns) {
    kilnet::test::write_script(t / "agent", fake_agent(before_greeting + "frame '" + kilnet::test::welcome_json() + "'\n" +
                                                 mirrors(1) + body + "cat >/dev/null"));
    kilnet::test::write_script(t / "ssh", "#!/bin/sh\nexec " + (t / "agent").string() + "\n");
    kilnet::test::EnvGuard ssh{{"KILNET_SSH", (t / "ssh").string()}};
    StandInSsh tr("x", "x.example", "kilnet");
    RemoteJob j = job();
    j.artifacts = patterns;
    RecSink sink;
    return run_remote(cfg, tr, repo(), j, sink, env());
  }
  static std::string artifact(const std::string& name, const std::string& bytes, std::optional<uint32_t> mode = {}) {
    return frame(announce(name, bytes, mode)) + "data 3 '" + bytes + "'\n";
  }
};

TEST_F(HostileAgent, NothingUnaskedLandsAndNothingDrivesTheTerminal) {
  struct Case {
    std::string what;
    std::vector<std::string> patterns;
    std::string before, body, want;
  };
  auto huge = announce("huge", "");
  huge.bytes = uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"unrequested name", {"out.txt"}, "", artifact("other.txt", "x"),
       "x: refusing artifact \"other.txt\": it matches no --artifact pattern that was asked for"},
      {"a hook into the clone", {"out.txt"}, "", artifact(".git/hooks/post-checkout", "#!/bin/sh\n", 0755),
       "x: refusing artifact \".git/hooks/post-checkout\": it matches no --artifact pattern that was asked for"},
      {"none requested", {}, "", artifact("out.txt", "x"),
       "x: refusing artifact \"out.txt\": no artifact was asked for"},
      {"a folder name the pattern does not have", {"bin/*"}, "", artifact("lib/x", "x"),
       "x: refusing artifact \"lib/x\": it matches no --artifact pattern that was asked for"},
      {"a link in --out", {"lnk/*"}, "", artifact("lnk/x", "x"),
       "x: refusing artifact \"lnk/x\": \"lnk\" is a link or not a folder"},
      {"a link deeper in --out", {"d/lnk/*"}, "", artifact("d/lnk/x", "x"),
       "x: refusing artifact \"d/lnk/x\": \"d/lnk\" is a link or not a folder"},
      {"a file in the way", {"file/*"}, "", artifact("file/x", "x"),
       "x: refusing artifact \"file/x\": \"file\" is a link or not a folder"},
      {"a newline in a name", {"*"}, "", artifact("a\nb", "x"), "x: refusing artifact name \"a\\nb\""},
      {"an escape in a name", {"*"}, "", artifact("a\x1b[2Jb", "x"), "x: refusing artifact name \"a\\u{1b}[2Jb\""},
      {"2^63 bytes", {"*"}, "", frame(huge) + "data 3 'xxxx'\n",
       "x: refusing artifact \"huge\": 9223372036854775808 bytes is over the 2147483648-byte artifact limit"},
      {"bytes past the announced size", {"*"}, "", frame(announce("a", "abc")) + "data 3 'abcd'\n",
       "x: a is longer than announced"},
      {"escapes and a forged line in an error", {"*"}, "",
       frame(fa::Error{"\x1b]0;pwned\x07" "disk full\nkilnet: x finished: exit 0"}),
       "x: \\u{1b}]0;pwned\\u{7}disk full\\nkilnet: x finished: exit 0"},
      // Bidirectional controls would show "build ok <RLO>1 tixe<PDF>" as
      // "build ok exit 1", and a name as another name.
      {"bidi controls in an error", {"*"}, "", frame(fa::Error{"build ok \u202e1 tixe\u202c done"}),
       "x: build ok \\u{202e}1 tixe\\u{202c} done"},
      {"bidi controls in a name", {"*"}, "", artifact("report\u202etxt.exe", "x"),
       "x: refusing artifact name \"report\\u{202e}txt.exe\""},
      {"an error of a megabyte", {"*"}, "", frame(fa::Error{std::string(1 << 20, 'e')}),
       "x: " + std::string(999, 'e') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t / "out");
    fs::remove_all(t / "elsewhere");
    fs::create_directories(t / "out/d");
    fs::create_directories(t / "elsewhere");
    fs::create_directory_symlink(t / "elsewhere", t / "out/lnk");
    fs::create_directory_symlink(t / "elsewhere", t / "out/d/lnk");
    write_file(t / "out/file", "");
    auto r = run(c.before, c.body, c.patterns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(listing(t / "out"), (std::set<std::string>{"d", "d/lnk", "file", "lnk"}));
    EXPECT_EQ(listing(t / "elsewhere"), std::set<std::string>{});
  }
}

// A node whose output never ends its line: fan-out's lines pass it whole,
// written on in pieces as it comes, and go on with the next line.
TEST_F(HostileAgent, OutputWithoutAnEndOfLinePassesWholeInFanOutsLines) {
  proto::JobResult done = job_result();
  kilnet::test::write_script(t / "agent", fake_agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) +
                                               frame(fa::Started{}) +
                                               "s=$(head -c 200000 /dev/zero | tr '\\0' x)\n"
                                               "for i in $(seq 40); do data 1 \"$s\"; data 2 \"$s\"; done\n"
                                               "data 1 $'x\\nnext line\\n'\n" +
                                               frame(fa::Exited{0, 5}) + frame(fa::Done{done}) + "cat >/dev/null"));
  kilnet::test::write_script(t / "ssh", "#!/bin/sh\nexec " + (t / "agent").string() + "\n");
  kilnet::test::EnvGuard ssh{{"KILNET_SSH", (t / "ssh").string()}};
  StandInSsh tr("x", "x.example", "kilnet");
  util::Fd out(::open((t / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  util::Fd err(::open((t / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  PrefixSink sink("x", 1, std::make_shared<OutputLock>(), out.get(), err.get());
  RemoteJob j = job();
  j.artifacts = {};
  auto r = run_remote(cfg, tr, repo(), j, sink, env());
  ASSERT_TRUE(r) << r.error();
  sink.flush();
  const std::string line(40 * 200000, 'x');
  const std::string outs = read_file(t / "out.txt");
  EXPECT_TRUE(outs == "[x] " + line + "x\n[x] next line\n")
      << outs.size() << " bytes, the first other than x at " << outs.find_first_not_of('x', 4) << ": "
      << outs.substr(outs.find_first_not_of('x', 4), 40);
  // Standard error carries kilnet's notes too: one that comes while the
  // line is unfinished ends it there, and the line goes on behind its prefix.
  std::string err_bytes;
  std::istringstream errs(read_file(t / "err.txt"));
  for (std::string l; std::getline(errs, l);)
    if (!l.starts_with("[x] kilnet: ")) err_bytes += l.starts_with("[x] ") ? l.substr(4) : "<" + l + ">";
  EXPECT_TRUE(err_bytes == line) << err_bytes.size();
}

// One echo in the node's ~/.bashrc: the user is told what the shell said
// and what to change, instead of a frame size made of its letters.
TEST_F(HostileAgent, AShellThatGreetsIsNamedAndQuoted) {
  auto r = run("printf 'Welcome to node\\n'\n", "", {"*"});
  ASSERT_FALSE(r);
  // The quote ends where the agent's own frame begins.
  EXPECT_TRUE(r.error().starts_with("x: its shell printed \"Welcome to node\\n\" before the agent spoke; "))
      << r.error();
  EXPECT_NE(r.error().find("must print nothing for non-interactive logins"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("(ssh x.example)"), std::string::npos) << r.error();
}

// A stopped agent says nothing at all: before `started` kilnet waits for
// the slot wait and the grace, says the silence once, and gives up.
TEST_F(HostileAgent, AStoppedAgentIsGivenUpAfterTheSlotWait) {
  // It stays stopped: a stopped process whose process group the kernel
  // finds orphaned gets SIGHUP and SIGCONT, which can happen while other
  // tests come and go beside this one.
  kilnet::test::write_script(t / "agent", fake_agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) +
                                               "trap '' HUP\nwhile :; do kill -STOP $$; done"));
  kilnet::test::write_script(t / "ssh", "#!/bin/sh\nexec " + (t / "agent").string() + "\n");
  kilnet::test::EnvGuard ssh{{"KILNET_SSH", (t / "ssh").string()}};
  StandInSsh tr("x", "x.example", "kilnet");
  RemoteJob j = job();
  j.wait_s = 1;
  j.timeout_s = 3600;
  j.patience.grace = 2s;
  j.patience.quiet = 1s;
  RecSink sink;
  auto r = run_remote(cfg, tr, repo(), j, sink, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "x: the build had not started after a slot wait of 1s and 2s more; gave up waiting");
  std::vector<std::string> said;
  for (const auto& n : sink.notes)
    if (n.starts_with("x: nothing heard for ")) said.push_back(n);
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(sink.notes);
  EXPECT_TRUE(said[0].ends_with(" unless the build starts")) << said[0];
}

// A slot wait or run limit of 0 is a second on the node, not a wait without
// end here: an agent that falls silent for good, before the build starts
// or while it runs, is still given up, naming the node. Output that
// trickles on does not stretch the run limit.
TEST_F(HostileAgent, EachPartIsBoundedByWhatItWasGiven) {
  struct Case {
    uint64_t wait_s, timeout_s;
    std::string body, want;
  };
  const std::string started = frame(fa::Started{});
  const std::vector<Case> cases = {
      {0, 0, "exec sleep 600", "x: the build had not started after a slot wait of 1s and 2s more; gave up waiting"},
      {2, 0, "exec sleep 600", "x: the build had not started after a slot wait of 2s and 2s more; gave up waiting"},
      {3600, 0, started + "exec sleep 600",
       "x: the build had not ended after a run limit of 1s and 2s more; gave up waiting"},
      {3600, 1, started + "while :; do data 1 .; sleep 0.2; done",
       "x: the build had not ended after a run limit of 1s and 2s more; gave up waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    kilnet::test::write_script(t / "agent", fake_agent("frame '" + kilnet::test::welcome_json() + "'\n" + mirrors(1) +
                                                 c.body));
    kilnet::test::write_script(t / "ssh", "#!/bin/sh\nexec " + (t / "agent").string() + "\n");
    kilnet::test::EnvGuard ssh{{"KILNET_SSH", (t / "ssh").string()}};
    StandInSsh tr("x", "x.example", "kilnet");
    RemoteJob j = job();
    j.wait_s = c.wait_s;
    j.timeout_s = c.timeout_s;
    j.patience.grace = 2s;
    RecSink sink;
    auto r = run_remote(cfg, tr, repo(), j, sink, env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// ---------------------------------------------------------------------------
// A real sshd node reached through a relay as ssh's ProxyCommand, which the
// test freezes, makes trickle or slows down; a scripted agent on the node,
// real pushes into a bare mirror there.

// Notes as they come, with a hook that may act on one (spoil the link once
// the node says something).
class HookedSink : public RecSink {
 public:
  std::function<void(const std::string&)> on_note;
  void note(std::string_view t) override {
    RecSink::note(t);
    if (on_note) on_note(std::string(t));
  }
};

class RelayedNode : public RunTest {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    sshd = std::make_unique<kilnet::test::SshNodes>(t.path(), 1);
    if (!sshd->skip.empty()) GTEST_SKIP() << sshd->skip;
    relays = std::make_unique<kilnet::test::Relays>(t.path(), *sshd);
    kilnet::test::must("git init -q --bare " + kilnet::test::quote((t / "mirror.git").string()));
  }
  Source repo(const std::map<std::string, std::string>& files) {
    kilnet::test::make_repo(t / "main", files);
    Source s = source(0);
    s.snapshot.commit = kilnet::test::git(t / "main", "rev-parse HEAD");
    return s;
  }
  // The agent on the node: greets, names the mirror, then `body`.
  std::expected<RemoteResult, std::string> run(const Source& src, const std::string& body, RemoteJob j,
                                               HookedSink& sink) {
    kilnet::test::write_script(t / "agent", fake_agent("frame '" + kilnet::test::welcome_json() + "'\n" +
                                                 frame(fa::MirrorReady{(t / "mirror.git").string()}) + body));
    kilnet::test::EnvGuard ssh{{"KILNET_SSH", relays->kilnet_ssh()}};
    transport::SshTransport tr("r1", "r1", (t / "agent").string());
    return run_remote(cfg, tr, src, j, sink, env());
  }
  // Whether every relay has gone, waiting a while for them.
  bool relays_gone() {
    return kilnet::test::eventually([&] {
      for (pid_t p : relays->pids())
        if (kilnet::test::Relays::running(p)) return false;
      return true;
    });
  }
  std::unique_ptr<kilnet::test::SshNodes> sshd;
  std::unique_ptr<kilnet::test::Relays> relays;
};

// The link freezes while the build runs: kilnet gives up at the run limit
// and the grace, having said the silence, and the relay that ssh started
// as its ProxyCommand ends with ssh instead of running on.
TEST_F(RelayedNode, AFrozenLinkIsGivenUpAndItsProxyCommandEnds) {
  HookedSink sink;
  sink.on_note = [&](const std::string& n) {
    if (n.starts_with("r1: running ")) relays->set("freeze");
  };
  RemoteJob j = job();
  j.timeout_s = 1;
  j.patience.grace = 3s;
  j.patience.quiet = 1s;
  auto r = run(repo({{"f", "1\n"}}), frame(fa::Started{}) + "while :; do data 1 .; sleep 0.2; done", j, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "r1: the build had not ended after a run limit of 1s and 3s more; gave up waiting");
  std::vector<std::string> said;
  for (const auto& n : sink.notes)
    if (n.starts_with("r1: nothing heard for ")) said.push_back(n);
  EXPECT_EQ(said.size(), 1u) << testing::PrintToString(sink.notes);
  ASSERT_FALSE(relays->pids().empty());
  EXPECT_TRUE(relays_gone());
}

// After the build the link passes a byte now and then: kilnet gives up a
// window after the last few KiB, and the relay ends with ssh.
TEST_F(RelayedNode, ATrickleAfterTheBuildIsGivenUp) {
  HookedSink sink;
  sink.on_note = [&](const std::string& n) {
    if (n.starts_with("r1: exited ")) relays->set("trickle");
  };
  const std::string big(64 * 1024, 'b');
  RemoteJob j = job();
  j.patience.window = 2s;
  auto r = run(repo({{"f", "1\n"}}),
               frame(fa::Started{}) + frame(fa::Exited{0, 10}) + "sleep 0.5\n" + frame(announce("big", big)) +
                   "for i in 1 2 3 4; do data 3 \"$(head -c 16384 /dev/zero | tr '\\0' b)\"; done\ncat >/dev/null",
               j, sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("r1: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" arrived in the last 2s after the build ended, less than 4.0 KiB; gave up waiting"))
      << r.error();
  EXPECT_FALSE(fs::exists(t / "out/big"));
  EXPECT_TRUE(relays_gone());
}

// A push and an artifact through a slow link each say how far they got
// while they take longer than the progress interval, and both arrive whole.
TEST_F(RelayedNode, SlowTransfersSayHowFarTheyGot) {
  // Bytes that no compression makes smaller: each transfer takes some
  // seconds at the relay's pace.
  std::mt19937_64 rng(7);
  std::string noise(384 * 1024, '\0'), letters(384 * 1024, 'a');
  for (auto& c : noise) c = static_cast<char>(rng());
  for (auto& c : letters) c = static_cast<char>('a' + rng() % 26);
  write_file(t / "letters", letters);
  const Source src = repo({{"noise.bin", noise}});
  relays->set("slow");
  proto::JobResult done = job_result();
  done.artifacts = {{"big", letters.size(), announce("", letters).sha256, announce("", letters).blake3}};
  HookedSink sink;
  RemoteJob j = job();
  j.patience.progress_every = 1s;
  const std::string mirror = kilnet::test::quote((t / "mirror.git").string());
  auto r = run(src,
               // The artifact leaves the node only once the push is in, so
               // that it is not waiting here already when the run begins.
               "until git --git-dir=" + mirror + " rev-parse -q --verify refs/kilnet/J-x >/dev/null; do sleep 0.1; "
               "done\n" + frame(fa::Started{}) + frame(fa::Exited{0, 10}) + frame(announce("big", letters)) +
                   "for i in $(seq 0 5); do data 3 \"$(dd if=" + kilnet::test::quote((t / "letters").string()) +
                   " bs=65536 skip=$i count=1 2>/dev/null)\"; done\n" + frame(fa::Done{done}) + "cat >/dev/null",
               j, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(t / "out/big"), letters);
  EXPECT_EQ(kilnet::test::git(t / "mirror.git", "rev-parse refs/kilnet/J-x"), src.snapshot.commit);
  size_t pushing = 0, receiving = 0;
  for (const auto& n : sink.notes) {
    if (n.starts_with("r1: pushing, ") && n.ends_with(" sent so far")) ++pushing;
    if (n.starts_with("r1: receiving big: ") && n.ends_with(" of 384.0 KiB")) ++receiving;
  }
  EXPECT_GE(pushing, 1u) << testing::PrintToString(sink.notes);
  EXPECT_GE(receiving, 1u) << testing::PrintToString(sink.notes);
}

}  // namespace
}  // namespace kilnet::remote
