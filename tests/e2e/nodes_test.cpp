// Other nodes as users reach them: real sshd nodes on 127.0.0.1 running the
// built kilnet as their agent, and a dead port. `--status`, `--list-nodes`,
// the memory of unreachable nodes, and `--install-node` end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "cli/dispatch.hpp"
#include "support/program.hpp"
#include "support/gitrepo.hpp"
#include "support/ssh_node.hpp"
#include "util/time.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class Nodes : public SshNodeTest {
 protected:
  Nodes() : SshNodeTest(2) {}

  // n1 and n2 run the built kilnet as their agent; "dead" has no sshd.
  void configure(const std::string& extra_n1 = "kilnet = \"" KILNET_BIN "\"\n") {
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[resources]\ncpu = 2\n"
                                  "[[node]]\nname = \"n1\"\nssh = \"n1\"\nplatform = \"linux\"\narch = \"x86_64\"\n"
                                  "tags = [\"rust\"]\n" + extra_n1 +
                                  "[[node]]\nname = \"n2\"\nssh = \"n2\"\nkilnet = \"" KILNET_BIN "\"\n"
                                  "[[node]]\nname = \"dead\"\nssh = \"dead\"\n");
  }

  Ran kilnet(std::vector<std::string> args, const std::string& ssh = "") const {
    if (ssh.empty()) return kilnet_in({}, std::move(args));
    return kilnet_in({}, std::move(args), {"KILNET_SSH=" + ssh});
  }

  fs::path unreachable() const { return t / "state" / "unreachable.json"; }
  std::string refused() const {
    return "ssh: connect to host 127.0.0.1 port " + std::to_string(sshd->dead_port) + ": Connection refused";
  }
};

// Scratch copies on the node carry the installing shell's pid.
bool any_scratch_copy(const fs::path& bin) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bin, ec))
    if (e.path().filename().string().starts_with(".kilnet.new")) return true;
  return false;
}

