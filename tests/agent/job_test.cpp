// A whole job through `kilnet --agent`: message order, output, artifacts
// checked against sha256sum and b3sum, and what is left after `ack`.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "agent/job_fixture.hpp"
#include "node/layout.hpp"

namespace {

using namespace kilnet::test;
namespace proto = kilnet::proto;

// Asks the node's own layout code for the path of a job's temporary folder. TMPDIR points at the
// node's tmp folder only for that call and is then removed, so later tests and the children they
// start don't inherit it.
fs::path job_tmp(const Node& node, const std::string& job) {
  ::setenv("TMPDIR", node.tmp.c_str(), 1);
  auto p = kilnet::node::Dirs{node.data, node.state}.tmp(job);
  ::unsetenv("TMPDIR");
  return p;
}

// Reports whether nobody holds the lock file. A file that can't be opened, including one that
// doesn't exist, counts as not free. The lock taken here is released by the close.
bool lock_free(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

// Hashes bytes with a command-line tool and keeps only the first field of its output, the hex
// digest. The scratch file is overwritten on every call.
std::string digest(const std::string& tool, const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  return must(tool + " " + quote(scratch.string()) + " | cut -d' ' -f1");
}

// The build runs in the main checkout. It reads the sibling through ../lib and the nested
// repository through vendor/dep, prints its environment, writes a 600000-byte random file and an
// empty one, and ends with a test summary line whose counts the result is expected to carry (3
// passed, 2 ignored).
constexpr const char* kBuild = R"(#!/bin/sh
cat ../lib/lib.txt
cat vendor/dep/dep.txt
echo "to stderr" >&2
echo "env TMPDIR=$TMPDIR KILNET_JOB=$KILNET_JOB KILNET_NODE=$KILNET_NODE CI=$CI HOME=$HOME TERM=$TERM"
mkdir -p out
head -c 600000 /dev/urandom > out/big.bin
: > out/empty.bin
echo "test result: ok. 3 passed; 0 failed; 2 ignored; 0 measured; 0 filtered out; finished in 0.01s"
)";

// One full job, from checkout to ack. It checks event order, output, both artifacts with their
// framing and digests, the result, and what the agent leaves on the node afterwards.
TEST(Job, RunsAtTheExactCommitsAndSendsOutputArtifactsAndResultInOrder) {
  Node node;
  Repos r(std::map<std::string, std::string>{{"build.sh", kBuild}});
  const std::string job = "k1-100-aaaa";
  Agent a(node);
  greet_and_push(a, r, job);
  auto spec = order(r, job, {"sh", "build.sh"});
  // Overlapping patterns: big.bin matches both and must come once.
  spec.artifacts = {"out/big.bin", "out/*.bin"};
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_FALSE(t.error) << *t.error;
  ASSERT_TRUE(t.done) << ::testing::PrintToString(t.events);

  // collect never merges events that contain ':', so the two phases stay separate entries here.
  std::vector<std::string> want = {"phase:checkout", "phase:queued", "started"};
  std::vector<std::string> head(t.events.begin(), t.events.begin() + 3);
  EXPECT_EQ(head, want) << ::testing::PrintToString(t.events);
  // Index of the first occurrence. An absent event yields events.size(), so it sorts after
  // everything.
  auto pos = [&](const std::string& e) { return std::find(t.events.begin(), t.events.end(), e) - t.events.begin(); };
  EXPECT_LT(pos("started"), pos("out"));
  EXPECT_LT(pos("out"), pos("exited"));
  EXPECT_LT(pos("exited"), pos("phase:artifacts"));
  EXPECT_LT(pos("phase:artifacts"), pos("artifact_begin"));
  EXPECT_EQ(t.events.back(), "done");
  // The checkout phase names each checkout with its commit cut to 12 characters, main first, then
  // siblings in spec order.
  EXPECT_EQ(t.phases[0].detail, "app @ " + r.app_c.substr(0, 12) + ", lib @ " + r.lib_c.substr(0, 12) +
                                    ", app/vendor/dep @ " + r.dep_c.substr(0, 12));
  // The count is of requested patterns, not of files matched.
  EXPECT_EQ(t.phases.back().detail, "2 requested");

  EXPECT_TRUE(t.out.starts_with("lib one\ndep one\n")) << t.out;
  const fs::path tmp = job_tmp(node, job);
  // The build's environment is replaced. TMPDIR is the job's own folder, HOME is the node's home,
  // and CI, TERM and KILNET_NODE are fixed values.
  EXPECT_NE(t.out.find("env TMPDIR=" + tmp.string() + " KILNET_JOB=" + job + " KILNET_NODE=nodeA CI=1 HOME=" +
                       node.home.string() + " TERM=dumb\n"),
            std::string::npos)
      << t.out;
  EXPECT_EQ(t.err, "to stderr\n");
  ASSERT_TRUE(t.exited);
  EXPECT_EQ(t.exited->code, 0);

  ASSERT_EQ(t.begins.size(), 2u);
  EXPECT_EQ(t.begins[0].name, "out/big.bin");
  EXPECT_EQ(t.begins[0].bytes, 600000u);
  // 600000 bytes go out as 262144 + 262144 + 75712, full 256 KiB frames and then the remainder.
  EXPECT_EQ(t.art_frames[0], (std::vector<size_t>{262144, 262144, 75712}));
  EXPECT_EQ(t.begins[1].name, "out/empty.bin");
  EXPECT_EQ(t.begins[1].bytes, 0u);
  // An empty artifact is announced but has no data frames at all.
  EXPECT_TRUE(t.art_frames[1].empty());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t.art_bytes[i].size(), t.begins[i].bytes);
    EXPECT_EQ(t.begins[i].sha256, digest("sha256sum", t.art_bytes[i], node.root / "scratch"));
    EXPECT_EQ(t.begins[i].blake3, digest("b3sum", t.art_bytes[i], node.root / "scratch"));
    EXPECT_EQ(t.begins[i].mode, 0644u);
  }

  const auto& d = *t.done;
  EXPECT_EQ(d.job_id, job);
  EXPECT_EQ(d.node, "nodeA");
  EXPECT_EQ(d.commit, r.app_c);
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.duration_ms, t.exited->duration_ms);
  ASSERT_TRUE(d.tests);
  EXPECT_EQ(d.tests->passed, 3u);
  EXPECT_EQ(d.tests->ignored, 2u);
  ASSERT_EQ(d.artifacts.size(), 2u);
  // big.bin matched both patterns but appears once, and its entry repeats what its announcement
  // said.
  EXPECT_EQ(d.artifacts[0], (proto::ArtifactEntry{"out/big.bin", 600000, t.begins[0].sha256, t.begins[0].blake3}));
  EXPECT_TRUE(d.missing.empty()) << ::testing::PrintToString(d.missing);
  EXPECT_EQ(d.out_dir, std::nullopt);

  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
  // After ack, the only ref left under refs/kilnet in each of the three mirrors is last/<main repo
  // id>/s0, pointing at that mirror's commit. The per-job ref is gone.
  const std::string last = "refs/kilnet/last/" + r.app_id + "/s0";
  for (auto [id, c] : {std::pair{r.app_id, r.app_c}, {r.lib_id, r.lib_c}, {r.dep_id, r.dep_c}}) {
    fs::path mirror = node.data / "mirrors" / (id + ".git");
    EXPECT_EQ(refs(mirror), last + " " + c) << id;
  }
  // The job's temporary folder is removed, while its parent folder stays (checked below).
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(node.state / "agent" / (job + ".json")));
  // The worktree slot's lock is released once the agent has exited.
  EXPECT_TRUE(lock_free(node.data / "work" / r.app_id / "s0.lock"));
  EXPECT_EQ(fs::status(tmp.parent_path()).type(), fs::file_type::directory);
}

