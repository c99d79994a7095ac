// Every way a node refuses a job, each with its text, and what the refusal
// leaves behind: nothing touched before the order is trusted, the job's ref
// dropped before the checkout, the full clean-up after it.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <functional>

#include "agent/job.hpp"
#include "agent/job_fixture.hpp"
#include "node/layout.hpp"
#include "util/errno.hpp"
#include "util/text.hpp"

namespace {

using namespace kilnet::test;
namespace proto = kilnet::proto;

// What each case expects in every pushed mirror: Untouched means the job's own ref is still there,
// RefDropped means no refs/kilnet refs are left at all, and CleanedUp means the slot's "last" ref
// comes first and the job's ref is gone.
enum class Left { Untouched, RefDropped, CleanedUp };

// Holds references to the case's node, repositories and order, so a setup can change them before
// the agent starts and the expected text can be built from the same values afterwards.
struct Ctx {
  Node& node;
  Repos& r;
  proto::RunSpec& spec;
  fs::path tmp;  // the job's temporary folder
};

struct Case {
  std::string name;
  std::function<void(Ctx&)> setup;  // before the agent starts
  std::function<std::string(const Ctx&)> text;
  // Cases built with braces default to RefDropped, while the add helper in cases() defaults to
  // Untouched.
  Left left = Left::RefDropped;
  // Matched against the names "app", "lib" and "dep" in the test loop: those repositories get a
  // mirror but no push, so the commit the order names is missing there.
  std::set<std::string> unpushed = {};  // repositories asked for a mirror but not pushed
};

const std::string kJob = "k1-900-aaaa";

std::string q(const std::string& s) { return kilnet::util::quoted(s); }

// The add helper covers orders refused while they are checked, before any mirror is touched, so
// they default to Untouched; later cases that reach the mirrors or the checkout give their Left
// explicitly.
std::vector<Case> cases() {
  using C = const Ctx&;
  std::vector<Case> v;
  auto add = [&](std::string name, std::function<void(Ctx&)> setup, std::function<std::string(C)> text,
                 Left left = Left::Untouched) { v.push_back({std::move(name), std::move(setup), std::move(text), left}); };
  add("job id", [](Ctx& c) { c.spec.job_id = "k 1"; }, [](C) { return std::string("bad job id \"k 1\""); });
  add("repo id of the cache", [](Ctx& c) { c.spec.repo = "cargo-home"; },
      [](C) { return std::string("bad repository id \"cargo-home\""); });
  add("trash as repo id", [](Ctx& c) { c.spec.repo = ".trash"; }, [](C) { return std::string("bad repository id \".trash\""); });
  add("commit", [](Ctx& c) { c.spec.commit = "ABC"; }, [](C) { return std::string("bad commit \"ABC\""); });
  add("ref of another job", [](Ctx& c) { c.spec.refname = "refs/kilnet/k9-9-bbbb"; },
      [](C) { return std::string("bad ref \"refs/kilnet/k9-9-bbbb\""); });
  // Each d is captured by value because the lambdas outlive the loop; the NUL case is built with
  // an explicit length of 3 so the NUL is kept rather than ending the string.
  for (std::string d : std::vector<std::string>{"../x", "./x", "/abs", "a/../b", std::string("a\0b", 3)})
    add("subdir " + d, [d](Ctx& c) { c.spec.subdir = d; }, [d](C) { return "bad directory " + q(d); });
  add("empty command", [](Ctx& c) { c.spec.argv.clear(); }, [](C) { return std::string("empty command"); });
  add("lock", [](Ctx& c) { c.spec.lock = "a b"; }, [](C) { return std::string("bad lock name"); });
  add("sibling id", [](Ctx& c) { c.spec.siblings[0].repo = "spm"; },
      [](C c) { return "bad sibling \"spm\" @ " + q(c.r.lib_c); });
  add("sibling commit", [](Ctx& c) { c.spec.siblings[0].commit = "xyz"; },
      [](C c) { return q(c.r.lib_id).insert(0, "bad sibling ") + " @ \"xyz\""; });
  // The added sibling reuses lib's id with app's commit; the Validate test below shows the same id
  // at the same commit twice is accepted.
  add("one repository at two commits", [](Ctx& c) { c.spec.siblings.push_back({c.r.lib_id, c.r.app_c, "lib2"}); },
      [](C c) { return "repository " + q(c.r.lib_id) + " is listed at two commits"; });
  add("layout outside", [](Ctx& c) { c.spec.siblings[0].path = "../lib"; },
      [](C) { return std::string("bad layout path \"../lib\""); });
  add("layout with NUL", [](Ctx& c) { c.spec.siblings[0].path = std::string("l\0b", 3); },
      [](C) { return std::string("bad layout path \"l\\0b\""); });
  // The expected text names "app", so the trailing slash does not keep this path apart from the
  // repository already at "app".
  add("two at one path", [](Ctx& c) { c.spec.siblings[0].path = "app/"; },
      [](C) { return std::string("two repositories at \"app\""); });

  v.push_back({"main commit missing",
               [](Ctx&) {},
               [](C c) { return "nodeA does not have commit " + c.r.app_c + " in its mirror (the push did not arrive)"; },
               Left::RefDropped,
               {"app"}});
  // The missing commit is reported before the low disk.
  v.push_back({"main commit missing on a low disk",
               [](Ctx& c) {
                 // A minimum no disk can meet makes the low-disk refusal certain, yet the expected
                 // text is the missing commit: the commit check runs first.
                 c.node.extra_local = "min_free_gib = 1000000000\n";
                 c.node.write_config();
               },
               [](C c) { return "nodeA does not have commit " + c.r.app_c + " in its mirror (the push did not arrive)"; },
               Left::RefDropped,
               {"app"}});
  v.push_back({"sibling commit missing",
               [](Ctx&) {},
               [](C c) { return "nodeA does not have " + c.r.lib_id + " @ " + c.r.lib_c + " (the push did not arrive)"; },
               Left::RefDropped,
               {"lib"}});
  // Takes an exclusive flock on s0.lock through s15.lock under the app's work folder; the expected
  // message says 16, so this count must match the node's slot count.
  v.push_back({"all slots busy",
               [](Ctx& c) {
                 for (int n = 0; n < 16; ++n) {
                   fs::path p = c.node.data / "work" / c.r.app_id / ("s" + std::to_string(n) + ".lock");
                   fs::create_directories(p.parent_path());
                   // The descriptor is left open so the lock holds while the agent runs; FdMark
                   // closes it when the case ends.
                   int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0666);  // inherited by no one; closed at exit
                   ::flock(fd, LOCK_EX);
                 }
               },
               [](C c) { return "all 16 worktree slots of " + c.r.app_id + " are busy"; },
               Left::RefDropped});
  // The folder is checked in the checked-out tree, so this refusal comes after the checkout and
  // leaves the full clean-up; the commit is shown cut to its first 12 characters.
  v.push_back({"subdir missing", [](Ctx& c) { c.spec.subdir = "nope"; },
               [](C c) { return "nope does not exist at " + c.r.app_c.substr(0, 12); }, Left::CleanedUp});
  // A name planted by another user is passed by (see the job tests); a
  // temporary folder that cannot be made at all is a refusal.
  v.push_back({"tmp cannot be made",
               [](Ctx& c) {
                 // A regular file where the temporary folder's parent goes makes creating the
                 // job's folder fail with ENOTDIR.
                 fs::remove_all(c.node.tmp);
                 write_file(c.node.tmp, "a file where the temporary folder goes\n");
               },
               [](C c) { return c.tmp.string() + ": " + kilnet::util::errno_text(ENOTDIR); }, Left::CleanedUp});
  return v;
}

