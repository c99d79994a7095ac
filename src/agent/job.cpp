// One remote job on a node.
#include "agent/job.hpp"

namespace kilnet::agent {

int run_job(const config::Config&, const node::Dirs&, const proto::RunSpec&, Input&, Writer& w) {
  fail(w, "this node does not run jobs yet");
  return 2;
}

}  // namespace kilnet::agent