// A slot keeps what earlier jobs checked out; a later job that sends fewer
// repositories must not find the old sibling at ../lib.
TEST(Job, AReusedSlotLosesCheckoutsThatAreNotOnTheNewLayout) {
  Node node;
  Repos r;
  {
    Agent a(node);
    greet_and_push(a, r, "k1-200-aaaa");
    a.send(ta::Run{order(r, "k1-200-aaaa", {"cat", "../lib/lib.txt"})});
    Transcript t = collect(a);
    ASSERT_TRUE(t.done) << t.error.value_or("");
    EXPECT_EQ(t.out, "lib one\n");
    a.send(ta::Ack{});
    EXPECT_EQ(a.wait(), 0);
  }
  // Worktree slot 0 of the main repository, which both jobs use.
  fs::path slot = node.data / "work" / r.app_id / "s0";
  write_file(slot / "stray.txt", "left by someone\n");
  // This directory is untracked and sits inside the main checkout.
  fs::create_directories(slot / "app" / "vendor" / "old");
  Agent a(node);
  a.hello();
  ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
  push(a, r.app_id, r.app, "k1-201-aaaa");
  auto spec = order(r, "k1-201-aaaa", {"sh", "-c", "ls ..; test ! -e ../lib"});
  // The second job asks for the main repository alone.
  spec.siblings.clear();
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  // The output is exactly "app", so the slot's root holds only the main checkout. The old lib
  // checkout and stray.txt are gone.
  EXPECT_EQ(t.out, "app\n");
  EXPECT_EQ(t.done->code, 0);
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
  EXPECT_FALSE(fs::exists(slot / "app" / "vendor"));  // untracked inside the main checkout: cleaned by git
}

