#pragma once
// Planning a build command: which tool it runs (xcodebuild put in front of a
// command that only names xcodebuild's options or actions), and which
// resources it must hold while it runs: the build slot or a named lock, Xcode,
// and the cargo target directory it writes, so that two cargo builds sharing a
// target directory never run at once.
//
// Planning never fails and never reads the process environment itself: the
// environment comes in through a lookup, so a node can plan a job against the
// job's own environment and tests can isolate HOME and CARGO_HOME.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "proto/types.hpp"

namespace kilnet::localbuild {

namespace fs = std::filesystem;

enum class Tool { Xcode, Cargo, Node, Zig, Swift, Other };

struct Plan {
  std::vector<std::string> argv;                 // with "xcodebuild" put in front when implied
  std::vector<proto::ResourceReq> resources;     // the main resource first
  Tool tool = Tool::Other;
  // The file argv[0] was found as on this process's PATH before the build
  // queued (empty when not looked up): the start looks no further while
  // that file is still there.
  std::string program;
  bool operator==(const Plan&) const = default;

  // May this build run on a node instead of here?
  bool offloadable() const;
  // An xcodebuild run that builds (not a query such as -list or -showsdks).
  bool xcode_builds() const;
  // Tags a node must carry to run this build.
  std::vector<std::string> required_tags() const;
};

// Local callers pass config::process_env(); a node passes the job's environment.
Plan plan(std::span<const std::string> argv, const fs::path& cwd, const config::EnvLookup& env,
          const std::optional<std::string>& lock, std::optional<uint32_t> slots);

// "lock:<name>" for a named lock, "cpu" for none, blanks or "build".
std::string main_resource(const std::optional<std::string>& lock);

// Every tag some build needs (required_tags of every tool): a node tag
// outside these is never asked for.
std::vector<std::string> known_tags();
// Whether a [resources] key is one that builds take: "cpu", "xcode",
// "lock:<name>" or "cargo-target:<folder>".
bool known_resource(std::string_view key);

// The cargo subcommand among the arguments after the program name.
std::optional<std::string> cargo_subcommand(std::span<const std::string> args);

// The target directory a cargo command writes, as cargo itself would find it.
std::optional<fs::path> cargo_target_dir(std::span<const std::string> args, const fs::path& cwd,
                                         const config::EnvLookup& env);

// build.target-dir of one cargo configuration file, resolved against the
// folder that holds its ".cargo" folder.
std::optional<fs::path> config_target_dir(const fs::path& file);

// The value of `name` given as "name value" or "name=value", before any "--".
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view name);

// True when the argument is one of xcodebuild's query options (-list, -showsdks, ...).
bool is_xcode_query(std::string_view arg);

}  // namespace kilnet::localbuild
