// What leaves this machine for a node, against a real sshd node on
// 127.0.0.1: whatever the user's git settings, the push sends exactly the
// job's commit to the node's mirror, and nothing to anyone else; and a
// burst of builds that sshd's start-up limit turns away in part still runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>

#include "support/program.hpp"
#include "support/gitrepo.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class PushToNode : public SshNodeTest {
 protected:
  fs::path repo, sub_origin;

  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"n1\"\nssh = \"n1\"\nslots = 16\n"
                                  "kilnet = \"" KILNET_BIN "\"\n");
    write_file(home() / ".kilnet" / "config.toml", "[local]\nname = \"n1\"\nslots = 16\n");
    fs::create_directories(t / "home");
  }

  Ran kilnet(const fs::path& dir, std::vector<std::string> args) const { return kilnet_in(dir, std::move(args)); }

  // Every ref of every mirror on the node.
  std::set<std::string> mirror_refs() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (!e.is_directory() || e.path().parent_path().filename() != "mirrors") continue;
      const std::string refs = must("git -C " + quote(e.path().string()) + " for-each-ref --format='%(refname)'");
      for (size_t a = 0, b; a < refs.size(); a = b + 1) {
        b = refs.find('\n', a);
        if (b == std::string::npos) b = refs.size();
        if (b > a) out.insert(refs.substr(a, b - a));
      }
    }
    return out;
  }

  bool mirrors_have(const std::string& object) const {
    for (const auto& e : fs::recursive_directory_iterator(home()))
      if (e.is_directory() && e.path().parent_path().filename() == "mirrors" &&
          kilnet::test::sh("git -C " + quote(e.path().string()) + " cat-file -e " + object).code == 0)
        return true;
    return false;
  }
};