// Removes the lock files a case took by closing every descriptor it opened.
struct FdMark {
  // The lowest free descriptor when the case starts, so the descriptors the case opens afterwards
  // are numbered from here up.
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ~FdMark() {
    // Closing 64 descriptors from the first releases the flocks taken in setup; this relies on a
    // case opening fewer than 64.
    for (int fd = first; fd < first + 64; ++fd) ::close(fd);
  }
};

TEST(Refusal, EveryRefusalHasItsTextAndLeavesOnlyWhatItMay) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the node and the agent, so it is destroyed after them and its closing comes
    // last.
    FdMark fds;
    Node node;
    Repos r;
    auto spec = order(r, kJob, {"true"});
    ::setenv("TMPDIR", node.tmp.c_str(), 1);
    Ctx ctx{node, r, spec, kilnet::node::Dirs{node.data, node.state}.tmp(kJob)};
    ::unsetenv("TMPDIR");
    c.setup(ctx);
    Agent a(node);
    a.hello();
    ASSERT_NE(as<fa::Welcome>(a.msg()), nullptr);
    std::map<std::string, fs::path> mirrors;
    // Unpushed repositories only get a mirror and are not added to mirrors, so the ref checks
    // below cover pushed mirrors only.
    for (auto [name, id, dir] : {std::tuple{"app", r.app_id, r.app}, {"lib", r.lib_id, r.lib}, {"dep", r.dep_id, r.dep}}) {
      if (c.unpushed.count(name)) {
        a.send(ta::PrepareMirror{id});
        ASSERT_NE(as<fa::MirrorReady>(a.msg()), nullptr);
        continue;
      }
      mirrors[id] = push(a, id, dir, kJob);
    }
    a.send(ta::Run{spec});
    auto m = a.msg();
    while (as<fa::Phase>(m)) m = a.msg();  // a refusal after the checkout comes after its phase
    auto* e = as<fa::Error>(m);
    ASSERT_NE(e, nullptr) << show(m);
    EXPECT_EQ(e->message, c.text(ctx));
    // A refusal ends the agent with exit status 2 and the stream closes after the error.
    EXPECT_EQ(a.wait(), 2);
    EXPECT_TRUE(a.next().end);

    const std::string last = "refs/kilnet/last/" + r.app_id + "/s0";
    for (const auto& [id, mirror] : mirrors) {
      std::string have = refs(mirror);
      switch (c.left) {
        case Left::Untouched:
          EXPECT_NE(have.find("refs/kilnet/" + kJob), std::string::npos) << id;
          break;
        case Left::RefDropped:
          EXPECT_EQ(have, "") << id;
          break;
        case Left::CleanedUp:
          // Each line pairs a ref name and a commit, as in the check at the end of the slot test,
          // so the trailing space anchors the whole ref name.
          EXPECT_TRUE(have.starts_with(last + " ")) << id << ": " << have;
          EXPECT_EQ(have.find("refs/kilnet/" + kJob), std::string::npos) << id;
          break;
      }
    }
    // symlink_status also catches a dangling link; the folder must be gone in every case, even
    // when the refusal came before it was made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ctx.tmp)));
  }
}

