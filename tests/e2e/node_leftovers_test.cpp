// What a remote build leaves behind when its requester dies, and the exit
// code of a node that has no free slot: a real sshd node on 127.0.0.1
// running the built kilnet as its agent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/layout.hpp"
#include "support/program.hpp"
#include "support/gitrepo.hpp"
#include "support/child.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class NodeLeftovers : public SshNodeTest {
 protected:
  fs::path repo;
  std::string ssh;  // KILNET_SSH

  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    ssh = sshd->kilnet_ssh();
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"n1\"\nssh = \"n1\"\nplatform = \"linux\"\n"
                                  "arch = \"x86_64\"\nkilnet = \"" KILNET_BIN "\"\n");
    write_file(home() / ".kilnet" / "config.toml", "[local]\nname = \"n1\"\nslots = 1\n");
    repo = t / "proj";
    kilnet::test::make_repo(repo, {{"a", "a\n"}});
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "KILNET_SSH=" + ssh);
    return SshNodeTest::env(extra);
  }

  Ran kilnet(std::vector<std::string> args, std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "KILNET_SSH=" + ssh);
    return kilnet_in(repo, std::move(args), extra);
  }

  // `kilnet --node n1 true` in the project, in a process group of its own,
  // silent; killed (with its group) when the returned guard goes, after
  // `go` is made so that nothing waits on it any longer.
  struct Requester {
    Proc proc;
    fs::path go;
    ~Requester() {
      if (proc.pid > 0) write_file(go, "");
    }
  };
  void start_requester(Requester& r, const fs::path& go) const {
    r.go = go;
    r.proc = start_process({.argv = {"kilnet", "--node", "n1", "true"},
                    .env = env(),
                    .program = KILNET_BIN,
                    .cwd = repo,
                    .own_group = true});
    ASSERT_GE(r.proc.pid, 0);
  }

  // The node's mirror of the project (there is one repository).
  fs::path mirror() const {
    for (const auto& e : fs::recursive_directory_iterator(home()))
      if (e.is_directory() && e.path().parent_path().filename() == "mirrors" && e.path().extension() == ".git")
        return e.path();
    return {};
  }

  std::vector<std::string> job_refs() const {
    std::vector<std::string> out;
    std::istringstream refs(kilnet::test::git(mirror(), "for-each-ref --format='%(refname)' refs/kilnet"));
    for (std::string line; std::getline(refs, line);)
      if (!line.empty() && !line.starts_with("refs/kilnet/last/")) out.push_back(line);
    return out;
  }
};

std::string comm_of(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Whether a process works in the mirror (a receiving git, its hook).
bool busy_in_mirror(const fs::path& m) {
  const fs::path real = fs::canonical(m);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd == real) return true;
  }
  return false;
}

