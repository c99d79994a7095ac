// Planning over real folders: cargo's target directory found as cargo finds
// it, with HOME and CARGO_HOME pointing into a scratch tree.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "localbuild/plan.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

namespace kilnet::localbuild {
namespace {

using config::EnvLookup;

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The map is moved into the lambda, so the returned lookup owns its copy. A name missing from the
// map gives `nullopt`, which keeps "unset" apart from a variable set to "" (see `CARGO_TARGET_DIR`
// empty below).
EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Keys come back in plan order, so the expectations check both which resources are requested and
// their order, e.g. {"cpu", "xcode"}.
std::vector<std::string> keys(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& r : p.resources) out.push_back(r.key);
  return out;
}

// ---- planning without cargo: tools, implied xcodebuild, main resource ----

TEST(Plan, ToolsAndImpliedXcodebuild) {
  struct Case {
    Args argv;
    Args want_argv;
    Tool tool;
    std::vector<std::string> resources;
  };
  // The first word picks the tool and is compared case-sensitively: "Build" and "Cargo" are Other.
  // A first word that starts with '-' or is an xcodebuild action gets "xcodebuild" put in front. A
  // path's last component counts, even with a trailing slash, so "tools/zig/" is Zig, while
  // "bin/.." is not a tool name.
  const std::vector<Case> cases = {
      {{"-scheme", "App", "build"}, {"xcodebuild", "-scheme", "App", "build"}, Tool::Xcode, {"cpu", "xcode"}},
      {{"test"}, {"xcodebuild", "test"}, Tool::Xcode, {"cpu", "xcode"}},
      {{"build-for-testing"}, {"xcodebuild", "build-for-testing"}, Tool::Xcode, {"cpu", "xcode"}},
      {{"-"}, {"xcodebuild", "-"}, Tool::Xcode, {"cpu", "xcode"}},
      {{"/usr/bin/xcodebuild", "-list"}, {"/usr/bin/xcodebuild", "-list"}, Tool::Xcode, {"cpu", "xcode"}},
      {{"Build"}, {"Build"}, Tool::Other, {"cpu"}},
      {{"make", "build"}, {"make", "build"}, Tool::Other, {"cpu"}},
      {{"xcrun", "swift", "build"}, {"xcrun", "swift", "build"}, Tool::Swift, {"cpu"}},
      {{"swift", "build"}, {"swift", "build"}, Tool::Swift, {"cpu"}},
      {{"/opt/bin/npm", "ci"}, {"/opt/bin/npm", "ci"}, Tool::Node, {"cpu"}},
      {{"bun"}, {"bun"}, Tool::Node, {"cpu"}},
      {{"zig", "build"}, {"zig", "build"}, Tool::Zig, {"cpu"}},
      {{"cargo.exe", "build"}, {"cargo.exe", "build"}, Tool::Other, {"cpu"}},
      {{"Cargo", "build"}, {"Cargo", "build"}, Tool::Other, {"cpu"}},
      {{"tools/zig/"}, {"tools/zig/"}, Tool::Zig, {"cpu"}},
      {{"bin/.."}, {"bin/.."}, Tool::Other, {"cpu"}},
      {{}, {}, Tool::Other, {"cpu"}},
  };
  // HOME and the working folder point at a path that does not exist, so no cargo home or workspace
  // can add resources beyond the ones listed.
  auto env = lookup({{"HOME", "/nonexistent"}});
  for (const auto& c : cases) {
    Plan p = plan(c.argv, "/nonexistent", env, std::nullopt, std::nullopt);
    // An empty argv has no `argv[0]`, so the trace label falls back to "(empty)".
    std::string shown = c.argv.empty() ? "(empty)" : c.argv[0];
    EXPECT_EQ(p.argv, c.want_argv) << shown;
    EXPECT_EQ(p.tool, c.tool) << shown;
    EXPECT_EQ(keys(p), c.resources) << shown;
  }
}

// The lock name is trimmed, including non-ASCII spaces such as U+00A0 and U+3000. Blank, empty or
// "build" after trimming gives the plain "cpu" key, and any other name gives "lock:<name>", case
// kept. A slot count of 0 becomes a cap of 1.
TEST(Plan, MainResourceAndItsCapacity) {
  struct Case {
    std::optional<std::string> lock;
    std::optional<uint32_t> slots;
    proto::ResourceReq want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"cpu", std::nullopt}},
      {"build", 3, {"cpu", 3}},
      {" build ", std::nullopt, {"cpu", std::nullopt}},
      {"  \t", std::nullopt, {"cpu", std::nullopt}},
      {"", std::nullopt, {"cpu", std::nullopt}},
      {" db ", std::nullopt, {"lock:db", std::nullopt}},
      {"\u00a0db\u3000", 2, {"lock:db", 2}},
      {"Build", std::nullopt, {"lock:Build", std::nullopt}},
      {std::nullopt, 0, {"cpu", 1}},
  };
  for (const auto& c : cases) {
    // "make" with an empty environment plans no tool-specific resource, so `resources[0]` is the
    // main one.
    Plan p = plan(Args{"make"}, "/", lookup({}), c.lock, c.slots);
    ASSERT_FALSE(p.resources.empty());
    EXPECT_EQ(p.resources[0], c.want) << c.lock.value_or("(none)");
    // `main_resource` alone must give the same key that `plan` puts first.
    EXPECT_EQ(main_resource(c.lock), c.want.key);
  }
}

