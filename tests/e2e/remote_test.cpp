// `kilnet --node` end to end: a real sshd node on 127.0.0.1 running the
// built kilnet as its agent, and this machine through the local agent with
// --clean. The build sees exactly the user's state, artifacts land with the
// digests sha256sum and b3sum give, and the user's repository is untouched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "proto/hash.hpp"
#include "support/child.hpp"
#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"
#include "support/repostate.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class RemoteBuild : public SshNodeTest {
 protected:
  fs::path repo;

  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[resources]\ncpu = 2\n"
                                  "[[node]]\nname = \"n1\"\nssh = \"n1\"\nplatform = \"linux\"\narch = \"x86_64\"\n"
                                  "kilnet = \"" KILNET_BIN "\"\n");
    write_file(home() / ".kilnet" / "config.toml", "[local]\nname = \"n1\"\n");
    // Committed, modified, staged and untracked files, and an ignored one.
    repo = t / "proj";
    kilnet::test::make_repo(repo, {{"committed", "c\n"}, {"modified", "old\n"}, {"staged", "s0\n"},
                             {".gitignore", "ignored\n"}});
    write_file(repo / "modified", "new\n");
    write_file(repo / "staged", "s1\n");
    kilnet::test::git(repo, "add staged");
    write_file(repo / "untracked", "u\n");
    write_file(repo / "ignored", "i\n");
  }

  // With `daemon`, kilnet may use this machine's daemon.
  std::vector<std::string> env(bool daemon = false) const {
    return daemon ? SshNodeTest::env({"KILNET_NO_DAEMON"}) : SshNodeTest::env();
  }

  Ran kilnet(std::vector<std::string> args, bool daemon = false) const {
    return daemon ? kilnet_in(repo, std::move(args), {"KILNET_NO_DAEMON"}) : kilnet_in(repo, std::move(args));
  }
};

// What the build saw, written by the build itself into artifacts.
const std::vector<std::string> kReport = {
    "sh", "-c", "mkdir -p rep && for f in committed modified staged untracked ignored; do "
                "printf '%s=' $f; cat $f 2>/dev/null || echo absent; done > rep/state.txt && head -c 100000 /dev/urandom "
                "> rep/blob.bin && exit 3"};

