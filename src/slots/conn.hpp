#pragma once
// The daemon's per-connection machinery: Unix-socket helpers shared with the
// client, the bounded outgoing queue of each connection, and the output a
// leader keeps for late followers.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/msg.hpp"
#include "util/fd.hpp"

namespace kilnet::slots {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Unix-domain sockets.
namespace sock {

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The socket address of a path; refuses a path that sun_path cannot hold
// rather than binding or connecting to a truncated one.
std::expected<Address, std::string> address(const fs::path& path);

struct Error {
  int err = 0;       // errno, or 0 when the failure is not a system error
  std::string text;  // a complete sentence
};

// One non-blocking connection attempt, waiting for completion until the
// deadline. The result is a blocking, close-on-exec stream socket. A full
// accept backlog fails at once with EAGAIN instead of blocking.
std::expected<int, Error> connect_once(const fs::path& path, Clock::time_point deadline);

// What is at a socket path: nothing, something that is not a socket, a socket
// nobody listens on (left behind by a crashed daemon), or a live listener.
enum class PathState { Missing, NotSocket, Stale, Live };
PathState probe(const fs::path& path);

// A listening socket bound at path (close-on-exec). The caller removes stale
// sockets first; an occupied path fails with the bind error.
std::expected<int, std::string> listen_at(const fs::path& path, int backlog);

// The next connection, close-on-exec; -1 with errno on failure.
int accept_conn(int listen_fd);

// Writes as much of bytes as the peer takes before the deadline without
// raising SIGPIPE. Returns the number of bytes written, or the errno of a
// failed write (EAGAIN is not a failure: it ends the attempt).
std::expected<size_t, int> send_until(int fd, std::string_view bytes, Clock::time_point deadline);

}  // namespace sock

// One whole frame as bytes on the wire: length, kind, stream id, payload.
std::string frame_bytes(uint8_t kind, std::optional<uint8_t> stream, std::string_view payload);

// ---------------------------------------------------------------------------
// Outgoing items of one connection.
using Bytes = std::shared_ptr<const std::string>;
class Spool;
class OutQueue;

struct Out {
  enum class Kind { Msg, Data, Spool };
  Kind kind = Kind::Msg;
  proto::FromDaemon msg;  // Kind::Msg
  uint8_t stream = 0;     // Kind::Data
  Bytes bytes;            // Kind::Data
  std::shared_ptr<Spool> spool;  // Kind::Spool: all of it, from `offset` on
  uint64_t offset = 0;

  static Out message(proto::FromDaemon m) { return Out{Kind::Msg, std::move(m), 0, nullptr, nullptr, 0}; }
  static Out data(uint8_t stream, Bytes b) {
    return Out{Kind::Data, proto::from_daemon::Ping{}, stream, std::move(b), nullptr, 0};
  }
};

// Everything bound for one client, in order. Its own thread writes the
// answers to the client's requests itself, right after handling them, as far
// as the socket takes them without waiting; what others send (a leader's
// output, a grant made by another client's release, the ticker's messages)
// waits here for the connection's writer thread. One writer at a time, and
// always from the head of the queue, so nothing overtakes or splits an earlier
// message. Messages are never dropped. Data is capped: a client that stops
// reading (a stopped terminal, a pager) would otherwise make the daemon hold
// the rest of a leader's output for it. Past the cap, data items are dropped
// until the queue has drained; then one stream-2 note with the count is
// delivered, exactly where the gap is.
class OutQueue {
 public:
  static constexpr uint64_t kDefaultCap = 32ull << 20;

  explicit OutQueue(uint64_t cap = kDefaultCap) : cap_(cap) {}

  void msg(proto::FromDaemon m);
  // A periodic message (queue position, keep-alive): skipped while the client
  // has not taken what is already queued, so a stopped client costs nothing.
  void periodic(proto::FromDaemon m);
  void data(uint8_t stream, Bytes bytes);
  // A leader's whole output, sent at the client's pace; what is queued after
  // it waits until the spool is sealed and all of it has been sent.
  void spool(std::shared_ptr<Spool> sp);
  // The spool at the head has more to send.
  void poke();
  // Later sends are ignored; queued items are still handed to the writer.
  // A writer that was never started is not started any more.
  void close();

  // The writer thread is started by `start` (once, under the queue's lock)
  // when there is something for it: at the first item queued while the
  // connection's own thread neither holds nor writes, or at start_writer().
  // Until then a client that nobody else talks to costs no thread's turn.
  void start_writer_by(std::function<void()> start);
  void start_writer();

  // The connection's own thread, around the handling of one request: while
  // held, the writer thread leaves the queue alone; release() then writes
  // what is queued on the calling thread without waiting for room, and
  // answers whether anything is left for a writer thread.
  void hold();
  bool release(int fd);

  // The writer thread's body: delivers until the queue is closed and drained
  // or a write fails. Never closes fd.
  void write_loop(int fd);

 private:
  enum class Pump { Empty, Full, Failed };
  // Sends what the spool at the head has from its offset on; pops it when
  // sealed and sent. Called by the writer thread only.
  Pump pump_spool(int fd);
  // Something can be written now (a spool at the head may have to wait).
  bool ready() const;
  // The message behind the spool at the head may be written before the
  // rest of the spool.
  bool message_may_pass() const;
  // Writes from the head of the queue until it is empty, the socket is full
  // (only when !block) or a write fails. The caller owns writing_.
  Pump pump(int fd, bool block);
  bool has_work() const { return !partial_.empty() || !items_.empty(); }
  void wake_writer();
  void fail();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Out> items_;
  std::string partial_;  // the unwritten rest of the item being written
  uint64_t cap_;
  uint64_t queued_ = 0;    // data bytes in items_
  bool dropping_ = false;  // dropping until the queue drains
  uint64_t pending_note_ = 0;
  bool closed_ = false;
  std::function<void()> starter_;  // the writer, not started yet
  bool failed_ = false;   // a write failed: nothing more reaches this client
  bool held_ = false;     // the connection's thread is handling a request
  bool writing_ = false;  // someone is writing to the socket
};

std::string dropped_note(uint64_t bytes);  // the note for data dropped before delivery
// The error a follower hears where its leader's output stops being kept.
std::string spool_failed_note(const std::string& why);

// ---------------------------------------------------------------------------
// The output of a leader for its followers: a file in the state folder that
// holds it as the data frames a follower receives, so that every follower,
// however slow or late, gets all of it from the first byte while the daemon's
// memory holds none of it. The file has no name (or loses it at once), so it
// goes with the last descriptor: with the job, or with a killed daemon.
class Spool {
 public:
  // A spool that cannot keep anything (no file) fails at its first byte:
  // its followers then hear that the output could not be kept.
  static std::shared_ptr<Spool> create(const fs::path& dir);
  // Removes names left by a daemon killed between creating and unlinking one.
  static void clean_leftovers(const fs::path& dir);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The leader's connection thread, the only writer.
  void append(uint8_t stream, std::string_view bytes);
  // No more output will come (the leader finished or went away).
  void seal();

  // Readers wake their writer thread through this queue when more is there.
  void watch(const std::shared_ptr<OutQueue>& q);

  struct State {
    uint64_t size = 0;   // bytes of whole frames written
    bool sealed = false;
    std::string error;   // why nothing past `size` will ever come
  };
  State state() const;
  int fd() const { return fd_.get(); }

 private:
  Spool() = default;
  void wake();

  util::Fd fd_;
  mutable std::mutex m_;
  State st_;
  std::vector<std::weak_ptr<OutQueue>> watchers_;
};

}  // namespace kilnet::slots
