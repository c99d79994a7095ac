#pragma once
// Where a build's output and kilnet's progress lines go. Builds run here and
// builds run on a node both report through a Sink, so the terminal, a JSON
// caller and a node's prefixed lines are interchangeable to either road.
#include <string_view>

namespace kilnet::exec {

class Sink {
 public:
  virtual ~Sink() = default;
  // A chunk of the build's standard output / standard error.
  virtual void out(std::string_view bytes) = 0;
  virtual void err(std::string_view bytes) = 0;
  // One progress or diagnostic line, without prefix or newline.
  virtual void note(std::string_view text) = 0;
  // May the child write straight to this process's terminal?
  virtual bool inherit_ok() { return false; }
};

// The terminal: output to standard output and standard error, notes as
// "kilnet: <text>" lines on standard error.
class StdSink final : public Sink {
 public:
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
  void note(std::string_view text) override;
  bool inherit_ok() override { return true; }
};

// Writes all bytes to a descriptor under that stream's lock; errors are
// ignored (a closed reader must not stop the build).
void write_stream(int fd, std::string_view bytes);

}  // namespace kilnet::exec
