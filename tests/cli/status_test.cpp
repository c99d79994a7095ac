// The status document: its entries, null optionals, sorted keys and
// text that is not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/status.hpp"

using kilnet::cli::NodeStatus;
using kilnet::cli::status_json;
using kilnet::proto::JobInfo;
using kilnet::proto::StatusReport;

namespace {

// Fills each list once: a running job with followers, a stopped queued job waiting on cpu, a
// following entry with a leader, and a remote job. Resource tuples are key, cap, busy, as the JSON
// below shows.
StatusReport busy_report() {
  StatusReport r{"box", "daemon", "0.2.0", {{"cpu", 2, 1}, {"xcode", 1, 0}}, {}, {}, {}, {}, {}};
  JobInfo run;
  run.id = 3;
  run.pid = 41;
  run.label = "~/app";
  run.cwd = "/w/app";
  run.command = "make";
  run.resources = {"cpu"};
  run.age_ms = 1500;
  run.followers = {42, 43};
  r.running.push_back(run);
  JobInfo q;
  q.id = 4;
  q.pid = 44;
  q.label = "~/lib";
  q.resources = {"cpu", "lock:db"};
  q.position = 1;
  q.waiting_for = {"cpu 1/1 busy"};
  q.state = "stopped";
  r.queued.push_back(q);
  JobInfo f;
  f.pid = 42;
  f.leader = 41;
  r.following.push_back(f);
  JobInfo rem;
  rem.pid = 45;
  rem.remote = "mini";
  r.remote.push_back(rem);
  return r;
}

}  // namespace

// The first entry is this machine, marked here:true with no ssh key. Other nodes carry ssh (null
// when absent), ok, and either status or error. Object keys come out in sorted order, and unset
// optionals such as position, leader and remote are written as null. The stopped queued job's
// label gains "(stopped)", and its state key is kept too.
TEST(StatusJson, EntriesForThisMachineAndOtherNodes) {
  StatusReport idle{"mini", "lockfile", "0.2.0", {{"cpu", 1, 0}}, {}, {}, {}, {}, {}};
  const std::vector<NodeStatus> others = {
      {"mini", "mini.local", idle},
      {"tower", "dev@tower", std::unexpected(std::string("no answer within 3s"))},
      {"odd", std::nullopt, std::unexpected(std::string("gone"))},
  };
  const std::string want =
      R"({"nodes":[)"
      R"({"here":true,"name":"box","ok":true,"status":{)"
      R"("following":[{"age_ms":0,"command":"","cwd":"","followers":[],"id":0,"label":"","leader":41,"pid":42,"position":null,"remote":null,"resources":[],"state":"","waiting_for":[]}],)"
      R"("foreign":[],"mode":"daemon","node":"box",)"
      R"x("queued":[{"age_ms":0,"command":"","cwd":"","followers":[],"id":4,"label":"~/lib (stopped)","leader":null,"pid":44,)x"
      R"("position":1,"remote":null,"resources":["cpu","lock:db"],"state":"stopped","waiting_for":["cpu 1/1 busy"]}],)"
      R"("remote":[{"age_ms":0,"command":"","cwd":"","followers":[],"id":0,"label":"","leader":null,"pid":45,)"
      R"("position":null,"remote":"mini","resources":[],"state":"","waiting_for":[]}],)"
      R"("resources":[{"busy":1,"cap":2,"key":"cpu"},{"busy":0,"cap":1,"key":"xcode"}],)"
      R"("running":[{"age_ms":1500,"command":"make","cwd":"/w/app","followers":[42,43],"id":3,"label":"~/app",)"
      R"("leader":null,"pid":41,"position":null,"remote":null,"resources":["cpu"],"state":"","waiting_for":[]}],)"
      R"("version":"0.2.0"}},)"
      R"({"name":"mini","ok":true,"ssh":"mini.local","status":{"following":[],"foreign":[],"mode":"lockfile",)"
      R"("node":"mini","queued":[],"remote":[],"resources":[{"busy":0,"cap":1,"key":"cpu"}],"running":[],)"
      R"("version":"0.2.0"}},)"
      R"({"error":"no answer within 3s","name":"tower","ok":false,"ssh":"dev@tower"},)"
      R"({"error":"gone","name":"odd","ok":false,"ssh":null}]})";
  EXPECT_EQ(status_json(busy_report(), others), want);
}