TEST_F(RemoteBuild, ExactStateArtifactsAndManifest) {
  struct Case {
    std::vector<std::string> road;
    std::string node;
    std::vector<std::string> extra;
    std::string state;
  };
  const std::string full = "committed=c\nmodified=new\nstaged=s1\nuntracked=u\nignored=absent\n";
  const std::vector<Case> cases = {
      {{"--node", "n1"}, "n1", {}, full},
      {{"--node", "here", "--clean"}, "box", {}, full},
      {{"--node", "n1"}, "n1", {"--tracked-only"}, "committed=c\nmodified=new\nstaged=s1\nuntracked=absent\nignored=absent\n"},
      {{"--node", "box", "--clean"}, "box", {"--head"}, "committed=c\nmodified=old\nstaged=s0\nuntracked=absent\nignored=absent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road[1] + (c.extra.empty() ? "" : " " + c.extra[0]));
    const std::string before = kilnet::test::repo_state(repo);
    const fs::path out = t / ("out-" + c.road[1] + std::to_string(c.extra.size()));
    std::vector<std::string> args = c.road;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (std::string a : {"--json", "--artifact", "rep/*.txt", "--artifact", "rep/blob.bin", "--out"})
      args.push_back(a);
    args.push_back(out.string());
    args.insert(args.end(), kReport.begin(), kReport.end());
    Ran r = kilnet(args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(kilnet::test::repo_state(repo), before);
    EXPECT_EQ(read_file(out / "rep" / "state.txt"), c.state) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["node"], c.node);
    EXPECT_EQ(doc["code"], 3);
    EXPECT_EQ(doc["out_dir"], out.string());
    EXPECT_NE(r.err.find("kilnet: " + c.node + " finished: exit 3 in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; 2 artifact(s) \u2192 " + out.string() + " (manifest.json)\n"), std::string::npos) << r.err;
    auto manifest = nlohmann::json::parse(read_file(out / "manifest.json"));
    ASSERT_EQ(manifest["artifacts"].size(), 2u);
    EXPECT_EQ(manifest["code"], 3);
    EXPECT_EQ(manifest["node"], c.node);
    for (const auto& a : manifest["artifacts"]) {
      const std::string file = (out / a["name"].get<std::string>()).string();
      EXPECT_EQ(a["sha256"].get<std::string>() + "  " + file, must("sha256sum " + quote(file)));
      EXPECT_EQ(a["blake3"].get<std::string>() + "  " + file, must("b3sum " + quote(file)));
      EXPECT_EQ(a["bytes"].get<uint64_t>(), fs::file_size(file));
    }
  }
}

TEST_F(RemoteBuild, RefusalsBeforeAnythingIsSent) {
  write_file(repo / ".env", "TOKEN=x\n");
  kilnet::test::git(repo, "add .env");
  kilnet::test::git(repo, "commit -q -m env");
  const std::string before = kilnet::test::repo_state(repo);
  Ran secret = kilnet({"--node", "n1", "true"});
  EXPECT_EQ(secret.status, 64) << secret.err;
  EXPECT_NE(secret.err.find(".env"), std::string::npos) << secret.err;
  EXPECT_EQ(secret.err.find("pushed"), std::string::npos) << secret.err;
  // Nothing reached the node: no mirror was made.
  EXPECT_EQ(must("find " + quote(home().string()) + " -name '*.git' -o -name 'refs' | head -1"), "");
  EXPECT_EQ(kilnet::test::repo_state(repo), before);

  // This machine with --clean is no leak: the same commit builds.
  Ran here = kilnet({"--node", "here", "--clean", "true"});
  EXPECT_EQ(here.status, 0) << here.err;

  Ran unknown = kilnet({"--node", "elsewhere", "--json", "true"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_EQ(unknown.err, "kilnet: unknown node \"elsewhere\" (configured: box, n1)\n");
}

// The mirror places a node gave are remembered so that the next push can
// start beside the greeting; what is remembered is only a guess, whatever
// it holds: the build gets exactly this state, nothing stays where the
// guess pointed, and the node's answer is what is remembered afterwards.
TEST_F(RemoteBuild, RememberedMirrorPlacesAreOnlyAGuess) {
  const fs::path home = SshNodeTest::home();
  Ran first = kilnet({"--node", "n1", "true"});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path memories = t / "state" / "mirrors" / "n1";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(memories)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const fs::path memory = files[0];
  const std::string place = read_file(memory);
  ASSERT_TRUE(fs::is_directory(fs::path(place) / "objects")) << place;

  // Another repository on the node that a stale memory could name.
  const fs::path decoy = home / "decoy.git";
  must("git init -q --bare " + quote(decoy.string()));
  struct Case {
    std::string name;
    std::string held;  // the memory's content; empty: no memory at all
  };
  const std::vector<Case> cases = {
      {"the node's own answer", place},
      {"no memory", ""},
      {"a place that does not exist", (home / "gone" / "m.git").string()},
      {"another repository", decoy.string()},
      {"a control character", place + "\n"},
      {"not UTF-8", "/tmp/\xff.git"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(repo / "modified", "round " + std::to_string(++n) + "\n");
    if (c.held.empty())
      fs::remove(memory);
    else
      write_file(memory, c.held);
    Ran r = kilnet({"--node", "n1", "sh", "-c", "cat modified untracked"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "round " + std::to_string(n) + "\nu\n") << r.err;
    EXPECT_EQ(read_file(memory), place);
    // No job ref stays anywhere: not where the guess pointed, not in the mirror.
    EXPECT_EQ(must("git -C " + quote(decoy.string()) + " for-each-ref refs/kilnet"), "");
    EXPECT_EQ(must("git -C " + quote(place) + " for-each-ref --format='%(refname)' refs/kilnet | grep -v /last/ || true"),
              "");
  }
}

TEST_F(RemoteBuild, FailedRunGivesTheErrorDocument) {
  // n1 answers with a program that is no kilnet.
  write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"n1\"\nssh = \"n1\"\nkilnet = \"/bin/false\"\n");
  Ran r = kilnet({"--node", "n1", "--json", "true"});
  EXPECT_EQ(r.status, 69) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["node"], "n1");
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("n1: ")) << r.out;
  EXPECT_NE(r.err.find("kilnet: " + doc["error"].get<std::string>() + "\n"), std::string::npos) << r.err;
}

TEST_F(RemoteBuild, StatusHereListsTheRunningRemoteBuild) {
  // This machine's daemon, as users start it.
  fs::create_directories(t / "state");
  const Proc daemon = start_process({.argv = {"kilnet", "--serve"}, .env = env(true), .program = KILNET_BIN});
  ASSERT_TRUE(kilnet::test::eventually([&] { return kilnet({"--status", "--local"}, true).out.find("daemon") != std::string::npos; }))
      << kilnet({"--status", "--local"}, true).out;

  const fs::path go = t / "go";
  Ran build;
  std::thread th([&] {
    build = kilnet({"--node", "n1", "sh", "-c", "while [ ! -e " + go.string() + " ]; do sleep 0.1; done"}, true);
  });
  std::string seen;
  const bool listed = kilnet::test::eventually([&] {
    seen = kilnet({"--status", "--local"}, true).out;
    return seen.find("remote: pid ") != std::string::npos && seen.find("\u2192 n1 \u2014 box pid ") != std::string::npos;
  });
  write_file(go, "");
  th.join();
  EXPECT_TRUE(listed) << seen;
  EXPECT_EQ(build.status, 0) << build.err;
  // Gone from the list once the build has ended.
  EXPECT_TRUE(kilnet::test::eventually([&] {
    return kilnet({"--status", "--local"}, true).out.find("remote: pid ") == std::string::npos;
  }));
}

// `--node auto` takes this machine while it has a free slot and the node
// once the only local slot is held, saying which and why.
TEST_F(RemoteBuild, AutoTakesThisMachineUntilItsSlotIsHeld) {
  // A load ceiling no busy test machine reaches: the choice here is about slots.
  write_file(t / "config.toml", "[local]\nname = \"box\"\nslots = 1\n[offload]\nmax_load_per_core = 10000.0\n"
                                "[[node]]\nname = \"n1\"\nssh = \"n1\"\nplatform = \"linux\"\narch = \"x86_64\"\n"
                                "kilnet = \"" KILNET_BIN "\"\n");
  Ran free = kilnet({"--node", "auto", "--json", "sh", "-c", "exit 5"});
  EXPECT_EQ(free.status, 5) << free.err;
  EXPECT_NE(free.err.find("kilnet: auto \u2192 box (box 0/1 busy"), std::string::npos) << free.err;

  const fs::path go = t / "go", held = t / "held";
  Ran holder;
  std::thread th([&] {
    holder = kilnet({"sh", "-c", "touch " + quote(held.string()) + "; while [ ! -e " + quote(go.string()) +
                                     " ]; do sleep 0.05; done"});
  });
  struct Release {
    fs::path go;
    std::thread& th;
    ~Release() {
      write_file(go, "");
      th.join();
    }
  } release{go, th};
  ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(held); }));

  Ran busy = kilnet({"--node", "auto", "--json", "sh", "-c", "exit 6"});
  EXPECT_EQ(busy.status, 6) << busy.err;
  EXPECT_NE(busy.err.find("kilnet: auto \u2192 n1 ("), std::string::npos) << busy.err;
  EXPECT_NE(busy.err.find("box 1/1 busy"), std::string::npos) << busy.err;
  EXPECT_EQ(nlohmann::json::parse(busy.out)["node"], "n1") << busy.out;
}

