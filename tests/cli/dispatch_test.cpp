// The fixed texts (help, describe, version) and the exit-status rule.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "cli/dispatch.hpp"
#include "entry.hpp"
#include "kilnet_stamp.hpp"

namespace kilnet::cli {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "…" counts as 1, not 3.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One help line: indent and usage, blanks up to the help's column (counted in
// characters from 1), or three blanks when the usage reaches past it.
std::string row(std::string_view indent, std::string_view usage, size_t column, std::string_view help) {
  std::string s = std::string(indent) + std::string(usage);
  size_t used = chars(s);
  // For "  kilnet <command…>" used is 2 + 17 = 19, and 40 − 1 − 19 = 20 blanks put the help at
  // column 40. A usage that reaches column 39 or past it gets three blanks instead, as the
  // --service line does.
  s += used + 1 < column ? std::string(column - 1 - used, ' ') : std::string(3, ' ');
  return s + std::string(help);
}

// The help text assembled from its layout rules, line by line.
std::string expected_help() {
  std::vector<std::string> l;
  l.push_back("kilnet \u2014 run builds through this machine's build slots, or on another machine.");
  l.push_back("");
  l.push_back(row("  ", "kilnet <command\u2026>", 40,
                  "run it under a slot (FIFO; identical in-flight builds share one run)"));
  l.push_back(row("  ", "kilnet -project X.xcodeproj \u2026 build", 40,
                  "a leading '-' or a bare action (build, test, \u2026) means xcodebuild"));
  l.push_back(row("  ", "kilnet --then '<run>' <build\u2026>", 40,
                  "build under the slot, free it, then run '<run>' outside it"));
  l.push_back(row("  ", "kilnet --status [--local] [--json]", 40, "every node's running and queued builds"));
  l.push_back("  kilnet --version | -V");
  l.push_back("");
  l.push_back("Remote builds (exact commits, fresh worktrees, never anyone's working copy):");
  l.push_back(row("  ", "kilnet --node <name|auto> <command\u2026>", 44, "run on one node; auto picks a capable, idle one"));
  l.push_back(row("  ", "kilnet --nodes mac,linux,tower -- <cmd>", 44, "run the same commit on several nodes and summarise"));
  l.push_back(row("    ", "--artifact <path>", 25,
                  "bring a file back (repeatable; target/\u2026 = the cargo target dir; * and ? in the last part)"));
  l.push_back(row("    ", "--out <dir>", 25, "where artifacts land (default ~/.cache/kilnet/artifacts/<job>/<node>)"));
  l.push_back(row("    ", "--env K=V", 25, "pass a variable to the remote build (nothing else from this shell crosses)"));
  l.push_back(row("    ", "--head", 25, "build HEAD only, ignoring uncommitted changes"));
  l.push_back(row("    ", "--tracked-only", 25, "leave untracked files out of the uncommitted-changes snapshot"));
  l.push_back(row("    ", "--allow-missing", 25, "send an Xcode/SwiftPM build even if files it reads cannot go"));
  // The continuation sits 24 blanks in, under the column-25 help text above it.
  l.push_back(std::string(24, ' ') + "(gitignored, missing, outside every repository); they are listed");
  l.push_back(row("    ", "--clean", 25, "on this machine too: build the exact commit in a fresh worktree"));
  l.push_back(row("    ", "--json", 25, "print the result(s) as JSON on stdout (build output goes to stderr)"));
  l.push_back("  Every repository the build reads goes with it, each at its exact commit: cargo path");
  l.push_back("  dependencies' repositories; for xcodebuild and swift, local Swift packages and files the");
  l.push_back("  project names in other repositories; and every checked-out submodule, at its path.");
  l.push_back("  Setting up nodes ([[node]] entries, tags, KILNET_SSH, what a node needs): README.md, \"Nodes\".");
  l.push_back("");
  l.push_back("Offload (opt-in: KILNET_OFFLOAD=1 or --offload; --no-offload wins):");
  l.push_back("  A cargo check/build/test/clippy or an xcodebuild build/build-for-testing/test/analyze");
  l.push_back("  (no --then) runs on a free node instead of here when this host's load per core is past");
  l.push_back("  [offload] max_load_per_core, or once it has queued here [offload] after_s seconds.");
  l.push_back("  Products stay on that node: the log, the exit code and test counts come back.");
  l.push_back("");
  l.push_back("Hung builds: while a build runs xcodebuild or SWBBuildService, a build whose processes use");
  l.push_back("no CPU and print nothing for 10 minutes (KILNET_HANG_AFTER seconds, [local] hang_after_s)");
  l.push_back("is killed, its slot released, and kilnet exits 79. Each one is logged in hangs.log in the");
  l.push_back("state dir (~/.local/state/kilnet). Re-run it: 79 means kilnet stopped it, not that it failed.");
  l.push_back("");
  l.push_back("Other options:");
  l.push_back(row("  ", "--lock <name>", 24, "a separate semaphore (= KILNET_LOCK)"));
  l.push_back(row("  ", "--timeout <secs>", 24, "longest wait for a slot (= KILNET_TIMEOUT, default 1800; then exit 75)"));
  l.push_back(row("  ", "--no-coalesce", 24, "always run, never follow an identical build"));
  l.push_back("");
  l.push_back("Machine setup:");
  l.push_back(row("  ", "kilnet --service install|uninstall|restart|status|print [--bin PATH]", 39,
                  "the daemon as a launchd/systemd user service"));
  l.push_back(row("  ", "kilnet --list-nodes [--json]", 39, "configured nodes, probed"));
  l.push_back(row("  ", "kilnet --install-node <name> [--source DIR]", 39, "install or upgrade kilnet on a node (over ssh)"));
  l.push_back(row("  ", "kilnet --serve", 39, "run the daemon in the foreground"));
  l.push_back(row("  ", "kilnet --agent", 39, "the node side of a remote job (run by the transport)"));
  l.push_back(row("  ", "kilnet --cache-prune", 39, "trim this node's build cache to its budget"));
  l.push_back("");
  l.push_back("Environment: KILNET_TIMEOUT, KILNET_LOCK, KILNET_SLOTS, KILNET_HOLD_WARN, KILNET_HANG_AFTER,");
  l.push_back("KILNET_COALESCE=0, KILNET_OFFLOAD=1, KILNET_NO_DAEMON=1, KILNET_CONFIG (default ~/.config/kilnet/config.toml).");
  std::string text;
  for (const auto& line : l) text += line + "\n";
  return text;
}

TEST(Dispatch, HelpTextFollowsItsLayoutByteForByte) {
  std::string want = expected_help();
  // The expected text is checked first, so a mismatch in the layout rules here is told apart from
  // a mismatch in help_text.
  ASSERT_EQ(want.size(), 3698u);  // the layout rules themselves give this size
  EXPECT_EQ(std::string(help_text()), want);
  EXPECT_EQ(help_text().size(), 3698u);
  // 51 newline bytes, one for each line pushed, each ending in "\n".
  EXPECT_EQ(std::count(help_text().begin(), help_text().end(), '\n'), 51);
  EXPECT_TRUE(help_text().ends_with("config.toml).\n"));
}

TEST(Dispatch, DescribeParagraphIsExact) {
  // The size is in bytes, so the em dash counts as three.
  EXPECT_EQ(palix_kilnet::describe_text(),
            "kilnet \u2014 build slots on this machine (FIFO, identical builds coalesce, cargo target dir and Xcode "
            "as resources) and exact-commit builds on other nodes (--node <name|auto>, --nodes a,b,c, --status); "
            "the same CLI as the kilnet binary");
  EXPECT_EQ(palix_kilnet::describe_text().size(), 233u);
}

TEST(Dispatch, ExitStatusClampsIntoByteRangeAndNegativesFail) {
  // 0..255 pass through unchanged, larger values are held at 255 and any negative becomes 1.
  const std::vector<std::pair<int32_t, int>> cases = {
      {0, 0}, {1, 1}, {64, 64}, {255, 255}, {256, 255}, {INT32_MAX, 255}, {-1, 1}, {-255, 1}, {INT32_MIN, 1}};
  for (auto [code, want] : cases) EXPECT_EQ(exit_status(code), want) << code;
}

TEST(Dispatch, EngineIdentityIsThisBuilds) {
  EXPECT_EQ(engine_commit(), KILNET_COMMIT12);
  // The source digest is 40 lowercase hex characters.
  EXPECT_EQ(source_digest().size(), 40u);
  EXPECT_EQ(source_digest().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_EQ(version_text(), "kilnet 0.2.0 (protocol 3, commit " + std::string(KILNET_COMMIT12) + ")");
  // The JSON form has its keys sorted and no blanks.
  EXPECT_EQ(version_json(), "{\"commit\":\"" + std::string(KILNET_COMMIT12) +
                                "\",\"name\":\"kilnet\",\"proto\":3,\"source\":\"" + std::string(source_digest()) +
                                "\",\"version\":\"0.2.0\"}");
}

// version_answer answers only "-V" or "--version", alone or with one "--json" in either order.
// Anything else, including repeats, "--local" or "--version=1", gives nullopt.
TEST(Dispatch, VersionAnswerTakesOnlyTheExactQuestions) {
  using palix_buildinfo::version_answer;
  using V = std::vector<std::string>;
  // After the marker comes the JSON that is printed, and trailing NULs are dropped from the
  // output.
  const std::string record("PALIX-BUILDINFO:{\"a\":1}\0\0", 26);
  const std::string line = "pkg 1 \u00b7 release r (commit c)";
  struct Case {
    V args;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"-V"}, line + "\n"},
      {{"--version"}, line + "\n"},
      {{"--version", "--json"}, "{\"a\":1}\n"},
      {{"--json", "-V"}, "{\"a\":1}\n"},
      {{}, std::nullopt},
      {{"--json"}, std::nullopt},
      {{"--version", "--local"}, std::nullopt},
      {{"--json", "--version", "--json"}, std::nullopt},
      {{"-V", "-V"}, std::nullopt},
      {{"--json", "--json"}, std::nullopt},
      {{"--version=1"}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(version_answer(args, record, line), want) << args.size();
  // Without its exact marker the record is printed whole, trailing NULs still dropped.
  const std::string other("PALIX-BUILDINFO;{}\0", 19);
  EXPECT_EQ(version_answer(V{"-V", "--json"}, other, line), "PALIX-BUILDINFO;{}\n");
  // A record shorter than the marker is printed whole as well.
  EXPECT_EQ(version_answer(V{"-V", "--json"}, std::string_view("PALIX"), line), "PALIX\n");
}

}  // namespace
}  // namespace kilnet::cli
