#pragma once
// The client side of the slot daemon's protocol: a greeted connection read by
// whoever waits on it, the claim that keeps a running build announced across
// daemon restarts, and the two questions asked of a daemon (alive? status?).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <poll.h>

#include "util/channel.hpp"
#include "config/config.hpp"
#include "proto/frame.hpp"
#include "proto/msg.hpp"
#include "util/fd.hpp"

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

// Why no greeted connection came about, for the words the user reads.
struct Unreached {
  enum Kind : uint8_t {
    NotRunning,    // nothing listens on the socket, and no daemon holds the state folder
    NotAnswering,  // a daemon runs, but did not take the connection or answer the greeting in time
    Refused,       // the daemon refused the greeting (or answered with something else)
    NotOurs,       // the socket belongs to another user's process: nothing was sent to it
  };
  Kind kind = NotRunning;
  std::string text;
};

// A connected, greeted connection to the daemon. It has no thread of its
// own: recv reads the socket on the caller's thread, so a caller that waits
// on other descriptors too can put fd() in its poll set and call recv with
// no wait once it is readable. Movable, not copyable; dropping it closes the
// socket.
class DaemonConn {
 public:
  // Connects and greets. While a daemon holds "daemon.lock" but has not bound
  // its socket yet, connecting is retried every 150 ms until the limit;
  // with no daemon it fails at once with the connect error.
  static std::expected<DaemonConn, std::string> connect(const config::Config& cfg,
                                                        std::chrono::milliseconds limit);
  // The same for explicit paths (the state directory holds "daemon.lock").
  // `then`, when given, goes out in the same write as hello: the daemon
  // handles frames in order, so its answer to hello still comes first (an
  // error refuses the greeting as before, and `then` is never acted on),
  // and one round trip is saved. `meanwhile`, when given, runs once the
  // greeting is out and before its answer is awaited, so that work of the
  // caller's that does not depend on the answer overlaps the round trip.
  static std::expected<DaemonConn, std::string> connect_at(const fs::path& socket, const fs::path& state_dir,
                                                           std::chrono::milliseconds limit,
                                                           const std::optional<proto::ToDaemon>& then = std::nullopt,
                                                           const std::function<void()>& meanwhile = {});
  static std::expected<DaemonConn, std::string> connect(const config::Config& cfg, std::chrono::milliseconds limit,
                                                        const proto::ToDaemon& then,
                                                        const std::function<void()>& meanwhile = {});
  // connect_at that says why it failed. Before anything is sent, the
  // process behind the socket must be this user's: in a state folder that
  // others can write to, anyone could be listening there first.
  static std::expected<DaemonConn, Unreached> reach(const fs::path& socket, const fs::path& state_dir,
                                                    std::chrono::milliseconds limit,
                                                    const std::optional<proto::ToDaemon>& then = std::nullopt,
                                                    const std::function<void()>& meanwhile = {});

  DaemonConn(DaemonConn&&) noexcept = default;
  DaemonConn& operator=(DaemonConn&&) noexcept = default;
  DaemonConn(const DaemonConn&) = delete;
  DaemonConn& operator=(const DaemonConn&) = delete;

  // The next frame, or a time-out, or the end of the connection. Reads on
  // the caller's thread; frames already read are answered without waiting.
  Recv recv(std::chrono::milliseconds wait);

  // Writes one message / one run of data frames (cut at MAX_CHUNK). A write
  // that the daemon does not take within the limit fails; the connection is
  // then mid-frame and must be dropped.
  std::expected<void, std::string> send(const proto::ToDaemon& m,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::expected<void, std::string> send_data(uint8_t stream, std::string_view bytes,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

  // recv has seen the connection end.
  bool closed() const;
  const std::string& version() const { return version_; }
  const std::string& node() const { return node_; }
  // When the last frame arrived through recv (the connect time at first).
  std::chrono::steady_clock::time_point last() const { return last_; }
  int fd() const;

 private:
  explicit DaemonConn(util::Fd fd);
  // Reads what the socket holds now into in_; false once it has ended.
  bool fill();
  // Looks for input without sleeping, for at most `limit`: see connect_at.
  void look_briefly(std::chrono::microseconds limit);

  util::Fd fd_;
  std::string in_;    // bytes read; from at_ on not handed out yet
  size_t at_ = 0;
  bool ended_ = false;
  bool told_ = false;  // recv has reported the end once; later ones say it ended
  std::string end_;    // a read error's text; empty for a clean end
  std::string version_;
  std::string node_;
  std::chrono::steady_clock::time_point last_;

  friend class Claim;
};

namespace client {

// How the daemon's refusal starts when it has no descriptor left for a new
// client: a daemon that runs, which the client must not call absent.
inline constexpr std::string_view kCannotAccept = "cannot accept connections";

// True when a daemon holds "daemon.lock" in the state directory.
bool daemon_alive_at(const fs::path& state_dir);

// The daemon's status report, or an error sentence.
std::expected<proto::StatusReport, std::string> status(const config::Config& cfg);
std::expected<proto::StatusReport, std::string> status_at(const fs::path& socket, const fs::path& state_dir);

}  // namespace client

// A build that holds its slots, announced to the daemon. A keeper thread
// announces it again (acquire with running true, then started) whenever the
// daemon connection is missing or has ended, so a restarted daemon counts it.
//
// With Keeper::Caller the claim starts no thread while its connection
// lives: the caller waits on the socket itself (wants()/ready(), beside the
// build's child) and the keeper thread starts only once the connection is
// found ended. A claim made without a connection starts its keeper at once.
class Claim {
 public:
  enum class Keeper { Thread, Caller };
  Claim(const config::Config& cfg, std::optional<DaemonConn> conn, proto::AcquireReq req,
        Keeper keeper = Keeper::Thread);
  Claim(fs::path socket, fs::path state_dir, std::optional<DaemonConn> conn, proto::AcquireReq req,
        Keeper keeper = Keeper::Thread);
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

  // Keeper::Caller: the descriptor to wait on and for what (readable, and
  // writable while relayed output waits to go out); nothing once the keeper
  // thread has taken over or the claim is spent.
  std::optional<pollfd> wants();
  // The descriptor wants() named is ready: messages are read and dropped,
  // waiting output goes out, and a connection found ended hands the claim
  // to the keeper thread, which announces the build again.
  void ready(short revents);

  static constexpr std::chrono::milliseconds kSendLimit{2000};

 private:
  struct State;
  void start_keeper();
  void stop_keeper();
  std::shared_ptr<State> st_;
  std::thread keeper_;
};

}  // namespace kilnet::slots
