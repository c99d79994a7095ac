// The requester's side of an agent session: greeting, framed messages with
// time limits, the probe and status questions, and closing.
#include "remote/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/errno.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"


namespace kilnet::remote {

namespace {

using namespace std::chrono_literals;

// How long an error text waits for the agent's (or ssh's) last standard-error
// lines once the connection has ended: ssh prints its complaint and closes
// both pipes at about the same moment, and the stderr thread may not have
// stored it yet when the reader sees the end.
constexpr auto kStderrGrace = 250ms;
// How long a connection that ended before the welcome waits for ssh's exit
// code: ssh exits as soon as the command it ran has.
constexpr auto kExitGrace = 2s;
// How long an agent (or the ssh in front of it) may take none of what is
// sent before the session counts it lost: a wedged node must not hold a
// write, and so the requester, for ever.
constexpr auto kSendStall = 60s;

// What an agent's first bytes must look like: a length within the limit and
// a known kind. Anything else is not the agent speaking but something before
// it, nearly always a shell startup file that prints on every login.
bool frame_head(std::string_view head) {
  if (head.size() < 5) return head.empty() || head[0] == '\0';
  const auto* u = reinterpret_cast<const unsigned char*>(head.data());
  const uint32_t n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  return n >= 1 && n <= proto::MAX_FRAME && (u[4] == 1 || u[4] == 2);
}

// Reads up to `want` bytes, fewer only at the end of the stream.
std::expected<void, std::string> read_some(int fd, std::string& into, size_t want, std::atomic<uint64_t>& heard) {
  while (into.size() < want) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - into.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(util::errno_text(errno)));
    if (n == 0) break;
    heard.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    into.append(buf, static_cast<size_t>(n));
  }
  return {};
}

// Where the agent's first frame begins among bytes a shell printed before
// it: at a NUL that starts a plausible frame head (a frame's length is below
// 2^24, so its first byte is always 0, and a message frame's JSON starts
// with "{"). Shell text holds no NUL in practice.
size_t agent_start(std::string_view seen) {
  const auto* u = reinterpret_cast<const unsigned char*>(seen.data());
  for (size_t i = 0; i < seen.size(); ++i) {
    if (u[i] != 0) continue;
    const size_t k = seen.size() - i;
    if (k >= 4) {
      const uint32_t n = (uint32_t{u[i]} << 24) | (uint32_t{u[i + 1]} << 16) | (uint32_t{u[i + 2]} << 8) | u[i + 3];
      if (n < 1 || n > proto::MAX_FRAME) continue;
    }
    if (k >= 5 && u[i + 4] != 1 && u[i + 4] != 2) continue;
    if (k >= 6 && u[i + 4] == 1 && u[i + 5] != '{') continue;
    return i;
  }
  return seen.size();
}

std::string shell_chatter(int fd, std::string seen) {
  // What else the shell printed and is already there, for the quote; the
  // agent's own frames behind it are left out of the quote, and once they
  // begin nothing more of the shell's can follow.
  for (int i = 0; i < 8 && seen.size() < 512 && agent_start(seen) == seen.size(); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, 512 - seen.size()));
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  seen.resize(agent_start(seen));
  return fmt::format(
      "its shell printed {} before the agent spoke; kilnet talks over ssh's standard output, so the node's shell "
      "startup files (~/.bashrc, ~/.profile and the like) must print nothing for non-interactive logins",
      util::quoted(util::clip(util::lossy_utf8(seen), 120)));
}

