// The option parser as a table: arguments in, one mode or the exact error out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.hpp"

namespace kilnet::cli {
namespace {

using Args = std::vector<std::string>;

// Only the command is set, so each expected value below differs from the defaults just in the
// fields its arguments touch.
BuildArgs cmd(Args command) {
  BuildArgs b;
  b.command = std::move(command);
  return b;
}

// Wraps the arguments in the Build alternative of the Mode variant.
Mode build(BuildArgs b) { return mode::Build{std::move(b)}; }

struct Good {
  Args args;
  Mode want;
};

std::vector<Good> good_cases() {
  std::vector<Good> c;
  // The first word that is not an option starts the command. Everything after it belongs to the
  // command unchanged, including "--json" and "--" as in the fourth case.
  c.push_back({{"make"}, build(cmd({"make"}))});
  c.push_back({{"-project", "App.xcodeproj", "build"}, build(cmd({"-project", "App.xcodeproj", "build"}))});
  // A leading "--" ends the options and is dropped. The word after it starts the command even if
  // it looks like an option.
  c.push_back({{"--", "--weird"}, build(cmd({"--weird"}))});
  c.push_back({{"make", "--json", "--", "x"}, build(cmd({"make", "--json", "--", "x"}))});
  // A lone "-" is not taken as an option, so it starts the command.
  c.push_back({{"-", "x"}, build(cmd({"-", "x"}))});
  {
    auto b = cmd({"make"});
    b.timeout = 90;
    // A single leading '+' is accepted, so "+90" gives 90.
    c.push_back({{"--timeout=+90", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    // This is 2^64 − 1, the largest uint64_t, and it is stored exactly. One more is refused in the
    // error table.
    b.timeout = 18446744073709551615ULL;
    c.push_back({{"--timeout", "18446744073709551615", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    // The value is split at the first '=', so "A=b=c" gives key A with value "b=c", and "B=" gives
    // an empty value.
    b.env = {{"A", "b=c"}, {"B", ""}};
    c.push_back({{"--env", "A=b=c", "--env=B=", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    b.nodes = {"a", "b", "c"};
    // A later --nodes replaces the earlier "x". The list is split on commas, each item trimmed and
    // empty items dropped: "a, b,,c" gives a, b, c.
    c.push_back({{"--nodes", "x", "--nodes", "a, b,,c", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    b.then = "--json";
    c.push_back({{"--then", "--json", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    b.then = "  run it ";  // kept untrimmed
    c.push_back({{"--then=  run it ", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    // --no-offload wins whichever side of --offload it is on, so both orders give false.
    b.offload = false;
    c.push_back({{"--no-offload", "--offload", "make"}, build(b)});
    c.push_back({{"--offload", "--no-offload", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    b.offload = true;
    c.push_back({{"--offload", "make"}, build(b)});
  }
  {
    auto b = cmd({"make"});
    b.json = true;
    // A flag given "=value" is still accepted as set. "--help=x" below works the same way.
    c.push_back({{"--json=yes", "make"}, build(b)});
  }
  {
    auto b = cmd({"cargo", "build"});
    b.node = "mini";
    b.lock = "db";
    b.out = "o";
    b.artifacts = {"target/a", "b"};
    b.clean = b.head = b.tracked_only = b.allow_missing = b.no_coalesce = true;
    b.timeout = 5;
    b.lock = "db2";  // the last value wins
    // "--timeout 7" followed by "--timeout=5" leaves 5.
    c.push_back({{"--node", "mini", "--lock", "db", "--out=o", "--artifact", "target/a", "--artifact=b", "--clean",
                  "--head", "--tracked-only", "--allow-missing", "--no-coalesce", "--timeout", "7", "--timeout=5",
                  "--lock=db2", "cargo", "build"},
                 build(b)});
  }
  {
    auto b = cmd({"x"});
    b.node = "--nodes";  // a value option takes the next argument whatever it looks like
    c.push_back({{"--node", "--nodes", "x"}, build(b)});
  }
  // --local does not change the version mode, and --json anywhere sets its JSON flag.
  c.push_back({{"--version", "--local"}, mode::Version{false}});
  c.push_back({{"--json", "--version", "--json"}, mode::Version{true}});
  // Both cases show --status outranks -V, and that --timeout is accepted but has no place in a
  // status request.
  c.push_back({{"-V", "--json", "--status"}, mode::Status{true, false}});
  c.push_back({{"--status", "--local", "--timeout", "5"}, mode::Status{false, true}});
  // --list-nodes outranks --status.
  c.push_back({{"--status", "--list-nodes"}, mode::ListNodes{false}});
  c.push_back({{"--list-nodes", "--json"}, mode::ListNodes{true}});
  c.push_back({{"--help"}, mode::Help{}});
  c.push_back({{"--help=x", "--"}, mode::Help{}});
  c.push_back({{"--serve"}, mode::Serve{}});
  c.push_back({{"--agent"}, mode::Agent{}});
  c.push_back({{"--cache-prune"}, mode::CachePrune{}});
  c.push_back({{"--service", "install", "--bin", "/b/kilnet"}, mode::Service{"install", "/b/kilnet"}});
  c.push_back({{"--service=print"}, mode::Service{"print", std::nullopt}});
  c.push_back({{"--install-node", "mini", "--source=/src"}, mode::InstallNode{"mini", "/src"}});
  // A value option takes the next text even after "=", so "--json" here is a node name.
  c.push_back({{"--install-node=--json"}, mode::InstallNode{"--json", std::nullopt}});
  c.push_back({{"--node", "a", "--nodes", "b", "--status"}, mode::Status{}});  // conflicts only matter to builds
  return c;
}

// The variant index is compared first, so a wrong mode reports as an index mismatch before the
// full comparison. Each argument is shown in brackets so empty or blank ones stay visible.
TEST(Args, ParsesEachCase) {
  for (const auto& [args, want] : good_cases()) {
    auto got = parse(args);
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    ASSERT_TRUE(got.has_value()) << shown << " failed: " << got.error();
    EXPECT_EQ(got->index(), want.index()) << shown;
    EXPECT_TRUE(*got == want) << shown;
  }
}

struct Bad {
  Args args;
  std::string error;
};

// usage is the error when nothing gives a command or a mode, as with no arguments, "--json" alone
// or "--" alone.
TEST(Args, RefusesWithExactText) {
  const std::string usage = "usage: kilnet [options] <build command\u2026> | kilnet --status | kilnet --help";
  const std::vector<Bad> cases = {
      {{}, usage},
      {{"--json"}, usage},
      {{"--"}, usage},
      {{"--lock"}, "--lock needs a value"},
      {{"--install-node"}, "--install-node needs a value"},
      {{"--then", "  \t"}, "--then needs a command"},
      {{"--then="}, "--then needs a command"},
      {{"--then", "\u3000", "make"}, "--then needs a command"},
      {{"--nodes", " , ,,", "make"}, "--nodes needs a comma-separated list"},
      {{"--timeout", "-5", "make"}, "--timeout takes seconds, not \"-5\""},
      {{"--timeout=", "make"}, "--timeout takes seconds, not \"\""},
      {{"--timeout", "1e3", "make"}, "--timeout takes seconds, not \"1e3\""},
      {{"--timeout", "+", "make"}, "--timeout takes seconds, not \"+\""},
      {{"--timeout", "++1", "make"}, "--timeout takes seconds, not \"++1\""},
      {{"--timeout", " 5", "make"}, "--timeout takes seconds, not \" 5\""},
      {{"--timeout", "18446744073709551616", "make"}, "--timeout takes seconds, not \"18446744073709551616\""},
      {{"--timeout", "a\"b\\c\n\x1b", "make"}, "--timeout takes seconds, not \"a\\\"b\\\\c\\n\\u{1b}\""},
      {{"--env", "=x", "make"}, "--env takes KEY=VALUE"},
      {{"--env", "KEY", "make"}, "--env takes KEY=VALUE"},
      {{"--service", "start"}, "--service takes install, uninstall, restart, status or print, not \"start\""},
      {{"--service=Install"}, "--service takes install, uninstall, restart, status or print, not \"Install\""},
      {{"--foo=bar", "make"}, "unknown option --foo (kilnet --help)"},
      {{"--Status"}, "unknown option --Status (kilnet --help); did you mean --status?"},
      {{"--stat"}, "unknown option --stat (kilnet --help); did you mean --status?"},
      {{"--nod", "make"}, "unknown option --nod (kilnet --help); did you mean --node?"},
      {{"--timout=5", "make"}, "unknown option --timout (kilnet --help); did you mean --timeout?"},
      {{"--jsno"}, "unknown option --jsno (kilnet --help); did you mean --json?"},
      {{"--no"}, "unknown option --no (kilnet --help)"},
      {{"--status", "make"}, "that option does not take a build command"},
      {{"-V", "--", "x"}, "that option does not take a build command"},
      {{"--node", "a", "--nodes", "b,c", "make"}, "use --node or --nodes, not both"},
      // The first error met while scanning is the one reported.
      {{"--foo", "--timeout", "x"}, "unknown option --foo (kilnet --help)"},
      {{"--timeout", "x", "--foo"}, "--timeout takes seconds, not \"x\""},
  };
  // Each case must fail, and its message must match the expected text byte for byte.
  for (const auto& [args, error] : cases) {
    auto got = parse(args);
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    ASSERT_FALSE(got.has_value()) << shown;
    EXPECT_EQ(got.error(), error) << shown;
  }
}


}  // namespace
}  // namespace kilnet::cli
