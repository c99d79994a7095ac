#pragma once
// The end of a node job: the requested artifacts streamed with their
// digests, the result in `done`, the wait for `ack`, and the clean-up that
// moves the slot's last refs and removes the job's ref and temporary folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/serve.hpp"
#include "config/config.hpp"
#include "node/layout.hpp"
#include "proto/types.hpp"

namespace kilnet::agent {

namespace fs = std::filesystem;

// How long the node waits for the requester's `ack` after `done`.
inline constexpr std::chrono::seconds ACK_WAIT{120};

struct Finished {
  int32_t code = 0;
  uint64_t duration_ms = 0;
  uint64_t queued_ms = 0;
  std::optional<proto::TestSummary> tests;
  fs::path workdir;  // artifact patterns resolve here ...
  fs::path target;   // ... and "target/..." here
  std::vector<std::string> notes;
};

// Streams a file as exactly `size` bytes of data frames on stream 3, one
// frame per read: a file that shrank since it was hashed is made up with
// zero bytes (the requester's digest check then rejects the copy), one that
// grew is cut. Nothing when all went out, else the reason.
std::optional<std::string> stream_file(Writer& w, const fs::path& path, uint64_t size);

// "refs/kilnet/last/<main repo>/s<n>"
std::string last_ref(const proto::RunSpec& spec, uint32_t slot);

// Sends the artifacts and `done`, waits for `ack`, then cleans up.
void finish(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, uint32_t slot,
            const fs::path& tmp, Input& input, Writer& w, const Finished& f);

// In every mirror the job used: the slot's last ref set to that source's
// commit, the job's ref deleted. Then the temporary folder goes (when one is
// given: only a folder this job may remove). Errors are ignored.
void cleanup(const node::Dirs& dirs, const proto::RunSpec& spec, uint32_t slot, const fs::path& tmp);

// The job's ref deleted from every mirror it was pushed to (a job refused
// before it checked anything out).
void drop_job_ref(const node::Dirs& dirs, const proto::RunSpec& spec);

}  // namespace kilnet::agent