// The first frame, read apart so that bytes which are not one can be shown.
std::expected<std::optional<proto::Frame>, std::string> first_frame(int fd, std::atomic<uint64_t>& heard) {
  std::string head;
  if (auto r = read_some(fd, head, 5, heard); !r) return std::unexpected(r.error());
  if (head.empty()) return std::nullopt;
  if (!frame_head(head)) return std::unexpected(shell_chatter(fd, std::move(head)));
  if (head.size() < 5) return std::unexpected(proto::frame::ended_inside_frame().message);
  const auto* u = reinterpret_cast<const unsigned char*>(head.data());
  const size_t whole = 4 + ((size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3]);
  if (auto r = read_some(fd, head, whole, heard); !r) return std::unexpected(r.error());
  auto parsed = proto::frame::parse_frame(head);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!*parsed) return std::unexpected(proto::frame::ended_inside_frame().message);
  return std::move((*parsed)->frame);
}

// Frames read ahead of the event loop: with the 256 KiB data frames of an
// artifact, a few MiB.
constexpr size_t kBacklog = 16;

void reader_thread(transport::Fd fd, std::shared_ptr<Frames> frames, std::shared_ptr<std::atomic<uint64_t>> heard) {
  auto first = first_frame(fd.get(), *heard);
  if (!first) {
    frames->send(std::unexpected(first.error()));
  } else if (!*first) {
    frames->send(std::unexpected(std::string("connection closed")));
  } else {
    frames->send(std::move(**first));
    for (;;) {
      auto f = proto::frame::read_frame(fd.get(), heard.get());
      if (!f) {
        frames->send(std::unexpected(f.error().message));
        break;
      }
      if (!*f) {
        frames->send(std::unexpected(std::string("connection closed")));
        break;
      }
      // A node that sends faster than this side lands its artifacts waits
      // in its pipe, not in this process's memory.
      frames->send_within(std::move(**f), kBacklog);
    }
  }
  fd.reset();
  frames->close();
}

std::string whole_seconds(std::chrono::milliseconds t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

}  // namespace

std::expected<Session, std::string> Session::open(transport::Transport& transport, std::chrono::milliseconds timeout,
                                                  const SlowNote& slow) {
  auto s = start(transport);
  if (!s) return s;
  if (auto w = s->welcomed(timeout, slow); !w) return std::unexpected(w.error());
  return s;
}

std::expected<void, std::string> Session::connect() {
  auto conn = transport_->open();
  if (!conn) return std::unexpected(fmt::format("{}: cannot connect ({}): {}", node_, describe_, conn.error()));
  if (frames_) frames_->close();
  frames_ = std::make_shared<Frames>();
  std::thread(reader_thread, std::move(conn->reader), frames_, heard_bytes_).detach();
  child_ = std::move(conn->child);
  writer_ = std::move(conn->writer);
  if (int fl = ::fcntl(writer_.get(), F_GETFL); fl >= 0) (void)::fcntl(writer_.get(), F_SETFL, fl | O_NONBLOCK);
  diag_ = conn->diag;
  heard_ = false;
  ended_ = false;
  hello_failed_.reset();
  return {};
}

std::expected<Session, std::string> Session::start(transport::Transport& transport) {
  Session s;
  s.transport_ = &transport;
  s.node_ = transport.node();
  s.describe_ = transport.describe();
  if (auto c = s.connect(); !c) return std::unexpected(c.error());
  (void)s.send(proto::to_agent::Hello{proto::AGENT_PROTO, std::string(proto::VERSION)});
  return s;
}

