#pragma once
// Collecting what children write: the read ends of their output pipes,
// each with the sink its bytes go to, read as they become ready, so that
// no pipe fills up (and stops its writer) while another is waited on.
// The child driver (Running::pump) waits on them beside the child's end
// and its other duties; collect() is the whole loop for callers that want
// the output and nothing else.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"

namespace kilnet::exec {

// Bytes per pipe read, and so the largest piece handed to a sink (and to
// the output callback of Running::pump).
inline constexpr size_t READ_CHUNK = 65536;

// Where the bytes of one pipe go, one read at a time.
using PipeSink = std::function<void(std::string_view bytes)>;

// A sink that appends to `text` (which must outlive the collection).
PipeSink into(std::string& text);

class Outputs {
 public:
  Outputs();
  Outputs(Outputs&&) noexcept;
  Outputs& operator=(Outputs&&) noexcept;
  ~Outputs();

  // Takes the read end of a pipe and makes it non-blocking; an empty one
  // is left out.
  void add(util::Fd pipe, PipeSink sink);
  // Some pipe has not reached its end.
  bool open() const;

  // Appends a poll entry for every pipe still open.
  void arm(std::vector<pollfd>& fds);
  // After a poll of what arm() added: reads the pipes found ready, a few
  // reads each, so that a fast stream starves neither the other pipes nor
  // the caller's own checks. A pipe at its end is closed. True when bytes
  // arrived.
  bool take(const std::vector<pollfd>& fds);
  // Hands on what the pipes hold now, at most a pipe's capacity each: a
  // writer that keeps writing cannot hold this up.
  void take_rest();

 private:
  struct Pipe;
  // One read: the bytes read (handed on), 0 when the pipe is empty now,
  // -1 when it has ended (it is closed then).
  long read_once(Pipe& p);

  std::vector<Pipe> pipes_;
  std::string buf_;
};

enum class Collected {
  Ended,    // every pipe reached its end
  Stopped,  // go_on answered false
};

// Reads every pipe to its end. `go_on`, when given, is asked before each
// wait, which then lasts at most `every`; false stops the collection with
// the pipes left as they are. Error: "cannot wait for a child's output:
// <reason>".
std::expected<Collected, std::string> collect(Outputs& outputs, const std::function<bool()>& go_on = {},
                                              std::chrono::milliseconds every = std::chrono::milliseconds(100));

}  // namespace kilnet::exec
