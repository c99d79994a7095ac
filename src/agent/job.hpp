#pragma once
// One remote job on a node: from the requester's order to the build's end.
#include "agent/serve.hpp"
#include "config/config.hpp"
#include "node/layout.hpp"
#include "proto/types.hpp"

namespace kilnet::agent {

// Runs one order. 0: the job ran (or failed to start) and its result was
// sent; 2: refused with an `error`; 3: cancelled or the requester left.
int run_job(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, Input& input, Writer& w);

}  // namespace kilnet::agent
