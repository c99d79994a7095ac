/*
 * Tests that pin the exact text render::local and render::remote build from a StatusReport, and
 * the render::detail and render::join_pids helpers they use. Each report is built from job()
 * records and rendered with 420 as the threshold, so a job whose age reaches 420 seconds gets the
 * long-hold warning. The fixture fixes HOME so that keys under it can be shortened. The last test
 * feeds text with terminal control bytes and checks that every block escapes them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/render.hpp"

using kilnet::proto::JobInfo;
using kilnet::proto::ResourceState;
using kilnet::proto::StatusReport;
namespace render = kilnet::cli::render;

namespace {

// Keys under the home folder are shown with "~"; fix the home folder.
class Render : public ::testing::Test {
 protected:
  std::optional<std::string> old_home;
  void SetUp() override {
    // The value is copied into a std::string before setenv runs, because setenv may overwrite the
    // string getenv returned; TearDown then restores it, or unsets HOME if it was not set.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", "/home/dev", 1);
  }
  void TearDown() override {
    if (old_home)
      ::setenv("HOME", old_home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
};

// Sets only the fields these tests vary; position, state, remote, followers and waiting_for keep
// their defaults unless a test assigns them afterwards.
JobInfo job(uint32_t pid, std::string label, std::string command, std::vector<std::string> resources,
            uint64_t age_ms) {
  JobInfo j;
  j.pid = pid;
  j.label = std::move(label);
  j.command = std::move(command);
  j.resources = std::move(resources);
  j.age_ms = age_ms;
  return j;
}

// Matches only a job aged exactly 420 s, since the age appears inside the warning text.
const std::string kWarn420 =
    " ⚠ held 420s — likely RUNNING an app under kilnet, not building; use --then or launch the app unwrapped";

// The expected text lists running and foreign jobs as "building" lines, then the queue, then
// remote jobs, then a resources line and the node line. The cpu entry (cap 4, busy 2) becomes
// "slots: 2/4 busy" and stays out of the resources line. lock:idle is absent from that line while
// xcode 0/1 appears.
TEST_F(Render, LocalBlockWithEveryKindOfJob) {
  const std::string long_cmd = "cargo test --workspace --all-features -- --nocapture --test-threads=1 "
                               "--include-ignored extra words";  // 99 characters
  ASSERT_EQ(long_cmd.size(), 99u);

  StatusReport r;
  r.node = "mac";
  r.mode = "daemon";
  r.version = "0.2.0";
  r.resources = {{"cpu", 4, 2},
                 {"cargo-target:/home/dev/proj/target", 1, 1},
                 {"cargo-target:/home/dev2/x", 1, 1},  // not under /home/dev
                 {"lock:db", 2, 1},
                 {"lock:idle", 1, 0},
                 {"xcode", 1, 0}};

  JobInfo a = job(101, "cargo build", "cargo build --release", {"cpu", "cargo-target:~/proj/target"}, 12'345);
  a.followers = {201, 202};
  // 420'000 ms is 420 s, which equals the threshold, so the warning is shown; with no command and
  // only cpu, the line has no bracketed detail.
  JobInfo b = job(102, "xcodebuild", "", {"cpu"}, 420'000);       // exactly the threshold
  // 419'999 ms prints as 419 s, so the age is truncated, and it stays under the threshold with no
  // warning.
  JobInfo c = job(103, "make", "make -j8", {"cpu"}, 419'999);      // one second short of it
  c.state = "stopped";  // how a job stands follows its label
  r.running = {a, b, c};

  JobInfo lf = job(301, "~/other", "make", {"cpu"}, 7'000);
  lf.state = "lock-file client; its client is gone";
  // The foreign job with the 99-character command is printed whole, while the queued job with the
  // same command below is clipped.
  r.foreign = {job(300, "legacy", long_cmd, {}, 5'000), lf};

  // The queue number comes from position; q2 keeps the default position 0 and prints as "queue
  // #0". waiting_for entries are joined with ", ".
  JobInfo q1 = job(401, "cargo test", long_cmd, {"cpu", "lock:db"}, 61'000);
  q1.position = 1;
  q1.waiting_for = {"lock:db 2/2 busy", "cpu 4/4 busy"};
  q1.followers = {402};
  JobInfo q2 = job(403, "swift build", "swift build", {"cpu"}, 999);
  r.queued = {q1, q2};

  JobInfo rem = job(501, "remote build", "cargo build", {"cpu"}, 3'000);
  rem.remote = "mini";
  // Unlike running jobs, a remote line keeps empty brackets when there is no detail, and an empty
  // remote name leaves nothing between the arrow and the dash.
  JobInfo rem2 = job(502, "nowhere", "", {}, 0);
  r.remote = {rem, rem2};

  // 79 characters plus the ellipsis, so a clipped command shows 80 characters in all.
  const std::string clipped = long_cmd.substr(0, 79) + "…";
  const std::string expected =
      "slots: 2/4 busy\n"
      "  building: pid 101 — cargo build (12s)  [cargo build --release; cargo-target:~/proj/target]"
      "  (+2 coalesced: pid 201, 202)\n"
      "  building: pid 102 — xcodebuild (420s)" + kWarn420 + "\n"
      "  building: pid 103 — make (stopped) (419s)  [make -j8]\n"
      "  building: pid 300 — legacy (5s)  [" + long_cmd + "]\n"
      "  building: pid 301 — ~/other (lock-file client; its client is gone) (7s)  [make]\n"
      "  queue #1: pid 401 — cargo test (waiting 61s)  [" + clipped + "; lock:db]"
      " — waiting for lock:db 2/2 busy, cpu 4/4 busy  (+1 coalesced: pid 402)\n"
      "  queue #0: pid 403 — swift build (waiting 0s)  [swift build]\n"
      "  remote: pid 501 → mini — remote build (3s)  [cargo build]\n"
      "  remote: pid 502 →  — nowhere (0s)  []\n"
      "  resources: cargo-target:~/proj/target 1/1 · cargo-target:/home/dev2/x 1/1 · lock:db 1/2 · xcode 0/1\n"
      "node mac (this machine) · daemon · kilnet 0.2.0\n";
  EXPECT_EQ(render::local(r, 420), expected);
}

// With no cpu entry, the slots line falls back to 0/1, and no resources line is printed when only
// lock:idle is listed.
TEST_F(Render, LocalBlockWithoutCpuEntryOrJobs) {
  StatusReport r;
  r.node = "box";
  r.mode = "lockfile";
  r.version = "0.2.0";
  r.resources = {{"lock:idle", 1, 0}};
  EXPECT_EQ(render::local(r, 420), "slots: 0/1 busy\nnode box (this machine) · lockfile · kilnet 0.2.0\n");
}

// The remote block starts with one header line holding the ssh text, mode, version, cpu use and
// queue count. It omits followers, the resources line and remote jobs; rem does not appear in the
// expected text.
TEST_F(Render, RemoteBlock) {
  StatusReport r;
  r.node = "mini";
  r.mode = "daemon";
  r.version = "0.1.9";
  r.resources = {{"cpu", 2, 2}, {"xcode", 1, 1}};
  JobInfo run = job(11, "xcodebuild", "xcodebuild -scheme App", {"cpu", "xcode"}, 425'000);
  run.followers = {12};  // followers are not shown for other nodes
  r.running = {run};
  r.foreign = {job(13, "legacy", "make", {}, 1'000)};
  JobInfo q = job(14, "cargo build", "cargo build", {"cpu"}, 2'500);
  q.position = 1;
  q.state = "stopped";
  q.waiting_for = {"cpu 2/2 busy"};
  // Job 15 has only cpu and no command, so its queue line ends after the age with no brackets.
  r.queued = {q, job(15, "swift", "", {"cpu"}, 0)};
  JobInfo rem = job(16, "elsewhere", "x", {}, 0);
  rem.remote = "other";
  r.remote = {rem};

  const std::string expected =
      "mini (ssh mini.local) · daemon · kilnet 0.1.9 · cpu 2/2 busy, 2 queued\n"
      "  building: pid 11 — xcodebuild (425s) ⚠ held 425s — likely RUNNING an app under kilnet, not building; "
      "use --then or launch the app unwrapped  [xcodebuild -scheme App; xcode]\n"
      "  building: pid 13 — legacy (1s)  [make]\n"
      "  queue #1: pid 14 — cargo build (stopped) (waiting 2s)  [cargo build]\n"
      "  queue #0: pid 15 — swift (waiting 0s)\n";
  EXPECT_EQ(render::remote("mini", "ssh mini.local", r, 420), expected);

  // With no resources the header falls back to "cpu 0/1 busy", and ", N queued" is dropped for an
  // empty queue. The name comes from the argument, not from the empty r.node.
  StatusReport idle;
  idle.mode = "lockfile";
  idle.version = "0.2.0";
  EXPECT_EQ(render::remote("pi", "ssh pi", idle, 420), "pi (ssh pi) · lockfile · kilnet 0.2.0 · cpu 0/1 busy\n");
}

// 250 characters of error become 199 plus "…", a 200-character cap; the short error below is
// printed unchanged.
TEST_F(Render, UnreachableNodeClipsItsError) {
  const std::string error(250, 'e');
  const std::expected<StatusReport, std::string> report = std::unexpected(error);
  EXPECT_EQ(render::remote("far", "ssh far", report, 420),
            "far (ssh far) · unreachable: " + std::string(199, 'e') + "…\n");
  const std::expected<StatusReport, std::string> short_err = std::unexpected(std::string("connection refused"));
  EXPECT_EQ(render::remote("far", "ssh far", short_err, 420), "far (ssh far) · unreachable: connection refused\n");
}

TEST_F(Render, DetailAndPids) {
  // cpu is never listed in the detail, so a job with only cpu and no command renders as an empty
  // string.
  EXPECT_EQ(render::detail(job(1, "l", "", {"cpu"}, 0)), "");
  EXPECT_EQ(render::detail(job(1, "l", "", {}, 0)), "");
  // Non-cpu resources are joined with ", " in their given order.
  EXPECT_EQ(render::detail(job(1, "l", "", {"cpu", "xcode", "lock:a"}, 0)), "  [xcode, lock:a]");
  EXPECT_EQ(render::detail(job(1, "l", "make", {"cpu"}, 0)), "  [make]");
  // Clipping counts characters: 85 two-byte letters become 79 of them and "…".
  std::string wide;
  // 85 two-byte letters make 170 bytes, so a byte-based cut would split a letter; the expected
  // text keeps 79 whole letters.
  for (int i = 0; i < 85; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 79; ++i) cut += "é";
  EXPECT_EQ(render::detail(job(1, "l", wide, {}, 0)), "  [" + cut + "…]");
  // Pids are joined with ", ", and an empty list gives an empty string.
  EXPECT_EQ(render::join_pids({}), "");
  EXPECT_EQ(render::join_pids({7}), "7");
  EXPECT_EQ(render::join_pids({7, 8, 9}), "7, 8, 9");
}

// Labels, commands, names and versions come from other processes and other
// machines: none of them can drive the terminal or start a line.
TEST_F(Render, TextFromElsewhereIsEscaped) {
  StatusReport r;
  r.node = "n\x1b]0;t\x07";
  r.mode = "daemon\n";
  r.version = "0.2.0\r";
  r.resources = {{"cpu", 2, 1}};
  JobInfo run = job(11, "lab\x1b[2Jel", "make\nkilnet: n1 finished: exit 0", {"cpu"}, 1'000);
  JobInfo q = job(12, "q", "", {"cpu"}, 0);
  q.position = 1;
  q.waiting_for = {"lock:\x1b[31mred"};
  r.running = {run};
  r.queued = {q};
  // All three kinds of block are checked: local, remote with a report, and remote with an error.
  // None may keep an escape byte or carriage return, or let a newline start a forged "kilnet:"
  // line, and each must still end in a newline.
  for (const std::string& text : {render::local(r, 420), render::remote("far", "ssh far", r, 420),
                                  render::remote("far", "ssh far", std::unexpected(std::string("a\nb\x1b[K")), 420)}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find("\nkilnet:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
  }
  EXPECT_NE(render::local(r, 420).find("  building: pid 11 — lab\\u{1b}[2Jel (1s)  [make\\nkilnet: n1 finished: exit 0]\n"),
            std::string::npos)
      << render::local(r, 420);
  EXPECT_EQ(render::remote("far", "ssh far", std::unexpected(std::string("a\nb")), 420),
            "far (ssh far) · unreachable: a\\nb\n");
}

}  // namespace
