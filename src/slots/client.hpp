#pragma once
// The client side of the slot daemon's protocol: a greeted connection with a
// reader thread, the claim that keeps a running build announced across daemon
// restarts, and the two questions asked of a daemon (alive? status?).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "config/channel.hpp"
#include "config/config.hpp"
#include "proto/frame.hpp"
#include "proto/msg.hpp"

namespace kilnet::slots {

namespace fs = std::filesystem;

// What DaemonConn::recv gives.
struct RecvFrame {
  proto::Frame frame;
};
struct RecvTimeout {};
struct RecvClosed {
  std::string text;
};
using Recv = std::variant<RecvFrame, RecvTimeout, RecvClosed>;

// A connected, greeted connection to the daemon. Movable, not copyable;
// dropping it shuts the socket down, which ends its reader thread.
class DaemonConn {
 public:
  // Connects and greets. While a daemon holds "daemon.lock" but has not bound
  // its socket yet, connecting is retried every 150 ms until the limit;
  // with no daemon it fails at once with the connect error.
  static std::expected<DaemonConn, std::string> connect(const config::Config& cfg,
                                                        std::chrono::milliseconds limit);
  // The same for explicit paths (the state directory holds "daemon.lock").
  static std::expected<DaemonConn, std::string> connect_at(const fs::path& socket, const fs::path& state_dir,
                                                           std::chrono::milliseconds limit);

  DaemonConn(DaemonConn&&) noexcept;
  DaemonConn& operator=(DaemonConn&&) noexcept;
  DaemonConn(const DaemonConn&) = delete;
  DaemonConn& operator=(const DaemonConn&) = delete;
  ~DaemonConn();

  // The next frame, or a time-out, or the end of the connection.
  Recv recv(std::chrono::milliseconds wait);

  // Writes one message / one run of data frames (cut at MAX_CHUNK). A write
  // that the daemon does not take within the limit fails; the connection is
  // then mid-frame and must be dropped.
  std::expected<void, std::string> send(const proto::ToDaemon& m,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::expected<void, std::string> send_data(uint8_t stream, std::string_view bytes,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Set by the reader thread when the connection has ended.
  bool closed() const;
  const std::string& version() const { return version_; }
  const std::string& node() const { return node_; }
  // When the last frame arrived through recv (the connect time at first).
  std::chrono::steady_clock::time_point last() const { return last_; }
  int fd() const;

 private:
  struct Shared;
  explicit DaemonConn(int fd);
  void reset();

  int fd_ = -1;
  std::shared_ptr<Shared> sh_;
  std::thread reader_;
  std::string version_;
  std::string node_;
  std::chrono::steady_clock::time_point last_;

  friend class Claim;
};

namespace client {

// True when a daemon holds "daemon.lock" in the state directory.
bool daemon_alive(const config::Config& cfg);
bool daemon_alive_at(const fs::path& state_dir);

// The daemon's status report, or an error sentence.
std::expected<proto::StatusReport, std::string> status(const config::Config& cfg);
std::expected<proto::StatusReport, std::string> status_at(const fs::path& socket, const fs::path& state_dir);

}  // namespace client

// A build that holds its slots, announced to the daemon. A keeper thread
// announces it again (acquire with running true, then started) whenever the
// daemon connection is missing or has ended, so a restarted daemon counts it.
class Claim {
 public:
  Claim(const config::Config& cfg, std::optional<DaemonConn> conn, proto::AcquireReq req);
  Claim(fs::path socket, fs::path state_dir, std::optional<DaemonConn> conn, proto::AcquireReq req);
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  // Without finish: the connection is dropped, which the daemon treats as the
  // client being gone.
  ~Claim();

  // The build's child started.
  void started(uint32_t pid);
  // Build output to relay to followers. Never blocks the caller for more than
  // about 2 s: output the daemon does not take meanwhile is skipped, and a
  // stream-2 note with the count is sent once it takes output again.
  void data(uint8_t stream, std::string_view bytes);
  // The build ended: stop the keeper, send finished, drop the connection.
  // The claim is spent afterwards (later calls do nothing).
  void finish(int32_t code);
  // The build ended without a result to hand on (it was interrupted): stop
  // the keeper and leave as a vanished client does, without finished, so
  // that the daemon hands the build to a follower. Returns once the daemon
  // has closed its end (it has then dropped the job), or after a short
  // limit. The claim is spent afterwards.
  void abandon();

  static constexpr std::chrono::milliseconds kSendLimit{2000};

 private:
  struct State;
  void stop_keeper();
  std::shared_ptr<State> st_;
  std::thread keeper_;
};

}  // namespace kilnet::slots