// A link an earlier build left in the slot where this job's sibling goes is
// removed, not followed: the job runs and the folder it pointed at is intact.
TEST(Job, ALinkLeftInTheSlotIsRemovedNotFollowed) {
  Node node;
  Repos r;
  fs::path victim = node.root / "victim";
  write_file(victim / "precious.txt", "keep me\n");
  // The link's target is a real repository, so going through the link would find a usable
  // checkout.
  git(victim, "init -q");
  fs::path slot = node.data / "work" / r.app_id / "s0";
  fs::create_directories(slot);
  // The link sits exactly where this job's sibling checkout goes.
  fs::create_directory_symlink(victim, slot / "lib");
  Agent a(node);
  greet_and_push(a, r, "k1-250-aaaa");
  a.send(ta::Run{order(r, "k1-250-aaaa", {"cat", "../lib/lib.txt"})});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  EXPECT_EQ(t.out, "lib one\n");
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(read_file(victim / "precious.txt"), "keep me\n");
  // fs::status follows links and is_symlink does not. Together they show that lib is now a real
  // directory.
  EXPECT_EQ(fs::status(slot / "lib").type(), fs::file_type::directory);
  EXPECT_FALSE(fs::is_symlink(slot / "lib"));
}

// What the build leaves running in its process group dies with the job.
TEST(Job, BackgroundProcessesOfTheBuildAreKilledWhenItEnds) {
  Node node;
  Repos r;
  Agent a(node);
  greet_and_push(a, r, "k1-300-aaaa");
  fs::path pidfile = node.root / "bg.pid";
  auto spec = order(r, "k1-300-aaaa",
                    {"sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $! > " + pidfile.string() + "; exit 3"});
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  EXPECT_EQ(t.done->code, 3);
  EXPECT_EQ(t.exited->code, 3);
  // Nothing was asked for: done follows exited directly.
  ASSERT_GE(t.events.size(), 2u);
  // With no artifacts requested, the event just before the final "done" is "exited".
  EXPECT_EQ(t.events[t.events.size() - 2], "exited");
  EXPECT_FALSE(t.has("phase:artifacts"));
  EXPECT_TRUE(t.done->artifacts.empty() && t.done->missing.empty());
  pid_t bg = std::stoi(read_file(pidfile));
  // The background process is waited for, since it ends some time after the job.
  EXPECT_TRUE(eventually([&] { return gone(bg); }));
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
}

// Several files, with patterns that find nothing between them: each file
// goes out once, in request order, announced with its own digests (the next
// one is hashed while the one before streams), and the texts of the empty
// patterns keep their places in missing.
TEST(Job, ArtifactsGoInRequestOrderWithTheirOwnDigests) {
  Node node;
  Repos r;
  Agent a(node);
  greet_and_push(a, r, "k1-350-aaaa");
  auto spec = order(r, "k1-350-aaaa",
                    {"sh", "-c",
                     "mkdir -p out && head -c 3000000 /dev/urandom > out/a.bin && printf small > out/b.bin && "
                     ": > out/c.bin && head -c 700001 /dev/urandom > out/d.bin"});
  // The mix: two exact paths, two patterns that match nothing, a wildcard that also matches the
  // exact ones, and a path that escapes the checkout.
  spec.artifacts = {"out/a.bin", "out/none", "out/d.bin", "out/ghost*.bin", "out/?.bin", "../x"};
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  std::vector<std::string> names;
  for (const auto& b : t.begins) names.push_back(b.name);
  // Exact names come first, in request order. Then out/?.bin adds only b and c, because a and d
  // were already sent.
  EXPECT_EQ(names, (std::vector<std::string>{"out/a.bin", "out/d.bin", "out/b.bin", "out/c.bin"}));
  ASSERT_EQ(t.art_bytes.size(), names.size());
  ASSERT_EQ(t.done->artifacts.size(), names.size());
  // "small" written by printf is 5 bytes with no newline.
  const std::vector<size_t> sizes = {3000000, 700001, 5, 0};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(t.art_bytes[i].size(), sizes[i]);
    EXPECT_EQ(t.begins[i].bytes, sizes[i]);
    EXPECT_EQ(t.begins[i].sha256, digest("sha256sum", t.art_bytes[i], node.root / "scratch"));
    EXPECT_EQ(t.begins[i].blake3, digest("b3sum", t.art_bytes[i], node.root / "scratch"));
    EXPECT_EQ(t.done->artifacts[i], (proto::ArtifactEntry{names[i], sizes[i], t.begins[i].sha256, t.begins[i].blake3}));
  }
  // Each pattern that yields nothing keeps its request position and carries its own reason.
  EXPECT_EQ(t.done->missing, (std::vector<std::string>{"out/none: not found", "out/ghost*.bin: nothing matched",
                                                       "../x: an artifact path must be relative, without '..'"}));
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
}

