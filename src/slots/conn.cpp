#include "slots/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

#include "platform/sockets.hpp"
#include "platform/tmpfile.hpp"
#include "proto/frame.hpp"
#include "util/errno.hpp"

namespace kilnet::slots {

namespace sock {

std::expected<Address, std::string> address(const fs::path& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty()) return std::unexpected(std::string("the socket path is empty"));
  if (p.size() >= sizeof(a.addr.sun_path))
    return std::unexpected("the socket path " + p + " is " + std::to_string(p.size()) +
                           " bytes long; a Unix socket address holds at most " +
                           std::to_string(sizeof(a.addr.sun_path) - 1));
  if (p.find('\0') != std::string::npos)
    return std::unexpected("the socket path " + p + " contains a NUL byte");
  std::memcpy(a.addr.sun_path, p.data(), p.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return a;
}

static int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

static bool set_blocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

std::expected<int, Error> connect_once(const fs::path& path, Clock::time_point deadline) {
  auto addr = address(path);
  if (!addr) return std::unexpected(Error{0, "cannot connect: " + addr.error()});
  auto fail = [&](int e) {
    return std::unexpected(Error{e, "cannot connect to " + path.native() + ": " + util::errno_text(e)});
  };
  int fd = platform::unix_stream_socket(true);
  if (fd < 0) return fail(errno);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int n = poll(&p, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        close(fd);
        return fail(ETIMEDOUT);
      }
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      close(fd);
      return fail(soerr);
    }
  } else if (rc != 0) {
    int e = errno;
    close(fd);
    return fail(e);
  }
  if (!set_blocking(fd)) {
    int e = errno;
    close(fd);
    return fail(e);
  }
  return fd;
}

PathState probe(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathState::Missing : PathState::NotSocket;
  if (!S_ISSOCK(st.st_mode)) return PathState::NotSocket;
  auto fd = connect_once(path, Clock::now() + std::chrono::milliseconds(200));
  if (fd) {
    close(*fd);
    return PathState::Live;
  }
  // Only a refused connection proves nobody listens; a full backlog or a
  // slow answer means somebody does.
  return fd.error().err == ECONNREFUSED ? PathState::Stale : PathState::Live;
}

std::expected<int, std::string> listen_at(const fs::path& path, int backlog) {
  auto addr = address(path);
  if (!addr) return std::unexpected("cannot bind " + path.native() + ": " + addr.error());
  int fd = platform::unix_stream_socket(false);
  if (fd < 0) return std::unexpected("cannot bind " + path.native() + ": " + util::errno_text(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0 || listen(fd, backlog) != 0) {
    int e = errno;
    close(fd);
    return std::unexpected("cannot bind " + path.native() + ": " + util::errno_text(e));
  }
  return fd;
}

int accept_conn(int listen_fd) { return platform::accept_cloexec(listen_fd); }

std::expected<size_t, int> send_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = platform::send_nosignal(fd, bytes.data() + done, bytes.size() - done, false);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = remaining_ms(deadline);
      if (wait == 0) break;
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return std::unexpected(errno);
      continue;
    }
    return std::unexpected(n < 0 ? errno : EPIPE);
  }
  return done;
}

}  // namespace sock

std::string frame_bytes(uint8_t kind, std::optional<uint8_t> stream, std::string_view payload) {
  uint64_t n = 1 + (stream ? 1 : 0) + payload.size();
  std::string out;
  out.reserve(4 + n);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.push_back(static_cast<char>(kind));
  if (stream) out.push_back(static_cast<char>(*stream));
  out.append(payload);
  return out;
}

// ---------------------------------------------------------------------------

void OutQueue::wake_writer() {
  // The writer waits while the queue is held or written by someone else;
  // whoever holds or writes looks at the queue again when done.
  if (held_ || writing_) return;
  if (starter_ && !closed_) std::exchange(starter_, nullptr)();
  cv_.notify_all();
}

void OutQueue::start_writer_by(std::function<void()> start) {
  std::lock_guard lk(m_);
  if (closed_) return;
  starter_ = std::move(start);
  if (has_work()) wake_writer();
}

void OutQueue::start_writer() {
  std::lock_guard lk(m_);
  if (starter_ && !closed_) std::exchange(starter_, nullptr)();
}

void OutQueue::msg(proto::FromDaemon m) {
  std::lock_guard lk(m_);
  if (closed_) return;
  items_.push_back(Out::message(std::move(m)));
  wake_writer();
}

void OutQueue::periodic(proto::FromDaemon m) {
  std::lock_guard lk(m_);
  if (closed_ || has_work() || writing_) return;
  items_.push_back(Out::message(std::move(m)));
  wake_writer();
}

void OutQueue::data(uint8_t stream, Bytes bytes) {
  if (!bytes || bytes->empty()) return;
  std::lock_guard lk(m_);
  if (closed_) return;
  uint64_t n = bytes->size();
  // One item larger than the whole cap still goes through an empty queue, so
  // a drop is always followed by a drain that reports it.
  if (dropping_ || (queued_ > 0 && queued_ + n > cap_)) {
    dropping_ = true;
    pending_note_ += n;
    return;
  }
  queued_ += n;
  items_.push_back(Out::data(stream, std::move(bytes)));
  wake_writer();
}

