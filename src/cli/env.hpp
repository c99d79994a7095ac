#pragma once
// The one-line notes that name a setting kilnet read but could not use as
// written (a variable that is not a number, a flag whose value does not
// mean what it seems to, a capacity of 0), each saying what is used instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace kilnet::cli {

// Notes on the variables a build request reads (options it was given make
// the variables they replace moot, and those are not looked at).
std::vector<std::string> build_env_notes(const config::Config& cfg, const BuildArgs& args,
                                         const config::EnvLookup& env = config::process_env());
// Notes on the variables `--status` reads.
std::vector<std::string> status_env_notes(const config::EnvLookup& env = config::process_env());
// Notes on values of the configuration file that are used as something else.
std::vector<std::string> config_notes(const config::Config& cfg);

}  // namespace kilnet::cli
