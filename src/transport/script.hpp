#pragma once
// Running a short sh script on a node over its ssh command, for the work
// that comes before an agent can answer there (installing one). The node is
// not trusted: what it sends is held in bounded pieces, each step is given
// up after a silence of its own length, and its words are escaped before a
// terminal sees them.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace kilnet::transport {

class SshTransport;

// What a script is to the node's output: its name in an error, and how
// long it may go without a byte from the node (or a byte of its input taken)
// before it is given up, ssh and all it started killed.
struct Step {
  std::string what;  // "the probe", "the build"
  std::chrono::milliseconds quiet;
  // Standard input stays open (and empty) until the step is over, so that
  // a script can notice a connection this side gave up.
  bool hold_input = false;
};

// Runs one script on the node with `sh -c` over the transport's ssh command,
// `input` (when given) on its standard input.
// Captured: its standard output (lines cut at 64 KiB, the last MiB kept), or
// "<node>: <what> failed: <the last lines of stderr, each said once>".
// Streamed: each line goes to the terminal, escaped; "<node>: <what> failed
// (<status>)", as is a captured failure that said nothing. Silence past the
// step's limit: "<node>: nothing heard from <what> for <n>s (<describe>);
// gave up on it".
std::expected<std::string, std::string> run_script(const SshTransport& t, const std::string& script,
                                                   const std::optional<std::string>& input, bool streamed,
                                                   const Step& step);

// Lines for the top of a script whose input is held open (Step::hold_input):
// when that input ends, everything in the script's process group is killed.
std::string hangup_watch();

}  // namespace kilnet::transport