TEST(Job, ACommandThatDoesNotExistGives127AndANormalResult) {
  Node node;
  Repos r;
  Agent a(node);
  greet_and_push(a, r, "k1-400-aaaa");
  // The artifact pattern is there to show that a failed start still checks artifacts and reports
  // the missing one.
  auto spec = order(r, "k1-400-aaaa", {"no-such-tool-here", "x"});
  spec.artifacts = {"missing.bin"};
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  // The agent writes the message itself, with its node prefix, on the error stream.
  EXPECT_EQ(t.err, "kilnet[nodeA]: no-such-tool-here: command not found\n");
  ASSERT_TRUE(t.exited);
  EXPECT_EQ(t.exited->code, 127);
  // No process ran, so no "started" event was sent and the duration is zero.
  EXPECT_EQ(t.exited->duration_ms, 0u);
  EXPECT_FALSE(t.has("started"));
  EXPECT_EQ(t.done->code, 127);
  ASSERT_EQ(t.done->missing.size(), 1u);
  EXPECT_TRUE(t.done->missing[0].starts_with("missing.bin")) << t.done->missing[0];
  // Without an ack the session still ends with status 0.
  a.close_input();  // the requester leaves instead of acknowledging
  EXPECT_EQ(a.wait(), 0);
  // The job's ref is still removed from the main mirror.
  EXPECT_EQ(refs(node.data / "mirrors" / (r.app_id + ".git"), "refs/kilnet/k1-400-aaaa"), "");
}

TEST(Job, RuntimeLimitStopsTheBuildWith124) {
  Node node;
  Repos r;
  Agent a(node);
  greet_and_push(a, r, "k1-500-aaaa");
  auto spec = order(r, "k1-500-aaaa", {"sh", "-c", "echo begun; sleep 30"});
  // A limit of 0 still gives the build one second, as the message below shows.
  spec.timeout_s = 0;  // at least one second
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  EXPECT_EQ(t.err, "kilnet[nodeA]: stopped at the 1s runtime limit\n");
  EXPECT_EQ(t.exited->code, 124);
  EXPECT_EQ(t.done->code, 124);
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
}

