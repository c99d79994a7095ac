#pragma once
// This machine's slot status as one StatusReport: the daemon's own report
// when a daemon serves, else the same record rebuilt from the lock-file slots
// (and the older shell tool's holders, when the legacy bridge is on).
#include "proto/types.hpp"

namespace kilnet::config {
struct Config;
}

namespace kilnet::slots::local {

// The daemon's report when the configuration allows a daemon and it answers;
// otherwise, silently, lockfile_status. Never fails.
proto::StatusReport status(const config::Config& cfg);

// The report built from the slot files and queue tickets in the state
// directory. Unreadable files contribute nothing; queue tickets of processes
// that are gone are removed on the way.
proto::StatusReport lockfile_status(const config::Config& cfg);

// This machine as a node describes itself, from its status report: its
// name, system and build, cores, load and slots. What takes time to find
// (free disk, build tools) is left to the node's own answer, and the machine
// is not marked as accepting jobs.
proto::NodeInfo this_machine(const config::Config& cfg, proto::StatusReport report);

}  // namespace kilnet::slots::local
