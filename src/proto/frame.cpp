#include "proto/frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "util/errno.hpp"

namespace kilnet::proto {
namespace {

IoError os_error(int e) {
  return IoError{ErrKind::Os, e, util::os_error_text(e)};
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // where the flag is missing, kilnet's ignored SIGPIPE does its work
#endif

IoError inside_frame() { return IoError{ErrKind::UnexpectedEof, 0, "kilnet stream ended inside a frame"}; }

IoError invalid_data(std::string msg) { return IoError{ErrKind::InvalidData, 0, std::move(msg)}; }

// Reads the rest of a frame: the stream ending here is an error.
std::expected<void, IoError> read_body(int fd, char* p, size_t n, std::atomic<uint64_t>* heard = nullptr) {
  auto r = frame::read_full(fd, std::span(reinterpret_cast<std::byte*>(p), n), heard);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(inside_frame());
  return {};
}

// Writes everything, resuming after short writes and signals. Sockets get
// MSG_NOSIGNAL so that a closed peer is EPIPE even where SIGPIPE is not
// ignored; other descriptors (pipes) fall back to write(2). On a
// non-blocking descriptor, `stall` (when given) is how long the reader may
// take nothing before the write gives up.
std::expected<void, IoError> write_all(int fd, const char* p, size_t n,
                                       std::optional<std::chrono::milliseconds> stall = std::nullopt) {
  bool socket = true;
  while (n > 0) {
    ssize_t w;
    if (socket) {
      w = ::send(fd, p, n, kSendFlags);
      if (w < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      w = ::write(fd, p, n);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && stall) {
        pollfd pf{fd, POLLOUT, 0};
        const int ready = ::poll(&pf, 1, static_cast<int>(std::min<int64_t>(stall->count(), INT32_MAX)));
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
        if (ready == 0)
          return std::unexpected(IoError{ErrKind::Os, ETIMEDOUT,
                                         "the reader took nothing for " +
                                             (stall->count() % 1000 ? std::to_string(stall->count()) + " ms"
                                                                    : std::to_string(stall->count() / 1000) + "s")});
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    if (w == 0) return std::unexpected(IoError{ErrKind::Os, 0, "failed to write whole buffer"});
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

namespace frame {

IoError too_big(uint64_t n) {
  return invalid_data("kilnet frame of " + std::to_string(n) + " bytes exceeds the " + std::to_string(MAX_FRAME) +
                      "-byte limit");
}

std::expected<bool, IoError> read_full(int fd, std::span<std::byte> buf, std::atomic<uint64_t>* heard) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (heard) heard->fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    } else if (r == 0) {
      if (got == 0) return false;
      return std::unexpected(inside_frame());
    } else if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  return true;
}

std::expected<std::optional<Frame>, IoError> read_frame(int fd, std::atomic<uint64_t>* heard) {
  unsigned char len[4];
  auto r = read_full(fd, std::as_writable_bytes(std::span(len)), heard);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::nullopt;
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (n == 0) return std::unexpected(invalid_data("empty kilnet frame"));
  if (n > MAX_FRAME) return std::unexpected(too_big(n));

  // The kind and, when there is one, the byte after it; then the payload
  // straight into the frame's buffer, so a frame is allocated once.
  char head[2];
  const size_t head_len = n >= 2 ? 2 : 1;
  if (auto h = read_body(fd, head, head_len, heard); !h) return std::unexpected(std::move(h.error()));
  const auto kind = static_cast<unsigned char>(head[0]);

  Frame f;
  size_t keep = 0;  // bytes of `head` that belong to the payload
  if (kind == 1) {
    f.kind = Frame::Kind::Msg;
    keep = head_len - 1;
  } else if (kind == 2 && n >= 2) {
    f.kind = Frame::Kind::Data;
    f.stream = static_cast<uint8_t>(head[1]);
  }
  const size_t rest = n - head_len;
  std::expected<void, IoError> body;
  // libstdc++ 12 hands the callback the grown capacity instead of the size
  // asked for: the sizes used are always our own.
  const size_t size = keep + rest;
  f.bytes.resize_and_overwrite(size, [&](char* p, size_t) {
    if (keep) p[0] = head[1];
    body = read_body(fd, p + keep, rest, heard);
    return body ? size : 0;
  });
  if (!body) return std::unexpected(std::move(body.error()));

  // The whole frame is consumed before these are reported, so the stream
  // stays at a frame boundary.
  if (kind == 2 && n < 2) return std::unexpected(invalid_data("data frame without a stream id"));
  if (kind != 1 && kind != 2) return std::unexpected(invalid_data("unknown kilnet frame kind " + std::to_string(kind)));
  return f;
}

std::expected<std::optional<Parsed>, IoError> parse_frame(std::string_view buf) {
  if (buf.size() < 4) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(buf.data());
  const uint32_t n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  if (n == 0) return std::unexpected(invalid_data("empty kilnet frame"));
  if (n > MAX_FRAME) return std::unexpected(too_big(n));
  if (buf.size() - 4 < n) return std::nullopt;
  const unsigned char kind = u[4];
  if (kind == 2 && n < 2) return std::unexpected(invalid_data("data frame without a stream id"));
  if (kind != 1 && kind != 2) return std::unexpected(invalid_data("unknown kilnet frame kind " + std::to_string(kind)));
  Parsed p;
  p.used = 4 + size_t{n};
  if (kind == 1) {
    p.frame = Frame::msg(std::string(buf.substr(5, n - 1)));
  } else {
    p.frame = Frame::data(u[5], std::string(buf.substr(6, n - 2)));
  }
  return p;
}

IoError ended_inside_frame() { return inside_frame(); }

std::expected<void, IoError> write_raw(int fd, uint8_t kind, std::optional<uint8_t> stream,
                                       std::string_view payload, std::optional<std::chrono::milliseconds> stall) {
  const uint64_t n = 1 + (stream ? 1 : 0) + uint64_t{payload.size()};
  if (n > MAX_FRAME) return std::unexpected(too_big(n));
  // One buffer, one write-all: frames of writers that share a lock never mix.
  std::string buf;
  const size_t len = static_cast<size_t>(n) + 4;
  buf.resize_and_overwrite(len, [&](char* p, size_t) {
    p[0] = static_cast<char>(n >> 24);
    p[1] = static_cast<char>(n >> 16);
    p[2] = static_cast<char>(n >> 8);
    p[3] = static_cast<char>(n);
    p[4] = static_cast<char>(kind);
    size_t off = 5;
    if (stream) p[off++] = static_cast<char>(*stream);
    if (!payload.empty()) std::memcpy(p + off, payload.data(), payload.size());
    return len;
  });
  return write_all(fd, buf.data(), buf.size(), stall);
}

std::expected<void, IoError> write_msg(int fd, const ToDaemon& m) { return write_raw(fd, 1, std::nullopt, encode(m)); }
std::expected<void, IoError> write_msg(int fd, const FromDaemon& m) {
  return write_raw(fd, 1, std::nullopt, encode(m));
}
std::expected<void, IoError> write_msg(int fd, const ToAgent& m) { return write_raw(fd, 1, std::nullopt, encode(m)); }
std::expected<void, IoError> write_msg(int fd, const ToAgent& m, std::chrono::milliseconds stall) {
  return write_raw(fd, 1, std::nullopt, encode(m), stall);
}
std::expected<void, IoError> write_msg(int fd, const FromAgent& m) {
  return write_raw(fd, 1, std::nullopt, encode(m));
}

std::expected<void, IoError> write_data(int fd, uint8_t stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t take = std::min<size_t>(bytes.size(), MAX_CHUNK);
    if (auto w = write_raw(fd, 2, stream, bytes.substr(0, take)); !w) return w;
    bytes.remove_prefix(take);
  }
  return {};
}

}  // namespace frame

namespace {

uint32_t be32_at(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

bool FrameReader::ready() const {
  const size_t have = end_ - begin_;
  return have >= 4 && have - 4 >= be32_at(buf_.data() + begin_);
}

std::expected<bool, IoError> FrameReader::fill() {
  if (buf_.size() < kBuffer) buf_.resize(kBuffer);
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    // A frame's start sits at the end of the buffer: move it to the front.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      return true;
    }
    if (r == 0) return false;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<std::optional<Frame>, IoError> FrameReader::next() {
  while (end_ - begin_ < 4) {
    auto r = fill();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) {
      if (begin_ == end_) return std::nullopt;
      return std::unexpected(inside_frame());
    }
  }
  const uint32_t n = be32_at(buf_.data() + begin_);
  if (n == 0) return std::unexpected(invalid_data("empty kilnet frame"));
  if (n > MAX_FRAME) return std::unexpected(frame::too_big(n));
  // The head (kind and, for data, the stream id) is small enough to wait for
  // in the buffer; the body may be far larger than the buffer.
  const size_t head_len = n >= 2 ? 2 : 1;
  while (end_ - begin_ < 4 + head_len) {
    auto r = fill();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::unexpected(inside_frame());
  }
  const char* p = buf_.data() + begin_ + 4;
  const auto kind = static_cast<unsigned char>(p[0]);
  Frame f;
  size_t skip = 1;  // bytes after the length that are not payload
  if (kind == 2 && n >= 2) {
    f.kind = Frame::Kind::Data;
    f.stream = static_cast<uint8_t>(p[1]);
    skip = 2;
  }
  const size_t size = n - skip;
  const size_t have = std::min<size_t>(end_ - begin_ - 4 - skip, size);
  std::expected<void, IoError> body;
  f.bytes.resize_and_overwrite(size, [&](char* out, size_t) {
    if (have) std::memcpy(out, buf_.data() + begin_ + 4 + skip, have);
    if (have < size) body = read_body(fd_, out + have, size - have);
    return body ? size : 0;
  });
  begin_ += 4 + skip + have;
  if (!body) return std::unexpected(std::move(body.error()));
  if (begin_ == end_) begin_ = end_ = 0;

  // The whole frame is consumed before these are reported, so the stream
  // stays at a frame boundary.
  if (kind == 2 && n < 2) return std::unexpected(invalid_data("data frame without a stream id"));
  if (kind != 1 && kind != 2) return std::unexpected(invalid_data("unknown kilnet frame kind " + std::to_string(kind)));
  return f;
}

template <class T>
std::expected<T, IoError> Frame::decode() const {
  if (kind != Kind::Msg) return std::unexpected(invalid_data("expected a message frame, got data"));
  auto m = proto::decode<T>(bytes);
  if (!m) return std::unexpected(invalid_data("kilnet frame did not parse: " + m.error()));
  return std::move(*m);
}

template std::expected<ToDaemon, IoError> Frame::decode<ToDaemon>() const;
template std::expected<FromDaemon, IoError> Frame::decode<FromDaemon>() const;
template std::expected<ToAgent, IoError> Frame::decode<ToAgent>() const;
template std::expected<FromAgent, IoError> Frame::decode<FromAgent>() const;

}  // namespace kilnet::proto
