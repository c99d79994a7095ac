#pragma once
// How the requester reaches a node: start `kilnet --agent` there (over ssh,
// or this executable locally) with piped standard input, output and error,
// and push commits into the node's mirrors with git. Also the one routine
// that quotes words for shell command lines (ssh's remote command,
// GIT_SSH_COMMAND, the scripts of script.hpp).
//
// Nothing here reads or writes a frame: the session sits on top of `Conn`.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/launch.hpp"
#include "transport/lines.hpp"
#include "util/fd.hpp"

namespace kilnet::config {
struct NodeCfg;
}

namespace kilnet::transport {

namespace fs = std::filesystem;

// A word for a shell command line: bare when it is not empty and holds only
// ASCII letters, digits and "@%+=:,./-_"; otherwise in single quotes, each
// single quote inside written as '\''.
std::string sh_quote(std::string_view word);
// "~" stays "~"; "~/rest" becomes "~/" + sh_quote(rest) so the far shell
// still expands the tilde; anything else is sh_quote'd whole.
std::string sh_path(std::string_view path);

// The last lines an agent process wrote to its standard error (at most 8,
// each clipped to KEEP_CHARS characters). Copies share one list. The stderr
// thread marks it finished when the stream ends, so an error text can wait
// briefly for ssh's last complaint.
class Diagnostics {
 public:
  static constexpr size_t KEEP = 8;
  static constexpr size_t KEEP_CHARS = 300;
  Diagnostics();
  void push(std::string line);
  std::vector<std::string> lines() const;
  // The kept lines joined by " / "; empty when there are none.
  std::string summary() const;
  void finish();
  // Waits up to `limit` for finish(); true once finished.
  bool wait_finished(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Owns a spawned child until it is reaped. Dropping a guard that still owns
// its child ends it (see kill()) and reaps it.
class ChildGuard {
 public:
  // How long an ended child may take to go after SIGTERM.
  static constexpr std::chrono::milliseconds END_GRACE{2000};

  ChildGuard() = default;
  explicit ChildGuard(pid_t pid);
  ChildGuard(ChildGuard&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), exit_code_(o.exit_code_), with_tree_(o.with_tree_), grace_(o.grace_) {}
  ChildGuard& operator=(ChildGuard&& o) noexcept;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();

  // Nothing once reaped.
  std::optional<pid_t> pid() const { return pid_ > 0 ? std::optional(pid_) : std::nullopt; }
  // True when the child is gone (reaped now or before, or asking failed);
  // false when it still runs after `timeout`. Asks every 20 ms.
  bool wait_timeout(std::chrono::milliseconds timeout);
  // Ends the child now and reaps it (nothing when already reaped): SIGTERM,
  // up to the grace for it to go, then SIGKILL. ssh cleans up on SIGTERM
  // (its ProxyCommand goes with it); SIGKILL alone would leave that running.
  void kill();
  // What the child has started (ssh's ProxyCommand) is ended with it, in
  // case the child cannot see to that itself.
  void end_tree_too();
  // The grace of kill() (tests shorten it).
  void set_end_grace(std::chrono::milliseconds grace) { grace_ = grace; }
  // Forgets a child that the caller reaps itself.
  void release();
  // The exit code of a child that wait_timeout reaped after it exited by
  // itself; nothing otherwise (still running, killed by a signal, or
  // reaped elsewhere).
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  bool with_tree_ = false;
  std::chrono::milliseconds grace_ = END_GRACE;
};

// Ends every child that a guard owns now as kill() would, all at once, and
// leaves them unreaped: for a process about to end (_exit) with threads
// still waiting on nodes, whose ssh would otherwise run on, and its
// ProxyCommand with it.
void end_connections(std::chrono::milliseconds grace = ChildGuard::END_GRACE);

// An owned file descriptor (close-on-exec), closed on destruction.
using Fd = util::Fd;

// An open agent process: its standard output (frames from the agent), its
// standard input (frames to it), the child and its standard-error lines.
struct Conn {
  ChildGuard child;
  Fd reader;
  Fd writer;
  Diagnostics diag;
};

// Starts the stderr thread for `err` (when open) and wraps the child.
// The thread echoes every non-blank line as "<prefix><line>" on standard
// error, whole, and keeps the last 8 in the returned connection's Diagnostics.
Conn conn_from_child(platform::Launched started, std::string prefix);

// A push that moves no bytes and does no work for this long has stalled
// (the node's receive side stopped, its ssh still answering keep-alives).
inline constexpr std::chrono::milliseconds PUSH_STALL_LIMIT{60'000};

// Tries of a connection that the node's sshd drops before authentication.
inline constexpr int CONNECT_TRIES = 5;

// Whether ssh's complaint says the node's sshd dropped the connection
// before authentication, as it does past its start-up limit (MaxStartups):
// nothing reached the node then, so trying again is safe.
bool dropped_before_auth(std::string_view ssh_stderr);
// The random pause before the next try after `tries` dropped ones.
std::chrono::milliseconds retry_pause(int tries);

// How a node is reached.
class Transport {
 public:
  virtual ~Transport() = default;
  // How long a push may stall before it is given up (tests shorten it).
  std::chrono::milliseconds push_stall_limit = PUSH_STALL_LIMIT;
  // About the bytes its pushes have sent so far, all of them together;
  // grows while they run.
  std::atomic<uint64_t> push_sent{0};
  virtual const std::string& node() const = 0;
  // "ssh <host>" or "local agent (<program>)", for error texts.
  virtual std::string describe() const = 0;
  virtual std::expected<Conn, std::string> open() = 0;
  // Pushes src of the repository in repo_dir to the ref dst of the bare
  // mirror at path `mirror` on the node.
  virtual std::expected<void, std::string> push(const fs::path& repo_dir, const std::string& mirror,
                                                const std::string& src, const std::string& dst) = 0;
  virtual bool leaves_machine() const = 0;
  // How long the connection itself may take before it is given up, when
  // that is shorter than any wait for the agent.
  virtual std::optional<std::chrono::seconds> connect_limit() const { return std::nullopt; }
};

class SshTransport : public Transport {
 public:
  // ssh words from KILNET_SSH (split at white space) when set, valid UTF-8
  // and not blank; else "ssh".
  SshTransport(std::string node, std::string host, std::string program);

  // The 17 option words of every agent connection and push.
  std::vector<std::string> ssh_options() const;
  // ssh words, options, host, "exec <program> --agent".
  std::vector<std::string> argv() const;
  // ssh words and options, each sh_quote'd, joined by blanks.
  std::string git_ssh_command() const;

  const std::string& node() const override { return node_; }
  std::string describe() const override { return "ssh " + host_; }
  std::expected<Conn, std::string> open() override;
  std::expected<void, std::string> push(const fs::path& repo_dir, const std::string& mirror, const std::string& src,
                                        const std::string& dst) override;
  bool leaves_machine() const override { return true; }
  std::optional<std::chrono::seconds> connect_limit() const override {
    return std::chrono::seconds(connect_timeout_);
  }

  const std::string& host() const { return host_; }
  const std::string& program() const { return program_; }
  const std::vector<std::string>& ssh() const { return ssh_; }

 private:
  std::string node_;
  std::string host_;
  std::string program_;
  std::vector<std::string> ssh_;
  uint32_t connect_timeout_ = 20;
};

class LocalTransport : public Transport {
 public:
  LocalTransport(std::string node, fs::path program, std::vector<std::pair<std::string, std::string>> env = {})
      : node_(std::move(node)), program_(std::move(program)), env_(std::move(env)) {}

  const std::string& node() const override { return node_; }
  std::string describe() const override { return "local agent (" + program_.string() + ")"; }
  std::expected<Conn, std::string> open() override;
  std::expected<void, std::string> push(const fs::path& repo_dir, const std::string& mirror, const std::string& src,
                                        const std::string& dst) override;
  bool leaves_machine() const override { return false; }

 private:
  std::string node_;
  fs::path program_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// Set for every git that decides what history leaves the machine (the
// secret scan and the push): replacement objects and grafts would let the
// scan walk one history while the push sends another.
std::vector<std::pair<std::string, std::string>> stored_history_env();

// Sends exactly the commit or ref src to the ref dst at url and nothing
// else, whatever the user's settings, with the git runner's cleaned
// environment (a hook's GIT_DIR and friends never leak into the push),
// never prompting, always forcing, with stored_history_env(). A push that
// stalls for stall_limit is ended; one whose ssh connection the node drops
// before authentication is tried again; what it sends is added to `sent`
// while it runs. Error: "git push to <url> failed: <why>".
std::expected<void, std::string> git_push(const fs::path& repo_dir, const std::string& url, const std::string& src,
                                          const std::string& dst, const std::optional<std::string>& ssh_command,
                                          std::chrono::milliseconds stall_limit = PUSH_STALL_LIMIT,
                                          std::atomic<uint64_t>* sent = nullptr);

// True when the node is another machine: its ssh is set and, trimmed,
// neither empty nor "local".
bool is_remote(const config::NodeCfg& node);
// SshTransport for a remote node, else the running executable with --agent.
std::unique_ptr<Transport> transport_for(const config::NodeCfg& node);
// The running executable ("kilnet" when it cannot be found).
fs::path self_exe();

}  // namespace kilnet::transport
