/*
 * Checks how settings are looked up in the environment, how configuration and kilnet's folders are
 * located, how the slot capacity of a resource is chosen, and how nodes are listed and looked up.
 * Almost every case passes a `fixed_env` map, so the process environment cannot leak in.
 * `EnvGuard` is used only where the code reads the real environment. Legacy slot files are written
 * into a temporary lock root that `KILNET_LOCKROOT` names.
 */
#include "config/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <tuple>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/envvar.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"
#include "support/nobody.hpp"
#include "support/nodecfg.hpp"
#include "util/host.hpp"

using namespace kilnet::config;
using kilnet::test::EnvGuard;
using kilnet::test::write_file;
using kilnet::test::TmpDir;

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Builds a `Config` in which only `[local]` is changed by `f`.
Config with_local(std::function<void(LocalCfg&)> f) {
  Config c;
  f(c.local);
  return c;
}

using kilnet::test::node;

// A node that also answers to aliases.
NodeCfg aliased(std::string name, std::string ssh, std::vector<std::string> aliases) {
  NodeCfg n = node(std::move(name), std::move(ssh));
  n.aliases = std::move(aliases);
  return n;
}

// Names in list order, so that the order of `all_nodes` can be compared in one assertion.
std::vector<std::string> names(const std::vector<NodeCfg>& nodes) {
  std::vector<std::string> out;
  for (auto& n : nodes) out.push_back(n.name);
  return out;
}

}  // namespace

TEST(Env, ProcessEnvAndFixedEnv) {
  // `process_env` tells an empty variable from an unset one, `env_nonempty` treats empty as unset,
  // and `fixed_env` sees nothing beyond its own map.
  EnvGuard g{{"KILNET_T_SET", "v"}, {"KILNET_T_EMPTY", ""}, {"KILNET_T_UNSET", std::nullopt}};
  auto env = process_env();
  EXPECT_EQ(env("KILNET_T_SET"), "v");
  EXPECT_EQ(env("KILNET_T_EMPTY"), "");
  EXPECT_EQ(env("KILNET_T_UNSET"), std::nullopt);
  EXPECT_EQ(env_nonempty(env, "KILNET_T_EMPTY"), std::nullopt);
  auto fixed = fixed_env({{"A", "1"}});
  EXPECT_EQ(fixed("A"), "1");
  EXPECT_EQ(fixed("KILNET_T_SET"), std::nullopt);
}

// `expand` touches only a leading "~" or "~/". A set but empty HOME gives an empty home, and
// USERPROFILE is used only when HOME is unset. With neither set, "~/x" becomes "/x".
TEST(Env, HomeAndExpandFollowTheLookup) {
  struct {
    Vars vars;
    std::string text;
    std::string want;
  } cases[] = {
      {{{"HOME", "/h"}}, "~", "/h"},
      {{{"HOME", "/h"}}, "~/kn", "/h/kn"},
      {{{"HOME", ""}, {"USERPROFILE", "/p"}}, "~", ""},
      {{{"USERPROFILE", "/p"}}, "~/x", "/p/x"},
      {{}, "~/x", "/x"},
      {{{"HOME", "/h"}}, "~x", "~x"},
      {{{"HOME", "/h"}}, "a~/b", "a~/b"},
  };
  for (auto& c : cases) EXPECT_EQ(expand(c.text, fixed_env(c.vars)), fs::path(c.want)) << c.text;
}

// The text is trimmed of whitespace, including U+00A0 and U+2003, and then may carry one leading
// '+'. Signs such as '-', doubled '+', trailing junk, inner spaces and values above 4294967295
// give no count.
TEST(Env, SlotCountAndTrim) {
  struct {
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {" +3 \n", 3},  {"3", 3},      {"0", 0},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-3", std::nullopt}, {"3x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"++3", std::nullopt},
      {"\u00a03\u2003", 3}, {"3 4", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_slot_count(c.text), c.want) << c.text;
}

