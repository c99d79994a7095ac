/*
 * Checks how kilnet configuration text is read, found and written back. Fixture files go through
 * `Config::load_from` and are compared with `Config` values built in code. Failing fixtures are
 * compared with the exact error text, which is a TOML frame, a reason and, for unknown keys or
 * variants only, one advice line. `Config::load` takes its environment from `fixed_env`, so the
 * process environment plays no part. Text from `installed_config` and `to_toml` is parsed again to
 * show that it gives back the same settings.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/tmpdir.hpp"

using namespace kilnet::config;
using kilnet::test::read_file;
using kilnet::test::write_file;
using kilnet::test::TmpDir;

namespace {

// `KILNET_TEST_SRC` points into the source tree, so the fixtures are found whatever folder the
// tests run from.
const fs::path fixtures = fs::path(KILNET_TEST_SRC) / "fixtures";

// The expected advice names the running executable when `/proc/self/exe` can be read and otherwise
// names none, so the text built here has to follow the same rule as the messages being tested.
std::string exe_at() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : " at " + p.string();
}

// Advice expected for an unknown key when the file names no newer kilnet, or names this build's
// own version: the key is taken as misspelt.
std::string misspelt() {
  return fmt::format(
      "this is kilnet {}{}, which does not know that key: it is misspelt, or the file is for a newer kilnet",
      engine_have(), exe_at());
}

// Advice expected when the file's "needs kilnet" line names a version: the version string appears
// exactly as given, followed by this build's version and how to replace it.
std::string needs(std::string_view version) {
  return fmt::format(
      "this file needs kilnet {} or newer; this is kilnet {}{}, which does not know that key. Replace it with that "
      "build or newer (on a node, `kilnet --install-node <node>` from the machine that manages it)",
      version, engine_have(), exe_at());
}

// The accepted `[local]` keys, in the order the error lists them. This has to change whenever a
// key is added to or removed from that table.
const std::string local_fields =
    "one of `name`, `slots`, `jobs`, `nice`, `min_free_gib`, `cache_max_gib`, `data_dir`, `state_dir`, "
    "`isolate_cargo_home`, `daemon`, `path`, `guest`, `legacy_bridge`, `legacy_lock_root`, `max_runtime_s`, "
    "`hang_after_s`, `env`, `signing`";

// Sets every field so that `full.toml` and the round trip in `FullConfigRoundTrips` cover every
// key. Values with spaces, quotes, `~` and `:` exercise the writer's quoting.
Config full_config() {
  Config c;
  c.local.name = "studio";
  c.local.slots = 6;
  c.local.jobs = 8;
  c.local.nice = -5;
  c.local.min_free_gib = 20;
  c.local.cache_max_gib = 200;
  c.local.data_dir = "~/kn-data";
  c.local.state_dir = "/var/kn";
  c.local.isolate_cargo_home = true;
  c.local.daemon = false;
  c.local.path = {"/opt/bin", "~/bin"};
  c.local.guest = true;
  c.local.legacy_bridge = false;
  c.local.legacy_lock_root = "~/.locks";
  c.local.max_runtime_s = 3600;
  c.local.hang_after_s = 0;
  c.local.env = {{"RUST_LOG", "info"}, {"TOOLS", "~/tools"}};
  c.local.signing = Signing::Adhoc;
  // Resource keys holding ':', '/' and a space cannot be bare TOML keys, so the writer has to
  // quote them.
  c.resources = {{"cpu", 4}, {"xcode", 2}, {"lock:db", 3}, {"cargo-target:/x y", 1}};
  NodeCfg mini;
  mini.name = "mini";
  mini.ssh = "me@mini.lan";
  mini.platform = "macos";
  mini.arch = "aarch64";
  mini.slots = 3;
  mini.tags = {"rust", "xcode"};
  mini.kilnet = "/usr/local/bin/kilnet";
  mini.aliases = {"m", "mini.lan"};
  mini.note = "under the desk";
  mini.guest = true;
  mini.jobs = 4;
  mini.nice = 5;
  mini.min_free_gib = 10;
  mini.cache_max_gib = 50;
  mini.isolate_cargo_home = true;
  mini.path = {"/opt/homebrew/bin"};
  mini.env = {{"A", "1"}, {"B", "two words"}};
  mini.signing = Signing::None;
  // `box` sets only `name` and `ssh`, so the writer has to leave every unset node field out and
  // still read back equal.
  NodeCfg box;
  box.name = "box";
  box.ssh = "box";
  c.node = {mini, box};
  c.offload.nodes = {"mini", "box"};
  c.offload.after_s = 45;
  c.offload.max_load_per_core = 1.5;
  c.secrets.allow = {"*.pem.example"};
  return c;
}

}  // namespace

// Every fixture here must load, and the result must equal the hand-built value field by field.
TEST(ConfigParse, FixturesThatLoad) {
  struct {
    const char* file;
    std::function<Config()> want;
  } cases[] = {
      {"full.toml", full_config},
      {"empty.toml", [] { return Config{}; }},
      {"comments.toml", [] { return Config{}; }},
      {"crlf.toml",
       [] {
         Config c;
         c.local.name = "crlf";
         c.local.slots = 2;
         return c;
       }},
      {"alias_blank.toml",
       [] {
         Config c;
         c.node.resize(1);
         c.node[0].name = "one";
         c.node[0].aliases = {"the one"};
         return c;
       }},
  };
  for (auto& c : cases) {
    auto path = fixtures / c.file;
    auto got = Config::load_from(path);
    ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error();
    // `load_from` records the file it read in `path`, and `operator==` compares that field too, so
    // the expected value gets the same path.
    Config want = c.want();
    want.path = path;
    // On a mismatch the loaded value is printed as TOML so that the differing key is easy to spot.
    EXPECT_TRUE(*got == want) << c.file << "\n" << got->to_toml();
  }
}

// Unknown keys and unknown enum variants end with an advice line, while range and type errors end
// with a bare newline and no advice. Name and alias checks run after parsing, so their messages
// carry no TOML frame.
TEST(ConfigParse, FixturesThatFail) {
  struct {
    const char* file;
    std::string want;  // after "<path>: "
  } cases[] = {
      {"unknown_local.toml",
       "TOML parse error at line 3, column 1\n  |\n3 | bogus = 1\n  | ^^^^^\nunknown field `bogus`, expected " +
           local_fields + "\n" + misspelt()},
      {"unknown_needs_newer.toml",
       "TOML parse error at line 5, column 1\n  |\n5 | bogus = 1\n  | ^^^^^\nunknown field `bogus`, expected " +
           local_fields + "\n" + needs("0.3.0")},
      {"unknown_needs_empty.toml",
       "TOML parse error at line 5, column 1\n  |\n5 | bogus = 1\n  | ^^^^^\nunknown field `bogus`, expected " +
           local_fields + "\n" + needs("0.9.1")},
      {"bad_signing.toml",
       "TOML parse error at line 2, column 11\n  |\n2 | signing = \"fast\"\n  |           ^^^^^^\n"
       "unknown variant `fast`, expected one of `native`, `adhoc`, `none`\n" +
           misspelt()},
      {"negative_slots.toml",
       "TOML parse error at line 2, column 9\n  |\n2 | slots = -3\n  |         ^^\n"
       "invalid value: integer `-3`, expected u32\n"},
      {"nice_too_big.toml",
       "TOML parse error at line 3, column 8\n  |\n3 | nice = 3000000000\n  |        ^^^^^^^^^^\n"
       "invalid value: integer `3000000000`, expected i32\n"},
      {"float_slots.toml",
       "TOML parse error at line 2, column 9\n  |\n2 | slots = 2.0\n  |         ^^^\n"
       "invalid type: floating point `2.0`, expected u32\n"},
      {"node_without_name.toml",
       "TOML parse error at line 4, column 1\n  |\n4 | [[node]]\n  | ^^^^^^^^\nmissing field `name`\n"},
      {"node_name_blank.toml", "node name \"a b\" must be letters, digits, '.', '_' or '-'"},
      {"alias_twice.toml", "node name or alias \"one\" is used twice"},
      {"alias_own_name.toml", "node name or alias \"one\" is used twice"},
      {"unknown_top.toml",
       "TOML parse error at line 4, column 2\n  |\n4 | [remote]\n  |  ^^^^^^\nunknown field `remote`, expected "
       "one of `local`, `resources`, `node`, `offload`, `secrets`\n" +
           misspelt()},
      {"first_in_file.toml",
       "TOML parse error at line 2, column 1\n  |\n2 | zeta = 1\n  | ^^^^\nunknown field `zeta`, expected one of "
       "`nodes`, `after_s`, `max_load_per_core`\n" +
           misspelt()},
      {"secrets_unknown.toml",
       "TOML parse error at line 3, column 1\n  |\n3 | deny = [\"x\"]\n  | ^^^^\nunknown field `deny`, expected "
       "`allow`\n" +
           misspelt()},
      {"tag_not_string.toml",
       "TOML parse error at line 3, column 17\n  |\n3 | tags = [\"rust\", 7]\n  |                 ^\n"
       "invalid type: integer `7`, expected a string\n"},
      {"node_table.toml",
       "TOML parse error at line 1, column 1\n  |\n1 | [node]\n  | ^^^^^^\ninvalid type: map, expected a sequence\n"},
      {"resource_negative.toml",
       "TOML parse error at line 3, column 13\n  |\n3 | \"lock:db\" = -1\n  |             ^^\n"
       "invalid value: integer `-1`, expected u32\n"},
  };
  for (auto& c : cases) {
    auto path = fixtures / c.file;
    auto got = Config::load_from(path);
    ASSERT_FALSE(got.has_value()) << c.file;
    // Every error starts with the fixture path and ": ", so only the part after that is written in
    // the table.
    EXPECT_EQ(got.error(), path.string() + ": " + c.want) << c.file;
  }
}

// Plain syntax errors and duplicate keys keep the TOML frame but must not suggest a misspelling or
// a newer build.
TEST(ConfigParse, SyntaxErrorsAreFramedWithoutAdvice) {
  for (const char* file : {"syntax.toml", "duplicate.toml"}) {
    auto path = fixtures / file;
    auto got = Config::load_from(path);
    ASSERT_FALSE(got.has_value()) << file;
    EXPECT_TRUE(got.error().starts_with(path.string() + ": TOML parse error at line ")) << got.error();
    // No advice: neither which build reads the file nor what it does not know
    // (the fixture's path, which may name kilnet, is no advice).
    const std::string rest = got.error().substr(path.string().size());
    EXPECT_EQ(rest.find("this is kilnet"), std::string::npos) << got.error();
    EXPECT_EQ(rest.find("does not know that key"), std::string::npos) << got.error();
    EXPECT_EQ(rest.find("this file needs kilnet"), std::string::npos) << got.error();
  }
}

// Both failures start with "cannot read <path>: ". A missing file gives the system's text for
// ENOENT, and bytes that are not UTF-8 give the stream's own reason.
TEST(ConfigParse, NotUtf8CannotBeRead) {
  auto path = fixtures / "latin1.toml";
  auto got = Config::load_from(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "cannot read " + path.string() + ": stream did not contain valid UTF-8");
  TmpDir t;
  got = Config::load_from(t / "missing.toml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "cannot read " + (t / "missing.toml").string() + ": No such file or directory");
}

TEST(ConfigParse, NeedsLineThisBuildWritesGivesMisspeltAdvice) {
  // A needs line naming this very build cannot mean that a newer build is required, so an unknown
  // key below it still gets the misspelt advice.
  std::string text = "# needs kilnet " + engine_have() + " or newer\n[local]\nbogus = 1\n";
  auto got = Config::parse(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().ends_with("\n" + misspelt())) << got.error();
}

// Each value of the wrong type or out of range is refused, not converted. The reason is the last
// line of the error, and it is followed by a newline because no advice comes after it.
TEST(ConfigParse, StrictTypes) {
  struct {
    const char* text;
    const char* reason;  // last line of the error
  } cases[] = {
      {"[local]\ndaemon = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[local]\nname = 7\n", "invalid type: integer `7`, expected a string"},
      {"[local]\npath = \"/bin\"\n", "invalid type: string \"/bin\", expected a sequence"},
      {"[local]\nenv = { A = 1 }\n", "invalid type: integer `1`, expected a string"},
      {"[local]\nmax_runtime_s = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[local]\njobs = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"[local]\nsigning = 1\n", "invalid type: integer `1`, expected enum Signing"},
      {"local = 1\n", "invalid type: integer `1`, expected struct LocalCfg"},
      {"[offload]\nmax_load_per_core = \"high\"\n", "invalid type: string \"high\", expected f64"},
      {"[resources]\ncpu = 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"[local]\nname = 1979-05-27\n", "invalid type: map, expected a string"},
  };
  for (auto& c : cases) {
    auto got = Config::parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().ends_with(std::string(c.reason) + "\n")) << got.error();
  }
  // Boundaries that fit.
  auto ok = Config::parse("[local]\njobs = 4294967295\nnice = -2147483648\n[offload]\nmax_load_per_core = 2\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->local.jobs, 4294967295u);
  EXPECT_EQ(ok->local.nice, -2147483648);
  EXPECT_EQ(ok->offload.max_load_per_core, 2.0);
}

TEST(ConfigLoad, FindsNothingOrNamedFile) {
  TmpDir t;
  // With only HOME set and no file under it, loading gives the default `Config`, whose path stays
  // unset.
  auto env = fixed_env({{"HOME", t.path().string()}});
  auto none = Config::load(env);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(*none == Config{});

  // KILNET_CONFIG naming a missing file fails even when a candidate exists.
  write_file(t / ".config/kilnet/config.toml", "[local]\nname = \"cand\"\n");
  // When `KILNET_CONFIG` is set, the candidate under the home folder is not consulted even though
  // it exists.
  auto missing = Config::load(fixed_env({{"HOME", t.path().string()}, {"KILNET_CONFIG", (t / "nope.toml").string()}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "KILNET_CONFIG names " + (t / "nope.toml").string() + ", which does not exist");
  // A folder is not a configuration file either.
  auto dir = Config::load(fixed_env({{"HOME", t.path().string()}, {"KILNET_CONFIG", t.path().string()}}));
  ASSERT_FALSE(dir.has_value());

  // Without `KILNET_CONFIG`, the file written under `~/.config/kilnet` is found and its path is
  // recorded.
  auto found = Config::load(env);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->local.name, "cand");
  EXPECT_EQ(found->path, t / ".config/kilnet/config.toml");
}

// What KILNET_CONFIG names is reported as what it is, and a FIFO is never
// opened for reading (that would wait for a writer for ever).
TEST(ConfigLoad, KilnetConfigThatIsNotAFileSaysWhatItIs) {
  // Each kind of path is checked with its file type, not opened, so a FIFO cannot block the load.
  TmpDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  fs::create_directories(t / "folder");
  write_file(t / "plain", "x");
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {t / "folder", "which is a folder, not a file"},
      {t / "fifo", "which is a FIFO, not a file"},
      {"/dev/null", "which is a character device, not a file"},
      {t / "nope.toml", "which does not exist"},
      {t / "plain" / "x.toml", "which does not exist"},
  };
  for (const auto& c : cases) {
    auto r = Config::load(fixed_env({{"HOME", t.path().string()}, {"KILNET_CONFIG", c.path.string()}}));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), "KILNET_CONFIG names " + c.path.string() + ", " + c.text);
  }
  // Reading it directly (the daemon's reload) refuses it the same way.
  auto direct = Config::load_from(t / "fifo");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), "cannot read " + (t / "fifo").string() + ": it is a FIFO, not a file");
}

// ------------------------------------------------------------ writer

TEST(ConfigWriter, InstalledConfigForPlainNode) {
  // A node with only a name and slots gets the two header comments, a needs line with this build's
  // version, data and state folders under `~/.kilnet`, `nice` 10, `daemon` false and
  // `legacy_bridge` true, and an empty `[resources]` table at the end.
  NodeCfg n;
  n.name = "mini";
  n.slots = 4;
  std::string want = fmt::format(
      "# Written by `kilnet --install-node mini` on the requesting machine.\n"
      "# This node runs builds only inside ~/.kilnet and keeps nothing running.\n"
      "# needs kilnet {} or newer\n"
      "[local]\n"
      "name = \"mini\"\n"
      "slots = 4\n"
      "nice = 10\n"
      "data_dir = \"~/.kilnet\"\n"
      "state_dir = \"~/.kilnet/state\"\n"
      "isolate_cargo_home = false\n"
      "daemon = false\n"
      "path = []\n"
      "guest = false\n"
      "legacy_bridge = true\n"
      "\n"
      "[resources]\n",
      engine_have());
  EXPECT_EQ(n.installed_config(), want);
}

// The written text must parse back into a `[local]` table that carries the node's own settings.
// The requesting side's fields, such as `ssh` and `tags`, do not travel, so `node` and `resources`
// come back empty.
TEST(ConfigWriter, InstalledConfigReadsBackAsTheNodesSettings) {
  struct {
    const char* what;
    std::function<void(NodeCfg&)> set;
  } cases[] = {
      {"env and adhoc signing",
       [](NodeCfg& n) {
         n.env = {{"A", "1"}};
         n.signing = Signing::Adhoc;
       }},
      {"zero slots, guest", [](NodeCfg& n) { n.slots = 0, n.guest = true; }},
      {"everything",
       [](NodeCfg& n) {
         n.slots = 12;
         n.jobs = 8;
         n.nice = -3;
         n.min_free_gib = 30;
         n.cache_max_gib = 100;
         n.isolate_cargo_home = true;
         n.path = {"/opt/homebrew/bin", "with \"quote\" and \\ back"};
         n.env = {{"PATH_EXTRA", "~/bin"}, {"weird key", "line\nfeed"}, {"Z", ""}};
         n.signing = Signing::None;
         n.ssh = "me@host";  // the requesting side's settings do not travel
         n.tags = {"rust"};
       }},
  };
  for (auto& c : cases) {
    NodeCfg n;
    n.name = "node-1";
    c.set(n);
    auto text = n.installed_config();
    auto got = Config::parse(text);
    ASSERT_TRUE(got.has_value()) << c.what << "\n" << text << "\n" << got.error();
    LocalCfg want;
    want.name = "node-1";
    // Slots are raised to at least one: the "zero slots" case writes `slots = 1`. `nice` falls
    // back to 10 when the node sets none, and `legacy_bridge` is the opposite of `guest`.
    want.slots = std::max<uint32_t>(n.slots, 1);
    want.jobs = n.jobs;
    want.nice = n.nice ? *n.nice : 10;
    want.min_free_gib = n.min_free_gib;
    want.cache_max_gib = n.cache_max_gib;
    want.data_dir = "~/.kilnet";
    want.state_dir = "~/.kilnet/state";
    want.isolate_cargo_home = n.isolate_cargo_home;
    want.daemon = false;
    want.path = n.path;
    want.guest = n.guest;
    want.legacy_bridge = !n.guest;
    want.env = n.env;
    want.signing = n.signing;
    EXPECT_TRUE(got->local == want) << c.what << "\n" << text;
    EXPECT_TRUE(got->node.empty() && got->resources.empty()) << c.what;
    // A key this build does not know, in a file this build wrote: the advice
    // says the key is misspelt, not that a newer build is needed.
    auto bad = Config::parse(text + "\n[offload]\nbogus = 1\n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().ends_with(misspelt())) << bad.error();
  }
}

TEST(ConfigWriter, EnvSubTableComesAfterEveryPlainKey) {
  // In TOML, every key after a `[local.env]` header belongs to that sub-table, so `signing` has to
  // be written before it or it would be read as an env entry.
  NodeCfg n;
  n.name = "n";
  n.env = {{"A", "1"}};
  n.signing = Signing::Adhoc;
  auto text = n.installed_config();
  auto env_at = text.find("[local.env]");
  auto signing_at = text.find("signing = \"adhoc\"");
  ASSERT_NE(env_at, std::string::npos);
  ASSERT_NE(signing_at, std::string::npos);
  EXPECT_LT(signing_at, env_at) << text;
}

TEST(ConfigWriter, FullConfigRoundTrips) {
  Config c = full_config();
  // 0.1 has no exact binary form, so the round trip holds only if the writer prints a value that
  // parses back to the same double.
  c.offload.max_load_per_core = 0.1;
  auto back = Config::parse(c.to_toml());
  ASSERT_TRUE(back.has_value()) << c.to_toml() << "\n" << back.error();
  EXPECT_TRUE(*back == c) << c.to_toml();
  // Tables appear in their fixed order, separated by one empty line.
  std::string text = c.to_toml();
  size_t at = 0;
  // Every header after the first is preceded by "\n\n", which means exactly one empty line between
  // tables. Each search starts one byte past the previous match, so the headers must also appear
  // in this order.
  for (const char* h : {"[local]\n", "\n\n[local.env]\n", "\n\n[resources]\n", "\n\n[[node]]\n", "\n\n[node.env]\n",
                        "\n\n[[node]]\n", "\n\n[offload]\n", "\n\n[secrets]\n"}) {
    size_t p = text.find(h, at);
    ASSERT_NE(p, std::string::npos) << h << "\n" << text;
    at = p + 1;
  }
  // The text ends with a single newline and no empty line after the last table.
  EXPECT_FALSE(text.ends_with("\n\n"));
}

TEST(ConfigWriter, DefaultsWriteLocalAndResourcesOnly) {
  // A default `Config` writes only `isolate_cargo_home`, `path` and `guest` among the `[local]`
  // keys, plus an empty `[resources]`. Every other unset key is left out.
  EXPECT_EQ(Config{}.to_toml(),
            "[local]\nisolate_cargo_home = false\npath = []\nguest = false\n\n[resources]\n");
}

// ------------------------------------------------------------ small rules

TEST(NodeCfg, IsHereAndKilnetPath) {
  // A node counts as here when `ssh` is unset, or is empty, blank or "local" once surrounding
  // whitespace is trimmed. The match is case-sensitive, and "localhost" is not here.
  struct {
    std::optional<std::string> ssh;
    bool here;
  } cases[] = {{std::nullopt, true}, {"", true},     {"  ", true},   {" local\t", true},
               {"Local", false},     {"me@h", false}, {"localhost", false}};
  for (auto& c : cases) {
    NodeCfg n;
    n.ssh = c.ssh;
    EXPECT_EQ(n.is_here(), c.here) << c.ssh.value_or("<none>");
  }
  NodeCfg n;
  // When `kilnet` is unset, the path defaults to `~/.kilnet/bin/kilnet`, and it is not expanded.
  EXPECT_EQ(n.kilnet_path(), "~/.kilnet/bin/kilnet");
  n.kilnet = "~/bin/kilnet";
  EXPECT_EQ(n.kilnet_path(), "~/bin/kilnet");
}

TEST(OffloadCfg, MaxLoad) {
  struct {
    std::optional<double> v;
    double want;
  } cases[] = {{std::nullopt, 1.0}, {0.0, 1.0}, {-2.0, 1.0}, {0.25, 0.25}, {3.0, 3.0}};
  for (auto& c : cases) {
    OffloadCfg o;
    o.max_load_per_core = c.v;
    EXPECT_EQ(o.max_load(), c.want);
  }
}