std::expected<void, std::string> Session::welcomed(std::chrono::milliseconds timeout, const SlowNote& slow) {
  if (welcomed_) return {};
  const auto begun = std::chrono::steady_clock::now();
  // Said once, however many connections the wait takes.
  bool told = false;
  // A connection that is not made is given up sooner than the wait says.
  std::string limit;
  if (auto c = transport_ ? transport_->connect_limit() : std::nullopt; c && *c < timeout)
    limit = fmt::format(" (ssh gives up connecting after {}s)", c->count());
  const SlowNote once = slow ? SlowNote([&](const std::string& line) {
    if (!std::exchange(told, true)) slow(line + limit);
  })
                             : SlowNote();
  // An agent (or ssh) that is already gone breaks the pipe before it is
  // heard: its end of the stream, its complaint and whatever it said before
  // leaving (an error, another version) say more than EPIPE.
  auto msg = recv_msg_since(begun, timeout, once);
  for (int tries = 1; !msg && !heard_ && transport_ && transport::dropped_before_auth(util::join(diag_.lines(), "\n"));
       ++tries) {
    // Nothing reached the node: the same greeting on a new connection.
    const auto pause = transport::retry_pause(tries);
    if (tries >= transport::CONNECT_TRIES || std::chrono::steady_clock::now() + pause >= begun + timeout)
      return std::unexpected(fmt::format(
          "{} (tried {} times: the node's sshd dropped each connection before authentication)", msg.error(), tries));
    std::this_thread::sleep_for(pause);
    if (auto c = connect(); !c) return std::unexpected(c.error());
    const auto again = std::move(sent_early_);
    for (const auto& m : again) (void)send(m);
    msg = recv_msg_since(begun, timeout, once);
  }
  if (!msg) {
    if (auto why = not_started(msg.error())) return std::unexpected(*why);
    return std::unexpected(msg.error());
  }
  if (auto* w = std::get_if<proto::from_agent::Welcome>(&*msg)) {
    if (w->proto == proto::AGENT_PROTO) {
      if (hello_failed_) return std::unexpected(*hello_failed_);
      agent_version_ = w->version;
      welcomed_ = true;
      transport_ = nullptr;
      sent_early_.clear();
      return {};
    }
    return std::unexpected(fmt::format(
        "{}: its kilnet is {} (protocol {}), this one {} (protocol {}) \u2014 run `kilnet --install-node {}`", node_,
        util::escaped_clip(w->version, 100), w->proto, proto::VERSION, proto::AGENT_PROTO, node_));
  }
  if (auto* e = std::get_if<proto::from_agent::Error>(&*msg))
    return std::unexpected(fmt::format("{}: {}", node_, util::escaped_clip(e->message)));
  return std::unexpected(fmt::format("{}: unexpected greeting {}", node_, proto::debug(*msg)));
}

// ssh passes on the exit code of the command it ran: a shell there exits
// 127 when it finds no program to start, 126 when the file cannot be run.
// Either way the node was reached and it is kilnet that is missing.
std::optional<std::string> Session::not_started(std::string_view error) {
  // A shell that printed at login has an agent behind it, still running.
  if (!ended_ || reached_without_kilnet(error) || !child_.wait_timeout(kExitGrace)) return std::nullopt;
  const auto code = child_.exit_code();
  if (code == 127) return fmt::format("{}: {} (kilnet --install-node {})", node_, NOT_INSTALLED, node_);
  if (code == 126) {
    std::string why = util::escaped(diag_.summary());
    return fmt::format("{}: kilnet there cannot be run{} (kilnet --install-node {})", node_,
                       why.empty() ? "" : ": " + why, node_);
  }
  return std::nullopt;
}

bool reached_without_kilnet(std::string_view error) {
  return error.find(NOT_INSTALLED) != std::string_view::npos ||
         error.find("kilnet there cannot be run") != std::string_view::npos ||
         error.find(" before the agent spoke; ") != std::string_view::npos;
}

Session::~Session() { shut(); }

void Session::shut() {
  writer_.reset();
  child_.kill();
  if (frames_) frames_->close();
}

std::string Session::lost(std::string_view what) const {
  // A decoder's text may quote a whole frame of the node's: clipped, as
  // each kept stderr line is.
  std::string text = fmt::format("{}: {} ({})", node_, util::clip(what, 1000), describe_);
  if (auto s = diag_.summary(); !s.empty()) text += ": " + s;
  // Parts of it (decoder texts quoting the node's JSON, its stderr) are the
  // node's words.
  return util::escaped(text);
}