TEST(Plan, CargoSubcommand) {
  // Leading "+toolchain" words, global flags that take a value (`--color`, `-Z`, `-C`, `--config`)
  // and bare flags like `-v` are skipped; the first word left is the subcommand. A value-taking
  // flag with nothing after it gives `nullopt`, an empty word still counts as a subcommand, and
  // "--color=always" is one word.
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {{"+nightly", "--color", "always", "-Z", "unstable", "build"}, "build"},
      {{"-C", "dir", "--config", "x=1", "-v", "test"}, "test"},
      {{"--version"}, std::nullopt},
      {{}, std::nullopt},
      {{"--color"}, std::nullopt},
      {{"", "build"}, ""},
      {{"fmt", "build"}, "fmt"},
      {{"--color=always", "b"}, "b"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(cargo_subcommand(args), want) << args.size();
}

TEST(Plan, ArgValue) {
  // The first occurrence wins, and "--target-dir=" gives an empty string rather than `nullopt`. A
  // flag in last place has no value. Nothing after "--" is read, and a longer flag name that
  // merely starts with the name is not a match.
  const std::vector<std::tuple<Args, std::string, std::optional<std::string>>> cases = {
      {{"build", "--target-dir", "out"}, "--target-dir", "out"},
      {{"build", "--target-dir=out", "--target-dir", "b"}, "--target-dir", "out"},
      {{"build", "--target-dir="}, "--target-dir", ""},
      {{"build", "--target-dir"}, "--target-dir", std::nullopt},
      {{"build", "--", "--target-dir", "x"}, "--target-dir", std::nullopt},
      {{"build", "--target-directory=x"}, "--target-dir", std::nullopt},
  };
  for (const auto& [args, name, want] : cases) EXPECT_EQ(arg_value(args, name), want);
}

TEST(Plan, OffloadableXcodeBuildsAndTags) {
  struct Case {
    Args argv;
    bool offloadable;
    bool xcode_builds;
    std::vector<std::string> tags;
  };
  // For xcodebuild, "builds" and "offloadable" differ: archive, clean and test-without-building
  // build but are not offloadable, and `-showsdks` does neither. For cargo only build-like
  // subcommands such as clippy (after "+stable") are offloadable. Other tools only add a tag, and
  // "make" has none.
  const std::vector<Case> cases = {
      {{"xcodebuild", "-scheme", "A", "archive"}, false, true, {"xcode"}},
      {{"xcodebuild", "-showsdks"}, false, false, {"xcode"}},
      {{"xcodebuild"}, true, true, {"xcode"}},
      {{"-scheme", "A", "test"}, true, true, {"xcode"}},
      {{"test-without-building"}, false, true, {"xcode"}},
      {{"xcodebuild", "-scheme", "clean"}, false, true, {"xcode"}},
      {{"cargo", "+stable", "clippy"}, true, false, {"rust"}},
      {{"cargo", "run"}, false, false, {"rust"}},
      {{"cargo", "fmt"}, false, false, {"rust"}},
      {{"cargo"}, false, false, {"rust"}},
      {{"xcrun", "swift", "build"}, false, false, {"swift"}},
      {{"npm", "test"}, false, false, {"node"}},
      {{"zig", "build"}, false, false, {"zig"}},
      {{"make"}, false, false, {}},
  };
  for (const auto& c : cases) {
    Plan p = plan(c.argv, "/nonexistent", lookup({{"HOME", "/nonexistent"}}), std::nullopt, std::nullopt);
    // Every case has at least one word, so `back()` always has an element to label the failure
    // with.
    EXPECT_EQ(p.offloadable(), c.offloadable) << c.argv.back();
    EXPECT_EQ(p.xcode_builds(), c.xcode_builds) << c.argv.back();
    EXPECT_EQ(p.required_tags(), c.tags) << c.argv.back();
  }
}

// ---- cargo's target directory over real folders ----

class CargoTree : public ::testing::Test {
 protected:
  // HOME is created up front so tests can later write `home/.cargo/config.toml` into it.
  void SetUp() override { std::filesystem::create_directories(home_); }

  void write(const std::string& rel, const std::string& text) { test::write_file(root_ / rel, text); }

  // The cargo-target request of a plan, relative to the scratch root; "" when none.
  std::string target(Args argv, const std::string& cwd, Env env = {}) {
    // HOME always points into the scratch tree, so a real cargo configuration on the machine
    // cannot change the results. `emplace` leaves a HOME a test passes itself untouched.
    env.emplace("HOME", home_.string());
    Plan p = plan(argv, root_ / cwd, lookup(env), std::nullopt, std::nullopt);
    std::string found;
    for (const auto& r : p.resources) {
      // `substr(13)` drops the 13-character "cargo-target:" prefix and keeps the absolute folder.
      if (!r.key.starts_with("cargo-target:")) continue;
      EXPECT_FALSE(r.cap.has_value());
      found = r.key.substr(13);
    }
    // A plan without a cargo-target resource maps to "", which the tests use for "nothing
    // requested".
    if (found.empty()) return "";
    std::string prefix = root_.string() + "/";
    // For example `<root>/w/out` becomes "w/out"; an absolute folder such as "/abs/t" is returned
    // unchanged.
    if (found.starts_with(prefix)) return found.substr(prefix.size());
    return found;  // outside the scratch tree: shown whole
  }

  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }

  test::TmpDir tmp_;
  // `root_` is initialised from `tmp_` and `home_` from `root_`, so these members must stay
  // declared in this order.
  std::filesystem::path root_ = tmp_.path(), home_ = root_ / "home";
};

