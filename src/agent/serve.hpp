#pragma once
// `kilnet --agent`: the node's end of a remote build. One process serves one
// session on its standard input and output: the greeting, any number of
// probes, status questions and mirror requests, then at most one job.
// Everything the agent says goes through one writer, a frame at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/channel.hpp"
#include "config/config.hpp"
#include "proto/msg.hpp"

namespace kilnet::agent {

// The agent's output: whole frames are written while the mutex is held, so
// frames of different parts of the agent never interleave.
struct Writer {
  explicit Writer(int fd) : fd(fd) {}
  int fd;
  std::mutex m;
};

// One item of the input channel: a message, or nothing for the end mark
// (the input is over, or it held something that is not a message).
using Item = std::optional<proto::ToAgent>;

// The requester's messages, fed by the reader thread.
struct Input {
  util::Channel<Item> chan;
  // Set when the session is over: the reader stops after its next frame.
  std::atomic<bool> receiver_gone{false};

  // Why the input ended, when it held something that is not a message
  // (empty for a plain end): the requester is told rather than left to
  // find the connection closed.
  void set_unreadable(std::string why) {
    std::lock_guard lk(m_);
    unreadable_ = std::move(why);
  }
  std::string unreadable() const {
    std::lock_guard lk(m_);
    return unreadable_;
  }

 private:
  mutable std::mutex m_;
  std::string unreadable_;
};

// Writes one message frame. False when the write failed (callers that only
// talk ignore it: a requester that left is noticed on the input side).
bool send(Writer& w, const proto::FromAgent& m);
// Writes the bytes as data frames of at most MAX_CHUNK bytes under one hold
// of the mutex; nothing for no bytes. False at the first failed write.
bool send_data(Writer& w, uint8_t stream, std::string_view bytes);
// An `error` message with this text.
bool fail(Writer& w, std::string_view text);

// The question a job asks while it waits or runs: has the requester
// cancelled or gone? Once true it stays true. Messages other than `cancel`
// that arrive meanwhile are dropped.
class CancelCheck {
 public:
  explicit CancelCheck(Input& in) : in_(in) {}
  bool operator()();
  bool cancelled() const { return flag_; }

 private:
  Input& in_;
  bool flag_ = false;
};

// Starts the reader thread on in_fd; it is never joined.
void start_reader(int in_fd, const std::shared_ptr<Input>& input);

struct ServeOpts {
  std::chrono::milliseconds greeting{60000};  // time allowed for the first message
};

// Runs one session. Exit status: 0 normal end (or a job that ran), 2 greeting
// failed or refused or a job refused, 3 job cancelled or requester gone.
int serve(const config::Config& cfg, int in_fd, int out_fd, const ServeOpts& opts = {});

}  // namespace kilnet::agent
