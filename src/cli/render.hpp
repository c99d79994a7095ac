#pragma once
// The text of `kilnet --status`: one block for this machine and one per other
// node. Pure formatting; the caller prints what these return.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proto/types.hpp"

namespace kilnet::cli::render {

// This machine's block, ending with its "node … (this machine)" line. Jobs
// held for at least `hold_warn_s` seconds carry the hold warning.
std::string local(const proto::StatusReport& report, uint64_t hold_warn_s);

// Another node's block: its report, or one "unreachable" line for an error.
std::string remote(std::string_view node, std::string_view ssh_label,
                   const std::expected<proto::StatusReport, std::string>& report, uint64_t hold_warn_s);

// "  [command; other resources]", or nothing when there is neither.
std::string detail(const proto::JobInfo& job);

// "1, 2, 3".
std::string join_pids(const std::vector<uint32_t>& pids);

}  // namespace kilnet::cli::render