TEST_F(CargoTree, FlagAndEnvironment) {
  write("w/Cargo.toml", "[package]\nname = \"w\"\n");
  write("w/app/Cargo.toml", "[package]\nname = \"app\"\n");
  // A relative `--target-dir` resolves against the working folder: "../t" from w/app gives w/t.
  EXPECT_EQ(target({"cargo", "build", "--target-dir=out"}, "w"), "w/out");
  EXPECT_EQ(target({"cargo", "build", "--target-dir", "../t"}, "w/app"), "w/t");
  // Words after "--" are not flags. w/app's own manifest is a package with no workspace above it
  // (w/Cargo.toml is also a package), so the default w/app/target applies.
  EXPECT_EQ(target({"cargo", "build", "--", "--target-dir", "x"}, "w/app"), "w/app/target");
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_TARGET_DIR", "env-t"}}), "w/env-t");
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_TARGET_DIR", abs("elsewhere")}}), "elsewhere");
  // An empty `CARGO_TARGET_DIR` counts as unset, so `CARGO_BUILD_TARGET_DIR` is used instead.
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_TARGET_DIR", ""}, {"CARGO_BUILD_TARGET_DIR", "bt"}}), "w/bt");
  // The command-line flag beats the environment.
  EXPECT_EQ(target({"cargo", "build", "--target-dir", "f"}, "w", {{"CARGO_TARGET_DIR", "e"}}), "w/f");
  // Subcommands that do not write the target directory request none.
  EXPECT_EQ(target({"cargo", "fmt"}, "w"), "");
  EXPECT_EQ(target({"cargo", "metadata"}, "w"), "");
  EXPECT_EQ(target({"cargo"}, "w"), "");
  // "cross" still gets a cargo target, read from its second word "t".
  EXPECT_EQ(target({"cross", "t"}, "w"), "w/target");
}