TEST_F(Nodes, StatusAsksEveryNodeAndRemembersTheDeadOne) {
  configure();
  Ran r = kilnet({"--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string out = ageless(r.out);
  EXPECT_NE(out.find("node box (this machine) · lockfile · kilnet 0.2.0\n"
                     "n1 (ssh n1) · lockfile · kilnet 0.2.0 · cpu 0/"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("\nn2 (ssh n2) · lockfile · kilnet 0.2.0 · cpu 0/"), std::string::npos) << r.out;
  EXPECT_TRUE(out.ends_with("dead (ssh dead) · unreachable: dead: connection closed (ssh dead): " + refused() + "\n"))
      << r.out;
  // ssh's complaint also reached the user at once, behind the node's name.
  EXPECT_NE(r.err.find("kilnet[dead]: " + refused() + "\n"), std::string::npos) << r.err;

  // Within a minute the dead node is not asked again; the others are.
  Ran again = kilnet({"--status", "--json"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  auto doc = nlohmann::json::parse(again.out);
  ASSERT_EQ(doc["nodes"].size(), 4u);
  EXPECT_EQ(doc["nodes"][0]["here"], true);
  EXPECT_EQ(doc["nodes"][1]["name"], "n1");
  EXPECT_EQ(doc["nodes"][1]["ok"], true);
  EXPECT_EQ(doc["nodes"][1]["ssh"], "n1");
  EXPECT_EQ(doc["nodes"][1]["status"]["mode"], "lockfile");
  EXPECT_EQ(doc["nodes"][2]["ok"], true);
  EXPECT_EQ(doc["nodes"][3]["ok"], false);
  EXPECT_EQ(ageless(doc["nodes"][3]["error"].get<std::string>()),
            ageless("dead: connection closed (ssh dead): " + refused() + " (0s ago; retried after 60s)"));

  // --local asks nobody.
  Ran local = kilnet({"--status", "--local", "--json"});
  EXPECT_EQ(nlohmann::json::parse(local.out)["nodes"].size(), 1u);
}

TEST_F(Nodes, RememberedEntriesAreDatedAndMatchTheSshValue) {
  configure();
  const uint64_t now = util::now_ms();
  write_file(unreachable(), nlohmann::json{{"n1", {{"at_ms", now - 59000}, {"error", "boom"}, {"ssh", "n1"}}},
                                           {"n2", {{"at_ms", now + 3600000}, {"error", "later"}, {"ssh", "n2"}}},
                                           {"dead", {{"at_ms", now - 1000}, {"error", "old"}, {"ssh", "elsewhere"}}}}
                                .dump());
  Ran r = kilnet({"--status"});
  // n1: remembered 59 s ago, not asked; n2: dated in the future, asked;
  // dead: remembered under another ssh value, asked.
  EXPECT_NE(r.out.find("n1 (ssh n1) · unreachable: boom (59s ago; retried after 60s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("n2 (ssh n2) · lockfile"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dead (ssh dead) · unreachable: dead: connection closed"), std::string::npos) << r.out;
  auto doc = nlohmann::json::parse(read_file(unreachable()));
  EXPECT_TRUE(doc.contains("n1"));
  EXPECT_FALSE(doc.contains("n2"));  // asked and answered: cleared
  EXPECT_EQ(doc["dead"]["ssh"], "dead");

  // The node list asks everyone whatever the file says, and clears n1.
  Ran list = kilnet({"--list-nodes"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("up · kilnet 0.2.0"), std::string::npos) << list.out;
  EXPECT_FALSE(nlohmann::json::parse(read_file(unreachable())).contains("n1"));
}

TEST_F(Nodes, ListNodesRowsToolsAndBuilds) {
  configure();
  Ran r = kilnet({"--list-nodes"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string commit(cli::engine_commit());
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }();
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("box      this machine            ")) << lines[0];
  EXPECT_EQ(lines[0].find(" build: "), std::string::npos);
  // n1's row, its tools (git at least) and its build, the same as this one.
  auto n1 = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("n1 "); });
  ASSERT_NE(n1, lines.end()) << r.out;
  EXPECT_TRUE(n1->starts_with("n1       ssh n1                  linux x86_64   tags [rust]  — up · kilnet 0.2.0 (" +
                              commit + ") · 0/"))
      << *n1;
  EXPECT_TRUE((n1 + 1)->starts_with("         tools: ")) << *(n1 + 1);
  EXPECT_NE((n1 + 1)->find("git version"), std::string::npos);
  EXPECT_EQ(*(n1 + 2), "         build: same as this kilnet (" + commit + ")");
  EXPECT_EQ(lines.back(), "dead     ssh dead" + std::string(31, ' ') +
                              "tags []  — unreachable (dead: connection closed (ssh dead): " + refused() + ")");

  Ran j = kilnet({"--list-nodes", "--json"});
  auto doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc["nodes"].size(), 4u);
  EXPECT_EQ(doc["nodes"][1]["name"], "n1");
  EXPECT_EQ(doc["nodes"][1]["same_build"], true);
  EXPECT_EQ(doc["nodes"][1]["excluded"], nullptr);
  EXPECT_EQ(doc["nodes"][1]["info"]["proto"], 3);
  EXPECT_EQ(doc["nodes"][1]["tags"], nlohmann::json::array({"rust"}));
  EXPECT_EQ(doc["nodes"][3]["info"], nullptr);
  EXPECT_EQ(doc["nodes"][3]["same_build"], nullptr);
}

// Two nodes that answer over ssh where kilnet cannot be heard: n1 has no
// kilnet yet (its shell says "No such file or directory" and exits 127), n2's
// login shell greets before its kilnet speaks. Neither is "unreachable", n1
// is told how to mend it, and n2's quote holds only what its shell printed.
TEST_F(Nodes, ANodeWithoutKilnetAndAGreetingShellAreToldApart) {
  configure("");  // n1 runs ~/.kilnet/bin/kilnet, which is not there yet
  write_file(sshd->nodes[1].home / ".bashrc", "echo 'Welcome to n2!'\n");
  const std::string missing = "n1: kilnet is not installed there (kilnet --install-node n1)";
  const std::string greeted = "n2: its shell printed \"Welcome to n2!\\n\" before the agent spoke; ";

  Ran list = kilnet({"--list-nodes"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("tags [rust]  \u2014 " + missing + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("tags []  \u2014 " + greeted), std::string::npos) << list.out;
  // Nothing of kilnet's own frame is quoted: no NUL, no JSON.
  const size_t row = list.out.find(greeted);
  ASSERT_NE(row, std::string::npos);
  const std::string n2_row = list.out.substr(row, list.out.find('\n', row) - row);
  EXPECT_EQ(n2_row.find("\\0"), std::string::npos) << n2_row;
  EXPECT_EQ(n2_row.find("welcome"), std::string::npos) << n2_row;
  // The shell's complaint reached the user at once, behind the node's name.
  EXPECT_NE(list.err.find("kilnet[n1]: bash: line 1: " + (sshd->nodes[0].home / ".kilnet/bin/kilnet").string() +
                          ": No such file or directory\n"),
            std::string::npos)
      << list.err;

  Ran status = kilnet({"--status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // Both failed a moment ago: --status does not ask them again.
  EXPECT_NE(status.out.find("\nn1 (ssh n1) · " + missing + " ("), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nn2 (ssh n2) · " + greeted), std::string::npos) << status.out;
  Ran json = kilnet({"--list-nodes", "--json"});
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["nodes"][1]["excluded"], missing);

  // Installed, n1 answers.
  Ran installed = kilnet({"--install-node", "n1"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  Ran after = kilnet({"--list-nodes"});
  EXPECT_NE(after.out.find("n1       ssh n1                  linux x86_64   tags [rust]  \u2014 up \u00b7 kilnet 0.2.0"),
            std::string::npos)
      << after.out;
}

// Installation end to end on n1, whose login shell greets install scripts.
TEST_F(Nodes, InstallCopiesChecksAndLinks) {
  configure("");  // n1 runs what gets installed: ~/.kilnet/bin/kilnet
  const fs::path home = sshd->nodes[0].home;
  write_file(home / ".bashrc", "case \"$BASH_EXECUTION_STRING\" in *--agent*) ;; *) echo 'Welcome to n1!';; esac\n");
  kilnet::test::write_script(home / "bin" / "kilnet", "#!/bin/sh\necho an old kilnet\n");
  Ran r = kilnet({"--install-node", "n1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("kilnet: n1 (n1): linux x86_64, home " + home.string() + ", git /usr/bin/git"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(home / ".kilnet" / "bin" / "kilnet"), read_file(KILNET_BIN));
  EXPECT_NE(read_file(home / ".kilnet" / "config.toml").find("name = \"n1\""), std::string::npos);
  EXPECT_NE(r.err.find("kilnet: n1 answers: kilnet 0.2.0 (protocol 3, commit " + std::string(cli::engine_commit()) +
                       ", same build as here), linux x86_64/"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kilnet: n1: linked ~/bin/kilnet to ~/.kilnet/bin/kilnet (was a file, kept as "
                       "~/bin/kilnet.before-install-node)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(home / "bin" / "kilnet.before-install-node"), "#!/bin/sh\necho an old kilnet\n");
  EXPECT_FALSE(any_scratch_copy(home / ".kilnet" / "bin"));
  EXPECT_EQ(r.err.find("Welcome"), std::string::npos) << r.err;

  // Again: the same tree, the link already in place.
  Ran again = kilnet({"--install-node", "n1"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("kilnet: n1: ~/bin/kilnet is already the installed kilnet\n"), std::string::npos)
      << again.err;
}

// The sender dies in the middle of the copy: ssh passes the end of input on,
// so the node sees a short file. The installed executable must stay.
TEST_F(Nodes, ASenderKilledMidCopyLeavesTheOldBinary) {
  configure("");
  const fs::path home = sshd->nodes[0].home;
  kilnet::test::write_script(home / ".kilnet" / "bin" / "kilnet", "#!/bin/sh\necho the old kilnet\n");
  // ssh that, for the copy, passes on 100 kB and then kills its parent (the sender).
  kilnet::test::write_script(t / "killer", "#!/bin/bash\ncase \"${@: -1}\" in *.kilnet.new*)\n"
                                     "  { head -c 100000; kill -9 $PPID; } | ssh -F " +
                                         (t / "ssh_config").string() +
                                         " \"$@\"; exit;;\nesac\nexec ssh -F " + (t / "ssh_config").string() +
                                         " \"$@\"\n");
  Ran r = kilnet({"--install-node", "n1"}, (t / "killer").string());
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  // The node notices the short input on its own time.
  EXPECT_TRUE(kilnet::test::eventually([&] { return !any_scratch_copy(home / ".kilnet" / "bin"); }));
  EXPECT_EQ(read_file(home / ".kilnet" / "bin" / "kilnet"), "#!/bin/sh\necho the old kilnet\n");
}

TEST_F(Nodes, InstallRefusesUnknownNodesAndThisMachine) {
  configure();
  Ran unknown = kilnet({"--install-node", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "kilnet: no node named \"nope\" in " + (t / "config.toml").string() + "\n");
  write_file(t / "config.toml", "[[node]]\nname = \"me\"\nssh = \" local \"\n");
  Ran here = kilnet({"--install-node", "me"});
  EXPECT_EQ(here.status, 1);
  EXPECT_TRUE(here.err.starts_with("kilnet: me is this machine;")) << here.err;
}

}  // namespace
}  // namespace kilnet::test
