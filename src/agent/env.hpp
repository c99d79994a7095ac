#pragma once
// What a node job's build sees: an environment built from scratch, and one
// of the node's build slots, taken through the node's daemon when it has one
// and through the lock-file slots otherwise, like every other build there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/serve.hpp"
#include "config/config.hpp"
#include "node/layout.hpp"
#include "proto/types.hpp"
#include "slots/client.hpp"
#include "slots/fsslots.hpp"
#include "slots/legacy.hpp"

namespace kilnet::agent {

namespace fs = std::filesystem;

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The fixed variables, then [local] env, then the order's own pairs; a later
// pair replaces every earlier one of its name.
EnvList job_env(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, const fs::path& target,
                const fs::path& tmp, const config::EnvLookup& env = config::process_env());

// A build slot of the node, held for one job until released.
class Hold {
 public:
  // Granted by the daemon: the claim keeps the job announced there.
  explicit Hold(std::unique_ptr<slots::Claim> claim) : claim_(std::move(claim)) {}
  // Taken through lock files, with the older tool's holder entry when
  // published; `req` and `held` (the build's KILNET_HELD value) go into the
  // slot files' notes once the build runs.
  Hold(slots::FsGrant grant, std::optional<slots::legacy::Published> published, proto::AcquireReq req,
       std::string held)
      : grant_(std::move(grant)), published_(std::move(published)), req_(std::move(req)), held_(std::move(held)) {}
  Hold(Hold&&) noexcept = default;
  Hold& operator=(Hold&&) noexcept = default;

  bool daemon() const { return claim_ != nullptr; }
  // The build's child started in a process group of its own: the daemon
  // hears its pid, the slot files' notes name its group. Either way, should
  // this agent die, the build keeps its slot until the next taker (or the
  // daemon) has stopped it.
  void started(uint32_t pid);
  // Ends the hold: the daemon hears the code; lock files are closed. Once.
  void release(int32_t code);

 private:
  std::unique_ptr<slots::Claim> claim_;
  slots::FsGrant grant_;
  std::optional<slots::legacy::Published> published_;
  proto::AcquireReq req_;
  std::string held_;
};

// Waits at most wait_s seconds for a build slot, forwarding queue positions
// as `queued` messages and giving up with "client left" when the cancel
// check answers true. `held` is the KILNET_HELD value the job's build will
// carry. A lock-file slot whose last holder died while its build ran has
// that build stopped first, and the stop told to the requester on stream 2.
std::expected<Hold, std::string> acquire(const config::Config& cfg, const proto::AcquireReq& req, uint64_t wait_s,
                                         Writer& w, CancelCheck& cancel, std::string_view held = {});

}  // namespace kilnet::agent
