#include "slots/client.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peercred.hpp"
#include "platform/signals.hpp"
#include "slots/conn.hpp"

#include "config/config.hpp"
#include "util/channel.hpp"
#include "util/errno.hpp"

namespace kilnet::slots {

using namespace std::chrono_literals;
namespace fd_ = proto::from_daemon;
namespace td = proto::to_daemon;

static Clock::time_point deadline_after(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d.count() < 0) return now;
  if (d > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + d;
}

// How long a client looks for the greeting's answer before it sleeps.
constexpr std::chrono::microseconds kGreetingLook{300};

DaemonConn::DaemonConn(util::Fd fd) : fd_(std::move(fd)), last_(Clock::now()) {}

bool DaemonConn::closed() const { return !fd_ || ended_; }
int DaemonConn::fd() const { return fd_.get(); }

bool DaemonConn::fill() {
  if (!fd_ || ended_) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ended_ = true;
    told_ = false;
    end_ = n < 0 ? util::os_error_text(errno) : std::string();
    return false;
  }
}

void DaemonConn::look_briefly(std::chrono::microseconds limit) {
  const auto until = Clock::now() + limit;
  while (at_ == in_.size()) {
    const size_t had = in_.size();
    if (!fill() || in_.size() > had || Clock::now() >= until) return;
    // Whoever else is ready to run on this CPU (the daemon's thread among
    // them) goes first.
    ::sched_yield();
  }
}

