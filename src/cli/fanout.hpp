#pragma once
// The fan-out of a build request (`--nodes a,b,c`): one snapshot built on
// several nodes at once, one worker thread a node, their output interleaved
// line by line behind each node's name, then one table or JSON document of
// every node's outcome and the exit rule over them. The road's pieces that
// do not depend on how a node is reached live here; the remote run is a
// parameter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "localbuild/local.hpp"
#include "cli/args.hpp"
#include "config/config.hpp"
#include "localbuild/plan.hpp"
#include "proto/types.hpp"
#include "remote/prefix.hpp"

namespace kilnet::cli {

// The names a --nodes list asks for: "all" anywhere gives every configured
// node, this machine first; otherwise the list in its order.
std::vector<std::string> fanout_names(const config::Config& cfg, const std::vector<std::string>& list);
// The nodes without repeats of a name; the first occurrence keeps its place.
std::vector<config::NodeCfg> without_repeats(std::vector<config::NodeCfg> nodes);

// How long a node that failed within the last minute has to answer before
// a fan-out gives it up again.
inline constexpr std::chrono::seconds RETRY_WITHIN{5};

// What every node's worker shares.
struct FanoutJob {
  std::string job_id;
  std::string commit;        // the main repository's snapshot commit
  bool clean = false;        // --clean: this machine builds the snapshot too
  bool working_copy = false; // --head or --tracked-only: here builds what the snapshot leaves out
  int out_fd = 1, err_fd = 2;
};

// This machine's build in the working copy, through the local slots.
using HereRun = std::function<localbuild::LocalOutcome(exec::Sink&)>;
// One node's remote build of the snapshot.
using NodeRun = std::function<std::expected<proto::JobResult, std::string>(const config::NodeCfg&, exec::Sink&)>;

// Runs every node at once (nodes that cannot run the plan are skipped) and
// answers their rows in node order.
std::vector<remote::FanoutRow> fanout_rows(const std::vector<config::NodeCfg>& nodes,
                                           const localbuild::Plan& plan, const FanoutJob& job,
                                           const HereRun& here, const NodeRun& remote);

// "kilnet fan-out: `cmd` at <12 hex>[ (HEAD + uncommitted snapshot)]"
std::string fanout_heading(const std::vector<std::string>& command, const std::string& commit, bool dirty);
// The --json document: commit, dirty and one result (or error) per node.
std::string fanout_json(const std::string& commit, bool dirty, const std::vector<remote::FanoutRow>& rows);
// All zero: the --then step's code; else the first failure decides, 69 for an error.
int32_t fanout_exit(const std::vector<remote::FanoutRow>& rows, const std::optional<std::string>& then);

// The whole road, entered with the working directory; answers the exit code.
int32_t fanout(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd);

}  // namespace kilnet::cli
