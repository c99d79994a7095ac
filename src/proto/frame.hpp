#pragma once
// Length-prefixed frames over any byte stream given as a file descriptor
// (Unix socket, pipe, standard input/output).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/msg.hpp"

namespace kilnet::proto {

inline constexpr uint32_t MAX_FRAME = 4194304;
inline constexpr uint32_t MAX_CHUNK = 262144;

enum class ErrKind { InvalidData, InvalidInput, UnexpectedEof, Os };

struct IoError {
  ErrKind kind = ErrKind::Os;
  int os_errno = 0;  // for ErrKind::Os
  std::string message;
};

struct Frame {
  enum class Kind : uint8_t { Msg = 1, Data = 2 };
  Kind kind = Kind::Msg;
  uint8_t stream = 0;  // data frames only
  std::string bytes;   // JSON text of a message, or the data payload

  static Frame msg(std::string json) { return Frame{Kind::Msg, 0, std::move(json)}; }
  static Frame data(uint8_t stream, std::string bytes) { return Frame{Kind::Data, stream, std::move(bytes)}; }
  bool is_msg() const { return kind == Kind::Msg; }

  // Parses a message frame as a message of family T (ToDaemon, FromDaemon,
  // ToAgent, FromAgent). Errors are InvalidData.
  template <class T>
  std::expected<T, IoError> decode() const;
};

namespace frame {

// Nothing when the stream ended cleanly between frames. `heard`, when
// given, grows by every byte as it is read, so that another thread can tell
// a frame still arriving slowly from a stream that stopped.
std::expected<std::optional<Frame>, IoError> read_frame(int fd, std::atomic<uint64_t>* heard = nullptr);

// The first whole frame of bytes already read (for readers that wait on
// several descriptors at once and so never block inside a frame): the frame
// and the number of bytes it took, nothing while `buf` holds only part of
// one. A length that cannot be valid fails at once, as read_frame does; a
// bad kind or a data frame without a stream id fails once the whole frame is
// there.
struct Parsed {
  Frame frame;
  size_t used = 0;
};
std::expected<std::optional<Parsed>, IoError> parse_frame(std::string_view buf);
// The error of a stream that ended inside a frame.
IoError ended_inside_frame();
// True when filled, false when the stream ended before the first byte.
std::expected<bool, IoError> read_full(int fd, std::span<std::byte> buf, std::atomic<uint64_t>* heard = nullptr);
// `stall`: see write_msg's bounded form.
std::expected<void, IoError> write_raw(int fd, uint8_t kind, std::optional<uint8_t> stream,
                                       std::string_view payload,
                                       std::optional<std::chrono::milliseconds> stall = std::nullopt);
std::expected<void, IoError> write_msg(int fd, const ToDaemon& m);
std::expected<void, IoError> write_msg(int fd, const FromDaemon& m);
std::expected<void, IoError> write_msg(int fd, const ToAgent& m);
// For a non-blocking descriptor whose reader may stop reading (an agent
// behind ssh): fails with ETIMEDOUT once the reader has taken nothing for
// `stall`, where a plain write would wait for ever.
std::expected<void, IoError> write_msg(int fd, const ToAgent& m, std::chrono::milliseconds stall);
std::expected<void, IoError> write_msg(int fd, const FromAgent& m);
// Cuts bytes into MAX_CHUNK data frames on one stream; stops at the first error.
std::expected<void, IoError> write_data(int fd, uint8_t stream, std::string_view bytes);
IoError too_big(uint64_t n);

}  // namespace frame

// Reads frames through a buffer of its own: one read(2) usually brings a whole
// frame, and often the next ones too (a client that sends two requests in
// one write), where read_frame reads the length, the head and the body apart.
// A frame larger than what is buffered has the rest of its body read straight
// into it. Results are read_frame's, error for error; a reader owns its
// descriptor's input, so read_frame must not be mixed with it on one stream.
class FrameReader {
 public:
  // Small: every idle connection keeps one. Requests fit with room to spare.
  static constexpr size_t kBuffer = 4096;

  explicit FrameReader(int fd) : fd_(fd) {}
  // Nothing when the stream ended cleanly between frames.
  std::expected<std::optional<Frame>, IoError> next();
  // A whole frame is buffered: next() answers without reading.
  bool ready() const;

 private:
  // Reads once more into the buffer; false at the end of the stream.
  std::expected<bool, IoError> fill();

  int fd_;
  std::string buf_;
  size_t begin_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // one past the last buffered byte
};
}  // namespace kilnet::proto