// kill -9 of the requester while its push is under way: its git dies with
// it instead of finishing the push for nobody, the job ref that did reach
// the node goes when the requester's session there ends, and the next
// session builds normally.
TEST_F(NodeLeftovers, ARequesterKilledMidPushLeavesNoJobRef) {
  // ssh for pushes: the push goes through, then ssh lingers until "go", so
  // the requester is still pushing when it is killed.
  const fs::path slow = t / "slowssh";
  kilnet::test::write_script(slow, "#!/bin/sh\ncase \"$*\" in *git-receive-pack*)\n  echo \"$$ $PPID\" > " +
                                 (t / "push.pid").string() + "\n  ssh \"$@\"; st=$?\n  touch " +
                                 (t / "pushed").string() + "\n  while [ ! -e " + (t / "go").string() +
                                 " ]; do sleep 0.05; done\n  exit $st;;\nesac\nexec ssh \"$@\"\n");
  ssh = slow.string() + " -F " + (t / "ssh_config").string();

  Requester reap;
  start_requester(reap, t / "go");
  const pid_t requester = reap.proc.pid;
  ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(t / "pushed"); }, std::chrono::seconds(120)));

  // The git that pushes: the wrapper's parent, or the shell git ran it with.
  pid_t git = 0;
  {
    std::istringstream ids(read_file(t / "push.pid"));
    pid_t self = 0;
    ids >> self >> git;
    for (int i = 0; i < 3 && git > 1 && comm_of(git) != "git"; ++i) git = parent_of(git);
    ASSERT_EQ(comm_of(git), "git");
  }
  ::kill(requester, SIGKILL);
  ::waitpid(requester, nullptr, 0);
  EXPECT_TRUE(kilnet::test::eventually([&] { return kilnet::test::gone(git); })) << "git outlived its requester";
  write_file(t / "go", "");

  // The push had landed, for a job that never ran: the requester's agent
  // takes the ref back once its connection has closed, with no other
  // session coming.
  ASSERT_FALSE(mirror().empty());
  EXPECT_TRUE(kilnet::test::eventually([&] { return job_refs().empty(); }, std::chrono::seconds(60)));

  Ran next = kilnet({"--node", "n1", "true"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(job_refs(), std::vector<std::string>{});
}

// kill -9 of the requester while the node is still receiving its push (the
// pack is in, the ref not yet written): the ref written after the
// requester's session has ended is taken back all the same, by that
// session's agent, with no later session on the node. The first build
// leaves the mirror's place remembered, so this one's push starts beside
// its greeting.
TEST_F(NodeLeftovers, ARequesterKilledWhileTheNodeReceivesLeavesNoJobRef) {
  Ran first = kilnet({"--node", "n1", "true"});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path m = mirror();
  ASSERT_FALSE(m.empty());
  const fs::path receiving = t / "receiving", go = t / "go";
  kilnet::test::write_script(m / "hooks" / "pre-receive", "#!/bin/sh\ncat >/dev/null\ntouch " + quote(receiving.string()) +
                                                        "\nwhile [ ! -e " + quote(go.string()) +
                                                        " ]; do sleep 0.05; done\n");
  write_file(repo / "a", "changed\n");

  Requester reap;
  start_requester(reap, go);
  const pid_t requester = reap.proc.pid;
  ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(receiving); }, std::chrono::seconds(120)));
  ::kill(requester, SIGKILL);
  ::waitpid(requester, nullptr, 0);

  // The session there ends (nothing holds the mirror) while the node is
  // still receiving; the agent waits for the receiving git, not for a
  // later session.
  EXPECT_TRUE(kilnet::test::eventually([&] {
    int fd = ::open((m / "kilnet-use.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(job_refs(), std::vector<std::string>{});
  write_file(go, "");
  EXPECT_TRUE(kilnet::test::eventually([&] { return job_refs().empty() && !busy_in_mirror(m); }, std::chrono::seconds(90)))
      << "job refs left: " << job_refs().size();

  fs::remove(m / "hooks" / "pre-receive");
  Ran next = kilnet({"--node", "n1", "true"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(job_refs(), std::vector<std::string>{});
}

// Files under the node's home whose parent folder has this name and whose
// name ends so: the node's state is where its configuration puts it.
std::vector<fs::path> node_files(const fs::path& home, const std::string& folder, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().parent_path().filename() == folder && it->path().filename().string().ends_with(suffix))
      out.push_back(it->path());
  return out;
}

// kill -9 of the agent while its build runs, on a one-slot node where
// another requester's job is already queued: the orphaned build keeps the
// slot until that job, taking it, has stopped it and said so; the job's
// build never runs beside it.
TEST_F(NodeLeftovers, AKilledAgentsBuildKeepsTheSlotUntilTheQueuedJobStopsIt) {
  const fs::path pid_file = t / "orphan.pid";
  GroupOfPidFile guard{pid_file};
  Proc first = start_process({.argv = {"kilnet", "--node", "n1", "sh", "-c", note_pid_and_run(pid_file)},
                              .env = env(),
                              .program = KILNET_BIN,
                              .cwd = repo,
                              .own_group = true});
  ASSERT_GE(first.pid, 0);
  ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(120)));
  pid_t orphan = 0;
  std::ifstream(pid_file) >> orphan;
  ASSERT_GT(orphan, 1);
  const auto notes = node_files(home(), "agent", ".json");
  ASSERT_EQ(notes.size(), 1u);
  const auto agent = nlohmann::json::parse(read_file(notes.front())).at("agent_pid").get<pid_t>();

  Ran next;
  std::thread th([&] {
    next = kilnet({"--node", "n1", "sh", "-c", say_whether_it_runs(pid_file)});
  });
  struct Join {
    std::thread& th;
    ~Join() {
      if (th.joinable()) th.join();
    }
  } join{th};
  // Queued on the node: its ticket waits behind the running build.
  const bool queued = kilnet::test::eventually([&] { return !node_files(home(), "queue", ".json").empty(); },
                                               std::chrono::seconds(120));
  ::kill(agent, SIGKILL);
  th.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("orphan-gone"), std::string::npos) << next.out << next.err;
  EXPECT_NE(next.err.find("kilnet[n1]: kilnet pid " + std::to_string(agent) + " is gone, but its build"),
            std::string::npos)
      << next.err;
  EXPECT_NE(next.err.find("stopping its process group " + std::to_string(orphan)), std::string::npos) << next.err;
}

// Another local user of the node who reads the job's id in the push's
// command line plants a folder of theirs under the name the job's
// temporary folder would have: the build runs all the same, in a folder of
// its own, and the planted one is left alone.
TEST_F(NodeLeftovers, AFolderPlantedUnderTheJobsTemporaryNameIsPassedBy) {
  const fs::path planted_at = t / "planted";
  // The push's ssh, before it connects, plants as user 65534 what the id in
  // its git's command line gives (as anyone on the node could).
  const fs::path plant = t / "plantssh";
  kilnet::test::write_script(
      plant, "#!/bin/sh\ncase \"$*\" in *git-receive-pack*)\n"
             "  p=$PPID; job=\n"
             "  for i in 1 2 3 4; do\n"
             "    job=$(tr '\\0' '\\n' < /proc/$p/cmdline | sed -n 's#.*:refs/kilnet/##p' | head -n1)\n"
             "    [ -n \"$job\" ] && break\n"
             "    p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2)\n"
             "  done\n"
             "  d=/tmp/kn-$(printf %s \"$job\" | b3sum --no-names | cut -c1-10)\n"
             "  if [ -n \"$job\" ] && [ ! -e \"$d\" ]; then\n"
             "    setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 755 \"$d\" && echo \"$d\" >> " +
                 planted_at.string() +
                 "\n  fi;;\nesac\nexec ssh \"$@\"\n");
  ssh = plant.string() + " -F " + (t / "ssh_config").string();
  struct Remove {
    fs::path list;
    ~Remove() {
      std::ifstream in(list);
      for (std::string d; std::getline(in, d);)
        if (d.starts_with("/tmp/kn-")) fs::remove_all(d);
    }
  } remove{planted_at};

  Ran r = kilnet({"--node", "n1", "sh", "-c", "echo \"tmp=$TMPDIR\"; touch \"$TMPDIR/made\""});
  ASSERT_TRUE(fs::exists(planted_at)) << "nothing was planted: " << r.err;
  const std::string planted = [&] {
    std::string d = read_file(planted_at);
    return d.substr(0, d.find('\n'));
  }();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto at = r.out.find("tmp=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string used = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
  EXPECT_NE(used, planted);
  EXPECT_EQ(fs::path(used).parent_path(), fs::path("/tmp"));
  EXPECT_TRUE(node::tmp_form(fs::path(used).filename().string())) << used;
  struct stat st {};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists(fs::path(planted) / "made"));
  EXPECT_FALSE(fs::exists(used)) << "the job's own folder outlived it";
}

// A node that has no free slot within the wait exits 75, as a local
// slot-wait timeout does, so scripts that retry on 75 retry it too.
TEST_F(NodeLeftovers, ANodeSlotTimeoutExitsSeventyFive) {
  const fs::path running = t / "running", go = t / "go";
  Ran holder;
  std::thread th([&] {
    holder = kilnet({"--node", "n1", "sh", "-c",
                     "touch " + running.string() + "; while [ ! -e " + go.string() + " ]; do sleep 0.1; done"});
  });
  struct Release {
    fs::path go;
    std::thread& th;
    ~Release() {
      write_file(go, "");
      if (th.joinable()) th.join();
    }
  } release{go, th};
  ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(running); }, std::chrono::seconds(120)));

  Ran waited = kilnet({"--node", "n1", "true"}, {"KILNET_TIMEOUT=1"});
  EXPECT_EQ(waited.status, 75) << waited.err;
  EXPECT_NE(waited.err.find("timed out after 1s waiting for a slot on n1"), std::string::npos) << waited.err;

  write_file(go, "");
  th.join();
  EXPECT_EQ(holder.status, 0) << holder.err;
}

}  // namespace
}  // namespace kilnet::test
