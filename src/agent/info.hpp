#pragma once
// A node's answer to a probe: what it is, how busy it is, whether it takes
// jobs (disk space), and which build tools its jobs would find.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "proto/types.hpp"

namespace kilnet::agent {

// How long one tool's version question may take before its process group
// is killed and the tool left out.
inline constexpr std::chrono::milliseconds TOOL_LIMIT{10000};

// The node's probe answer.
proto::NodeInfo node_info(const config::Config& cfg, std::chrono::milliseconds tool_limit = TOOL_LIMIT);

// This machine's status report: the daemon's when one is used and answers,
// else the lock-file report. Never fails.
proto::StatusReport status_report(const config::Config& cfg);

// cargo, rustc, git, node, zig and xcodebuild asked for their versions, all
// at once, with the job's search path and [local] env: tool -> first line of
// its answer. A tool that is missing, fails, prints nothing or outlasts the
// limit is left out.
std::map<std::string, std::string> toolchains(const config::Config& cfg, std::chrono::milliseconds limit);

// Free space in GiB of the file system that holds path, measured at the
// nearest existing folder above it when it does not exist yet.
std::optional<double> free_gib_near(const std::filesystem::path& path);

// "low on disk: {:.1} GiB free, minimum {} GiB" when the whole GiB free are
// fewer than min_free_gib; nothing otherwise (or when free space is unknown).
std::optional<std::string> low_disk(std::optional<double> free_gib, std::optional<uint64_t> min_free_gib);

}  // namespace kilnet::agent
