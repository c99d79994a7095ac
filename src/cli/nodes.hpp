#pragma once
// `kilnet --list-nodes`: every configured node probed, one row each with its
// tools and whether it runs the same kilnet build as this one, as text or as
// one JSON document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/types.hpp"
#include "remote/probe.hpp"

namespace kilnet::config {
struct Config;
}

namespace kilnet::cli {

// --list-nodes [--json]; an unreachable node is part of the list: always 0.
int32_t list_nodes(const config::Config& cfg, bool json);

// Nothing when the node runs this very build; else the text to show, whose
// advice names the node as configured here (`configured`).
std::optional<std::string> build_mismatch(const proto::NodeInfo& info, std::string_view configured);

// The rows of the text list and the {"nodes":[...]} document.
std::string nodes_text(const std::vector<remote::Candidate>& candidates);
std::string nodes_json(const std::vector<remote::Candidate>& candidates);

}  // namespace kilnet::cli
