// The fan-out road without the network: node lists ("all", repeats), every
// node's worker at once with prefixed output over real pipes, skipped and
// failed nodes, a worker that throws, this machine's row and its
// working-copy note, the heading, the JSON document and the exit rule.
#include "cli/fanout.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/capture.hpp"
#include "support/gitrepo.hpp"
#include "support/nodecfg.hpp"

namespace kilnet::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kilnet::test::Capture;
using kilnet::test::node;

// A plan for "cargo test" with one cpu resource and no count, used by every fan-out run below.
localbuild::Plan cargo() {
  localbuild::Plan p;
  p.argv = {"cargo", "test"};
  p.tool = localbuild::Tool::Cargo;
  p.resources = {{"cpu", std::nullopt}};
  return p;
}

// Forty hex digits; headings and notes show only the first twelve.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(FanoutNames, AllAndRepeats) {
  config::Config cfg;
  cfg.local.name = "box";
  cfg.node = {node("lo", "lo"), node("lo2", "lo2")};
  // With "all" the names are this machine first, then every configured node in order, and the
  // other name "b" does not appear.
  EXPECT_EQ(fanout_names(cfg, {"b", "all"}), (std::vector<std::string>{"box", "lo", "lo2"}));
  // Without "all", the names keep the order they were given in.
  EXPECT_EQ(fanout_names(cfg, {"lo2", "lo"}), (std::vector<std::string>{"lo2", "lo"}));
  // Only the name decides a repeat, so the last "a" is dropped even though its ssh target differs.
  auto kept = without_repeats({node("a", "a"), node("a", "a"), node("b", "b"), node("a", "x")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[1].name, "b");
}

// Runs fanout_rows over real pipes, keeping the rows, both captured streams and the names that
// took the remote road.
struct FanRun {
  Capture out, err;
  std::vector<remote::FanoutRow> rows;
  std::string so, se;
  std::vector<std::string> remote_calls;
  // Remote workers run on several threads at once, so m guards remote_calls.
  std::mutex m;

  void go(const std::vector<config::NodeCfg>& nodes, FanoutJob job) {
    job.out_fd = out.fd();
    job.err_fd = err.fd();
    auto here = [](exec::Sink& s) {
      // The last line has no trailing newline, so the expected prefixed copy checks that the
      // unfinished tail is flushed.
      s.out("here line 1\nrunning 1 test\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered");
      s.err("warning: here");
      localbuild::LocalOutcome o;
      o.code = 0;
      o.duration_ms = 1200;
      return o;
    };
    // "boom" throws, "dead" returns a reach error, and "lo" exits with 2 while every other node
    // exits with 0.
    auto remote = [this](const config::NodeCfg& n, exec::Sink& s) -> std::expected<proto::JobResult, std::string> {
      {
        std::lock_guard lk(m);
        remote_calls.push_back(n.name);
      }
      if (n.name == "boom") throw std::runtime_error("boom");
      if (n.name == "dead") return std::unexpected("cannot reach dead: connection refused");
      s.out(n.name + " compiling\n" + n.name + " done");
      proto::JobResult r;
      r.node = n.name;
      r.code = n.name == "lo" ? 2 : 0;
      return r;
    };
    rows = fanout_rows(nodes, cargo(), job, here, remote);
    so = out.take();
    se = err.take();
  }
};

TEST(FanoutRows, EveryNodeAtOnceInNodeOrder) {
  FanRun r;
  // "here" has no ssh target and runs through the local function; "py" carries only the node tag,
  // so a plan that needs rust skips it.
  r.go({node("here", std::nullopt), node("lo", "lo"), node("dead", "dead"), node("py", "py", {"node"}),
        node("boom", "boom"), node("lo2", "lo2")},
       {.job_id = "j1", .commit = kCommit});
  // There is one row per node, in the order given, even though the workers finish in any order.
  ASSERT_EQ(r.rows.size(), 6u);
  // This machine: the local outcome, the snapshot commit, tests from its output.
  const auto& here = std::get<proto::JobResult>(r.rows[0].result);
  EXPECT_EQ(r.rows[0].node, "here");
  EXPECT_EQ(here.job_id, "j1");
  EXPECT_EQ(here.node, "here");
  EXPECT_EQ(here.commit, kCommit);
  EXPECT_EQ(here.duration_ms, 1200u);
  ASSERT_TRUE(here.tests);
  EXPECT_EQ(here.tests->passed, 1u);
  EXPECT_TRUE(here.notes.empty());
  EXPECT_EQ(std::get<proto::JobResult>(r.rows[1].result).code, 2);
  EXPECT_EQ(std::get<std::string>(r.rows[2].result), "cannot reach dead: connection refused");
  EXPECT_EQ(std::get<std::string>(r.rows[3].result), "skipped: has no rust");
  // A worker that throws leaves a row whose node is "?" and a fixed message, and the other rows
  // are unaffected.
  EXPECT_EQ(r.rows[4].node, "?");
  EXPECT_EQ(std::get<std::string>(r.rows[4].result), "worker thread panicked");
  EXPECT_EQ(std::get<proto::JobResult>(r.rows[5].result).code, 0);
  // A skipped node is never asked; this machine never goes through the remote road.
  std::sort(r.remote_calls.begin(), r.remote_calls.end());
  EXPECT_EQ(r.remote_calls, (std::vector<std::string>{"boom", "dead", "lo", "lo2"}));
  // Every line behind its node's name padded to the widest (4); tails flushed.
  for (const std::string want :
       {"[here] here line 1\n", "[here] test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered\n",
        "[lo  ] lo compiling\n", "[lo  ] lo done\n", "[lo2 ] lo2 done\n"})
    EXPECT_NE(r.so.find(want), std::string::npos) << want << r.so;
  // Only the local worker writes to its error sink, so stderr holds its one prefixed line.
  EXPECT_EQ(r.se, "[here] warning: here\n");
}

