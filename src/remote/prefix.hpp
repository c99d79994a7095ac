#pragma once
// Output of a build that runs on several nodes at once: every line a node
// writes reaches the terminal whole, behind the node's name in brackets, and
// lines of different nodes never mix within a line. The closing table of a
// fan-out's results is rendered here too.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec/sink.hpp"
#include "exec/summary.hpp"
#include "proto/types.hpp"

namespace kilnet::remote {

// What every sink of one fan-out shares: the lock that guards nothing but
// the writing of output, and the line a sink left unfinished on a stream.
struct OutputLock {
  std::mutex mutex;
  // The streams (of sinks) whose long lines are being written on in
  // pieces, each with the descriptor it goes to; guarded by `mutex`.
  std::vector<std::pair<const void*, int>> open;
};

// The build's output, one prefixed line at a time. A line longer than
// transport::MAX_LINE is written on in pieces as it comes (the prefix only
// before its first piece), so a sink never holds more than that much of it.
// When another sink (or the other stream, where both reach the same file)
// writes while such a line is unfinished, that line is ended first and goes
// on behind its prefix again: lines of different nodes never mix. Each sink
// belongs to one node's build (one thread); every sink of a fan-out shares
// `lock`.
class PrefixSink final : public exec::Sink {
 public:
  // out_fd and err_fd are where the lines go: the terminal's streams unless
  // a caller (a test, --json) gives others.
  PrefixSink(std::string_view name, size_t width, std::shared_ptr<OutputLock> lock, int out_fd = 1, int err_fd = 2);
  ~PrefixSink() override;
  PrefixSink(const PrefixSink&) = delete;
  PrefixSink& operator=(const PrefixSink&) = delete;

  void out(std::string_view bytes) override { push(1, bytes); }
  void err(std::string_view bytes) override { push(2, bytes); }
  void note(std::string_view text) override;
  bool inherit_ok() override { return false; }

  // Writes what is left of the unfinished lines, standard output first.
  void flush();

  // Test counts read from every byte of both streams so far.
  exec::summary::TestParser tests;
  const std::string& prefix() const { return prefix_; }

 private:
  // The unfinished line of one stream: the bytes not yet written (at most
  // MAX_LINE), and whether pieces of it were.
  struct Pending {
    std::string line;
    bool started = false;
  };

  void push(int stream, std::string_view bytes);
  // Writes the pending bytes of a stream's line and `more` after them;
  // `ends` finishes the line with a newline.
  void write(int stream, Pending& p, std::string_view more, bool ends);

  std::string prefix_;
  Pending out_, err_;
  std::shared_ptr<OutputLock> lock_;
  int out_fd_, err_fd_;
};

// One row of a fan-out's results: the node's name and its result or the
// error that ended it.
struct FanoutRow {
  std::string node;
  std::variant<proto::JobResult, std::string> result;
};

// The closing table: node, result, time, tests and artifacts, with the
// missing artifacts on lines of their own.
std::string summary_table(const std::vector<FanoutRow>& rows);

}  // namespace kilnet::remote