void OutQueue::spool(std::shared_ptr<Spool> sp) {
  if (!sp) return;
  std::lock_guard lk(m_);
  if (closed_) return;
  items_.push_back(Out{Out::Kind::Spool, proto::from_daemon::Ping{}, 0, nullptr, std::move(sp), 0});
  wake_writer();
}

void OutQueue::poke() {
  std::lock_guard lk(m_);
  wake_writer();
}

bool OutQueue::message_may_pass() const {
  if (items_.size() < 2 || items_.front().kind != Out::Kind::Spool || items_[1].kind != Out::Kind::Msg) return false;
  // The end of a leader's output is sealed before the messages that must
  // come after it (leader_done, leader_lost) are queued: a message behind
  // an open spool that has been sent up to a frame boundary may go first.
  const Spool::State st = items_.front().spool->state();
  return items_.front().offset == st.size && !st.sealed && st.error.empty();
}

bool OutQueue::ready() const {
  if (!partial_.empty()) return true;
  if (items_.empty()) return false;
  const Out& head = items_.front();
  if (head.kind != Out::Kind::Spool) return true;
  const Spool::State st = head.spool->state();
  return head.offset < st.size || st.sealed || !st.error.empty() || message_may_pass();
}

void OutQueue::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  starter_ = nullptr;
  cv_.notify_all();
}

void OutQueue::fail() {
  failed_ = true;
  closed_ = true;
  items_.clear();
  partial_.clear();
  queued_ = 0;
  cv_.notify_all();
}

namespace {

// An item as frames on the wire; nothing for a message too large for a frame.
std::optional<std::string> wire_bytes(const Out& item) {
  if (item.kind == Out::Kind::Msg) {
    std::string json = proto::encode(item.msg);
    if (json.size() + 1 > proto::MAX_FRAME) return std::nullopt;
    return frame_bytes(1, std::nullopt, json);
  }
  std::string out;
  std::string_view rest = *item.bytes;
  out.reserve(rest.size() + 6 * (rest.size() / proto::MAX_CHUNK + 1));
  while (!rest.empty()) {
    const size_t take = std::min<size_t>(rest.size(), proto::MAX_CHUNK);
    out += frame_bytes(2, item.stream, rest.substr(0, take));
    rest.remove_prefix(take);
  }
  return out;
}

}  // namespace

OutQueue::Pump OutQueue::pump(int fd, bool block) {
  // Items queued together go out in one write, up to about this much.
  constexpr size_t kBatch = 256 * 1024;
  std::string buf;
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (failed_) return Pump::Failed;
      buf.swap(partial_);
      partial_.clear();
    }
    for (;;) {
      std::optional<Out> item;
      uint64_t note = 0;
      {
        std::lock_guard lk(m_);
        if (buf.size() >= kBatch || items_.empty()) break;
        if (items_.front().kind == Out::Kind::Spool) {
          if (!message_may_pass()) break;
          item = std::move(items_[1]);
          items_.erase(items_.begin() + 1);
        } else {
          item = std::move(items_.front());
          items_.pop_front();
        }
        if (item->kind == Out::Kind::Data) {
          queued_ -= item->bytes->size();
          // The last data queued before the drop is on its way: the note
          // goes right after it.
          if (dropping_ && queued_ == 0) {
            dropping_ = false;
            note = std::exchange(pending_note_, 0);
          }
        }
      }
      // Encoded outside the lock: senders hold the daemon's mutex.
      auto bytes = wire_bytes(*item);
      if (!bytes) return Pump::Failed;
      buf += *bytes;
      if (note) buf += frame_bytes(2, 2, dropped_note(note));
    }
    if (buf.empty()) {
      {
        std::lock_guard lk(m_);
        if (items_.empty() || items_.front().kind != Out::Kind::Spool) return Pump::Empty;
      }
      // A spool is sent by the writer thread alone: it may wait for the
      // client as long as the client takes.
      if (!block) return Pump::Full;
      const Pump p = pump_spool(fd);
      if (p != Pump::Full) return p;
      continue;  // the spool is done: what was queued after it is next
    }
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = platform::send_nosignal(fd, buf.data() + done, buf.size() - done, block);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::lock_guard lk(m_);
        partial_ = buf.substr(done);
        return Pump::Full;
      }
      return Pump::Failed;
    }
    buf.clear();
  }
}

