/*
 * Checks the one-line notes the command line prints about environment variables and configuration
 * values that cannot be taken as written, and that each note names the value the build really
 * uses. Variables come from fixed maps through fixed_env and configurations from Config::parse, so
 * nothing depends on the real environment. Whole note vectors are compared, so wording and order
 * both count. local_opts and remote_job are then fed the same bad values, to confirm that the
 * fallbacks named in the notes are the ones they apply.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/build.hpp"
#include "cli/env.hpp"
#include "cli/remote.hpp"

using kilnet::config::fixed_env;

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Only the command is set and every other field keeps its default, so no option stands in for a
// variable and each variable is read.
kilnet::cli::BuildArgs make_args() {
  kilnet::cli::BuildArgs a;
  a.command = {"make"};
  return a;
}

}  // namespace

// Every variable read as a number or a flag: a value that is not what it
// looks like is named in one line with what is used instead, and the value
// used is the one the line names.
TEST(SettingNotes, UnreadableVariablesAreNamedWithWhatIsUsed) {
  kilnet::config::Config cfg;
  // A cpu capacity of 3 is chosen so the KILNET_SLOTS fallback shows up as 3 in its note and
  // cannot be confused with the floor of 1.
  cfg.resources["cpu"] = 3;
  // Each case pairs the variables set with the exact notes expected; an empty list means the
  // values are read as they look and nothing is said.
  struct Case {
    Vars vars;
    std::vector<std::string> notes;
  } cases[] = {
      {{{"KILNET_TIMEOUT", "1s"}}, {"KILNET_TIMEOUT=1s is not a number of seconds; using 1800"}},
      {{{"KILNET_TIMEOUT", "abc"}}, {"KILNET_TIMEOUT=abc is not a number of seconds; using 1800"}},
      {{{"KILNET_TIMEOUT", "-5"}}, {"KILNET_TIMEOUT=-5 is not a number of seconds; using 1800"}},
      {{{"KILNET_TIMEOUT", "\x1b[2J"}}, {"KILNET_TIMEOUT=\\u{1b}[2J is not a number of seconds; using 1800"}},
      {{{"KILNET_SLOTS", "abc"}}, {"KILNET_SLOTS=abc is not a number of slots; using 3, the configured capacity"}},
      {{{"KILNET_SLOTS", "0"}}, {"KILNET_SLOTS=0 asks for no slot at all; using 1"}},
      {{{"KILNET_HOLD_WARN", "7m"}}, {"KILNET_HOLD_WARN=7m is not a number of seconds; using 420"}},
      {{{"KILNET_HANG_AFTER", "off"}}, {"KILNET_HANG_AFTER=off is not a number of seconds; using 600"}},
      {{{"KILNET_REMOTE_TIMEOUT", "2h"}}, {"KILNET_REMOTE_TIMEOUT=2h is not a number of seconds; using 7200"}},
      {{{"KILNET_COALESCE", "no"}},
       {"KILNET_COALESCE=no is not 0; identical builds still coalesce (only KILNET_COALESCE=0 or --no-coalesce "
        "turns that off)"}},
      {{{"KILNET_COALESCE", " 0"}},
       {"KILNET_COALESCE= 0 is not 0; identical builds still coalesce (only KILNET_COALESCE=0 or --no-coalesce "
        "turns that off)"}},
      {{{"KILNET_OFFLOAD", "false"}},
       {"KILNET_OFFLOAD=false is not 0, so offloading is on (0 or an empty value leaves it off)"}},
      {{{"KILNET_OFFLOAD", "\xff"}}, {"KILNET_OFFLOAD is not valid UTF-8; nothing is offloaded"}},
      {{{"KILNET_NO_DAEMON", "no"}},
       {"KILNET_NO_DAEMON=no is not 0, so the daemon is not used (0 or an empty value leaves that to the "
        "configuration)"}},
      // Several at once, in a fixed order.
      {{{"KILNET_TIMEOUT", "1s"}, {"KILNET_SLOTS", "0"}},
       {"KILNET_TIMEOUT=1s is not a number of seconds; using 1800", "KILNET_SLOTS=0 asks for no slot at all; using 1"}},
      // Values read as they look, and empty ones (unset for one command): nothing said.
      {{{"KILNET_TIMEOUT", "+60"},
        {"KILNET_SLOTS", " 2 "},
        {"KILNET_HOLD_WARN", ""},
        {"KILNET_HANG_AFTER", "0"},
        {"KILNET_REMOTE_TIMEOUT", " "},
        {"KILNET_COALESCE", "0"},
        {"KILNET_OFFLOAD", " 0 "},
        {"KILNET_NO_DAEMON", "Yes"}},
       {}},
      {{{"KILNET_COALESCE", "1"}, {"KILNET_OFFLOAD", "on"}, {"KILNET_NO_DAEMON", "0"}}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    // Vars is a sorted map, so the label lists the variables by name and a failing case can be
    // told apart from the others.
    for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
    // In the several-at-once case KILNET_SLOTS sorts before KILNET_TIMEOUT in the map, yet the
    // expected notes put TIMEOUT first, so the note order comes from build_env_notes and not from
    // the map.
    EXPECT_EQ(kilnet::cli::build_env_notes(cfg, make_args(), fixed_env(c.vars)), c.notes) << label;
  }
}

// The value a note names is the one the build then uses.
TEST(SettingNotes, TheDefaultNamedIsTheOneUsed) {
  kilnet::config::Config cfg;
  cfg.resources["cpu"] = 3;
  auto args = make_args();
  // A unit suffix, letters, a negative number and exponent form are all refused; every numeric
  // variable gets the same bad value at once.
  for (const std::string bad : {"1s", "abc", "-1", "1e3"}) {
    auto env = fixed_env({{"KILNET_TIMEOUT", bad},
                          {"KILNET_SLOTS", bad},
                          {"KILNET_HOLD_WARN", bad},
                          {"KILNET_HANG_AFTER", bad},
                          {"KILNET_REMOTE_TIMEOUT", bad}});
    // The working directory is a fixed "/w".
    auto o = kilnet::cli::local_opts(cfg, args, "/w", env);
    EXPECT_EQ(o.timeout, std::chrono::seconds(1800)) << bad;
    EXPECT_EQ(o.slots, std::nullopt) << bad;  // the configured capacity
    // 420 matches the fallback named in the KILNET_HOLD_WARN=7m note above.
    EXPECT_EQ(o.hold_warn, 420u) << bad;
    // hang_after is held in milliseconds, so the 600 s named in the note is compared as 600000 ms.
    EXPECT_EQ(o.hang_after, std::optional<std::chrono::milliseconds>(std::chrono::seconds(600))) << bad;
    // KILNET_TIMEOUT's fallback of 1800 also becomes the remote wait, and KILNET_REMOTE_TIMEOUT's
    // 7200 becomes the remote timeout.
    auto job = kilnet::cli::remote_job(cfg, args, "/w", "k1", "n1", env);
    EXPECT_EQ(job.wait_s, 1800u) << bad;
    EXPECT_EQ(job.timeout_s, 7200u) << bad;
  }
  // Asking for zero slots gives an explicit 1, not the configured capacity that an unreadable
  // value falls back to.
  EXPECT_EQ(kilnet::cli::local_opts(cfg, args, "/w", fixed_env({{"KILNET_SLOTS", "0"}})).slots, 1u);
  // The configured hang limit is what an unreadable variable leaves.
  cfg.local.hang_after_s = 90;
  // Once [local] hang_after_s is set, the note names its value, 90, together with the key it came
  // from, in place of 600.
  EXPECT_EQ(kilnet::cli::build_env_notes(cfg, args, fixed_env({{"KILNET_HANG_AFTER", "1m"}})),
            std::vector<std::string>{"KILNET_HANG_AFTER=1m is not a number of seconds; using 90 ([local] hang_after_s)"});
  EXPECT_EQ(kilnet::cli::local_opts(cfg, args, "/w", fixed_env({{"KILNET_HANG_AFTER", "1m"}})).hang_after,
            std::optional<std::chrono::milliseconds>(std::chrono::seconds(90)));
  // The capacity named for KILNET_SLOTS is the one of the build's main resource.
  cfg.resources["lock:db"] = 5;
  // With a lock named, the resource the note quotes is lock:db with capacity 5, not cpu with 3.
  args.lock = "db";
  EXPECT_EQ(kilnet::cli::build_env_notes(cfg, args, fixed_env({{"KILNET_SLOTS", "x"}})),
            std::vector<std::string>{"KILNET_SLOTS=x is not a number of slots; using 5, the configured capacity"});
}

// An option that replaces a variable makes the variable moot: not named.
TEST(SettingNotes, OptionsSilenceTheVariablesTheyReplace) {
  kilnet::config::Config cfg;
  auto args = make_args();
  // Each option stands for one variable: timeout for KILNET_TIMEOUT, no_coalesce for
  // KILNET_COALESCE and offload for KILNET_OFFLOAD.
  args.timeout = 5;
  args.no_coalesce = true;
  args.offload = false;
  auto env = fixed_env({{"KILNET_TIMEOUT", "1s"}, {"KILNET_COALESCE", "no"}, {"KILNET_OFFLOAD", "no"}});
  EXPECT_EQ(kilnet::cli::build_env_notes(cfg, args, env), std::vector<std::string>{});
  // The status notes take neither configuration nor arguments; the unreadable KILNET_TIMEOUT draws
  // no note there, while KILNET_HOLD_WARN does.
  EXPECT_EQ(kilnet::cli::status_env_notes(fixed_env({{"KILNET_TIMEOUT", "1s"}, {"KILNET_HOLD_WARN", "x"}})),
            std::vector<std::string>{"KILNET_HOLD_WARN=x is not a number of seconds; using 420"});
}

TEST(SettingNotes, ConfigurationValuesUsedAsSomethingElse) {
  // Each value here parses, but an empty name, zero slots, a zero resource and a negative load are
  // each replaced by something else.
  auto cfg = kilnet::config::Config::parse("[local]\nname = \"\"\nslots = 0\n[resources]\n\"lock:db\" = 0\n"
                                           "[offload]\nmax_load_per_core = -1\n");
  ASSERT_TRUE(cfg) << cfg.error();
  auto notes = kilnet::cli::config_notes(*cfg);
  ASSERT_EQ(notes.size(), 4u);
  // The fallback name comes from local_name(), which differs between machines, so it is compared
  // through that call and not as a literal.
  EXPECT_EQ(notes[0], "[local] name is empty; this machine is called " + cfg->local_name());
  EXPECT_EQ(notes[1], "[local] slots = 0 is below 1; using 1");
  EXPECT_EQ(notes[2], "[resources] \"lock:db\" = 0 is below 1; using 1");
  EXPECT_EQ(notes[3], "[offload] max_load_per_core = -1 is not above 0; using 1.0");
  // With slots clamped from 0 to 1 and no [resources] cpu entry, the cpu capacity is 1.
  EXPECT_EQ(cfg->capacity("cpu", fixed_env({})), 1u);
  EXPECT_EQ(cfg->offload.max_load(), 1.0);
  // A [resources] cpu entry decides the build slot: [local] slots is not used.
  auto cpu = kilnet::config::Config::parse("[local]\nslots = 0\n[resources]\ncpu = 2\n");
  ASSERT_TRUE(cpu);
  // With cpu = 2 present, slots = 0 is never used and so draws no note; a default Config draws
  // none either.
  EXPECT_EQ(kilnet::cli::config_notes(*cpu), std::vector<std::string>{});
  EXPECT_EQ(kilnet::cli::config_notes(kilnet::config::Config{}), std::vector<std::string>{});
}

// Names no build ever asks for are each named once; the known ones pass.
TEST(SettingNotes, ResourcesAndTagsNoBuildAsksFor) {
  // The misspelling "xcdoe" and the empty lock name "lock:" are not taken, while
  // "cargo-target:/w/t" and every tag of "mini" are.
  auto cfg = kilnet::config::Config::parse(
      "[resources]\ncpu = 2\nxcode = 1\n\"lock:db\" = 1\n\"cargo-target:/w/t\" = 1\nxcdoe = 2\n\"lock:\" = 1\n"
      "[[node]]\nname = \"mini\"\nssh = \"mini.local\"\ntags = [\"rust\", \"node\", \"xcode\", \"swift\", \"zig\"]\n"
      "[[node]]\nname = \"tower\"\nssh = \"tower\"\ntags = [\"rust\", \"rusty\", \"gpu\"]\n");
  ASSERT_TRUE(cfg) << cfg.error();
  // The resource notes put "lock:" ahead of "xcdoe" although the text lists them the other way
  // round; the tags of "tower" keep their listed order.
  EXPECT_EQ(kilnet::cli::config_notes(*cfg),
            (std::vector<std::string>{
                "[resources] \"lock:\" is not a resource builds take (cpu, xcode, lock:NAME, cargo-target:FOLDER); it "
                "has no effect",
                "[resources] \"xcdoe\" is not a resource builds take (cpu, xcode, lock:NAME, cargo-target:FOLDER); it "
                "has no effect",
                "[[node]] \"tower\": tag \"rusty\" is not one that builds need (rust, node, xcode, swift, zig); no "
                "build asks for it",
                "[[node]] \"tower\": tag \"gpu\" is not one that builds need (rust, node, xcode, swift, zig); no "
                "build asks for it",
            }));
}
