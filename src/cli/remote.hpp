#pragma once
// The one-node road of a build request (`--node <name|auto>`) and the pieces
// every remote build of the front end shares: naming a node, the job order
// for one node, the snapshot note, and one remote build with its summary
// line, --json document and --then step.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "remote/run.hpp"
#include "remote/source.hpp"

namespace kilnet::cli {

// The configuration entry a --node name means ("here", "local" and this
// machine's name mean this machine).
std::expected<config::NodeCfg, std::string> resolve_node(const config::Config& cfg, const std::string& name);

// The order for one node of the request with this job id.
remote::RemoteJob remote_job(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd,
                             const std::string& job_id, const std::string& node,
                             const config::EnvLookup& env = config::process_env());

// "building <what>" and, for a dirty source, that the user's trees were left alone.
std::string snapshot_note(const remote::Source& src);

// One remote build: its exit code, or the error text of a run that failed.
std::expected<int32_t, std::string> remote_with(const config::Config& cfg, const BuildArgs& args,
                                                const std::filesystem::path& cwd, const config::NodeCfg& node,
                                                const remote::Source& src);

// A failed remote run's error as the user sees it: "<node>: interrupted"
// once a stop signal (Ctrl-C, SIGTERM, ...) reached this request, whatever
// the session's end looked like from here; else the error itself.
std::string interrupted_or(std::string_view node, const std::string& error);

// A JobResult's summary line, without the "kilnet: " in front.
std::string summary_line(const proto::JobResult& r);

// After a build that ran here for a one-node request (`--node here`
// without --clean, or `--node auto` choosing this machine): the requested
// artifacts of the working copy land in the output folder with
// manifest.json, resolved, hashed and landed as a node's would be. Nothing
// without --node or --artifact.
void land_here(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd, int32_t code);

// The one-node road, entered with the working directory; answers the exit
// code. `local` is the local road, taken when the node is this machine and
// --clean is not given.
int32_t one_node(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd,
                 const std::function<int32_t()>& local);

}  // namespace kilnet::cli