OutQueue::Pump OutQueue::pump_spool(int fd) {
  for (;;) {
    std::shared_ptr<Spool> sp;
    uint64_t off;
    {
      std::lock_guard lk(m_);
      if (failed_) return Pump::Failed;
      if (items_.empty() || items_.front().kind != Out::Kind::Spool) return Pump::Full;
      sp = items_.front().spool;
      off = items_.front().offset;
    }
    const Spool::State st = sp->state();
    if (off < st.size) {
      off_t pos = static_cast<off_t>(off);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(st.size - off, 1u << 20));
      const ssize_t n = platform::send_file(fd, sp->fd(), &pos, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Pump::Failed;
      std::lock_guard lk(m_);
      if (failed_) return Pump::Failed;
      items_.front().offset += static_cast<uint64_t>(n);
      continue;
    }
    std::lock_guard lk(m_);
    if (failed_) return Pump::Failed;
    if (!st.error.empty()) {
      // Everything that was kept has been sent; the client must not take
      // what follows for the whole output.
      items_.front() = Out::message(proto::from_daemon::Error{spool_failed_note(st.error)});
      return Pump::Full;
    }
    if (st.sealed) {
      items_.pop_front();
      return Pump::Full;
    }
    if (message_may_pass()) return Pump::Full;
    return Pump::Empty;  // more will come: the writer waits for a poke
  }
}

void OutQueue::hold() {
  std::lock_guard lk(m_);
  held_ = true;
}

bool OutQueue::release(int fd) {
  {
    std::lock_guard lk(m_);
    held_ = false;
    if (failed_) return false;
    if (writing_ || !has_work()) {
      if (has_work()) cv_.notify_all();
      return has_work();
    }
    writing_ = true;
  }
  const Pump p = pump(fd, false);
  std::lock_guard lk(m_);
  writing_ = false;
  // Nothing more can reach this client: later sends are ignored and the
  // reader notices the end at its next read.
  if (p == Pump::Failed) fail();
  if (has_work()) cv_.notify_all();
  return has_work();
}

void OutQueue::write_loop(int fd) {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return failed_ || (!held_ && !writing_ && (ready() || closed_)); });
    // A closed connection does not wait for more of a spool.
    if (failed_ || !ready()) return;
    writing_ = true;
    lk.unlock();
    const Pump p = pump(fd, true);
    lk.lock();
    writing_ = false;
    if (p == Pump::Failed) fail();
  }
}

std::string dropped_note(uint64_t bytes) {
  return "kilnet: [" + std::to_string(bytes) +
         " bytes of the build's output were dropped while this client was not reading]\n";
}


// ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kSpoolPrefix = "spool.";
}

std::shared_ptr<Spool> Spool::create(const fs::path& dir) {
  std::shared_ptr<Spool> sp(new Spool());
  sp->fd_.reset(platform::unnamed_file(dir));
  if (!sp->fd_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name that is gone at once.
    std::string tmpl = (dir / (std::string(kSpoolPrefix) + "XXXXXX")).native();
    sp->fd_.reset(mkostemp(tmpl.data(), O_CLOEXEC));
    if (sp->fd_) ::unlink(tmpl.c_str());
  }
  if (!sp->fd_)
    sp->st_.error = "cannot create a spool file in " + dir.native() + ": " + util::errno_text(errno);
  return sp;
}

void Spool::clean_leftovers(const fs::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kSpoolPrefix) && name.size() == kSpoolPrefix.size() + 6)
      (void)::unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

void Spool::append(uint8_t stream, std::string_view bytes) {
  if (bytes.empty()) return;
  uint64_t at;
  {
    std::lock_guard lk(m_);
    if (st_.sealed || !st_.error.empty()) return;
    at = st_.size;
  }
  std::string frames;
  frames.reserve(bytes.size() + 6 * (bytes.size() / proto::MAX_CHUNK + 1));
  for (std::string_view rest = bytes; !rest.empty();) {
    const size_t take = std::min<size_t>(rest.size(), proto::MAX_CHUNK);
    frames += frame_bytes(2, stream, rest.substr(0, take));
    rest.remove_prefix(take);
  }
  // Readers see only whole frames: the size moves once all of them are in.
  std::string error;
  for (size_t done = 0; done < frames.size();) {
    const ssize_t n = ::pwrite(fd_.get(), frames.data() + done, frames.size() - done, static_cast<off_t>(at + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    error = std::string("cannot write the spool file: ") + util::errno_text(n < 0 ? errno : ENOSPC);
    break;
  }
  {
    std::lock_guard lk(m_);
    // Sealed meanwhile (a leader dropped by the ticker): its readers may
    // already have taken the end for final.
    if (st_.sealed) return;
    if (error.empty())
      st_.size += frames.size();
    else
      st_.error = std::move(error);
  }
  wake();
}

void Spool::seal() {
  {
    std::lock_guard lk(m_);
    if (st_.sealed) return;
    st_.sealed = true;
  }
  wake();
}

void Spool::watch(const std::shared_ptr<OutQueue>& q) {
  std::lock_guard lk(m_);
  std::erase_if(watchers_, [](const std::weak_ptr<OutQueue>& w) { return w.expired(); });
  watchers_.push_back(q);
}

Spool::State Spool::state() const {
  std::lock_guard lk(m_);
  return st_;
}

void Spool::wake() {
  std::vector<std::weak_ptr<OutQueue>> ws;
  {
    std::lock_guard lk(m_);
    ws = watchers_;
  }
  for (auto& w : ws)
    if (auto q = w.lock()) q->poke();
}

std::string spool_failed_note(const std::string& why) {
  return "the followed build's output could not be kept for this client (" + why + ")";
}

}  // namespace kilnet::slots
