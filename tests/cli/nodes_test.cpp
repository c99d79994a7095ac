// The node list's rows and build lines, from candidates made here.
#include "cli/nodes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/dispatch.hpp"
#include "support/fake_agent.hpp"

namespace kilnet::cli {
namespace {

// Each candidate is a linux x86_64 node tagged rust and node; a missing info means the node gave
// no answer.
remote::Candidate cand(std::string name, std::optional<std::string> ssh, std::optional<proto::NodeInfo> info) {
  remote::Candidate c;
  c.node.name = std::move(name);
  c.node.ssh = std::move(ssh);
  c.node.platform = "linux";
  c.node.arch = "x86_64";
  c.node.tags = {"rust", "node"};
  c.info = std::move(info);
  return c;
}

TEST(BuildMismatch, NamesTheNodeAsConfigured) {
  auto i = kilnet::test::sample_info("builder.example.org");  // how the node calls itself
  i.source = std::string(source_digest());
  // The same source digest means the same build, so nothing is reported.
  EXPECT_EQ(build_mismatch(i, "mini"), std::nullopt);
  i.source = std::string(40, 'f');
  i.commit = "0123456789ab";
  // A different digest gives a warning that names the node as configured ("mini"), not as it calls
  // itself, and the install command to run.
  EXPECT_EQ(build_mismatch(i, "mini"), "\u26a0 different build: commit 0123456789ab there, " +
                                           std::string(engine_commit()) + " here \u2014 kilnet --install-node mini");
  i.source.clear();
  // With no source the builds cannot be compared, and both commits are named instead.
  EXPECT_EQ(build_mismatch(i, "mini"),
            "cannot compare builds (it runs commit 0123456789ab; this is " + std::string(engine_commit()) + ")");
  i.commit.clear();
  // With no commit either, the node is described as an older build.
  EXPECT_EQ(build_mismatch(i, "mini"), "cannot compare builds (it runs an older build that does not report its "
                                       "commit; this is " + std::string(engine_commit()) + ")");
}

TEST(NodesText, RowsToolsAndBuildLines) {
  auto here_info = kilnet::test::sample_info("box");
  here_info.source = std::string(source_digest());
  auto there = kilnet::test::sample_info("mini");
  there.source = std::string(source_digest());
  there.toolchains = {{"cargo", "1.80.0"}, {"git", "git version 2.39.5"}, {"zig", "0.13.0"}};
  there.queued = 3;
  there.free_disk_gib = 100.0;
  auto guest = cand("g", "g.lan", std::nullopt);
  guest.node.guest = true;
  guest.error = "unreachable (no answer within 20s)";
  // Only the remote row "mini" gets a build line; "box" has no ssh and is shown as this machine,
  // and the guest shows its error in place of the figures.
  const std::string text = nodes_text({cand("box", std::nullopt, here_info), cand("mini", "mini.lan", there), guest});
  const std::string c(engine_commit());
  EXPECT_EQ(text,
            "box      this machine            linux x86_64   tags [rust, node]  \u2014 up \u00b7 kilnet 0.2.0 "
            "(abcdef012345) \u00b7 1/2 busy, 0 queued \u00b7 8 cores, load 0.2/core \u00b7 120.5 GiB free\n"
            "         tools: cargo 1.80.0 \u00b7 git version 2.39.5\n"
            "mini     ssh mini.lan            linux x86_64   tags [rust, node]  \u2014 up \u00b7 kilnet 0.2.0 "
            "(abcdef012345) \u00b7 1/2 busy, 3 queued \u00b7 8 cores, load 0.2/core \u00b7 100.0 GiB free \u00b7 "
            "signing native\n"
            "         tools: cargo 1.80.0 \u00b7 git version 2.39.5 \u00b7 zig 0.13.0\n"
            "         build: same as this kilnet (" + c + ")\n"
            "g        ssh g.lan               linux x86_64   tags [rust, node] (guest)  \u2014 unreachable (no answer "
            "within 20s)\n");

  auto doc = nlohmann::json::parse(nodes_json({cand("mini", "mini.lan", there), guest}));
  // The JSON form gives a flag for the build comparison, the reason a node was excluded and a null
  // info for a node that did not answer.
  EXPECT_EQ(doc["nodes"][0]["same_build"], true);
  EXPECT_EQ(doc["nodes"][0]["info"]["toolchains"]["zig"], "0.13.0");
  EXPECT_EQ(doc["nodes"][1]["excluded"], "unreachable (no answer within 20s)");
  EXPECT_EQ(doc["nodes"][1]["guest"], true);
  EXPECT_EQ(doc["nodes"][1]["info"], nullptr);
}

// A node's version, tool names and reasons are its own words: escaped, and
// its free disk shown with one decimal like every other figure.
TEST(NodesText, NodeWordsAreEscapedAndFiguresRounded) {
  auto i = kilnet::test::sample_info("mini");
  i.source = std::string(source_digest());
  i.version = "0.2.0\x1b]0;owned\x07";
  i.toolchains = {{"cargo\nkilnet: forged", "1.80\x1b[2J"}};
  // The free disk comes out rounded to one decimal, 48.2.
  i.free_disk_gib = 48.15441131591797;
  auto refusing = cand("r", "r.lan", std::nullopt);
  refusing.error = "low on disk\r\x1b[K";
  const std::string text = nodes_text({cand("mini", "mini.lan", i), refusing});
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // The newline in the tool name is printed as \n, so the text after it cannot start a line of its
  // own.
  EXPECT_EQ(text.find("\nkilnet: forged"), std::string::npos) << text;
  EXPECT_NE(text.find("kilnet 0.2.0\\u{1b}]0;owned\\u{7} (abcdef012345)"), std::string::npos) << text;
  EXPECT_NE(text.find("\u00b7 48.2 GiB free"), std::string::npos) << text;
  EXPECT_NE(text.find("tools: cargo\\nkilnet: forged 1.80\\u{1b}[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\u2014 low on disk\\r\\u{1b}[K\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kilnet::cli