TEST(Refusal, LowDiskIsReportedWithTheFreeSpaceAndTheMinimum) {
  Node node;
  node.extra_local = "min_free_gib = 1000000000\n";
  node.write_config();
  Repos r;
  Agent a(node);
  greet_and_push(a, r, kJob);
  a.send(ta::Run{order(r, kJob, {"true"})});
  auto m = a.msg();
  auto* e = as<fa::Error>(m);
  ASSERT_NE(e, nullptr) << show(m);
  EXPECT_TRUE(e->message.starts_with("nodeA is low on disk: ")) << e->message;
  EXPECT_TRUE(e->message.ends_with(" GiB free, minimum 1000000000 GiB \u2014 not taking jobs")) << e->message;
  EXPECT_EQ(a.wait(), 2);
}

TEST(Refusal, NoSlotWithinTheWaitIsReportedAfterTheCleanUp) {
  Node node;
  // One slot, held by the SlotHolder for the whole test, with a one-second wait, forces the
  // timeout.
  node.extra_local = "slots = 1\n";
  node.write_config();
  Repos r;
  SlotHolder holder(node);
  Agent a(node);
  greet_and_push(a, r, kJob);
  auto spec = order(r, kJob, {"true"});
  spec.wait_s = 1;
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.error);
  EXPECT_TRUE(t.error->starts_with("timed out after 1s waiting for a slot on nodeA (queue #1, 1/1 busy; "))
      << *t.error;
  EXPECT_EQ(a.wait(), 2);
  // After the clean-up only slot 0's last ref remains, pointing at the app commit.
  EXPECT_EQ(refs(node.data / "mirrors" / (r.app_id + ".git")), "refs/kilnet/last/" + r.app_id + "/s0 " + r.app_c);
}