// A fake xcodebuild that records its arguments and then hangs: the job gets
// the node's folders in its arguments, is stopped with 79 and logged.
TEST(Job, HungXcodeBuildIsStoppedWith79AndLogged) {
  Node node;
  // The hang limit is set to one second, so the sleeping fake tool counts as hung quickly.
  node.extra_local = "hang_after_s = 1\n";
  node.write_config();
  fs::path argv_file = node.root / "xcodebuild.argv";
  // The fake xcodebuild writes each argument on its own line, which lets the checks below search
  // for "flag\nvalue\n" pairs.
  node.tool("xcodebuild", "printf '%s\\n' \"$@\" > " + argv_file.string() + "\nsleep 1000");
  Repos r;
  Agent a(node);
  greet_and_push(a, r, "k1-600-aaaa");
  // The requester's own derived data path should be replaced by the node's path.
  auto spec = order(r, "k1-600-aaaa", {"xcodebuild", "-scheme", "App", "-derivedDataPath", "/Users/me/DD", "build"});
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  EXPECT_EQ(t.exited->code, 79);
  EXPECT_TRUE(t.err.starts_with("kilnet[nodeA]: ")) << t.err;
  EXPECT_TRUE(t.has("phase:xcode"));
  ASSERT_FALSE(t.done->notes.empty());
  // Derived data is cached per repository and per worktree slot. Source packages share one cache
  // for the whole node.
  const fs::path dd = node.data / "cache" / r.app_id / "dd-s0";
  const fs::path spm = node.data / "cache" / "spm";
  const std::string args = read_file(argv_file);
  EXPECT_NE(args.find("-derivedDataPath\n" + dd.string() + "\n"), std::string::npos) << args;
  EXPECT_NE(args.find("-clonedSourcePackagesDirPath\n" + spm.string() + "\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("/Users/me/DD"), std::string::npos) << args;
  const std::string log = read_file(node.state / "hangs.log");
  EXPECT_NE(log.find(" nodeA job k1-600-aaaa for tester@requester: xcodebuild "), std::string::npos)
      << log;
  // The hang log line uses an em dash.
  EXPECT_NE(log.find("\u2014 hung, no CPU for "), std::string::npos) << log;
  EXPECT_NE(log.find("; exit 79\n"), std::string::npos) << log;
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
}

// A cancel, or a requester that goes away, while the build runs: the build's
// group is stopped, nothing more is sent, the job is cleaned up, status 3.
TEST(Job, CancelOrRequesterGoneStopsTheBuildAndEndsWith3) {
  // Runs the same scenario twice, once with a cancel and once with the input closed, each time on
  // a fresh node.
  for (bool cancel : {true, false}) {
    Node node;
    Repos r;
    Agent a(node);
    const std::string job = cancel ? "k1-700-aaaa" : "k1-701-aaaa";
    greet_and_push(a, r, job);
    fs::path pidfile = node.root / "bg.pid";
    a.send(ta::Run{order(r, job, {"sh", "-c", "sleep 1000 & echo $! > " + pidfile.string() + "; wait"})});
    // Up to three messages are read until "started". Anything before it must be a phase.
    for (int i = 0; i < 3; ++i) {
      auto m = a.msg();
      if (as<fa::Started>(m)) break;
      ASSERT_NE(as<fa::Phase>(m), nullptr) << show(m);
    }
    // The build has really started once its background child's pid is on disk.
    ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
    pid_t bg = std::stoi(read_file(pidfile));
    if (cancel)
      a.send(ta::Cancel{});
    else
      a.close_input();
    // The agent exits with 3 before collect runs, and collect then finds no further message.
    EXPECT_EQ(a.wait(), 3) << cancel;
    Transcript t = collect(a);
    EXPECT_TRUE(t.events.empty()) << ::testing::PrintToString(t.events);
    // The background sleep in the build's group is stopped too.
    EXPECT_TRUE(eventually([&] { return gone(bg); }));
    EXPECT_EQ(refs(node.data / "mirrors" / (r.app_id + ".git"), "refs/kilnet/" + job), "");
    EXPECT_FALSE(fs::exists(job_tmp(node, job)));
    EXPECT_FALSE(fs::exists(node.state / "agent" / (job + ".json")));
  }
}

// Queue positions reach the requester while a lock-file holder keeps the
// node's only build slot.
TEST(Job, WaitsForTheNodeSlotAndForwardsQueuePositions) {
  Node node;
  // With one node slot, the SlotHolder's lock-file build takes the only slot.
  node.extra_local = "slots = 1\n";
  node.write_config();
  Repos r;
  SlotHolder holder(node);
  Agent a(node);
  greet_and_push(a, r, "k1-800-aaaa");
  a.send(ta::Run{order(r, "k1-800-aaaa", {"echo", "built"})});
  // Phases may come first. The first Queued message must show position 1 and name what the job
  // waits for.
  for (;;) {
    auto m = a.msg();
    if (auto* q = as<fa::Queued>(m)) {
      EXPECT_EQ(q->position, 1u);
      EXPECT_FALSE(q->waiting_for.empty());
      break;
    }
    ASSERT_NE(as<fa::Phase>(m), nullptr) << show(m);
  }
  holder.release();
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  EXPECT_EQ(t.out, "built\n");
  // The time spent queued is reported in the result.
  EXPECT_GT(t.done->queued_ms, 0u);
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
}

}  // namespace

namespace {

TEST(Job, TakesItsSlotFromTheNodesDaemonWhichListsItWhileItRuns) {
  Node node;
  // The node runs its daemon, which hands out build slots over its socket.
  node.daemon = true;
  NodeDaemon daemon(node);
  // The daemon is ready once its socket exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(node.state / "kilnet.sock"); }));
  Repos r;
  Agent a(node);
  greet_and_push(a, r, "k1-900-bbbb");
  a.send(ta::Status{});
  auto st = a.msg();
  ASSERT_NE(as<fa::Status>(st), nullptr) << show(st);
  // The status report shows the agent working through the daemon.
  EXPECT_EQ(as<fa::Status>(st)->report.mode, "daemon");
  fs::path go = node.root / "go";
  // The build waits for the go file, so the job stays running while the node's status is read.
  a.send(ta::Run{order(r, "k1-900-bbbb",
                       {"sh", "-c", "echo running; while [ ! -e " + go.string() + " ]; do sleep 0.05; done"})});
  for (;;) {
    auto m = a.msg();
    if (as<fa::Started>(m)) break;
    ASSERT_NE(as<fa::Phase>(m), nullptr) << show(m);
  }
  std::string envs;
  for (const auto& e : node.env()) envs += quote(e) + " ";
  // A separate status command, run with only the node's environment, lists the running job's
  // requester.
  std::string status = must("env -i " + envs + quote(KILNET_BIN) + " --status --local --json");
  EXPECT_NE(status.find("tester@requester"), std::string::npos) << status;
  write_file(go, "");
  Transcript t = collect(a);
  ASSERT_TRUE(t.done) << t.error.value_or("");
  EXPECT_EQ(t.out, "running\n");
  EXPECT_EQ(t.done->code, 0);
  a.send(ta::Ack{});
  EXPECT_EQ(a.wait(), 0);
  status = must("env -i " + envs + quote(KILNET_BIN) + " --status --local --json");
  // After ack the requester is no longer listed.
  EXPECT_EQ(status.find("tester@requester"), std::string::npos) << status;
}

}  // namespace

namespace {

// An agent killed with SIGKILL mid-build: its slot is free at once (no lock
// leaks into the build), and the next session on the node kills what the
// build left running and removes its temporary folder and note.
TEST(Job, TheNextSessionReapsTheBuildOfAKilledAgent) {
  Node node;
  Repos r;
  const std::string job = "k1-950-aaaa";
  fs::path pidfile = node.root / "bg.pid";
  fs::path tmp;
  {
    Agent a(node);
    greet_and_push(a, r, job);
    a.send(ta::Run{order(r, job, {"sh", "-c", "sleep 1000 & echo $! > " + pidfile.string() + "; wait"})});
    for (;;) {
      auto m = a.msg();
      if (as<fa::Started>(m)) break;
      ASSERT_NE(as<fa::Phase>(m), nullptr) << show(m);
    }
    ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
    // The path is taken while the job still runs, because the folder is checked for again after
    // the reaping.
    tmp = job_tmp(node, job);
    EXPECT_TRUE(fs::is_directory(tmp));
    ::kill(a.pid(), SIGKILL);
    // wait reports death by a signal as 128 plus the signal number, here 128 + 9.
    EXPECT_EQ(a.wait(), 128 + SIGKILL);
  }
  pid_t bg = std::stoi(read_file(pidfile));
  // Right after the kill, the build's background child still runs without its agent.
  EXPECT_FALSE(gone(bg));
  // The worktree slot's lock is free at once, so the build itself held no copy of it.
  EXPECT_TRUE(lock_free(node.data / "work" / r.app_id / "s0.lock"));
  const fs::path mirrors = node.data / "mirrors";
  for (const auto& id : {r.app_id, r.lib_id, r.dep_id})
    EXPECT_NE(refs(mirrors / (id + ".git"), "refs/kilnet/" + job), "") << id;
  Agent next(node);
  // A hello from the next session is enough to make it reap the killed job.
  next.hello();
  ASSERT_NE(as<fa::Welcome>(next.msg()), nullptr);
  EXPECT_TRUE(eventually([&] { return gone(bg); }));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(node.state / "agent" / (job + ".json")));
  // The killed job's refs would pin its commits in every mirror for ever.
  for (const auto& id : {r.app_id, r.lib_id, r.dep_id})
    EXPECT_EQ(refs(mirrors / (id + ".git"), "refs/kilnet/" + job), "") << id;
  // This session leaves without running a job and still exits with 0.
  next.close_input();
  EXPECT_EQ(next.wait(), 0);
}

}  // namespace