std::expected<void, std::string> Session::send(const proto::ToAgent& msg) {
  const bool early = !welcomed_ && transport_;
  if (early) sent_early_.push_back(msg);
  auto w = proto::frame::write_msg(writer_.get(), msg, kSendStall);
  if (w) return {};
  // Before the welcome a failed write is the connection gone: the wait for
  // the welcome says why, or makes the connection again and sends it anew.
  if (early) {
    if (!hello_failed_) hello_failed_ = lost("write failed: " + w.error().message);
    return {};
  }
  return std::unexpected(lost("write failed: " + w.error().message));
}

std::expected<std::optional<proto::Frame>, std::string> Session::recv(std::chrono::milliseconds timeout) {
  std::expected<proto::Frame, std::string> item = std::unexpected(std::string());
  switch (frames_->recv(item, timeout)) {
    case Frames::Recv::Timeout:
      return std::nullopt;
    case Frames::Recv::Closed:
      ended_ = true;
      diag_.wait_finished(kStderrGrace);
      return std::unexpected(lost("connection closed"));
    case Frames::Recv::Item:
      break;
  }
  if (item) heard_ = true;
  if (!item) {
    // Later calls see the closed channel and say "connection closed".
    frames_->close();
    ended_ = true;
    diag_.wait_finished(kStderrGrace);
    return std::unexpected(lost(item.error()));
  }
  return std::move(*item);
}

std::expected<proto::FromAgent, std::string> Session::recv_msg(std::chrono::milliseconds timeout,
                                                               const SlowNote& slow) {
  return recv_msg_since(std::chrono::steady_clock::now(), timeout, slow);
}

std::expected<proto::FromAgent, std::string> Session::recv_msg_since(std::chrono::steady_clock::time_point start,
                                                                     std::chrono::milliseconds timeout,
                                                                     const SlowNote& slow) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = start + timeout;
  bool told = !slow || timeout <= SLOW_WAIT;
  for (;;) {
    const auto until = told ? deadline : start + SLOW_WAIT;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left < 0ms) left = 0ms;
    auto f = recv(left);
    if (!f) return std::unexpected(f.error());
    if (!*f && !told) {
      told = true;
      slow(fmt::format("{}: no answer yet after {}s ({}); waiting up to {}s", node_, whole_seconds(SLOW_WAIT),
                       describe_, whole_seconds(timeout)));
      continue;
    }
    if (!*f) return std::unexpected(lost("no answer within " + whole_seconds(timeout) + "s"));
    if (!(*f)->is_msg()) continue;
    auto m = (*f)->decode<proto::FromAgent>();
    if (!m) return std::unexpected(lost(m.error().message));
    return std::move(*m);
  }
}

std::expected<proto::NodeInfo, std::string> Session::probe() {
  if (auto s = send(proto::to_agent::Probe{}); !s) return std::unexpected(s.error());
  auto m = recv_msg(30s);
  if (!m) return std::unexpected(m.error());
  if (auto* i = std::get_if<proto::from_agent::Info>(&*m)) return std::move(i->info);
  if (auto* e = std::get_if<proto::from_agent::Error>(&*m)) return std::unexpected(util::escaped_clip(e->message));
  return std::unexpected("unexpected " + proto::debug(*m));
}

std::expected<proto::StatusReport, std::string> Session::status() {
  if (auto s = send(proto::to_agent::Status{}); !s) return std::unexpected(s.error());
  auto m = recv_msg(15s);
  if (!m) return std::unexpected(m.error());
  if (auto* r = std::get_if<proto::from_agent::Status>(&*m)) return std::move(r->report);
  if (auto* e = std::get_if<proto::from_agent::Error>(&*m)) return std::unexpected(util::escaped_clip(e->message));
  return std::unexpected("unexpected " + proto::debug(*m));
}

void Session::close() && {
  (void)send(proto::to_agent::Ack{});
  writer_.reset();
  child_.wait_timeout(10s);
  shut();
}

}  // namespace kilnet::remote