// Order of search: `KILNET_CONFIG` (used even if missing), then `XDG_CONFIG_HOME/kilnet` if
// absolute, then `~/.config/kilnet`, then `~/.kilnet`. A folder in place of the file is passed
// over, and nothing found gives `nullopt`.
TEST(Paths, FindPath) {
  TmpDir t;
  std::string home = (t / "home").string(), xdg = (t / "xdg").string();
  fs::path xdg_file = t / "xdg/kilnet/config.toml", home_xdg = t / "home/.config/kilnet/config.toml",
           dot = t / "home/.kilnet/config.toml";
  write_file(xdg_file, "");
  write_file(home_xdg, "");
  write_file(dot, "");
  fs::create_directories(t / "xdgdir/kilnet/config.toml");  // a folder, not a file
  struct {
    const char* what;
    Vars vars;
    std::optional<fs::path> want;
  } cases[] = {
      {"KILNET_CONFIG wins, existing or not", {{"HOME", home}, {"KILNET_CONFIG", "/no/such.toml"}}, "/no/such.toml"},
      {"KILNET_CONFIG ~/ is the home", {{"HOME", home}, {"KILNET_CONFIG", "~/k.toml"}}, t / "home/k.toml"},
      {"a relative XDG_CONFIG_HOME is passed over", {{"HOME", home}, {"XDG_CONFIG_HOME", "xdg"}}, home_xdg},
      {"empty KILNET_CONFIG is ignored", {{"HOME", home}, {"KILNET_CONFIG", ""}}, home_xdg},
      {"XDG_CONFIG_HOME before the home folder", {{"HOME", home}, {"XDG_CONFIG_HOME", xdg}}, xdg_file},
      {"empty XDG_CONFIG_HOME means ~/.config", {{"HOME", home}, {"XDG_CONFIG_HOME", ""}}, home_xdg},
      {"a folder is passed over",
       {{"HOME", home}, {"XDG_CONFIG_HOME", (t / "xdgdir").string()}},
       dot},
      {"nothing anywhere", {{"HOME", (t / "nohome").string()}}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(Config::find_path(fixed_env(c.vars)), c.want) << c.what;
  // With the `~/.config` candidate gone, the search falls through to `~/.kilnet/config.toml`.
  fs::remove(home_xdg);
  EXPECT_EQ(Config::find_path(fixed_env({{"HOME", home}})), dot);
}

TEST(Paths, DirectoriesPrecedence) {
  auto set_data = [](std::optional<std::string> v) { return with_local([=](LocalCfg& l) { l.data_dir = v; }); };
  auto set_state = [](std::optional<std::string> v) { return with_local([=](LocalCfg& l) { l.state_dir = v; }); };
  auto set_lock = [](std::optional<std::string> v) { return with_local([=](LocalCfg& l) { l.legacy_lock_root = v; }); };
  using Fn = fs::path (Config::*)(const EnvLookup&) const;
  struct {
    const char* what;
    Fn fn;
    Config cfg;
    Vars vars;
    // For each folder the order is the variable, then the file value, then the XDG variable, then
    // a default under the home. A relative or empty value at any step is skipped. For example,
    // `data_dir = "kn"` with `XDG_CACHE_HOME=/x` gives `/x/kilnet`.
    std::string want;
  } cases[] = {
      // data_dir
      {"data: variable ~/ is the home", &Config::data_dir, set_data("/c"), {{"HOME", "/h"}, {"KILNET_DATA_DIR", "~/kn"}}, "/h/kn"},
      {"data: relative variable passed over", &Config::data_dir, set_data("/c"), {{"KILNET_DATA_DIR", "kn"}}, "/c"},
      {"data: relative file value passed over", &Config::data_dir, set_data("kn"), {{"XDG_CACHE_HOME", "/x"}}, "/x/kilnet"},
      {"data: relative XDG passed over", &Config::data_dir, Config{}, {{"HOME", "/h"}, {"XDG_CACHE_HOME", "x"}}, "/h/.cache/kilnet"},
      {"data: file expanded", &Config::data_dir, set_data("~/kn"), {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/h/kn"},
      {"data: empty variable ignored", &Config::data_dir, set_data("/c"), {{"KILNET_DATA_DIR", ""}}, "/c"},
      {"data: empty file value is unset", &Config::data_dir, set_data(""), {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x/kilnet"},
      {"data: ~ with empty HOME is unset", &Config::data_dir, set_data("~"), {{"HOME", ""}, {"XDG_CACHE_HOME", "/x"}}, "/x/kilnet"},
      {"data: XDG", &Config::data_dir, Config{}, {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x/kilnet"},
      {"data: empty XDG", &Config::data_dir, Config{}, {{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}, "/h/.cache/kilnet"},
      {"data: USERPROFILE", &Config::data_dir, Config{}, {{"USERPROFILE", "/p"}}, "/p/.cache/kilnet"},
      {"data: no home at all", &Config::data_dir, Config{}, {}, "/.cache/kilnet"},
      // state_dir
      {"state: absolute variable", &Config::state_dir, set_state("/c"), {{"KILNET_STATE_DIR", "/v/st"}}, "/v/st"},
      {"state: relative variable passed over", &Config::state_dir, set_state("/c"), {{"KILNET_STATE_DIR", "rel/st"}}, "/c"},
      {"state: ~/ variable is the home", &Config::state_dir, Config{}, {{"HOME", "/h"}, {"KILNET_STATE_DIR", "~/s"}}, "/h/s"},
      {"state: relative XDG passed over", &Config::state_dir, Config{}, {{"HOME", "/h"}, {"XDG_STATE_HOME", "s"}}, "/h/.local/state/kilnet"},
      {"state: file expanded", &Config::state_dir, set_state("~"), {{"HOME", "/h"}}, "/h"},
      {"state: empty file value is unset", &Config::state_dir, set_state(""), {{"HOME", "/h"}}, "/h/.local/state/kilnet"},
      {"state: XDG", &Config::state_dir, Config{}, {{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}}, "/s/kilnet"},
      {"state: default", &Config::state_dir, Config{}, {{"HOME", "/h"}, {"XDG_STATE_HOME", ""}}, "/h/.local/state/kilnet"},
      // socket
      {"socket: variable", &Config::socket_path, Config{}, {{"HOME", "/h"}, {"KILNET_SOCKET", "/run/k.sock"}}, "/run/k.sock"},
      {"socket: ~/ variable is the home", &Config::socket_path, Config{}, {{"HOME", "/h"}, {"KILNET_SOCKET", "~/k.sock"}}, "/h/k.sock"},
      {"socket: relative variable passed over", &Config::socket_path, set_state("/st"), {{"KILNET_SOCKET", "k.sock"}}, "/st/kilnet.sock"},
      {"socket: in the state folder", &Config::socket_path, set_state("/st"), {{"KILNET_SOCKET", ""}}, "/st/kilnet.sock"},
      {"socket: follows KILNET_STATE_DIR", &Config::socket_path, Config{}, {{"KILNET_STATE_DIR", "/v"}}, "/v/kilnet.sock"},
      // legacy root
      {"legacy: variable ~/ is the home", &Config::legacy_root, set_lock("/c"), {{"HOME", "/h"}, {"KILNET_LOCKROOT", "~/l"}}, "/h/l"},
      {"legacy: relative file value passed over", &Config::legacy_root, set_lock("l"), {{"HOME", "/h"}}, "/h/.build-locks"},
      {"legacy: file expanded", &Config::legacy_root, set_lock("~/locks"), {{"HOME", "/h"}}, "/h/locks"},
      {"legacy: empty file value is unset", &Config::legacy_root, set_lock(""), {{"HOME", "/h"}}, "/h/.build-locks"},
      {"legacy: default", &Config::legacy_root, Config{}, {{"HOME", "/h"}}, "/h/.build-locks"},
  };
  // Each case runs with only its own variables, so a HOME in the test's environment cannot change
  // the result.
  for (auto& c : cases) EXPECT_EQ((c.cfg.*c.fn)(fixed_env(c.vars)), fs::path(c.want)) << c.what;
}

TEST(Paths, DefaultsReadTheProcessEnvironment) {
  TmpDir t;
  // The overloads that take no lookup read the real environment. The socket follows
  // `KILNET_STATE_DIR` into its folder.
  EnvGuard g{{"HOME", t.path().string()}, {"KILNET_DATA_DIR", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
             {"KILNET_STATE_DIR", (t / "st").string()}, {"KILNET_SOCKET", std::nullopt}};
  Config c;
  EXPECT_EQ(c.data_dir(), t / ".cache/kilnet");
  EXPECT_EQ(c.socket_path(), t / "st/kilnet.sock");
}

TEST(Paths, UseDaemon) {
  struct {
    std::optional<bool> daemon;
    std::optional<std::string> var;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {false, std::nullopt, false}, {false, "0", false},
      {true, "1", false},                 {true, "0", true},            {true, "", true},
      {std::nullopt, "yes", false},       {std::nullopt, "00", false},  {std::nullopt, "false", false},
      {false, "", false},                 {std::nullopt, "\xff", true},
  };
  for (auto& c : cases) {
    Config cfg = with_local([&](LocalCfg& l) { l.daemon = c.daemon; });
    Vars vars;
    if (c.var) vars["KILNET_NO_DAEMON"] = *c.var;
    EXPECT_EQ(cfg.use_daemon(fixed_env(vars)), c.want) << c.var.value_or("<unset>");
  }
}

// For "cpu" the order is the `resources` entry, then `[local] slots`, then the file
// `kilnet-build.slots`. "lock:X" reads only `kilnet-X.slots`, and "xcode" and "cargo-target:..."
// take only `resources`. Any result below one is raised to one.
TEST(Paths, CapacityWithLegacySlotFiles) {
  TmpDir t;
  auto env = fixed_env({{"KILNET_LOCKROOT", t.path().string()}});
  auto slot_file = [&](const std::string& name, const std::string& content) {
    write_file(t / ("kilnet-" + name + ".slots"), content);
  };
  struct {
    const char* what;
    std::map<std::string, uint32_t> resources;
    std::optional<uint32_t> slots;
    std::map<std::string, std::string> files;
    std::string key;
    uint32_t want;
  } cases[] = {
      {"resources entry of 0 is raised", {{"cpu", 0}}, 8, {{"build", "5"}}, "cpu", 1},
      {"resources entry wins", {{"cpu", 6}}, 8, {{"build", "5"}}, "cpu", 6},
      {"[local] slots", {}, 3, {{"build", "5"}}, "cpu", 3},
      {"[local] slots of 0", {}, 0, {}, "cpu", 1},
      {"legacy build file", {}, std::nullopt, {{"build", " +3 \n"}}, "cpu", 3},
      {"legacy file negative", {}, std::nullopt, {{"build", "-3"}}, "cpu", 1},
      {"legacy file junk", {}, std::nullopt, {{"build", "3x"}}, "cpu", 1},
      {"legacy file zero", {}, std::nullopt, {{"build", "0"}}, "cpu", 1},
      {"no file", {}, std::nullopt, {}, "cpu", 1},
      {"named lock reads its own file", {}, 9, {{"db", "4"}, {"build", "7"}}, "lock:db", 4},
      {"named lock without file", {}, 9, {{"build", "7"}}, "lock:db", 1},
      {"named lock from resources", {{"lock:db", 2}}, std::nullopt, {{"db", "4"}}, "lock:db", 2},
      {"xcode", {}, 9, {{"xcode", "4"}}, "xcode", 1},
      {"cargo target", {}, 9, {}, "cargo-target:/x", 1},
      {"cargo target from resources", {{"cargo-target:/x", 3}}, 9, {}, "cargo-target:/x", 3},
  };
  for (auto& c : cases) {
    // The lock root is emptied before each case so that no slot file is left over from the case
    // before.
    for (auto& e : fs::directory_iterator(t.path())) fs::remove(e.path());
    for (auto& [name, content] : c.files) slot_file(name, content);
    Config cfg;
    cfg.resources = c.resources;
    cfg.local.slots = c.slots;
    EXPECT_EQ(cfg.capacity(c.key, env), c.want) << c.what;
  }
  // The file is read again at every call.
  Config cfg;
  slot_file("build", "2");
  EXPECT_EQ(cfg.capacity("cpu", env), 2u);
  slot_file("build", "5");
  EXPECT_EQ(cfg.capacity("cpu", env), 5u);
  EXPECT_EQ(cfg.legacy_slots("build", env), 5u);
  EXPECT_EQ(cfg.legacy_slots("none", env), std::nullopt);
}

// A slot file that is no regular file (a FIFO, a folder) counts as no
// value, and asking for it never waits: every build asks.
TEST(Paths, ALegacySlotFileThatIsNoFileCountsAsNoValueAtOnce) {
  // The capacity runs on its own thread, bounded at 30 seconds, so that a read that hangs on the
  // FIFO fails the test instead of hanging it.
  for (const std::string kind : {"a FIFO", "a folder"}) {
    SCOPED_TRACE(kind);
    TmpDir t;
    auto env = fixed_env({{"KILNET_LOCKROOT", t.path().string()}});
    const fs::path file = t / "kilnet-build.slots";
    if (kind == "a FIFO")
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      fs::create_directories(file);
    Config cfg;
    auto asked = std::async(std::launch::async, [&] { return cfg.capacity("cpu", env); });
    if (asked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let the blocked reader go, so that the test can end.
      const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      asked.wait();
      FAIL() << "the capacity waited on the slot file";
    }
    EXPECT_EQ(asked.get(), 1u);
  }
}

// The lock root may be shared with other users: their slot files never set
// this user's capacity, and a link in place of one is not followed.
TEST(Paths, ALegacySlotFileOfAnotherUserCountsAsNoValue) {
  // The file owned by nobody has to be created as that user, which needs root.
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  TmpDir t;
  ::chmod(t.path().c_str(), 01777);
  auto env = fixed_env({{"KILNET_LOCKROOT", t.path().string()}});
  ASSERT_TRUE(kilnet::test::as_nobody([&] {
    const int fd = ::open((t / "kilnet-build.slots").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // 4000000000 fits in u32, so the expected capacity of 1 shows that the file was ignored, not
    // rejected as too large.
    const bool ok = fd >= 0 && ::write(fd, "4000000000\n", 11) == 11;
    if (fd >= 0) ::close(fd);
    return ok;
  }));
  write_file(t / "mine", "3\n");
  // `kilnet-db.slots` is a link to a file holding 3. It gives no value, while the same text in a
  // regular file (`kilnet-own.slots`) gives 3.
  ASSERT_EQ(::symlink((t / "mine").c_str(), (t / "kilnet-db.slots").c_str()), 0);
  write_file(t / "kilnet-own.slots", "3\n");
  Config cfg;
  EXPECT_EQ(cfg.legacy_slots("build", env), std::nullopt);
  EXPECT_EQ(cfg.capacity("cpu", env), 1u);
  EXPECT_EQ(cfg.legacy_slots("db", env), std::nullopt);
  EXPECT_EQ(cfg.capacity("lock:own", env), 3u);
}

TEST(Nodes, LocalName) {
  // A non-empty `[local] name` is used untrimmed. Otherwise the first here-node in list order is
  // used, and failing that the host name.
  struct {
    const char* what;
    std::optional<std::string> name;
    std::vector<NodeCfg> nodes;
    std::string want;
  } cases[] = {
      {"[local] name", "studio", {node("here", std::nullopt)}, "studio"},
      {"untrimmed", " studio ", {}, " studio "},
      {"empty name falls through to a here-node", "", {node("far", "me@far"), node("here", " local ")}, "here"},
      {"no name: first here-node", std::nullopt, {node("a", ""), node("b", std::nullopt)}, "a"},
      {"nothing: host name", std::nullopt, {node("far", "far")}, kilnet::util::hostname()},
  };
  for (auto& c : cases) {
    Config cfg;
    cfg.local.name = c.name;
    cfg.node = c.nodes;
    EXPECT_EQ(cfg.local_name(), c.want) << c.what;
  }
}

TEST(Nodes, AllNodes) {
  TmpDir t;
  auto env = fixed_env({{"KILNET_LOCKROOT", t.path().string()}});
  {
    // No entry for this machine: one is made up with what this build runs on.
    Config cfg;
    cfg.local.name = "me";
    cfg.local.slots = 5;
    cfg.node = {node("far", "far")};
    auto all = cfg.all_nodes(env);
    ASSERT_EQ(names(all), (std::vector<std::string>{"me", "far"}));
    EXPECT_EQ(all[0].platform, "linux");
    EXPECT_EQ(all[0].arch, "x86_64");
    EXPECT_EQ(all[0].slots, 5u);
    EXPECT_EQ(all[0].tags, default_tags());
    EXPECT_FALSE(all[0].ssh.has_value());
    EXPECT_EQ(all[1].ssh, "far");
  }
  {
    // A remote entry with this machine's name comes first: it becomes this
    // machine's entry, without ssh, and is left out of the remote part.
    Config cfg;
    cfg.local.name = "me";
    NodeCfg same = node("me", "me@elsewhere", {});
    same.platform = "macos";
    // `me` comes after `a` in the list, yet it is moved to the front. The here-node `here` is
    // dropped, since only one entry for this machine is kept.
    cfg.node = {node("a", "a"), same, node("here", " local "), node("b", "b")};
    auto all = cfg.all_nodes(env);
    ASSERT_EQ(names(all), (std::vector<std::string>{"me", "a", "b"}));
    EXPECT_FALSE(all[0].ssh.has_value());
    EXPECT_EQ(all[0].platform, "macos");
    EXPECT_TRUE(all[0].tags.empty());  // as configured, no default tags
  }
  {
    // A here-node before the named one wins; only one entry for this machine.
    Config cfg;
    cfg.node = {node("x", "x"), node("local1", "local"), node("local2", std::nullopt)};
    auto all = cfg.all_nodes(env);
    ASSERT_EQ(names(all), (std::vector<std::string>{"local1", "x"}));
  }
  {
    // Empty configuration: exactly one entry, slots from the capacity rule.
    write_file(t / "kilnet-build.slots", "3\n");
    Config cfg;
    auto all = cfg.all_nodes(env);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, kilnet::util::hostname());
    EXPECT_EQ(all[0].slots, 3u);
  }
}

TEST(Nodes, FindNode) {
  // Names and aliases are searched in node order and the first match wins. "shared" finds `one`
  // through its alias, not the node named `shared`, and an empty name finds nothing.
  Config cfg;
  cfg.node = {aliased("one", "h1", {"first", "shared"}), aliased("two", "h2", {"one-alias", "shared"}),
              node("shared", "h3")};
  struct {
    const char* text;
    const char* want;
  } cases[] = {{"one", "one"},       {"first", "one"},      {"one-alias", "two"},
               {"shared", "one"},    {"two", "two"},        {"nobody", nullptr},
               {"", nullptr}};
  for (auto& c : cases) {
    const NodeCfg* n = cfg.find_node(c.text);
    if (!c.want) {
      EXPECT_EQ(n, nullptr) << c.text;
    } else {
      ASSERT_NE(n, nullptr) << c.text;
      EXPECT_EQ(n->name, c.want) << c.text;
    }
  }
}

TEST(Nodes, JobVars) {
  Config cfg = with_local([](LocalCfg& l) {
    // Values are expanded like paths and returned sorted by key. Only a leading "~" or "~/" is
    // replaced, and a rest that is itself absolute, as in "~//opt", gives "/opt".
    l.env = {{"BIN", "~/bin"}, {"A", "a~/b"}, {"HOME_ONLY", "~"}, {"OTHER", "~other"}, {"ABS", "~//opt"}};
  });
  auto vars = cfg.job_vars(fixed_env({{"HOME", "/Users/me"}}));
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "a~/b"}, {"ABS", "/opt"}, {"BIN", "/Users/me/bin"}, {"HOME_ONLY", "/Users/me"}, {"OTHER", "~other"}};
  EXPECT_EQ(vars, want);
}

TEST(Nodes, BuildIdentity) {
  // These fix what the made-up entry in `AllNodes` expects for this machine.
  EXPECT_EQ(build_platform(), "linux");
  EXPECT_EQ(build_arch(), "x86_64");
  EXPECT_EQ(default_tags(), (std::vector<std::string>{"rust", "node", "xcode", "swift"}));
}

// An empty HOME must not make kilnet's folders relative to the working
// directory (pruning would later delete there): they hang from the account's
// home instead.
TEST(Paths, EmptyHomeNeverGivesRelativeFolders) {
  // With HOME empty, every folder stays absolute, and a configured "~/kn-data" keeps its last
  // component.
  Config plain;
  Config tilde_dirs;
  tilde_dirs.local.data_dir = "~/kn-data";
  tilde_dirs.local.state_dir = "~/kn-state";
  auto env = fixed_env({{"HOME", ""}});
  for (const Config* cfg : {&plain, &tilde_dirs}) {
    EXPECT_TRUE(cfg->data_dir(env).is_absolute()) << cfg->data_dir(env);
    EXPECT_TRUE(cfg->state_dir(env).is_absolute()) << cfg->state_dir(env);
    EXPECT_TRUE(cfg->socket_path(env).is_absolute());
    EXPECT_TRUE(cfg->legacy_root(env).is_absolute());
  }
  EXPECT_EQ(tilde_dirs.data_dir(env).filename(), "kn-data");
}

// With an empty HOME the configuration file is looked for where the state
// and data folders are, never relative to the working directory: otherwise
// a repository holding .config/kilnet/config.toml would configure the build.
TEST(Paths, EmptyHomeNeverFindsAConfigurationInTheWorkingDirectory) {
  // These decoys sit where a relative home would look, in the folder that becomes the working
  // directory.
  TmpDir t;
  write_file(t / ".config/kilnet/config.toml", "");
  write_file(t / ".kilnet/config.toml", "");
  const fs::path before = fs::current_path();
  fs::current_path(t.path());
  auto found = Config::find_path(fixed_env({{"HOME", ""}}));
  // The working directory is put back before asserting, so a failed check cannot leave later tests
  // in the temporary folder.
  fs::current_path(before);
  if (found) {
    EXPECT_TRUE(found->is_absolute()) << *found;
    EXPECT_FALSE(found->string().starts_with(t.path().string())) << *found;
  }
}

TEST(Paths, NormalizeIsLexical) {
  // Joining and resolving are lexical: an absolute `p` replaces the base, ".." never climbs above
  // "/", repeated and trailing slashes are dropped, and an empty `p` gives the base.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/w", "out", "/w/out"},
      {"/w/app", "../t", "/w/t"},
      {"/w", "/abs/./x/../y", "/abs/y"},
      {"/", "../../a", "/a"},
      {"/w/", "a//b/./", "/w/a/b"},
      {"/w", "", "/w"},
      {"/w/a", "../../..", "/"},
  };
  for (const auto& [base, p, want] : cases) EXPECT_EQ(normalize(base, p).string(), want) << base << " " << p;
}