TEST_F(CargoTree, WorkspaceAndPackage) {
  // Workspace fixture: w is a workspace with member crates/a, v has no root manifest, u's root
  // manifest does not parse, and n has an inline `workspace = {}` table in n/inner.
  write("w/Cargo.toml", "[workspace]\nmembers = [\"crates/a\"]\n");
  write("w/crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
  write("v/crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
  write("u/Cargo.toml", "[workspace\n");  // unparsable: not a workspace root
  write("u/crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
  write("n/Cargo.toml", "[workspace]\n");
  write("n/inner/Cargo.toml", "workspace = {}\n");
  write("n/inner/m/Cargo.toml", "[package]\n");
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/target");
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a/src"), "w/target");
  EXPECT_EQ(target({"cargo", "build"}, "v/crates/a"), "v/crates/a/target");
  EXPECT_EQ(target({"cargo", "build"}, "u/crates/a"), "u/crates/a/target");
  // n/inner/Cargo.toml holds an inline `workspace = {}` table, and it counts as a root just like a
  // `[workspace]` section.
  EXPECT_EQ(target({"cargo", "build"}, "n/inner/m"), "n/inner/target") << "the nearest workspace root wins";
  // --manifest-path starts the search from the manifest's folder.
  write("elsewhere/.keep", "");
  EXPECT_EQ(target({"cargo", "build", "--manifest-path", abs("w/crates/a/Cargo.toml")}, "elsewhere"), "w/target");
  // A relative `--manifest-path` resolves against the working folder, here
  // elsewhere/../w/crates/a.
  EXPECT_EQ(target({"cargo", "build", "--manifest-path=../w/crates/a/Cargo.toml"}, "elsewhere"), "w/target");
  EXPECT_EQ(target({"cargo", "build", "--manifest-path=Cargo.toml"}, "w/crates/a"), "w/target");
}

TEST_F(CargoTree, OutsideAnyPackageNothingIsRequested) {
  write("plain/x.txt", "");
  EXPECT_EQ(target({"cargo", "build"}, "plain"), "");
  // A CARGO_HOME that does not exist adds nothing and does not turn "no package" into a request.
  EXPECT_EQ(target({"cargo", "build"}, "plain", {{"CARGO_HOME", abs("no-such-home")}}), "");
}

TEST_F(CargoTree, ConfigurationFilesAlongTheWay) {
  write("w/Cargo.toml", "[workspace]\n");
  write("w/crates/a/Cargo.toml", "[package]\n");
  write("w/.cargo/config.toml", "[build]\ntarget-dir = \"tgt\"\n");
  // A `target-dir` in w/.cargo resolves from w, the folder holding .cargo, not from the working
  // folder.
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/tgt") << "configuration beats the workspace";
  // The environment value is relative to the working folder, so "e" gives w/crates/a/e.
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a", {{"CARGO_TARGET_DIR", "e"}}), "w/crates/a/e")
      << "the environment beats both";

  // The nearest configuration value wins; a file without one does not stop the walk.
  write("w/crates/a/.cargo/config.toml", "[build]\ntarget-dir = \"near\"\n");
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/crates/a/near");
  write("w/crates/a/.cargo/config.toml", "[build]\njobs = 2\n");
  // This nearer file has no `target-dir`, so the walk goes on up to w/.cargo and finds "tgt".
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/tgt");
  write("w/crates/a/.cargo/config.toml", "[build\n");
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/tgt") << "a malformed file gives nothing";

  // The old file name "config" is read when config.toml gives nothing.
  write("w/crates/a/.cargo/config", "[build]\ntarget-dir = \"old\"\n");
  // config.toml here is malformed, so the plain "config" file in the same folder is read.
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/crates/a/old");
  write("w/crates/a/.cargo/config.toml", "[build]\ntarget-dir = \"/abs/t\"\n");
  // Once config.toml parses again it is preferred over "config"; an absolute value is kept as
  // given.
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "/abs/t");

  // A "config.toml" that is a folder is not a configuration file.
  std::filesystem::remove(root_ / "w/crates/a/.cargo/config.toml");
  std::filesystem::remove(root_ / "w/crates/a/.cargo/config");
  // After both files are removed, a directory takes the config.toml name.
  std::filesystem::create_directories(root_ / "w/crates/a/.cargo/config.toml");
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/tgt");

  // target-dir of the wrong type, or build not a table, gives nothing.
  write("w/.cargo/config.toml", "[build]\ntarget-dir = 5\n");
  // With the only configured value unusable, the workspace default w/target applies.
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/target");
  write("w/.cargo/config.toml", "build = \"x\"\n");
  EXPECT_EQ(target({"cargo", "build"}, "w/crates/a"), "w/target");
}

TEST_F(CargoTree, CargoHomeConfiguration) {
  write("w/Cargo.toml", "[workspace]\n");
  write("ch/config.toml", "[build]\ntarget-dir = \"shared\"\n");
  // Relative to the cargo home's parent, and ahead of the workspace rule.
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_HOME", abs("ch")}}), "shared");
  // Only config.toml is read in the cargo home.
  write("ch2/config", "[build]\ntarget-dir = \"old\"\n");
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_HOME", abs("ch2")}}), "w/target");
  // Without CARGO_HOME (or with it empty), .cargo under HOME.
  write("home/.cargo/config.toml", "[build]\ntarget-dir = \"/t/home-target\"\n");
  // HOME was set by `target()` to root/home, so its .cargo/config.toml is read.
  EXPECT_EQ(target({"cargo", "build"}, "w"), "/t/home-target");
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_HOME", ""}}), "/t/home-target");
  // A configuration file along the walk beats the cargo home.
  write("w/.cargo/config.toml", "[build]\ntarget-dir = \"local\"\n");
  EXPECT_EQ(target({"cargo", "build"}, "w", {{"CARGO_HOME", abs("ch")}}), "w/local");
}

TEST_F(CargoTree, ManifestPathWithoutParentGivesNone) {
  write("ch/config.toml", "[build]\ntarget-dir = \"shared\"\n");
  // Neither "/" nor an empty manifest path has a parent folder to start from, so nothing is
  // requested even with a cargo home configuration present. cwd "" is the scratch root itself.
  EXPECT_EQ(target({"cargo", "build", "--manifest-path", "/"}, "", {{"CARGO_HOME", abs("ch")}}), "");
  EXPECT_EQ(target({"cargo", "build", "--manifest-path="}, "", {{"CARGO_HOME", abs("ch")}}), "");
}

TEST_F(CargoTree, ConfigTargetDirResolvesFromAboveDotCargo) {
  write("w/app/.cargo/config.toml", "[build]\ntarget-dir = \"../t\"\n");
  // The value is joined to the folder above .cargo (w/app) and normalised, so w/app/../t compares
  // equal to w/t.
  EXPECT_EQ(config_target_dir(root_ / "w/app/.cargo/config.toml"), root_ / "w/t");
  EXPECT_EQ(config_target_dir(root_ / "missing/.cargo/config.toml"), std::nullopt);
  write("bad/.cargo/config.toml", "\xff\xfe = 1\n");
  // A file that does not parse as TOML gives `nullopt`, the same as a missing file.
  EXPECT_EQ(config_target_dir(root_ / "bad/.cargo/config.toml"), std::nullopt);
}

}  // namespace
}  // namespace kilnet::localbuild