Recv DaemonConn::recv(std::chrono::milliseconds wait) {
  if (!fd_) return RecvClosed{"daemon connection ended"};
  const auto deadline = deadline_after(wait);
  for (;;) {
    // Frames already read go first, even when the end has been seen after them.
    auto parsed = proto::frame::parse_frame(std::string_view(in_).substr(at_));
    if (!parsed) {
      in_.clear();
      at_ = 0;
      ended_ = told_ = true;
      return RecvClosed{parsed.error().message};
    }
    if (*parsed) {
      at_ += (*parsed)->used;
      // Frames are taken from the front without moving what follows each
      // time; the buffer is compacted once most of it has been taken.
      if (at_ == in_.size()) {
        in_.clear();
        at_ = 0;
      } else if (at_ >= 65536 && at_ * 2 >= in_.size()) {
        in_.erase(0, at_);
        at_ = 0;
      }
      last_ = Clock::now();
      return RecvFrame{std::move((*parsed)->frame)};
    }
    if (ended_) {
      if (told_) return RecvClosed{"daemon connection ended"};
      told_ = true;
      if (!end_.empty()) return RecvClosed{end_};
      if (at_ < in_.size()) return RecvClosed{proto::frame::ended_inside_frame().message};
      return RecvClosed{"daemon closed the connection"};
    }
    size_t had = in_.size();
    if (!fill()) continue;  // the end is told above
    if (in_.size() > had) continue;
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto now = Clock::now();
      if (now >= deadline) return RecvTimeout{};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ms = static_cast<int>(std::min<int64_t>(left, 1'000'000'000));
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) {
      ended_ = true;
      told_ = false;
      end_ = util::os_error_text(errno);
    }
  }
}

static std::expected<void, std::string> write_timed(int fd, const std::string& bytes,
                                                    std::chrono::milliseconds limit) {
  if (fd < 0) return std::unexpected(std::string("the daemon connection is closed"));
  auto n = sock::send_until(fd, bytes, deadline_after(limit));
  if (!n) return std::unexpected(std::string("cannot write to the daemon: ") + util::errno_text(n.error()));
  if (*n < bytes.size()) return std::unexpected(std::string("the daemon did not take the message in time"));
  return {};
}

std::expected<void, std::string> DaemonConn::send(const proto::ToDaemon& m, std::chrono::milliseconds limit) {
  std::string json = proto::encode(m);
  if (json.size() + 1 > proto::MAX_FRAME) return std::unexpected(proto::frame::too_big(json.size() + 1).message);
  return write_timed(fd_.get(), frame_bytes(1, std::nullopt, json), limit);
}

std::expected<void, std::string> DaemonConn::send_data(uint8_t stream, std::string_view bytes,
                                                       std::chrono::milliseconds limit) {
  std::string out;
  for (size_t off = 0; off < bytes.size(); off += proto::MAX_CHUNK)
    out += frame_bytes(2, stream, bytes.substr(off, proto::MAX_CHUNK));
  if (out.empty()) return {};
  return write_timed(fd_.get(), out, limit);
}

std::expected<DaemonConn, std::string> DaemonConn::connect_at(const fs::path& socket, const fs::path& state_dir,
                                                              std::chrono::milliseconds limit,
                                                              const std::optional<proto::ToDaemon>& then,
                                                              const std::function<void()>& meanwhile) {
  auto conn = reach(socket, state_dir, limit, then, meanwhile);
  if (!conn) return std::unexpected(std::move(conn.error().text));
  return std::move(*conn);
}

std::expected<DaemonConn, Unreached> DaemonConn::reach(const fs::path& socket, const fs::path& state_dir,
                                                       std::chrono::milliseconds limit,
                                                       const std::optional<proto::ToDaemon>& then,
                                                       const std::function<void()>& meanwhile) {
  using K = Unreached::Kind;
  auto fail = [](K kind, std::string text) { return std::unexpected(Unreached{kind, std::move(text)}); };
  // Made before connecting: the daemon's thread wakes on the connection and
  // reads at once, and finds the greeting there instead of sleeping again
  // until this process has encoded it.
  std::string out = frame_bytes(1, std::nullopt, proto::encode(td::Hello{proto::DAEMON_PROTO,
                                                                           static_cast<uint32_t>(getpid())}));
  std::optional<std::string> too_big;
  if (then) {
    std::string json = proto::encode(*then);
    if (json.size() + 1 > proto::MAX_FRAME)
      too_big = proto::frame::too_big(json.size() + 1).message;
    else
      out += frame_bytes(1, std::nullopt, json);
  }
  auto deadline = deadline_after(limit);
  int fd = -1;
  for (;;) {
    auto r = sock::connect_once(socket, deadline);
    if (r) {
      fd = *r;
      break;
    }
    // Waiting only makes sense while a daemon is starting up.
    const bool alive = client::daemon_alive_at(state_dir);
    if (Clock::now() >= deadline || !alive) {
      // A socket this user may not open is another user's.
      if (r.error().err == EACCES || r.error().err == EPERM) return fail(K::NotOurs, std::move(r.error().text));
      return fail(alive ? K::NotAnswering : K::NotRunning, std::move(r.error().text));
    }
    std::this_thread::sleep_for(150ms);
  }
  DaemonConn conn{util::Fd(fd)};
  // Nothing goes out (the working folder, the command) before the listener
  // is known to be this user's own.
  auto peer = platform::peer_credentials(fd);
  if (!peer) return fail(K::NotOurs, socket.native() + ": " + peer.error());
  if (peer->uid != ::geteuid()) {
    const std::string pid = peer->pid ? ", pid " + std::to_string(*peer->pid) : std::string();
    return fail(K::NotOurs, "the process listening on " + socket.native() + " belongs to another user (uid " +
                                std::to_string(peer->uid) + pid + "), not to this user's kilnet daemon: nothing was "
                                "sent to it");
  }
  if (too_big) return fail(K::Refused, std::move(*too_big));
  auto w = write_timed(fd, out, 5s);
  if (w && meanwhile) meanwhile();
  // A daemon answers the greeting at once, within some tens of
  // microseconds. A CPU left idle for that long takes longer than that
  // to wake this process again (about 0.1 ms on a virtual machine), so the
  // answer is looked for without sleeping first, for a bounded while.
  if (w) conn.look_briefly(kGreetingLook);
  Recv r = conn.recv(w ? 5s : 0ms);
  if (!w && !std::holds_alternative<RecvFrame>(r)) {
    // A daemon that refused the greeting may have closed before taking
    // all of it; what it said is still the better answer.
    return fail(K::NotAnswering, w.error());
  }
  if (std::holds_alternative<RecvTimeout>(r)) return fail(K::NotAnswering, "daemon did not answer");
  if (auto* c = std::get_if<RecvClosed>(&r)) return fail(K::NotAnswering, c->text);
  auto m = std::get<RecvFrame>(r).frame.decode<proto::FromDaemon>();
  if (!m) return fail(K::Refused, m.error().message);
  if (auto* e = std::get_if<fd_::Error>(&*m)) return fail(K::Refused, e->message);
  if (!w) return fail(K::NotAnswering, w.error());
  if (auto* wl = std::get_if<fd_::Welcome>(&*m)) {
    conn.version_ = wl->version;
    conn.node_ = wl->node;
    return conn;
  }
  return fail(K::Refused, "unexpected greeting " + proto::debug(*m));
}

namespace client {

bool daemon_alive_at(const fs::path& state_dir) {
  int fd = open((state_dir / "daemon.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // Another user's lock (in a state folder others can write to) says
  // nothing about this user's daemon.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return false;
  }
  bool alive;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    alive = false;
  } else {
    alive = errno == EWOULDBLOCK;
  }
  close(fd);
  return alive;
}

std::expected<proto::StatusReport, std::string> status_at(const fs::path& socket, const fs::path& state_dir) {
  auto conn = DaemonConn::connect_at(socket, state_dir, 300ms);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = conn->send(td::Status{}); !w) return std::unexpected(w.error());
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    Recv r = conn->recv(500ms);
    if (auto* c = std::get_if<RecvClosed>(&r)) return std::unexpected(c->text);
    auto* f = std::get_if<RecvFrame>(&r);
    if (!f) continue;
    auto m = f->frame.decode<proto::FromDaemon>();
    if (m)
      if (auto* s = std::get_if<fd_::Status>(&*m)) return s->report;
  }
  return std::unexpected(std::string("the daemon did not answer the status request"));
}

