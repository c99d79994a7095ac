// The local options of a build request, its --json document and the
// post-build step.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>

#include "cli/build.hpp"
#include "config/paths.hpp"
#include "support/gitrepo.hpp"

namespace {

using namespace std::chrono_literals;
using kilnet::cli::BuildArgs;
using kilnet::localbuild::LocalOutcome;

// Sets only the command words; every other option keeps its default.
BuildArgs cmd(std::vector<std::string> words) {
  BuildArgs a;
  a.command = std::move(words);
  return a;
}

TEST(LocalOpts, FromOptionsEnvironmentAndConfiguration) {
  using Env = std::map<std::string, std::string, std::less<>>;
  kilnet::config::Config cfg;
  // cfg is captured by reference, so the hang-limit edits made to it further down reach the later
  // calls.
  auto opts = [&](const BuildArgs& a, Env e) { return kilnet::cli::local_opts(cfg, a, "/w", kilnet::config::fixed_env(e)); };

  // Defaults.
  auto d = opts(cmd({"make"}), {});
  // With nothing set: no lock, slot count left unset, a 1800 s wait, a 600 s hang limit,
  // coalescing on and a hold warning base of 420.
  EXPECT_EQ(d.argv, std::vector<std::string>{"make"});
  EXPECT_EQ(d.dir, "/w");
  EXPECT_EQ(d.lock, std::nullopt);
  EXPECT_EQ(d.slots, std::nullopt);
  EXPECT_EQ(d.timeout, 1800s);
  EXPECT_EQ(d.hang_after, std::optional<std::chrono::milliseconds>(600s));
  EXPECT_TRUE(d.coalesce);
  EXPECT_EQ(d.hold_warn, 420u);
  // warn_after scales the 420 base by load, between 420 and 8 × 420 = 3360.
  EXPECT_GE(d.warn_after(), 420u);
  EXPECT_LE(d.warn_after(), 8 * 420u);

  // Numbers: trimmed, one "+", otherwise ignored.
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_TIMEOUT", "+60"}}).timeout, 60s);
  // Surrounding blanks are trimmed from the variable before it is read.
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_TIMEOUT", " 7 "}}).timeout, 7s);
  // "1m" is not a plain number, so it is ignored and the 1800 s default stays.
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_TIMEOUT", "1m"}}).timeout, 1800s);
  BuildArgs with_timeout = cmd({"make"});
  with_timeout.timeout = 5;
  // The --timeout option outranks KILNET_TIMEOUT.
  EXPECT_EQ(opts(with_timeout, {{"KILNET_TIMEOUT", "60"}}).timeout, 5s);
  with_timeout.timeout = UINT64_MAX;  // huge waits are kept as "very long", never wrapped
  // UINT64_MAX seconds is held at MAX_WAIT.
  EXPECT_EQ(opts(with_timeout, {}).timeout, kilnet::localbuild::MAX_WAIT);
  // A slot count of 0 is raised to 1, while "-4" is ignored and leaves slots unset.
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_SLOTS", "0"}}).slots, 1u);
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_SLOTS", "4"}}).slots, 4u);
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_SLOTS", "-4"}}).slots, std::nullopt);

  // Lock: the option, else a non-empty variable (untrimmed).
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_LOCK", " db "}}).lock, " db ");
  // An empty KILNET_LOCK counts as unset; a non-empty one is kept with its blanks, as " db " above
  // shows.
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_LOCK", ""}}).lock, std::nullopt);
  BuildArgs with_lock = cmd({"make"});
  with_lock.lock = "sim";
  EXPECT_EQ(opts(with_lock, {{"KILNET_LOCK", "db"}}).lock, "sim");

  // Coalescing: off only with the option or exactly "0".
  EXPECT_FALSE(opts(cmd({"make"}), {{"KILNET_COALESCE", "0"}}).coalesce);
  // Only the exact text "0" turns coalescing off: " 0" and "no" leave it on.
  EXPECT_TRUE(opts(cmd({"make"}), {{"KILNET_COALESCE", " 0"}}).coalesce);
  EXPECT_TRUE(opts(cmd({"make"}), {{"KILNET_COALESCE", "no"}}).coalesce);
  BuildArgs no_co = cmd({"make"});
  no_co.no_coalesce = true;
  EXPECT_FALSE(opts(no_co, {}).coalesce);

  // Hang limit: the variable, else the configuration; 0 from either turns it off.
  cfg.local.hang_after_s = 30;
  // With no variable, the configuration's 30 s applies.
  EXPECT_EQ(opts(cmd({"make"}), {}).hang_after, std::optional<std::chrono::milliseconds>(30s));
  // The variable's 0 turns the limit off even though the configuration says 30.
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_HANG_AFTER", "0"}}).hang_after, std::nullopt);
  EXPECT_EQ(opts(cmd({"make"}), {{"KILNET_HANG_AFTER", "12"}}).hang_after, std::optional<std::chrono::milliseconds>(12s));
  cfg.local.hang_after_s = 0;
  EXPECT_EQ(opts(cmd({"make"}), {}).hang_after, std::nullopt);

  // Hold warning: the base scaled by load, never below it.
  auto w = opts(cmd({"make"}), {{"KILNET_HOLD_WARN", "10"}}).warn_after();
  // With a base of 10 the scaled value stays within 10 and 8 × 10 = 80.
  EXPECT_GE(w, 10u);
  EXPECT_LE(w, 80u);
}

// Keys come out in sorted order with no blanks, and an unset followed or tests value is written as
// null.
TEST(LocalJson, SortedKeysNullsAndTests) {
  LocalOutcome o;
  o.code = 3;
  o.duration_ms = 1200;
  o.queued_ms = 40;
  o.mode = "lockfile";
  EXPECT_EQ(kilnet::cli::local_json(o, "mac"),
            R"({"code":3,"duration_ms":1200,"followed":null,"mode":"lockfile","node":"mac","queued_ms":40,"tests":null})");
  o.followed = 4242;
  // The fields map to passed 5, failed 1 and ignored 2, as the expected text shows.
  o.tests = kilnet::proto::TestSummary{5, 1, 2, "cargo"};
  o.mode = "daemon";
  EXPECT_EQ(kilnet::cli::local_json(o, "mac"),
            R"({"code":3,"duration_ms":1200,"followed":4242,"mode":"daemon","node":"mac","queued_ms":40,)"
            R"("tests":{"failed":1,"ignored":2,"passed":5,"source":"cargo"}})");
}

// then_step returns a non-zero build code untouched without running anything. After a 0 it runs
// the text through a shell and returns that command's status.
TEST(ThenStep, RunsOnlyAfterSuccess) {
  kilnet::test::TmpDir t;
  const std::string mark = (t.path() / "ran").string();
  EXPECT_EQ(kilnet::cli::then_step(std::nullopt, 5), 5);
  EXPECT_EQ(kilnet::cli::then_step("touch " + mark, 3), 3);
  EXPECT_FALSE(std::filesystem::exists(mark));
  // The step runs after a 0 code: the mark file appears, and the step's own exit 7 becomes the
  // result.
  EXPECT_EQ(kilnet::cli::then_step("touch " + mark + "; exit 7", 0), 7);
  EXPECT_TRUE(std::filesystem::exists(mark));
  // A shell killed by a signal yields 128 plus the signal number: 9 gives 137 and TERM (15) gives
  // 143.
  EXPECT_EQ(kilnet::cli::then_step("kill -9 $$", 0), 137);
  EXPECT_EQ(kilnet::cli::then_step("kill -TERM $$", 0), 143);
}

}  // namespace