// Every file of a folder, hidden ones included, relative and sorted.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// With `bytes`: only a part file that some bytes have reached counts (a
// part file still empty and just made may belong to a writer that has not
// locked it yet, and is left alone for a while).
bool has_part(const fs::path& dir, bool bytes = false) {
  for (const auto& f : files_in(dir)) {
    std::error_code ec;
    if (f.ends_with(".part") && (!bytes || fs::file_size(dir / f, ec) > 0)) return true;
  }
  return false;
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = kilnet::test::read_file(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A transfer cut anywhere (the node's session killed, kilnet stopped by a
// signal or killed outright) leaves no hidden part file in --out for long:
// at once, or at the next run that lands there after a kill -9.
TEST_F(RemoteBuild, NoPartFileOutlivesAnInterruptedTransfer) {
  const std::vector<std::string> make_big = {"sh", "-c", "head -c 268435456 /dev/zero > big.bin"};
  for (const std::string how : {"node killed", "SIGTERM", "SIGINT", "SIGHUP", "SIGKILL"}) {
    SCOPED_TRACE(how);
    const fs::path out = t / ("o-" + std::to_string(how.size()) + how.substr(3));
    const fs::path pidfile = t / "kilnet.pid";
    fs::remove(pidfile);
    std::vector<std::string> cmd{"/bin/sh", "-c",
                                 "echo $$ > " + quote(pidfile.string()) + " && cd " + quote(repo.string()) +
                                     " && exec \"$@\"",
                                 "sh", KILNET_BIN, "--node", "n1", "--artifact", "big.bin", "--out", out.string()};
    cmd.insert(cmd.end(), make_big.begin(), make_big.end());
    Ran r;
    std::thread th([&] { r = run_program(cmd, env()); });
    const bool caught = kilnet::test::eventually([&] { return has_part(out, true); }, std::chrono::seconds(180));
    pid_t pid = 0;
    if (caught) pid = std::stoi(kilnet::test::read_file(pidfile));
    if (caught && how == "node killed") {
      ::kill(pid, SIGSTOP);
      for (pid_t session : children_of(sshd->nodes[0].pid)) ::kill(session, SIGKILL);
      ::kill(pid, SIGCONT);
    } else if (caught) {
      ::kill(pid, how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : how == "SIGHUP" ? SIGHUP : SIGKILL);
    }
    th.join();
    ASSERT_TRUE(caught) << r.err;
    if (how == "node killed") {
      EXPECT_EQ(r.status, 69) << r.err;
    } else {
      const int sig = how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : how == "SIGHUP" ? SIGHUP : SIGKILL;
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      // Stopped from here: the node did not drop the connection. A signal
      // that lands as the last bytes arrive finds the run already finished.
      if (sig != SIGKILL && r.err.find(" finished: exit ") == std::string::npos) {
        EXPECT_NE(r.err.find("kilnet: n1: interrupted\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("connection closed"), std::string::npos) << r.err;
      }
    }
    if (how != "SIGKILL") {
      EXPECT_FALSE(has_part(out)) << r.err;
      continue;
    }
    EXPECT_TRUE(has_part(out));
    std::vector<std::string> again{"--node", "n1", "--artifact", "big.bin", "--out", out.string()};
    again.insert(again.end(), make_big.begin(), make_big.end());
    Ran next = kilnet(again);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(files_in(out), (std::set<std::string>{"big.bin", "manifest.json"}));
  }
}

// Work of real size through the real agent: a 40,000-word command line,
// 7,000 artifacts in one result, and names as long as the file system
// takes; beyond what one result can list, the node refuses them all up
// front and says how many would fit.
TEST_F(RemoteBuild, LargeCommandsAndManyArtifactsGoThrough) {
  const fs::path out = t / "many-out";
  const std::string long_names = "mkdir -p long && for n in 232 240 255; do touch long/$(printf '%*s' $((n - 3)) '' | "
                                 "tr ' ' x)$n; done";
  std::vector<std::string> args{"--node", "here", "--clean", "--artifact", "many/*", "--artifact", "long/*",
                                "--out", out.string(), "sh", "-c",
                                "mkdir -p many && (cd many && seq 7000 | xargs touch) && " + long_names +
                                    " && echo words: $#",
                                "x"};
  for (int i = 1; i <= 40000; ++i) args.push_back(std::to_string(i));
  Ran r = kilnet(args);
  // The notes repeat the command: only their end is worth showing.
  const std::string tail = r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 2000));
  EXPECT_EQ(r.status, 0) << tail;
  EXPECT_NE(r.out.find("words: 40000"), std::string::npos) << tail;
  EXPECT_NE(r.err.find("; 7003 artifact(s) \u2192 " + out.string() + " (manifest.json)"), std::string::npos) << tail;
  auto manifest = nlohmann::json::parse(read_file(out / "manifest.json"));
  EXPECT_EQ(manifest["artifacts"].size(), 7003u);
  for (int n : {232, 240, 255}) {
    const std::string name = std::string(static_cast<size_t>(n) - 3, 'x') + std::to_string(n);
    EXPECT_TRUE(fs::exists(out / "long" / name)) << n;
  }

  // 12,000 files of long names: far more than one result can list.
  const fs::path none = t / "none-out";
  Ran too_many = kilnet({"--node", "here", "--clean", "--artifact", "many/*", "--out", none.string(), "sh", "-c",
                         "mkdir -p many && cd many && seq 12000 | sed 's/^/" + std::string(200, 'y') +
                             "/' | xargs touch"});
  EXPECT_EQ(too_many.status, 0) << too_many.err;
  EXPECT_NE(too_many.err.find("missing 12000 files matched the artifact patterns, more than one result can list ("),
            std::string::npos)
      << too_many.err;
  EXPECT_NE(too_many.err.find(" of these fit in its 4194303-byte limit): none were sent"), std::string::npos)
      << too_many.err;
  EXPECT_FALSE(fs::exists(none));
}

// Built here (`--node here` without --clean, or auto choosing this
// machine), the requested files land as a node's would: in --out, with
// manifest.json and digests that sha256sum and b3sum agree with.
TEST_F(RemoteBuild, HereLandsTheArtifactsAsANodeWould) {
  write_file(t / "config.toml", "[local]\nname = \"box\"\nslots = 2\n[offload]\nmax_load_per_core = 10000.0\n"
                                "[[node]]\nname = \"n1\"\nssh = \"n1\"\nplatform = \"linux\"\narch = \"x86_64\"\n"
                                "kilnet = \"" KILNET_BIN "\"\n");
  for (const std::string road : {"here", "auto"}) {
    SCOPED_TRACE(road);
    const fs::path out = t / ("here-" + road);
    std::vector<std::string> args{"--node", road, "--artifact", "rep/*.txt", "--artifact", "rep/blob.bin",
                                  "--artifact", "rep/none", "--out", out.string()};
    args.insert(args.end(), kReport.begin(), kReport.end());
    Ran r = kilnet(args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("kilnet: 2 artifact(s) \u2192 " + out.string() + " (manifest.json); missing rep/none: "
                         "not found\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(files_in(out), (std::set<std::string>{"manifest.json", "rep", "rep/blob.bin", "rep/state.txt"}));
    auto manifest = nlohmann::json::parse(read_file(out / "manifest.json"));
    EXPECT_EQ(manifest["node"], "box");
    EXPECT_EQ(manifest["code"], 3);
    ASSERT_EQ(manifest["artifacts"].size(), 2u);
    for (const auto& a : manifest["artifacts"]) {
      const std::string file = (out / a["name"].get<std::string>()).string();
      EXPECT_EQ(a["sha256"].get<std::string>() + "  " + file, must("sha256sum " + quote(file)));
      EXPECT_EQ(a["blake3"].get<std::string>() + "  " + file, must("b3sum " + quote(file)));
    }
    // The build ran in the working copy itself.
    EXPECT_TRUE(fs::exists(repo / "rep" / "state.txt"));
  }
}

// A node played by a script behind KILNET_SSH (pushes go to a real bare
// repository), for answers a real agent never gives.
class ScriptedNode : public ::testing::Test {
 protected:
  kilnet::test::TmpDir t;
  fs::path repo;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    repo = t / "proj";
    kilnet::test::make_repo(repo, {{"f", "1\n"}});
    must("git init -q --bare " + quote((t / "mirror.git").string()));
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"n1\"\nssh = \"n1.lan\"\n");
  }
  // The script answers the session with `body` after the welcome and the
  // mirror; git's pushes reach the bare repository.
  void node(const std::string& body) {
    proto::from_agent::MirrorReady ready{(t / "mirror.git").string()};
    kilnet::test::write_script(t / "ssh", kilnet::test::fake_agent("for a; do last=$a; done\n"
                                                       "case \"$last\" in git-receive-pack*) exec sh -c \"$last\";; "
                                                       "esac\n"
                                                       "frame '" + kilnet::test::welcome_json() + "'\n"
                                                       "frame '" + kilnet::test::msg_json(ready) + "'\n" +
                                                       body + "\ncat >/dev/null"));
  }
  Ran kilnet(std::vector<std::string> args) const {
    return run_kilnet(repo, std::move(args), kilnet_env(t.path(), (t / "ssh").string()));
  }
};

// An artifact that arrives with the wrong digests, or cut short, fails the
// run with 69 whatever the build's code, and --then (which would deploy
// whatever file was at that path before) does not run.
TEST_F(ScriptedNode, ADamagedArtifactFailsTheRunAndRunsNoThen) {
  namespace fa = proto::from_agent;
  const std::string good = "good", bad = "bad!";
  auto begin = [](const std::string& name, const std::string& bytes, const std::string& claimed) {
    return fa::ArtifactBegin{name, bytes.size(), proto::sha256_hex(claimed), proto::blake3_hex(claimed), 0644};
  };
  proto::JobResult done{.job_id = "j", .node = "n1", .commit = "c"};
  struct Case {
    std::string what, frames, damage;
  };
  const std::vector<Case> cases = {
      {"wrong digests", "frame '" + kilnet::test::msg_json(begin("app", bad, "other")) + "'\ndata 3 'bad!'\n",
       "app: hash mismatch after transfer (discarded)"},
      {"cut short", "frame '" + kilnet::test::msg_json(begin("app", bad, bad)) + "'\ndata 3 'ba'\n",
       "app: transfer cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(t / "out" / "app", "the old app\n");
    fs::remove(t / "deployed");
    node("frame '" + kilnet::test::msg_json(fa::Exited{0, 5}) + "'\n" + c.frames + "frame '" +
         kilnet::test::msg_json(fa::Done{done}) + "'");
    Ran r = kilnet({"--node", "n1", "--artifact", "app", "--out", (t / "out").string(), "--then",
                    "cp out/app " + (t / "deployed").string(), "true"});
    EXPECT_EQ(r.status, 69) << r.err;
    EXPECT_FALSE(fs::exists(t / "deployed")) << r.err;
    EXPECT_NE(r.err.find("kilnet: n1 finished: exit 0 in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; missing " + c.damage), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kilnet: n1: 1 requested artifact(s) did not arrive intact (" + c.damage +
                         "), so the run failed; --then was not run\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("running post-build"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "out" / "app"), "the old app\n");
    // The document a script reads says so too: the artifact among the
    // missing, and the failure among the notes.
    r = kilnet({"--node", "n1", "--json", "--artifact", "app", "--out", (t / "out").string(), "true"});
    EXPECT_EQ(r.status, 69) << r.err;
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["missing"], nlohmann::json::array({c.damage})) << r.out;
    EXPECT_EQ(doc["notes"].back(), "n1: 1 requested artifact(s) did not arrive intact (" + c.damage +
                                       "), so the run failed")
        << r.out;
  }
  // Nothing matched on the node: a note, and the build's own code.
  done.missing = {"app: nothing matched"};
  node("frame '" + kilnet::test::msg_json(fa::Exited{0, 5}) + "'\nframe '" + kilnet::test::msg_json(fa::Done{done}) + "'");
  Ran r = kilnet({"--node", "n1", "--artifact", "app", "--then", "touch " + (t / "deployed").string(), "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("; missing app: nothing matched"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(t / "deployed")) << r.err;
}

}  // namespace
}  // namespace kilnet::test