std::expected<proto::StatusReport, std::string> status(const config::Config& cfg) {
  return status_at(cfg.socket_path(), cfg.state_dir());
}

}  // namespace client

std::expected<DaemonConn, std::string> DaemonConn::connect(const config::Config& cfg,
                                                           std::chrono::milliseconds limit) {
  return connect_at(cfg.socket_path(), cfg.state_dir(), limit);
}

std::expected<DaemonConn, std::string> DaemonConn::connect(const config::Config& cfg, std::chrono::milliseconds limit,
                                                           const proto::ToDaemon& then,
                                                           const std::function<void()>& meanwhile) {
  return connect_at(cfg.socket_path(), cfg.state_dir(), limit, then, meanwhile);
}

// ---------------------------------------------------------------------------
// Claim

struct Claim::State {
  std::mutex mu;  // conn, child, outbox, skipped
  std::optional<DaemonConn> conn;
  std::optional<uint32_t> child;
  std::string outbox;    // whole frames not yet taken by the daemon
  uint64_t skipped = 0;  // output bytes not relayed while the daemon lagged
  bool spent = false;
  util::Channel<int> stop;  // closed to end the keeper at once
  fs::path socket;
  fs::path state_dir;
  proto::AcquireReq req;

  // Writes what the outbox holds until the deadline; a failed write drops
  // the connection so that the keeper announces the build again.
  void pump(Clock::time_point deadline) {
    if (!conn || outbox.empty()) return;
    auto n = sock::send_until(conn->fd(), outbox, deadline);
    if (!n) {
      drop();
      return;
    }
    outbox.erase(0, *n);
  }
  void drop() {
    conn.reset();
    outbox.clear();
    skipped = 0;
  }
  void queue_msg(const proto::ToDaemon& m) { outbox += frame_bytes(1, std::nullopt, proto::encode(m)); }
};

static std::string skipped_note(uint64_t n) {
  return "kilnet: [" + std::to_string(n) +
         " bytes of the build's output were not relayed: the daemon did not take them in time]\n";
}

Claim::Claim(fs::path socket, fs::path state_dir, std::optional<DaemonConn> conn, proto::AcquireReq req,
             Keeper keeper)
    : st_(std::make_shared<State>()) {
  st_->conn = std::move(conn);
  st_->socket = std::move(socket);
  st_->state_dir = std::move(state_dir);
  st_->req = std::move(req);
  if (keeper == Keeper::Thread || !st_->conn) start_keeper();
}

Claim::Claim(const config::Config& cfg, std::optional<DaemonConn> conn, proto::AcquireReq req, Keeper keeper)
    : Claim(cfg.socket_path(), cfg.state_dir(), std::move(conn), std::move(req), keeper) {}

// Reads and drops what the daemon sent (messages for a claim are not acted
// on, but must not pile up); false once the connection has ended.
static bool drain(DaemonConn& conn) {
  for (;;) {
    Recv r = conn.recv(0ms);
    if (std::holds_alternative<RecvTimeout>(r)) return true;
    if (std::holds_alternative<RecvClosed>(r)) return false;
  }
}