// A repository checked out earlier in the job tracks a link where a later
// one is to go: following it would clear and fill a folder outside the
// node's data. The job is refused and the folder behind the link untouched.
TEST(Refusal, ALinkOnTheWayToACheckoutIsRefused) {
  // Each case commits something at app/vendor, where the order evidently places dep; the victim
  // holds its own git repository with a file that must survive.
  struct LinkCase {
    std::string vendor;  // what app/vendor is in the main repository
    std::string why;
  } cases[] = {{"link", "app/vendor is a symbolic link"}, {"file", "app/vendor is not a folder"}};
  for (const auto& lc : cases) {
    Node node;
    fs::path victim = node.root / "victim";
    write_file(victim / "dep" / "precious.txt", "keep me\n");
    git(victim / "dep", "init -q");
    Repos r;
    if (lc.vendor == "link")
      fs::create_directory_symlink(victim, r.app / "vendor");
    else
      write_file(r.app / "vendor", "a file\n");
    git(r.app, "add -A");
    git(r.app, "commit -q -m vendor");
    // The new commit is recorded so the order and the push name it.
    r.app_c = git(r.app, "rev-parse HEAD");
    Agent a(node);
    greet_and_push(a, r, kJob);
    a.send(ta::Run{order(r, kJob, {"true"})});
    auto m = a.msg();
    while (as<fa::Phase>(m)) m = a.msg();
    auto* e = as<fa::Error>(m);
    ASSERT_NE(e, nullptr) << show(m);
    EXPECT_EQ(e->message, "checkout of app/vendor/dep on nodeA failed: " + lc.why);
    EXPECT_EQ(a.wait(), 2);
    EXPECT_EQ(read_file(victim / "dep" / "precious.txt"), "keep me\n");
  }
}

// The working directory may not lead out of the checkout through a link.
TEST(Refusal, AWorkingDirectoryBehindALinkIsRefused) {
  Node node;
  Repos r;
  // The link points at /tmp, so the subdir "out" is well formed but resolves outside the checkout.
  fs::create_directory_symlink("/tmp", r.app / "out");
  git(r.app, "add -A");
  git(r.app, "commit -q -m out");
  r.app_c = git(r.app, "rev-parse HEAD");
  Agent a(node);
  greet_and_push(a, r, kJob);
  auto spec = order(r, kJob, {"touch", "escaped"});
  spec.subdir = "out";
  a.send(ta::Run{spec});
  Transcript t = collect(a);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(*t.error, "bad directory \"out\": it leads outside the checkout");
  EXPECT_EQ(a.wait(), 2);
  // No file at /tmp/escaped shows the command never ran.
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
}

TEST(Validate, AcceptedOrders) {
  Repos r;
  auto base = order(r, kJob, {"true"});
  // The same repository at the same commit in two places is fine.
  auto twice = base;
  twice.siblings.push_back({r.lib_id, r.lib_c, "deps/lib"});
  EXPECT_EQ(kilnet::agent::validate(twice), std::nullopt);
  auto subdirs = base;
  // The empty path, "./" segments inside a path, doubled slashes and a leading dot name are all
  // accepted.
  for (std::string d : {"", "x", "x/./y", "x//y/", ".github/x"}) {
    subdirs.subdir = d;
    EXPECT_EQ(kilnet::agent::validate(subdirs), std::nullopt) << d;
  }
}

TEST(Checkout, OrderPutsNestedRepositoriesAfterTheirParents) {
  using kilnet::agent::Source;
  std::vector<Source> in = {{"a", "1", "app"}, {"b", "2", "app/vendor/lib"}, {"c", "3", "lib"}};
  auto out = kilnet::agent::checkout_order(in);
  std::vector<std::string> paths;
  for (const auto& s : out) paths.push_back(s.path);
  // Traced: app and lib keep their places, and app/vendor/lib moves after lib, ending after its
  // parent app.
  EXPECT_EQ(paths, (std::vector<std::string>{"app", "lib", "app/vendor/lib"}));
}

}  // namespace
