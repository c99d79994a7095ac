#pragma once
// `kilnet --status`: this machine's running and queued builds, then every
// other configured node's, as text or as one JSON document.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "proto/types.hpp"

namespace kilnet::config {
struct Config;
}

namespace kilnet::cli {

// --status [--local] [--json]. Prints the report on standard output; an
// unreachable node is part of the report, never a failure: always 0.
int32_t status(const config::Config& cfg, bool json, bool local);

// What one other node answered: its report, or why there is none.
struct NodeStatus {
  std::string name;
  std::optional<std::string> ssh;
  std::expected<proto::StatusReport, std::string> answer;
};

// The status document, {"nodes":[...]}: this machine's entry first, then
// one per other node in the given order; keys ascending at every level.
std::string status_json(const proto::StatusReport& here, const std::vector<NodeStatus>& others);

}  // namespace kilnet::cli
