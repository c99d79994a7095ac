// The built executable run as a child: the answers that need no
// configuration, usage errors, and the build-info record inside the file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/dispatch.hpp"
#include "entry.hpp"
#include "kilnet_stamp.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/tmpdir.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

// Text made of n lowercase hex digits.
bool is_hex(const std::string& s, size_t n) {
  // Only lowercase digits pass, because uppercase letters are not in the set; the size check
  // rejects a short or long string.
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "YYYY-MM-DDTHH:MM:SSZ"
bool is_utc_stamp(const std::string& s) {
  // 'd' marks a place that must hold a digit; every other character must match literally, so only
  // the 20-character UTC form passes.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  return true;
}

class Cli : public ::testing::Test {
 protected:
  // An unclosed table header makes this file invalid TOML, the second kind of broken
  // configuration.
  void SetUp() override { write_file(dir_ / "bad.toml", "[local\nname = 1\n"); }

  // Runs kilnet with a clean environment whose home is the scratch folder.
  Ran kilnet(const std::vector<std::string>& args, const std::string& config) const {
    std::vector<std::string> argv = {KILNET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only these variables reach the child, and XDG_CONFIG_HOME also points into the scratch
    // folder, so no configuration outside the test is read.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "xdg").string(), "KILNET_CONFIG=" + config};
    return run_program(argv, env);
  }

  // Both ways a configuration can be broken: missing, and not TOML.
  std::vector<std::string> broken_configs() const {
    // missing.toml is never created.
    return {(dir_ / "missing.toml").string(), (dir_ / "bad.toml").string()};
  }

  TmpDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Every case runs against both broken configurations, so passing shows that these answers never
// load the configuration.
TEST_F(Cli, AnswersThatNeedNoConfigurationExitZero) {
  const std::string engine = "kilnet 0.2.0 (protocol 3, commit " + std::string(KILNET_COMMIT12) + ")\n";
  const std::string describe = std::string(palix_kilnet::describe_text()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // --help wins over --json, and --describe ignores anything after it, even an unknown option or
  // another mode.
  const std::vector<Case> cases = {
      {{"--help"}, std::string(cli::help_text())},
      {{"--help", "--json"}, std::string(cli::help_text())},
      {{"--describe"}, describe},
      {{"--describe", "--status"}, describe},
      {{"--describe", "--no-such-option"}, describe},
      {{"--version", "--local"}, engine},
      {{"--json", "--version", "--json"}, cli::version_json() + "\n"},
  };
  for (const auto& config : broken_configs()) {
    for (const auto& [args, out] : cases) {
      Ran r = kilnet(args, config);
      EXPECT_EQ(r.status, 0) << args[0] << " " << config << ": " << r.err;
      EXPECT_EQ(r.out, out) << args[0];
      EXPECT_EQ(r.err, "") << args[0];
    }
    // Only success and silence are checked here, because the exact text of these answers is
    // checked in BuildInfoRecordIsFoundInTheExecutableAndAnswersVersionJson.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-V"}, {"--version"}, {"--version", "--json"}, {"--json", "-V"}}) {
      Ran r = kilnet(args, config);
      EXPECT_EQ(r.status, 0) << args[0];
      EXPECT_FALSE(r.out.empty());
      EXPECT_EQ(r.err, "");
    }
  }
  // The describe text, with its newline, is pinned at 234 bytes.
  EXPECT_EQ(describe.size(), 234u);
}

// 64 is the sysexits code for a usage error; each message is exactly one line on standard error.
TEST_F(Cli, UsageErrorsExit64WithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "kilnet: usage: kilnet [options] <build command\u2026> | kilnet --status | kilnet --help\n"},
      {{"--json"}, "kilnet: usage: kilnet [options] <build command\u2026> | kilnet --status | kilnet --help\n"},
      {{"--foo=bar", "make"}, "kilnet: unknown option --foo (kilnet --help)\n"},
      {{"--status", "make"}, "kilnet: that option does not take a build command\n"},
      {{"--timeout", "-5", "make"}, "kilnet: --timeout takes seconds, not \"-5\"\n"},
  };
  for (const auto& [args, err] : cases) {
    // The missing configuration is passed on purpose: the usage message is still what is reported,
    // not a configuration error.
    Ran r = kilnet(args, broken_configs()[0]);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
}

// --status does need the configuration, so a broken one stops it with 64 and a message that names
// the file.
TEST_F(Cli, BrokenConfigurationStopsOtherModesWith64) {
  for (const auto& config : broken_configs()) {
    Ran r = kilnet({"--status"}, config);
    EXPECT_EQ(r.status, 64) << config << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("kilnet: ")) << r.err;
    EXPECT_NE(r.err.find(config), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Settings kilnet reads but cannot use as written, and options that cannot
// take effect, are each named in one line before the build runs with what
// the lines say.
TEST_F(Cli, UnusableSettingsAreNamedAndTheBuildRuns) {
  write_file(dir_ / "k.toml", "[resources]\ncpu = 0\n");
  // The config file and two variables are unusable as written, and --out cannot apply to a local
  // build; the test expects one note for each, in this order, and then the build runs.
  Ran r = run_program({KILNET_BIN, "--out", (dir_ / "dist").string(), "sh", "-c", "echo built"},
                      {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "KILNET_CONFIG=" + (dir_ / "k.toml").string(),
                       "KILNET_NO_DAEMON=1", "KILNET_TIMEOUT=1s", "KILNET_SLOTS=abc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "built\n");
  // The notes come first, before the build's own lines.
  EXPECT_TRUE(r.err.starts_with(
      "kilnet: [resources] \"cpu\" = 0 is below 1; using 1\n"
      "kilnet: KILNET_TIMEOUT=1s is not a number of seconds; using 1800\n"
      "kilnet: KILNET_SLOTS=abc is not a number of slots; using 1, the configured capacity\n"
      "kilnet: --out applies to builds on a node (--node, --nodes); this one runs here, so nothing is "
      "brought back\nkilnet: slot acquired"))
      << r.err;
  // Nothing is brought back from a local build, so the --out folder is never made.
  EXPECT_FALSE(fs::exists(dir_ / "dist"));
}

// The state and data folders are the user's alone, and a path setting never
// hangs on the working folder: another user's folder, one others can write
// to (a /tmp-like one too) and a relative value are each refused in one
// line that names it, before anything runs or is made.
TEST_F(Cli, FoldersNotTheUsersOwnAndRelativePathsAreRefused) {
  const fs::path theirs = dir_ / "theirs", open = dir_ / "open", work = dir_ / "w";
  fs::create_directories(theirs);
  fs::create_directories(open);
  fs::create_directories(work);
  // 01777 makes the folder writable by everyone, with the sticky bit set, as /tmp is.
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  // chown to uid 65534 works only as root; otherwise the cases marked needs_other_user are
  // skipped.
  const bool other_user = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
  const std::string file = (dir_ / "k.toml").string();
  struct Case {
    std::vector<std::string> env;
    std::string toml;
    std::string err;
    bool needs_other_user = false;
  } cases[] = {
      {{"KILNET_STATE_DIR=" + theirs.string()}, "",
       "kilnet: the state folder " + theirs.string() +
           " belongs to another user (uid 65534), so kilnet does not use it: set KILNET_STATE_DIR or [local] "
           "state_dir to a folder of your own\n",
       true},
      {{}, "[local]\ndata_dir = \"" + theirs.string() + "\"\n",
       "kilnet: the data folder " + theirs.string() +
           " belongs to another user (uid 65534), so kilnet does not use it: set KILNET_DATA_DIR or [local] "
           "data_dir to a folder of your own\n",
       true},
      {{"KILNET_STATE_DIR=" + open.string()}, "",
       "kilnet: the state folder " + open.string() +
           " can be written by other users (mode 1777; remove that with chmod go-w), so kilnet does not use it: "
           "set KILNET_STATE_DIR or [local] state_dir to a folder of your own\n"},
      {{"KILNET_STATE_DIR=st"}, "",
       "kilnet: KILNET_STATE_DIR=\"st\" is a relative path, which kilnet does not resolve against the working "
       "folder: give one that begins with / or ~/\n"},
      {{"KILNET_DATA_DIR=./d", "KILNET_SOCKET=k.sock"}, "", "kilnet: KILNET_DATA_DIR=\"./d\" is a relative path"},
      {{"KILNET_SOCKET=k.sock"}, "", "kilnet: KILNET_SOCKET=\"k.sock\" is a relative path"},
      {{"KILNET_LOCKROOT=~locks"}, "", "kilnet: KILNET_LOCKROOT=\"~locks\" is a relative path"},
      {{"KILNET_CONFIG=k.toml"}, "", "kilnet: KILNET_CONFIG=\"k.toml\" is a relative path"},
      {{}, "[local]\nstate_dir = \"st\"\n", "kilnet: " + file + ": [local] state_dir = \"st\" is a relative path"},
      {{}, "[local]\nlegacy_lock_root = \"l\"\n",
       "kilnet: " + file + ": [local] legacy_lock_root = \"l\" is a relative path"},
  };
  // Each refusal is checked both for --status and for a build of `true`, so it applies before
  // either mode does anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    if (c.needs_other_user && !other_user) continue;
    write_file(file, c.toml);
    for (const char* mode : {"--status", "true"}) {
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "KILNET_CONFIG=" + file,
                                      "KILNET_NO_DAEMON=1"};
      for (const auto& e : c.env) {
        // The name keeps its '=', so a case's value replaces only the default with exactly that
        // name; for example KILNET_CONFIG=k.toml replaces the absolute KILNET_CONFIG default.
        const auto name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
        env.push_back(e);
      }
      // env -C starts kilnet inside `work`, so any relative path would resolve there; the
      // emptiness checks below prove nothing was made.
      Ran r = run_program({"/usr/bin/env", "-C", work.string(), KILNET_BIN, mode}, env);
      EXPECT_EQ(r.status, 64) << mode << ": " << r.err;
      EXPECT_TRUE(r.err.starts_with(c.err)) << mode << ": " << r.err;
      // Exactly one newline means the refusal is a single line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(fs::is_empty(work)) << "made in the working folder";
      // A folder of another user is refused before anything is written into it.
      EXPECT_TRUE(fs::is_empty(theirs));
    }
  }
}

// A value that begins "~/" means the home: builds started in two working
// folders share one state folder, one queue.
TEST_F(Cli, TildePathSettingsMeanTheHome) {
  // An empty file is a valid configuration with all the defaults.
  write_file(dir_ / "k.toml", "");
  for (const char* w : {"a", "b"}) {
    fs::create_directories(dir_ / w);
    // Both runs start in different working folders but give every path as ~/…, which must resolve
    // against HOME.
    Ran r = run_program({"/usr/bin/env", "-C", (dir_ / w).string(), KILNET_BIN, "sh", "-c", "echo built"},
                        {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "KILNET_NO_DAEMON=1", "KILNET_STATE_DIR=~/st", "KILNET_DATA_DIR=~/data",
                         "KILNET_LOCKROOT=~/locks", "KILNET_CONFIG=~/k.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "built\n");
    EXPECT_TRUE(fs::is_empty(dir_ / w)) << "made in the working folder";
  }
  // The lock folder under the home's state folder shows that both runs used the same state.
  EXPECT_TRUE(fs::is_directory(dir_ / "st" / "locks"));
}

// The record as a scanner finds it: the marker, then text up to the first NUL.
TEST_F(Cli, BuildInfoRecordIsFoundInTheExecutableAndAnswersVersionJson) {
  const std::string marker = "PALIX-BUILDINFO:";
  const std::string file = read_file(KILNET_BIN);
  size_t at = file.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Searching again from one past the first hit proves that the marker occurs only once in the
  // executable.
  EXPECT_EQ(file.find(marker, at + 1), std::string::npos) << "the marker must occur once";
  size_t end = file.find('\0', at);
  ASSERT_NE(end, std::string::npos);
  // The record is the text between the marker and the first NUL byte after it.
  const std::string json = file.substr(at + marker.size(), end - at - marker.size());
  // The record must fit on one line, since --version --json prints it followed by one newline.
  EXPECT_EQ(json.find('\n'), std::string::npos);

  for (const std::vector<std::string>& ask : {std::vector<std::string>{"--version", "--json"}, {"--json", "-V"}}) {
    Ran r = kilnet(ask, broken_configs()[1]);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, json + "\n");
  }

  // ordered_json keeps the keys in the order they appear in the text, so the comparison below
  // checks the order as well as the set of keys.
  auto doc = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bin", "package", "version", "release", "commit", "changed",
                                            "fingerprint", "dirty", "built_at", "profile", "target", "workspace",
                                            "manifest", "features", "repos"}));
  EXPECT_EQ(doc["bin"], fs::path(KILNET_BIN).filename().string());
  EXPECT_EQ(doc["version"], KILNET_PROJECT_VERSION);
  EXPECT_EQ(doc["commit"], KILNET_COMMIT12);
  EXPECT_TRUE(is_hex(doc["changed"].get<std::string>(), 12));
  EXPECT_TRUE(is_hex(doc["fingerprint"].get<std::string>(), 16));
  EXPECT_TRUE(doc["dirty"].is_boolean());
  EXPECT_TRUE(is_utc_stamp(doc["built_at"].get<std::string>()));
  EXPECT_EQ(doc["profile"], KILNET_PROFILE);
  EXPECT_FALSE(doc["target"].get<std::string>().empty());
  EXPECT_EQ(doc["workspace"], KILNET_SOURCE_ROOT);
  EXPECT_EQ(doc["manifest"], true);
  EXPECT_TRUE(doc["features"].is_array());
  ASSERT_EQ(doc["repos"].size(), 1u);
  EXPECT_EQ(doc["repos"][0]["head"], KILNET_COMMIT12);
  EXPECT_EQ(doc["repos"][0]["dirty"], doc["dirty"]);

  // The version line tells the same identity.
  Ran v = kilnet({"-V"}, broken_configs()[0]);
  // The -V line is put together from package, version, release and commit, with a middle dot
  // (U+00B7) between version and release.
  EXPECT_EQ(v.out, doc["package"].get<std::string>() + " " + doc["version"].get<std::string>() + " \u00b7 release " +
                       doc["release"].get<std::string>() + " (commit " + KILNET_COMMIT12 + ")\n");
}

std::string digest_of(const fs::path& root) {
  // The digest comes from running BuildInfo.cmake in script mode with MODE=digest on the given
  // root.
  Ran r = run_program({KILNET_CMAKE, "-DMODE=digest", "-DSRC=" + root.string(), "-P",
                       std::string(KILNET_SOURCE_ROOT) + "/cmake/BuildInfo.cmake"},
                      {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string d = r.err;  // cmake's message() writes to standard error
  while (!d.empty() && d.back() == '\n') d.pop_back();
  return d;
}

TEST_F(Cli, SourceDigestFollowsTheSourcesAndNothingElse) {
  // Each call makes a fresh copy of the same three files under src/ and app/; each variant below
  // changes one thing and is compared with the digest of this copy.
  auto tree = [&](const std::string& name) {
    fs::path root = dir_ / name;
    write_file(root / "src/config/a.cpp", "int a;\n");
    write_file(root / "src/cli/b.hpp", "#pragma once\n");
    write_file(root / "app/main.cpp", "int main() {}\n");
    return root;
  };
  const std::string base = digest_of(tree("one"));
  // 40 lowercase hex digits.
  ASSERT_TRUE(is_hex(base, 40)) << base;
  // The same files under another folder name give the same digest, so the root's path does not
  // count.
  EXPECT_EQ(digest_of(tree("two")), base) << "the same sources elsewhere";

  fs::path t = tree("docs");
  write_file(t / "tests/x_test.cpp", "x");
  write_file(t / "README.md", "x");
  EXPECT_EQ(digest_of(t), base) << "files outside src/ and app/ do not count";

  t = tree("edit");
  write_file(t / "src/config/a.cpp", "int a; \n");
  // The only difference is one added space before the newline.
  EXPECT_NE(digest_of(t), base) << "one changed byte";

  t = tree("rename");
  fs::rename(t / "src/cli/b.hpp", t / "src/cli/c.hpp");
  EXPECT_NE(digest_of(t), base) << "a renamed file";

  t = tree("added");
  write_file(t / "app/extra.cpp", "");
  EXPECT_NE(digest_of(t), base) << "an added empty file";

  // And the executable carries the digest of the sources it was built from.
  Ran r = kilnet({"--json", "--version", "--json"}, broken_configs()[0]);
  auto doc = nlohmann::json::parse(r.out);
  // The digest reported by the running executable must match the one computed now from its own
  // source root.
  EXPECT_EQ(doc["source"], digest_of(KILNET_SOURCE_ROOT));
}

}  // namespace
}  // namespace kilnet::test