// With no other nodes the document holds just this machine's entry.
TEST(StatusJson, ThisMachineAloneIsOneEntry) {
  StatusReport r{"box", "lockfile", "0.2.0", {{"cpu", 1, 0}}, {}, {}, {}, {}, {}};
  EXPECT_EQ(status_json(r, {}),
            R"({"nodes":[{"here":true,"name":"box","ok":true,"status":{"following":[],"foreign":[],)"
            R"("mode":"lockfile","node":"box","queued":[],"remote":[],"resources":[{"busy":0,"cap":1,"key":"cpu"}],)"
            R"("running":[],"version":"0.2.0"}}]})");
}

// Labels, folders and commands come from other processes' files and may be
// any bytes; the document stays valid JSON.
TEST(StatusJson, TextThatIsNotUtf8IsReplacedNotFatal) {
  StatusReport r{"box", "lockfile", "0.2.0", {{"cpu", 1, 1}}, {}, {}, {}, {}, {}};
  JobInfo j;
  j.pid = 7;
  j.label = "caf\xe9";
  j.command = "make \xff\xfe";
  j.cwd = "/tmp/\"q\"\n";
  r.foreign.push_back(j);
  std::string doc;
  // The node name ends in a truncated two-byte sequence and the error holds a stray continuation
  // byte; building the document must not throw on either.
  ASSERT_NO_THROW(doc = status_json(r, {{"n\xc3", "h", std::unexpected(std::string("bad \x80"))}}));
  const auto parsed = nlohmann::json::parse(doc);
  const auto& f = parsed["nodes"][0]["status"]["foreign"][0];
  EXPECT_EQ(f["label"], "caf\xef\xbf\xbd");
  EXPECT_EQ(f["command"], "make \xef\xbf\xbd\xef\xbf\xbd");
  // Quotes and the newline are valid text, so they only need JSON escaping and come back unchanged
  // after parsing.
  EXPECT_EQ(f["cwd"], "/tmp/\"q\"\n");
  EXPECT_EQ(parsed["nodes"][1]["error"], "bad \xef\xbf\xbd");
}

// Scripts match how a job stands in its label: the texts stay there, the
// road of a lock-file client last, with the state key beside them.
TEST(StatusJson, TheLabelCarriesHowTheJobStands) {
  struct Case {
    std::string state;
    std::string label;
  } cases[] = {
      {"", "~/app"},
      {"stopped", "~/app (stopped)"},
      {"stopping: its client is gone", "~/app (stopping: its client is gone)"},
      {"lock-file client", "~/app (lock-file client)"},
      {"lock-file client; its client is gone", "~/app (its client is gone) (lock-file client)"},
      {"lock-file client; stopped before its build started",
       "~/app (stopped before its build started) (lock-file client)"},
  };
  // The state text is appended to the label in parentheses. The "lock-file client" part moves last
  // as its own group: "lock-file client; X" becomes "(X) (lock-file client)". An empty state
  // leaves the label alone, and the state key always keeps the raw text.
  for (const auto& c : cases) {
    StatusReport r{"box", "daemon", "0.2.0", {{"cpu", 1, 1}}, {}, {}, {}, {}, {}};
    JobInfo j;
    j.pid = 7;
    j.label = "~/app";
    j.state = c.state;
    r.foreign.push_back(j);
    const auto f = nlohmann::json::parse(status_json(r, {}))["nodes"][0]["status"]["foreign"][0];
    EXPECT_EQ(f["label"], c.label) << c.state;
    EXPECT_EQ(f["state"], c.state);
  }
}
