#pragma once
// The offload decision of a build request's local road: whether a build is
// considered for another machine at all, running a considered build (sent
// away at once when this machine is overloaded, else waiting here while the
// background finder looks), and handing it to the chosen node with the fall
// back to building here. Offload trouble never fails a build.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "localbuild/local.hpp"
#include "cli/args.hpp"
#include "config/config.hpp"
#include "localbuild/plan.hpp"
#include "remote/offload.hpp"

namespace kilnet::cli {

// The plan of a build that may go to another machine, or none.
std::optional<localbuild::Plan> offload_plan(const config::Config& cfg, const BuildArgs& args,
                                                    const std::filesystem::path& cwd,
                                                    const config::EnvLookup& env = config::process_env());

// The exit code of a build that ran on another node, or the local outcome.
using Offloaded = std::variant<int32_t, localbuild::LocalOutcome>;

// Runs the build on a node with a prepared source: its exit code, or the
// error of a run that failed.
using RemoteFn = std::function<std::expected<int32_t, std::string>(const config::NodeCfg&, const remote::Source&)>;

// Hands the build to the offer's node; builds here when that fails.
Offloaded run_offer(const config::Config& cfg, const localbuild::LocalOpts& opts,
                    const remote::offload::Offer& offer, const std::string& reason, exec::Sink& sink,
                    const RemoteFn& remote);

// A considered build: offloaded at once when this machine is overloaded
// (load as read), else waiting here with the finder looking in the background.
Offloaded offloaded(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd,
                    const localbuild::LocalOpts& opts, const localbuild::Plan& plan,
                    exec::Sink& sink, const RemoteFn& remote,
                    const exec::Load& load = exec::read_load());

}  // namespace kilnet::cli
