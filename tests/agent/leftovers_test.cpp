// Job refs nobody will use, after a session that prepared mirrors ended
// without a job: real processes working in real mirrors, real flock.
#include "agent/leftovers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/child.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::agent {
namespace {

using namespace std::chrono_literals;
using kilnet::test::quote;
using kilnet::test::TmpDir;

// A shell started in `dir`, killed and reaped when the test ends.
struct Worker : kilnet::test::Proc {
  Worker(const fs::path& dir, const std::string& script)
      : Proc(kilnet::test::start_process({.argv = {"/bin/sh", "-c", script}, .cwd = dir})) {}
  void end() { stop(); }
};

class Leftovers : public testing::Test {
 protected:
  TmpDir t;
  node::Dirs dirs{t / "data", t / "state"};
  const std::string repo = "proj-0123456789";
  std::string commit;

  void SetUp() override {
    ASSERT_TRUE(node::valid_repo_id(repo));
    kilnet::test::make_repo(t / "src", {{"a", "a\n"}});
    commit = kilnet::test::git(t / "src", "rev-parse HEAD");
    kilnet::test::must("git init -q --bare " + quote(dirs.mirror(repo).string()));
    kilnet::test::git(t / "src", "push -q " + quote(dirs.mirror(repo).string()) + " HEAD:refs/heads/main");
  }
  std::string refs() const {
    return kilnet::test::git(dirs.mirror(repo), "for-each-ref --format='%(refname)' refs/kilnet");
  }
};

TEST_F(Leftovers, BusyInSeesProcessesWorkingInTheFolderOrBelowIt) {
  const fs::path mirror = dirs.mirror(repo);
  fs::create_directories(mirror / "objects" / "pack");
  EXPECT_EQ(busy_in(mirror), false);
  EXPECT_EQ(busy_in(t / "missing"), std::nullopt);
  struct Case {
    fs::path where;
    bool busy;
  };
  for (const Case& c : {Case{mirror, true}, Case{mirror / "objects" / "pack", true}, Case{t / "src", false},
                        Case{t.path(), false}}) {
    SCOPED_TRACE(c.where.string());
    Worker w(c.where, "exec sleep 300");
    ASSERT_TRUE(kilnet::test::eventually([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(w.pid) + "/cwd", ec) == fs::canonical(c.where);
    }));
    EXPECT_EQ(busy_in(mirror), c.busy);
    w.end();
    EXPECT_EQ(busy_in(mirror), false);
  }
}

// A push still landing when the session ends: its ref appears only after
// the session is over, and the sweep waits for it.
TEST_F(Leftovers, AnAbandonedSessionWaitsForThePushStillLandingThenTakesItsRefBack) {
  const fs::path go = t / "go";
  Worker landing(dirs.mirror(repo), "while [ ! -e " + quote(go.string()) + " ]; do sleep 0.05; done; " +
                                        kilnet::test::git_cmd(dirs.mirror(repo)) + "update-ref refs/kilnet/job-1 " + commit);
  // The landing push must be at work in the mirror before the session ends,
  // as a receiving git is; a worker still on its way there is nothing to wait for.
  ASSERT_TRUE(kilnet::test::eventually([&] { return busy_in(dirs.mirror(repo)) == true; }));
  std::thread sweep([&] { sweep_after_abandoned(dirs, git::Git(), {repo}, 120s); });
  kilnet::test::write_file(go, "");
  sweep.join();
  EXPECT_EQ(refs(), "");
  EXPECT_TRUE(kilnet::test::gone(landing.pid));
}

TEST_F(Leftovers, AnAbandonedSessionLeavesRefsThatAnotherSessionMayStillUse) {
  kilnet::test::git(dirs.mirror(repo), "update-ref refs/kilnet/job-2 " + commit);
  {
    // Another session holds the mirror: its job may be on its way.
    auto other = use_mirror(dirs, repo);
    sweep_after_abandoned(dirs, git::Git(), {repo}, 120s);
    EXPECT_EQ(refs(), "refs/kilnet/job-2");
  }
  // Once nobody holds it, the ref of a job that is not running goes.
  sweep_after_abandoned(dirs, git::Git(), {repo}, 120s);
  EXPECT_EQ(refs(), "");
}

TEST_F(Leftovers, AWaitThatRunsOutLeavesTheRefToTheNextSession) {
  kilnet::test::git(dirs.mirror(repo), "update-ref refs/kilnet/job-3 " + commit);
  Worker stuck(dirs.mirror(repo), "exec sleep 300");
  ASSERT_TRUE(kilnet::test::eventually([&] { return busy_in(dirs.mirror(repo)) == true; }));
  sweep_after_abandoned(dirs, git::Git(), {repo}, 0ms);
  EXPECT_EQ(refs(), "refs/kilnet/job-3");
  stuck.end();
  sweep_job_refs(dirs, git::Git());
  EXPECT_EQ(refs(), "");
}

}  // namespace
}  // namespace kilnet::agent