// A superproject whose submodule holds a commit its origin has not got, an
// annotated tag in each, and the user's settings one at a time: each would
// make git push publish the submodule's work to its origin, refuse, send
// the tags along, ask for a signature, go elsewhere or run a hook.
TEST_F(PushToNode, TheUsersPushSettingsChangeNothingThatIsSent) {
  kilnet::test::make_repo(t / "sub-src", {{"s", "1\n"}});
  sub_origin = t / "sub-origin.git";
  must("git clone -q --bare " + quote((t / "sub-src").string()) + " " + quote(sub_origin.string()));
  const std::string sub_base = kilnet::test::git(sub_origin, "rev-parse main");
  repo = t / "proj";
  kilnet::test::make_repo(repo, {{"f", "1\n"}});
  kilnet::test::git(repo, "-c protocol.file.allow=always submodule add -q " + quote(sub_origin.string()) + " sub");
  kilnet::test::git(repo, "commit -q -m sub");
  const fs::path sub = repo / "sub";
  write_file(sub / "s", "local work\n");
  kilnet::test::git(sub, "commit -q -a -m 'not pushed anywhere'");
  const std::string local_work = kilnet::test::git(sub, "rev-parse HEAD");
  kilnet::test::git(repo, "tag -a -m 'a private note' v1");
  kilnet::test::git(sub, "tag -a -m 'another private note' s1");
  const std::string tags[] = {kilnet::test::git(repo, "rev-parse v1"), kilnet::test::git(sub, "rev-parse s1")};
  // A hook that would refuse the push, and mark that it ran.
  kilnet::test::write_script(t / "hooks" / "pre-push", "#!/bin/sh\ntouch " + quote((t / "hook-ran").string()) + "\nexit 1\n");
  const fs::path elsewhere = t / "elsewhere";

  struct Case {
    std::string name;
    std::vector<std::string> settings;  // "key=value", in the user's global configuration
    bool detached = false;              // the submodule on a detached HEAD, as git submodule update leaves it
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"push.recurseSubmodules=on-demand", {"push.recurseSubmodules=on-demand"}},
      {"on-demand, detached submodule", {"push.recurseSubmodules=on-demand"}, true},
      {"push.recurseSubmodules=check", {"push.recurseSubmodules=check"}},
      {"submodule.recurse", {"submodule.recurse=true"}},
      {"submodule.recurse, detached submodule", {"submodule.recurse=true"}, true},
      {"push.followTags", {"push.followTags=true"}},
      {"push.gpgSign", {"push.gpgSign=true"}},
      {"pushInsteadOf the mirror's URL", {"url." + elsewhere.string() + "/.pushInsteadOf=n1:"}},
      {"insteadOf the mirror's URL", {"url." + elsewhere.string() + "/.insteadOf=n1:"}},
      {"push.negotiate", {"push.negotiate=true", "url." + elsewhere.string() + "/.insteadOf=n1:"}},
      {"push.pushOption", {"push.pushOption=ci.skip"}},
      {"a pre-push hook", {"core.hooksPath=" + (t / "hooks").string()}},
      {"everything at once",
       {"push.recurseSubmodules=on-demand", "submodule.recurse=true", "push.followTags=true", "push.gpgSign=true",
        "url." + elsewhere.string() + "/.pushInsteadOf=n1:", "push.negotiate=true", "push.pushOption=x",
        "core.hooksPath=" + (t / "hooks").string()}},
  };
  const fs::path gitconfig = t / "home" / ".gitconfig";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gitconfig);
    for (const auto& s : c.settings) {
      const size_t eq = s.find('=');
      must("git config --file " + quote(gitconfig.string()) + " --add " + quote(s.substr(0, eq)) + " " +
           quote(s.substr(eq + 1)));
    }
    if (c.detached)
      kilnet::test::git(sub, "checkout -q --detach");
    else
      kilnet::test::git(sub, "checkout -q main");
    Ran r = kilnet(repo, {"--node", "n1", "cat", "sub/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "local work\n") << r.err;
    // The submodule's origin has what it had.
    EXPECT_EQ(must("git -C " + quote(sub_origin.string()) + " for-each-ref --format='%(refname) %(objectname)'"),
              "refs/heads/main " + sub_base);
    EXPECT_NE(kilnet::test::sh("git -C " + quote(sub_origin.string()) + " cat-file -e " + local_work).code, 0);
    // The mirrors keep only what the agent itself records.
    for (const auto& ref : mirror_refs()) EXPECT_TRUE(ref.starts_with("refs/kilnet/last/")) << ref;
    for (const auto& tag : tags) EXPECT_FALSE(mirrors_have(tag)) << tag;
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(t / "hook-ran"));
  }
}

// 16 builds started together on one node open 32 connections at once, past
// sshd's default start-up limit (MaxStartups 10:30:100), which hangs up on
// some of them before authentication. Those are made again: every build runs
// once and succeeds.
TEST_F(PushToNode, ABurstPastSshdsStartupLimitStillRunsEveryBuildOnce) {
  constexpr int kBuilds = 16;
  std::vector<fs::path> repos;
  for (int i = 0; i < kBuilds; ++i) {
    repos.push_back(t / ("r" + std::to_string(i)));
    kilnet::test::make_repo(repos.back(), {{"id", std::to_string(i) + "\n"}});
  }
  const fs::path runs = t / "runs";
  fs::create_directories(runs);
  std::vector<std::future<Ran>> started;
  for (int i = 0; i < kBuilds; ++i)
    started.push_back(std::async(std::launch::async, [&, i] {
      return kilnet(repos[static_cast<size_t>(i)],
                    {"--node", "n1", "sh", "-c", "echo x >> " + quote((runs / std::to_string(i)).string()) + "; cat id"});
    }));
  int dropped = 0;
  for (int i = 0; i < kBuilds; ++i) {
    Ran r = started[static_cast<size_t>(i)].get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(i) + "\n") << r.err;
    EXPECT_EQ(read_file(runs / std::to_string(i)), "x\n") << "build " << i << " ran other than once";
    if (r.err.find("kex_exchange_identification") != std::string::npos ||
        r.err.find("Connection closed by") != std::string::npos)
      ++dropped;
  }
  // Whether sshd dropped any this time depends on the machine's pace; the
  // builds must pass either way.
  RecordProperty("dropped_and_retried", dropped);
}

}  // namespace
}  // namespace kilnet::test