namespace {

// artifact_note says why artifacts or --out cannot bring anything back. For a build run here, the
// wording names whichever of --artifact and --out is set, and adds "unless it is offloaded" when
// offload is possible. On a node, --out without --artifact earns a note. Anything else gets no
// note, and a --node value of "here" still counts as a node.
TEST(ArtifactNote, WhereNoArtifactCanLand) {
  struct Case {
    std::vector<std::string> artifacts;
    std::optional<std::string> out, node;
    std::vector<std::string> nodes;
    bool may_offload;
    std::optional<std::string> want;
  } cases[] = {
      {{"app"}, std::nullopt, std::nullopt, {}, false,
       "--artifact applies to builds on a node (--node, --nodes); this one runs here, so nothing is brought back"},
      {{}, "dist", std::nullopt, {}, false,
       "--out applies to builds on a node (--node, --nodes); this one runs here, so nothing is brought back"},
      {{"app"}, "dist", std::nullopt, {}, true,
       "--artifact and --out apply to builds on a node (--node, --nodes); this one runs here, so nothing is "
       "brought back unless it is offloaded"},
      {{}, "dist", "n1", {}, false,
       "--out without --artifact brings nothing back: only files an --artifact pattern names come back"},
      {{}, "dist", std::nullopt, {"a", "b"}, false,
       "--out without --artifact brings nothing back: only files an --artifact pattern names come back"},
      // Artifacts can land: nothing to say.
      {{"app"}, "dist", "n1", {}, false, std::nullopt},
      {{"app"}, std::nullopt, "here", {}, false, std::nullopt},
      {{"app"}, std::nullopt, std::nullopt, {"a"}, false, std::nullopt},
      {{}, std::nullopt, std::nullopt, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    BuildArgs a = cmd({"make"});
    a.artifacts = c.artifacts;
    a.out = c.out;
    a.node = c.node;
    a.nodes = c.nodes;
    // The expected note, or "(none)", is printed with a failing case.
    EXPECT_EQ(kilnet::cli::artifact_note(a, c.may_offload), c.want) << c.want.value_or("(none)");
  }
}

}  // namespace
