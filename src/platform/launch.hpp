#pragma once
// The one way kilnet starts a program. A caller says what the child gets
// (arguments, environment, working directory, group, niceness, standard
// streams, signals) in a LaunchSpec; the process hygiene lives here once:
// the program is looked up on the child's own PATH before the start, every
// descriptor handed back is close-on-exec, signals start at their default
// actions with an empty mask, and a failure between the start and exec
// comes back through a close-on-exec pipe with its errno and the step that
// failed.
//
// The start copies nothing of this process (Starter::NoCopy), so it costs
// the same however many threads and how much memory this process has; on
// Linux a vfork-style clone. launch.cpp makes the plan; each system's file
// starts the child (launch_os.hpp says what a macOS file provides).
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace kilnet::platform {

// Where a child's standard input comes from.
enum class Input { Inherit, Null, Pipe };
// Where a child's standard output or error goes. Stdout: standard error
// joins standard output (only for stderr).
enum class Output { Inherit, Null, Pipe, Stdout };

// A change to the inherited (or cleared) environment: set when a value is
// given, unset otherwise. Applied in order, so the last change to a name wins.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct LaunchSpec {
  std::vector<std::string> argv;  // program (a name is looked up on the child's PATH) and arguments
  // The file argv[0] names, when the caller has just looked it up on a PATH
  // that is the child's too: run as it is while it is a runnable file,
  // else argv[0] is looked up as usual. argv[0] is passed on unchanged.
  std::string program;
  bool env_clear = false;         // start from an empty environment instead of this process's
  std::vector<EnvChange> env;     // applied over the inherited (or empty) environment
  std::filesystem::path cwd;      // empty: this process's working directory
  bool new_group = false;         // own process group (pgid = pid)
  int32_t nice = 0;               // niceness increment; advisory: a refusal does not stop the start
  Input in = Input::Inherit;
  Output out = Output::Inherit;
  Output err = Output::Inherit;
  // Detached: in a session of its own and not this process's child (nothing
  // to reap, no zombie left). The pid returned is informational only.
  bool detached = false;
  // Descriptors this process holds without close-on-exec stay here instead
  // of reaching the program.
  bool close_other_fds = false;
  // Signals that stay ignored in the child when they are ignored here (a
  // nohup'd or backgrounded caller). Every other signal starts at its
  // default action.
  std::vector<int> keep_ignored;
  // Sent to the child should it outlive the thread that started it (that
  // thread ended, or this process was killed), so that a kill -9 of this
  // process takes the child along instead of leaving it to finish its work
  // for nobody. Tied to the thread, as Linux ties it: only for callers
  // whose starting thread waits for the child. Not sent where the system
  // has no such tie. 0: none. Not with `detached`.
  int orphan_signal = 0;
};

struct Launched {
  pid_t pid = -1;
  util::Fd in;   // Input::Pipe: the write end of the child's standard input
  util::Fd out;  // Output::Pipe: the read end of its standard output
  util::Fd err;  // Output::Pipe: the read end of its standard error
};

// Why a program did not start, as every layer that starts one hands it on
// (exec::spawn's callers word their notes from the step and errno).
struct LaunchError {
  enum class Step {
    Input,    // the LaunchSpec itself: empty command, NUL bytes, a bad variable name
    Prepare,  // this side: pipes, /dev/null, the start itself
    Setup,    // in the child before exec: group, session, standard streams
    Cwd,      // in the child: entering the working directory
    Exec,     // in the child: the program (ENOENT: not found)
  };
  Step step = Step::Prepare;
  int os_errno = 0;
  // "empty command", "command not found", "cannot enter the working
  // directory <dir>: <reason>", "cannot make a pipe: <reason>", or the
  // system's text for an exec failure ("Permission denied").
  std::string message;

  bool not_found() const { return step == Step::Exec && os_errno == ENOENT; }
  // 127 when the program was not found, 126 for every other failure.
  int exit_code() const { return not_found() ? 127 : 126; }
};

// Starts a program. On success the child has exec'd (or, detached, the
// program has been exec'd by a grandchild that is nobody's child here).
std::expected<Launched, LaunchError> launch(const LaunchSpec& spec);

// Every signal but the given ones: for callers whose child keeps whatever
// this process was told to ignore, except the few it ignores for itself.
std::vector<int> all_signals_except(std::initializer_list<int> except);

// Waits for a child of this process to end and reaps it, going on through
// signals caught meanwhile: its wait status, or nothing when it is not (or
// no longer) a child of this process to reap.
std::optional<int> reap(pid_t pid);

}  // namespace kilnet::platform