TEST(FanoutRows, HereWithHeadOrTrackedOnlySaysWhatItBuilt) {
  FanRun r;
  // working_copy makes the local row note that the working copy was built and not the commit,
  // which the note shortens to twelve digits.
  r.go({node("here", std::nullopt)}, {.job_id = "j", .commit = kCommit, .working_copy = true});
  const auto& here = std::get<proto::JobResult>(r.rows[0].result);
  EXPECT_EQ(here.commit, kCommit);  // kept: callers read it
  EXPECT_EQ(here.notes, std::vector<std::string>{"built the working copy here, not 0123456789ab"});
  // The same note is also written to stderr as a "kilnet:" line behind the node's prefix.
  EXPECT_NE(r.se.find("[here] kilnet: built the working copy here, not 0123456789ab\n"), std::string::npos) << r.se;
}

TEST(FanoutRows, CleanBuildsTheSnapshotHereToo) {
  FanRun r;
  r.go({node("here", std::nullopt)}, {.job_id = "j", .commit = kCommit, .clean = true});
  // With clean set, even this machine goes through the remote function, so it builds the snapshot
  // as every other node does.
  EXPECT_EQ(r.remote_calls, std::vector<std::string>{"here"});
}

TEST(Fanout, HeadingAndDocument) {
  // The command goes in backticks with a twelve-digit commit; the dirty flag adds the snapshot
  // suffix.
  EXPECT_EQ(fanout_heading({"cargo", "test"}, kCommit, false), "kilnet fan-out: `cargo test` at 0123456789ab");
  EXPECT_EQ(fanout_heading({"make"}, kCommit, true),
            "kilnet fan-out: `make` at 0123456789ab (HEAD + uncommitted snapshot)");
  proto::JobResult a;
  a.node = "a";
  a.code = 2;
  std::string doc = fanout_json(kCommit, true, {{"a", a}, {"b", std::string("skipped: has no rust")}});
  // The document is a single line, with commit and dirty ahead of results.
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_TRUE(doc.starts_with("{\"commit\":\"" + kCommit + "\",\"dirty\":true,\"results\":[")) << doc;
  auto j = json::parse(doc);
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_EQ(j["results"][0]["node"], "a");
  EXPECT_EQ(j["results"][0]["code"], 2);
  // A row that holds a string becomes an object with only error and node.
  EXPECT_EQ(j["results"][1].dump(), R"({"error":"skipped: has no rust","node":"b"})");
}

TEST(Fanout, ExitRule) {
  auto ok = [](int32_t code) {
    proto::JobResult r;
    r.code = code;
    return r;
  };
  using Rows = std::vector<remote::FanoutRow>;
  const std::string err = "cannot reach c";
  struct Case {
    const char* what;
    Rows rows;
    int32_t want;
  };
  // An exit code of 2 ahead of an error gives 2, while an error ahead of the 2 gives 69.
  const std::vector<Case> cases = {
      {"0, 2, error: 2", {{"a", ok(0)}, {"b", ok(2)}, {"c", err}}, 2},
      {"error, 2: 69", {{"a", err}, {"b", ok(2)}}, 69},
      {"all zero: 0", {{"a", ok(0)}, {"b", ok(0)}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fanout_exit(c.rows, std::nullopt), c.want) << c.what;

  kilnet::test::TmpDir t;
  // The --then command leaves a file behind and exits 7, so both whether it ran and its exit code
  // can be seen.
  const std::string then = "touch " + (t / "ran").string() + "; exit 7";
  testing::internal::CaptureStderr();
  // One unreachable node gives 69 and the command is not run.
  EXPECT_EQ(fanout_exit({{"a", ok(0)}, {"b", err}}, then), 69);
  EXPECT_FALSE(fs::exists(t / "ran"));  // --then only after every node succeeded
  // When every node exits 0, the command runs and its exit code 7 becomes the result.
  EXPECT_EQ(fanout_exit({{"a", ok(0)}, {"b", ok(0)}}, then), 7);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(t / "ran"));
}

}  // namespace
}  // namespace kilnet::cli
