// What a job's agent leaves when it dies (kill -9, an OOM kill): its build
// runs on without it, but keeps its node slot and its worktree until the
// next job there has stopped it. And the job's temporary folder, whose name
// every local user can work out, never lands in something planted there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <functional>

#include "agent/job_fixture.hpp"
#include "support/child.hpp"
#include "node/layout.hpp"
#include "util/text.hpp"

namespace kilnet::test {
namespace {

// Whether the process runs (a zombie has ended).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The orphan's build: fills its cache, notes its pid, then runs until
// stopped. The next job's build says whether the orphan still runs when it
// starts.
std::vector<std::string> orphan_build(const fs::path& pid_file) {
  return {"sh", "-c", "echo x > \"$CARGO_TARGET_DIR/f\"; " + note_pid_and_run(pid_file)};
}

std::vector<std::string> next_build(const fs::path& pid_file) { return {"sh", "-c", say_whether_it_runs(pid_file)}; }

struct Case {
  const char* name;
  uint32_t slots;      // the node's build slots
  bool queued_first;   // the next job waits for the node slot before the agent dies
  bool daemon;         // the node's daemon keeps its slots (and stops the orphan itself)
  bool prune = false;  // a cache pruning with a budget of 0 runs while the orphan is alone
};

class KilledAgent : public ::testing::TestWithParam<Case> {};

// The orphan holds worktree slot 0 and node slot 0. With one node slot the
// next job is already queued for it when the agent dies (its worktree is
// slot 1): taking the node slot stops the orphan. With two, the next job's
// session is open when the agent dies and its order comes after: taking
// worktree slot 0 stops the orphan before the checkout touches its files.
TEST_P(KilledAgent, TheOrphanIsStoppedBeforeTheNextBuildRuns) {
  const Case c = GetParam();
  Node node;
  node.extra_local = "slots = " + std::to_string(c.slots) + "\n" + (c.prune ? "cache_max_gib = 0\n" : "");
  node.daemon = c.daemon;
  node.write_config();
  std::optional<NodeDaemon> daemon;
  if (c.daemon) {
    daemon.emplace(node);
    ASSERT_TRUE(eventually([&] { return fs::exists(node.state / "kilnet.sock"); }));
  }
  Repos r;
  const fs::path pid_file = node.root / "orphan.pid";
  GroupOfPidFile guard{pid_file};

  Agent a(node);
  greet_and_push(a, r, "k1-900-aaaa");
  a.send(ta::Run{order(r, "k1-900-aaaa", orphan_build(pid_file))});
  for (;;) {
    auto m = a.msg();
    ASSERT_TRUE(m) << "the first job ended before its build started";
    if (as<fa::Started>(m)) break;
    ASSERT_EQ(as<fa::Error>(m), nullptr) << show(m);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  pid_t orphan = 0;
  std::ifstream(pid_file) >> orphan;
  ASSERT_GT(orphan, 1);

  Agent b(node);
  greet_and_push(b, r, "k1-901-bbbb");
  if (c.queued_first) {
    b.send(ta::Run{order(r, "k1-901-bbbb", next_build(pid_file))});
    for (;;) {
      auto m = b.msg();
      ASSERT_TRUE(m) << "the second job ended before it queued";
      if (as<fa::Queued>(m)) break;
      ASSERT_NE(as<fa::Phase>(m), nullptr) << show(m);
    }
  }

  ::kill(a.pid(), SIGKILL);
  ASSERT_EQ(a.wait(), 128 + SIGKILL);
  if (c.prune) {
    // The orphan's cache is still its own: pruning passes it by.
    const fs::path target = node.data / "cache" / r.app_id / "target-w0";
    ASSERT_TRUE(fs::is_directory(target));
    std::string envs;
    for (const auto& e : node.env()) envs += quote(e) + " ";
    (void)must("env -i " + envs + quote(KILNET_BIN) + " --cache-prune");
    EXPECT_TRUE(fs::is_directory(target)) << "the cache of a build that still runs was pruned";
  }

  if (!c.queued_first) b.send(ta::Run{order(r, "k1-901-bbbb", next_build(pid_file))});
  Transcript t = collect(b, std::chrono::seconds(120));
  ASSERT_TRUE(t.done) << t.error.value_or("") << t.err;
  EXPECT_EQ(t.done->code, 0) << t.err;
  EXPECT_NE(t.out.find("orphan-gone"), std::string::npos) << t.out;
  EXPECT_FALSE(runs(orphan));
  if (c.daemon) {
    // The daemon saw its client go and stopped the build before it
    // granted the slot again.
    b.send(ta::Ack{});
    EXPECT_EQ(b.wait(), 0);
    return;
  }
  // The requester hears what was stopped, before the build starts.
  const std::string said = "kilnet[nodeA]: kilnet pid " + std::to_string(a.pid()) + " is gone, but its build";
  EXPECT_NE(t.err.find(said), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("stopping its process group " + std::to_string(orphan)), std::string::npos) << t.err;
  const auto err_at = std::find(t.events.begin(), t.events.end(), "err");
  EXPECT_LT(err_at - t.events.begin(),
            std::find(t.events.begin(), t.events.end(), "started") - t.events.begin());
  if (!c.queued_first) {
    // Worktree slot 0 was the orphan's: stopped before the checkout.
    EXPECT_LT(err_at - t.events.begin(),
              std::find(t.events.begin(), t.events.end(), "phase:checkout") - t.events.begin());
  }
  b.send(ta::Ack{});
  EXPECT_EQ(b.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, KilledAgent,
                         ::testing::Values(Case{"NodeSlot", 1, true, false}, Case{"Worktree", 2, false, false, true},
                                           Case{"NodeSlotThroughTheDaemon", 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job that ends in the usual way leaves nothing for the next one to stop:
// what its build deliberately left running outside its process group (a
// daemon it started, carrying the job's mark) stays alone when the next
// job takes the same worktree and node slot.
TEST(KilledAgent, ANormalEndLeavesNothingToStop) {
  Node node;
  node.extra_local = "slots = 1\n";
  node.write_config();
  Repos r;
  const fs::path bg = node.root / "bg.pid";
  GroupOfPidFile guard{bg};
  const std::vector<std::vector<std::string>> builds = {
      {"sh", "-c",
       "setsid sh -c " + quote(note_pid_and_run(bg)) + " </dev/null >/dev/null 2>&1 & while [ ! -e " + bg.string() +
           " ]; do sleep 0.01; done"},
      {"true"}};
  for (size_t i = 0; i < builds.size(); ++i) {
    const std::string job = "k1-91" + std::to_string(i) + "-aaaa";
    Agent a(node);
    greet_and_push(a, r, job);
    a.send(ta::Run{order(r, job, builds[i])});
    Transcript t = collect(a);
    ASSERT_TRUE(t.done) << t.error.value_or("");
    EXPECT_EQ(t.err.find("is gone"), std::string::npos) << t.err;
    a.send(ta::Ack{});
    EXPECT_EQ(a.wait(), 0);
  }
  pid_t left = 0;
  std::ifstream(bg) >> left;
  ASSERT_GT(left, 1);
  EXPECT_TRUE(runs(left)) << "what the first build left running was stopped";
}

// Another local user's folder, or a link, under the name the job's id
// gives its temporary folder: the job takes a spare name of the same form,
// builds there and removes it; the planted entry stays as it was.
TEST(JobTmp, ANamePlantedByAnotherUserIsNeitherUsedNorFollowed) {
  struct Plant {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
  };
  const std::vector<Plant> plants = {
      {"another user's folder",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
      {"a link to a folder", [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, at);
       }},
      {"a dangling link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"a file", [](const fs::path& at, const fs::path&) { write_file(at, "x"); }},
  };
  int i = 0;
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    Node node;
    Repos r;
    const std::string job = "k1-92" + std::to_string(i++) + "-cccc";
    const fs::path planted = node.tmp / ("kn-" + must("printf %s " + job + " | b3sum --no-names").substr(0, 10));
    const fs::path elsewhere = node.root / "elsewhere";
    plant.make(planted, elsewhere);

    Agent a(node);
    greet_and_push(a, r, job);
    a.send(ta::Run{order(r, job, {"sh", "-c", "echo \"$TMPDIR\"; touch \"$TMPDIR/made\""})});
    Transcript t = collect(a);
    ASSERT_TRUE(t.done) << t.error.value_or("") << t.err;
    EXPECT_EQ(t.done->code, 0) << t.err;
    const fs::path used = util::trim(t.out);
    EXPECT_EQ(used.parent_path(), node.tmp);
    EXPECT_NE(used, planted);
    EXPECT_TRUE(node::tmp_form(used.filename().string())) << used;
    a.send(ta::Ack{});
    EXPECT_EQ(a.wait(), 0);
    EXPECT_FALSE(fs::exists(used)) << "the spare folder outlived its job";
    // Untouched: still there, nothing made in it or through it.
    struct stat st {};
    EXPECT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_FALSE(fs::exists(planted / "made"));
    EXPECT_FALSE(fs::exists(elsewhere / "made"));
  }
}

}  // namespace
}  // namespace kilnet::test
