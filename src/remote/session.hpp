#pragma once
// One conversation of the requester with one agent: start it through a
// transport, greet it, then send messages and receive frames with time
// limits, ask the one-shot questions (probe, status) and close it. Every
// error is one sentence naming the node, how it is reached and, when the
// agent process complained on its standard error, its last lines.
#include <atomic>
#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/channel.hpp"
#include "proto/frame.hpp"
#include "proto/msg.hpp"
#include "transport/transport.hpp"

namespace kilnet::remote {

using Frames = util::Channel<std::expected<proto::Frame, std::string>>;

// A wait on a node longer than this is said once, while it goes on.
inline constexpr std::chrono::milliseconds SLOW_WAIT{3000};
// Receives the one line that says a wait is taking long.
using SlowNote = std::function<void(const std::string&)>;

// Said of a node where ssh ran but found no kilnet to start.
inline constexpr std::string_view NOT_INSTALLED = "kilnet is not installed there";

// True for the errors of a node that was reached but where kilnet could not
// be heard: not installed, not runnable, or a shell that prints at login.
bool reached_without_kilnet(std::string_view error);

class Session {
 public:
  // Starts the agent and greets it; `timeout` bounds the wait for its welcome.
  static std::expected<Session, std::string> open(transport::Transport& transport, std::chrono::milliseconds timeout,
                                                  const SlowNote& slow = {});
  // Starts the agent and sends the greeting without waiting for the answer:
  // the connection is made (ssh's handshake, the agent's start) while the
  // caller does other work. Messages may be sent behind the greeting;
  // welcomed() must succeed before anything is received. The transport
  // must outlive the greeting.
  static std::expected<Session, std::string> start(transport::Transport& transport);
  // Waits up to `timeout` for the welcome; nothing more once it came. When
  // the wait passes SLOW_WAIT, `slow` is told once, naming the node. A
  // connection that the node's sshd drops before authentication (past its
  // start-up limit) is made again after a short random pause, a few times
  // within the timeout, and what was sent is sent again.
  std::expected<void, std::string> welcomed(std::chrono::milliseconds timeout, const SlowNote& slow = {});

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  // Without close(): the agent's input is closed and the agent killed at once.
  ~Session();

  std::expected<void, std::string> send(const proto::ToAgent& msg);
  // A frame, nothing when the timeout passed, or the session's error.
  std::expected<std::optional<proto::Frame>, std::string> recv(std::chrono::milliseconds timeout);
  // The next message within the timeout; data frames meanwhile are dropped.
  // `slow` as for welcomed().
  std::expected<proto::FromAgent, std::string> recv_msg(std::chrono::milliseconds timeout,
                                                        const SlowNote& slow = {});
  std::expected<proto::NodeInfo, std::string> probe();
  std::expected<proto::StatusReport, std::string> status();
  // Says ack, ends the agent's input, waits up to 10 s for it to exit, then kills it.
  void close() &&;
  // "<node>: <what> (<describe>)" and ": <last stderr lines>" when there are any.
  std::string lost(std::string_view what) const;

  // Bytes read from the agent so far, whole frames or not: a frame that
  // arrives slowly still shows here while it arrives.
  uint64_t bytes_heard() const { return heard_bytes_->load(std::memory_order_relaxed); }

  const std::string& node() const { return node_; }
  const std::string& agent_version() const { return agent_version_; }
  const std::string& describe() const { return describe_; }

 private:
  Session() = default;
  void shut();
  // Starts the agent through the transport (again, after a dropped try).
  std::expected<void, std::string> connect();
  // recv_msg of a wait that began at `begun`.
  std::expected<proto::FromAgent, std::string> recv_msg_since(std::chrono::steady_clock::time_point begun,
                                                              std::chrono::milliseconds timeout, const SlowNote& slow);
  // Why the agent never started, when the connection ended before the
  // welcome because the node has no kilnet that runs.
  std::optional<std::string> not_started(std::string_view error);

  std::shared_ptr<Frames> frames_;
  std::shared_ptr<std::atomic<uint64_t>> heard_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::string node_;
  std::string agent_version_;
  std::string describe_;
  // The greeting's send error, kept until the answer has been read.
  std::optional<std::string> hello_failed_;
  bool welcomed_ = false;
  // The connection has ended (its end, or an error, was received).
  bool ended_ = false;
  // Until the welcome: the transport, and what was sent, for another try.
  transport::Transport* transport_ = nullptr;
  std::vector<proto::ToAgent> sent_early_;
  bool heard_ = false;  // a frame arrived on this connection
  transport::ChildGuard child_;
  transport::Fd writer_;
  transport::Diagnostics diag_;
};

}  // namespace kilnet::remote
