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
#include <variant>
#include <vector>

#include "exec/sink.hpp"
#include "exec/summary.hpp"
#include "proto/types.hpp"

namespace kilnet::remote {

// The build's output, one whole prefixed line at a time; a line longer than
// 64 KiB is cut there and the cut marked. Each sink belongs
// to one node's build (one thread); every sink of a fan-out shares `lock`,
// which guards nothing but the writing of a line.
class PrefixSink final : public exec::Sink {
 public:
  // out_fd and err_fd are where the lines go: the terminal's streams unless
  // a caller (a test) gives others.
  PrefixSink(std::string_view name, size_t width, std::shared_ptr<std::mutex> lock, int out_fd = 1,
             int err_fd = 2);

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
  void push(int stream, std::string_view bytes);
  void emit(int stream, std::string_view line);

  // The unfinished line of one stream: its first MAX_LINE bytes at most,
  // and whether the rest of a line already cut is being dropped.
  struct Pending {
    std::string line;
    bool cutting = false;
  };

  std::string prefix_;
  Pending out_, err_;
  std::shared_ptr<std::mutex> lock_;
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
