/*
 * Decides which tool a command runs and which resources it holds. A first word that is an option
 * or an implied action has xcodebuild put in front of it. Every plan holds the main resource;
 * xcodebuild runs add "xcode", and cargo subcommands that write a target directory add a
 * "cargo-target:" key. The target directory is searched in this order: the flag, the environment,
 * the nearest .cargo configuration walking upward, the cargo home's configuration, then the
 * nearest workspace or package root. Unreadable or malformed TOML counts as absent, so planning
 * goes on without that file.
 */
#include "localbuild/plan.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "config/toml_text.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace kilnet::localbuild {

using config::env_nonempty;
using config::home;
using config::lexical_name;
using config::lexical_parent;
using config::normalize;

namespace {

// A first word in this list, or one starting with a dash, makes plan() run the command as
// xcodebuild's arguments.
constexpr std::array<std::string_view, 8> kImpliedActions = {
    "build", "clean", "test", "archive", "analyze", "docbuild", "build-for-testing", "test-without-building"};

// Any of these anywhere in an xcodebuild command makes it a query: not a build, and never
// offloaded.
constexpr std::array<std::string_view, 16> kXcodeQueries = {
    "-list",           "-help",           "-usage",           "-version",
    "-license",        "-showsdks",       "-showComponent",   "-exportArchive",
    "-runFirstLaunch", "-importPlatform", "-downloadPlatform", "-exportNotarizedApp",
    "-exportLocalizations", "-importLocalizations", "-downloadAllPlatforms", "-checkFirstLaunchStatus"};

// Subcommands that compile into the target directory.
constexpr std::array<std::string_view, 19> kCargoWriters = {
    "b",     "c",       "t",   "r",       "d",    "build",   "check",    "test", "run",  "bench",
    "rustc", "clippy",  "doc", "rustdoc", "fix",  "nextest", "llvm-cov", "miri", "tauri"};

// The cargo writers that may also run on a node.
constexpr std::array<std::string_view, 7> kCargoOffloadable = {"b", "c", "t", "build", "check", "test", "clippy"};

// Any of these after argv[0] keeps an xcodebuild run on this machine.
constexpr std::array<std::string_view, 6> kXcodeNotOffloadable = {
    "clean", "archive", "install", "docbuild", "installsrc", "test-without-building"};

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A file that cannot be read or fails to parse gives none, so callers treat it like a missing
// file.
std::optional<toml::table> parse_toml(const fs::path& p) {
  auto text = util::read_project_file(p);
  if (!text) return std::nullopt;
  try {
    return config::parse_toml(std::string_view(*text), std::string_view(p.native()));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_xcode_query(std::string_view arg) { return one_of(arg, kXcodeQueries); }

// The name is trimmed first: " tests " gives "lock:tests", while "", "  " or "build" give "cpu".
std::string main_resource(const std::optional<std::string>& lock) {
  if (lock) {
    std::string_view name = util::trim_unicode(*lock);
    if (!name.empty() && name != "build") return "lock:" + std::string(name);
  }
  return "cpu";
}

// "--target-dir out" and "--target-dir=out" both give "out". A name that is the last word gives
// none, "--target-dirx" never matches, and words after "--" are never read.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Skips a "+toolchain" and flags, and takes the value word of the four flags that have one:
// "+nightly -Z x build" gives "build". A "--config=v" word is skipped as a single flag.
std::optional<std::string> cargo_subcommand(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("+")) continue;  // a toolchain
    if (a == "-Z" || a == "-C" || a == "--color" || a == "--config") {
      ++i;  // its value goes with it
      continue;
    }
    if (a.starts_with("-")) continue;
    return a;
  }
  return std::nullopt;
}

// The base is the file's grandparent: for /w/.cargo/config.toml a target-dir of "out" resolves to
// /w/out. When the file has no grandparent, the base stays empty.
std::optional<fs::path> config_target_dir(const fs::path& file) {
  auto table = parse_toml(file);
  if (!table) return std::nullopt;
  const std::string* dir = nullptr;
  if (auto* build = (*table)["build"].as_table()) {
    if (auto* v = (*build)["target-dir"].as_string()) dir = &v->get();
  }
  if (!dir) return std::nullopt;
  // Relative values count from the folder that holds ".cargo".
  fs::path base;
  if (auto cargo_dir = lexical_parent(file)) {
    if (auto above = lexical_parent(*cargo_dir)) base = *above;
  }
  return normalize(base, fs::path(*dir));
}

std::optional<fs::path> cargo_target_dir(std::span<const std::string> args, const fs::path& cwd,
                                         const config::EnvLookup& env) {
  // Each of these resolves against cwd when relative and beats every configuration file.
  if (auto flag = arg_value(args, "--target-dir")) return normalize(cwd, fs::path(*flag));
  if (auto v = env_nonempty(env, "CARGO_TARGET_DIR")) return normalize(cwd, fs::path(*v));
  if (auto v = env_nonempty(env, "CARGO_BUILD_TARGET_DIR")) return normalize(cwd, fs::path(*v));

  fs::path start;
  // The walk starts at the manifest's folder; a manifest path with no parent gives no target
  // directory.
  if (auto manifest = arg_value(args, "--manifest-path")) {
    auto parent = lexical_parent(fs::path(*manifest));
    if (!parent) return std::nullopt;
    start = normalize(cwd, *parent);
  } else {
    start = normalize(cwd, fs::path());
  }

  // The walk goes up to the root. It keeps the nearest config that sets target-dir ("config.toml"
  // before "config" in the same folder), the nearest Cargo.toml as the package, and the nearest
  // one with a workspace table as the workspace. For example, starting in /w/a, where only
  // /w/Cargo.toml has [workspace], gives package /w/a, workspace /w and /w/target.
  std::optional<fs::path> configured, package, workspace;
  std::optional<fs::path> dir = start;
  while (dir) {
    if (!configured) {
      fs::path cargo = *dir / ".cargo";
      if (is_file(cargo / "config.toml")) configured = config_target_dir(cargo / "config.toml");
      if (!configured && is_file(cargo / "config")) configured = config_target_dir(cargo / "config");
    }
    fs::path manifest_file = *dir / "Cargo.toml";
    if (is_file(manifest_file)) {
      if (!package) package = *dir;
      if (!workspace) {
        auto table = parse_toml(manifest_file);
        if (table && table->contains("workspace")) workspace = *dir;
      }
    }
    dir = lexical_parent(*dir);
  }
  if (configured) return configured;

  fs::path cargo_home;
  if (auto v = env_nonempty(env, "CARGO_HOME")) cargo_home = fs::path(*v);
  else cargo_home = home(env) / ".cargo";
  // A relative cargo home (or an empty HOME) means the build's folder, not
  // wherever this process happens to run.
  cargo_home = normalize(cwd, cargo_home);
  if (is_file(cargo_home / "config.toml")) {
    if (auto v = config_target_dir(cargo_home / "config.toml")) return v;
  }
  // The workspace root wins over the package root when both are found.
  if (workspace) return *workspace / "target";
  if (package) return *package / "target";
  return std::nullopt;
}

Plan plan(std::span<const std::string> argv, const fs::path& cwd, const config::EnvLookup& env,
          const std::optional<std::string>& lock, std::optional<uint32_t> slots) {
  Plan p;
  proto::ResourceReq main{main_resource(lock), std::nullopt};
  // A capacity of 0 is raised to 1.
  if (slots) main.cap = std::max<uint32_t>(*slots, 1);
  p.resources.push_back(std::move(main));

  if (!argv.empty() && (argv[0].starts_with("-") || one_of(std::string_view(argv[0]), kImpliedActions))) {
    p.argv.reserve(argv.size() + 1);
    p.argv.push_back("xcodebuild");
    p.argv.insert(p.argv.end(), argv.begin(), argv.end());
    p.tool = Tool::Xcode;
  } else {
    p.argv.assign(argv.begin(), argv.end());
    std::string name;
    // A path such as "/usr/bin/cargo" is matched by its last name, "cargo".
    if (!argv.empty()) name = lexical_name(argv[0]).value_or(argv[0]);
    if (name == "xcodebuild") p.tool = Tool::Xcode;
    else if (name == "cargo" || name == "cross") p.tool = Tool::Cargo;
    else if (name == "node" || name == "npm" || name == "npx" || name == "pnpm" || name == "yarn" ||
             name == "deno" || name == "bun")
      p.tool = Tool::Node;
    else if (name == "zig") p.tool = Tool::Zig;
    else if (name == "swift" || name == "xcrun") p.tool = Tool::Swift;
    else p.tool = Tool::Other;
  }

  if (p.tool == Tool::Xcode) {
    p.resources.push_back({"xcode", std::nullopt});
  } else if (p.tool == Tool::Cargo) {
    auto rest = std::span<const std::string>(p.argv).subspan(1);
    auto sub = cargo_subcommand(rest);
    // Only writer subcommands get a target resource, and none is added when no target directory is
    // found.
    if (sub && one_of(std::string_view(*sub), kCargoWriters)) {
      if (auto dir = cargo_target_dir(rest, cwd, env))
        p.resources.push_back({"cargo-target:" + dir->string(), std::nullopt});
    }
  }
  return p;
}

bool Plan::xcode_builds() const {
  if (tool != Tool::Xcode) return false;
  return std::none_of(argv.begin(), argv.end(), [](const std::string& a) { return is_xcode_query(a); });
}

// Cargo needs an offloadable subcommand. Xcode is refused by any query option, or by a
// not-offloadable action after argv[0]. Every other tool stays local.
bool Plan::offloadable() const {
  switch (tool) {
    case Tool::Cargo: {
      if (argv.empty()) return false;
      auto sub = cargo_subcommand(std::span<const std::string>(argv).subspan(1));
      return sub && one_of(std::string_view(*sub), kCargoOffloadable);
    }
    case Tool::Xcode: {
      for (size_t i = 0; i < argv.size(); ++i) {
        if (is_xcode_query(argv[i])) return false;
        if (i > 0 && one_of(std::string_view(argv[i]), kXcodeNotOffloadable)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Built from required_tags of a plan for each tool, so it cannot drift from them; Other
// contributes nothing.
std::vector<std::string> known_tags() {
  std::vector<std::string> out;
  for (Tool tool : {Tool::Cargo, Tool::Node, Tool::Xcode, Tool::Swift, Tool::Zig, Tool::Other}) {
    Plan p;
    p.tool = tool;
    for (auto& tag : p.required_tags()) out.push_back(std::move(tag));
  }
  return out;
}

bool known_resource(std::string_view key) {
  if (key == "cpu" || key == "xcode") return true;
  for (std::string_view kind : {"lock:", "cargo-target:"})
    if (key.starts_with(kind) && key.size() > kind.size()) return true;
  return false;
}

std::vector<std::string> Plan::required_tags() const {
  switch (tool) {
    case Tool::Xcode: return {"xcode"};
    case Tool::Cargo: return {"rust"};
    case Tool::Node: return {"node"};
    case Tool::Zig: return {"zig"};
    case Tool::Swift: return {"swift"};
    case Tool::Other: return {};
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace kilnet::localbuild
