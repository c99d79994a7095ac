#pragma once
// One prepared build on one node, from the requester's side: announce it to
// this machine's daemon, mirror and push every repository, order the run,
// stream the build's output and notes into a sink, receive the artifacts
// (through the Receiver) and record them in manifest.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "exec/sink.hpp"
#include "proto/msg.hpp"
#include "proto/types.hpp"
#include "remote/bounds.hpp"
#include "remote/receiver.hpp"
#include "remote/session.hpp"
#include "remote/source.hpp"
#include "transport/transport.hpp"

namespace kilnet::remote {

// The order for one node.
struct RemoteJob {
  std::string job_id;  // names the job on the node and the pushed ref
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> artifacts;
  fs::path out_dir;
  std::string origin;
  std::optional<std::string> lock;
  uint64_t wait_s = 0;
  uint64_t timeout_s = 0;
  // The bounds on waiting beyond what the job was given.
  Patience patience;
};

// The node's result completed with what arrived here.
struct RemoteResult : proto::JobResult {
  // Requested artifacts that arrived damaged (digests that do not match,
  // bytes cut short, a file that could not take its name), one text each:
  // the run failed, whatever the build's own code.
  std::vector<std::string> damaged;
};

// More pushes at once than this run into sshd's default MaxStartups.
inline constexpr size_t MAX_PUSHES = 8;

// Runs the build and answers the node's result completed with what arrived
// here; every failure of the run itself is one error text.
std::expected<RemoteResult, std::string> run_remote(const config::Config& cfg, transport::Transport& transport,
                                                    const Source& src, const RemoteJob& job, exec::Sink& sink,
                                                    const config::EnvLookup& env = config::process_env());
// The same over a session that Session::start opened through this transport
// before the source was prepared, so that ssh's handshake and the agent's
// start overlap that work; until the committed-secret check below has
// passed (the caller's own check beside the greeting is remembered), the
// session carries nothing but the greeting.
std::expected<RemoteResult, std::string> run_remote(const config::Config& cfg, transport::Transport& transport,
                                                    Session started, const Source& src, const RemoteJob& job,
                                                    exec::Sink& sink,
                                                    const config::EnvLookup& env = config::process_env());

// The line that says a run failed for damaged artifacts: the node, what
// arrived damaged, and that nothing ran after it.
std::string damaged_text(std::string_view node, const RemoteResult& r);

// A run_remote error saying the node gave up waiting for one of its build
// slots: scripts retry on the exit code a local slot-wait timeout gives.
bool slot_wait_timed_out(std::string_view error);

// The note after the pushes: "<node>: pushed <commit>[ detail] in <time>".
std::string pushed_note(std::string_view node, const Source& src, uint64_t elapsed_ms);

}  // namespace kilnet::remote
