#pragma once
// Rewriting an xcodebuild command written on another machine for this node:
// derived data and cloned packages go to the node's own folders, and the
// node's signing mode adds its build settings. Every change to a value the
// requester gave is reported in a note that travels back to the requester.
#include <string>
#include <string_view>
#include <vector>

#include "localbuild/plan.hpp"
#include "config/config.hpp"

namespace kilnet::agent {

struct JobArgv {
  std::vector<std::string> argv;
  std::vector<std::string> notes;
  bool operator==(const JobArgv&) const = default;
};

// The plan's argv rewritten for this node; the plan itself is left alone.
// An unset signing mode is passed as Native.
JobArgv xcode_job_argv(const localbuild::Plan& plan, std::string_view derived_data, std::string_view packages,
                       config::Signing signing);

}  // namespace kilnet::agent