void Claim::start_keeper() {
  if (keeper_.joinable()) return;
  auto st = st_;
  // Signals are for the thread that runs the build (it holds Ctrl-Z back
  // while the build starts): the keeper takes none.
  platform::SignalsBlocked blocked;
  keeper_ = std::thread([st] {
    for (;;) {
      int ignored;
      if (st->stop.recv(ignored, 500ms) != util::Channel<int>::Recv::Timeout) return;
      {
        std::lock_guard lk(st->mu);
        if (st->conn && drain(*st->conn)) {
          st->pump(Clock::now());
          continue;
        }
      }
      auto fresh = DaemonConn::connect_at(st->socket, st->state_dir, 200ms);
      if (!fresh) continue;
      proto::AcquireReq again = st->req;
      again.running = true;
      if (!fresh->send(td::Acquire{again}, kSendLimit)) continue;
      std::lock_guard lk(st->mu);
      // The child pid is read under the same lock that `started` sets it
      // under, so a pid reported meanwhile is never lost.
      st->conn = std::move(*fresh);
      st->outbox.clear();
      st->skipped = 0;
      if (st->child) {
        st->queue_msg(td::Started{*st->child});
        st->pump(Clock::now() + kSendLimit);
      }
    }
  });
}

void Claim::stop_keeper() {
  st_->stop.close();
  if (keeper_.joinable()) keeper_.join();
}

Claim::~Claim() {
  stop_keeper();
  std::lock_guard lk(st_->mu);
  st_->conn.reset();
}

std::optional<pollfd> Claim::wants() {
  if (keeper_.joinable()) return std::nullopt;
  std::lock_guard lk(st_->mu);
  if (st_->spent || !st_->conn) return std::nullopt;
  short events = POLLIN;
  if (!st_->outbox.empty()) events |= POLLOUT;
  return pollfd{st_->conn->fd(), events, 0};
}

void Claim::ready(short revents) {
  if (keeper_.joinable()) return;
  {
    std::lock_guard lk(st_->mu);
    if (st_->spent || !st_->conn) return;
    if (revents & POLLOUT) st_->pump(Clock::now());
    if (st_->conn && drain(*st_->conn)) return;
    st_->drop();
  }
  // The daemon went away (killed, restarted): from here on the keeper
  // announces the build to whichever daemon comes next.
  start_keeper();
}

void Claim::started(uint32_t pid) {
  std::lock_guard lk(st_->mu);
  if (st_->spent) return;
  st_->child = pid;
  if (!st_->conn) return;
  st_->queue_msg(td::Started{pid});
  st_->pump(Clock::now() + kSendLimit);
}

void Claim::data(uint8_t stream, std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(st_->mu);
  if (st_->spent || !st_->conn) return;
  if (!st_->outbox.empty()) st_->pump(Clock::now());
  if (!st_->conn) return;
  if (!st_->outbox.empty()) {
    st_->skipped += bytes.size();
    return;
  }
  if (st_->skipped > 0) {
    st_->outbox += frame_bytes(2, 2, skipped_note(std::exchange(st_->skipped, 0)));
  }
  for (size_t off = 0; off < bytes.size(); off += proto::MAX_CHUNK)
    st_->outbox += frame_bytes(2, stream, bytes.substr(off, proto::MAX_CHUNK));
  st_->pump(Clock::now() + kSendLimit);
}

void Claim::abandon() {
  stop_keeper();
  std::lock_guard lk(st_->mu);
  if (st_->spent) return;
  st_->spent = true;
  if (st_->conn) {
    // Our end of the stream ends; the daemon drops the job, then closes its
    // end, which the reader sees. Until then the build's child stays
    // unreaped, so a stop the daemon sends it reaches nobody else.
    ::shutdown(st_->conn->fd(), SHUT_WR);
    auto until = Clock::now() + kSendLimit;
    while (Clock::now() < until && !std::holds_alternative<RecvClosed>(st_->conn->recv(50ms))) {
    }
  }
  st_->conn.reset();
}

void Claim::finish(int32_t code) {
  stop_keeper();
  std::lock_guard lk(st_->mu);
  if (st_->spent) return;
  st_->spent = true;
  if (st_->conn) {
    // Followers learn of output that never reached them before they learn the end.
    if (st_->skipped > 0) st_->outbox += frame_bytes(2, 2, skipped_note(std::exchange(st_->skipped, 0)));
    st_->queue_msg(td::Finished{code});
    st_->pump(Clock::now() + 2 * kSendLimit);
  }
  st_->conn.reset();
}

}  // namespace kilnet::slots
