/*
 * Drives a real `kilnet --agent` process as a requester would. Node lays out a temporary node and
 * the environment the child gets; Agent forks and execs the binary on two pipes, writes ToAgent
 * frames to its stdin and reads FromAgent messages and data frames from its stdout, each read
 * bounded by a poll limit. A test builds a Node, changes extra_local or adds tools (calling
 * write_config again after changing config fields), then starts an Agent on it. The destructor
 * kills the whole process group unless wait() already reaped the child.
 */
#pragma once
// The requester's side for agent tests: a node (temporary data, state, config
// and fake tools), `kilnet --agent` started on it with pipes, and the frames
// that go back and forth.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/frame.hpp"
#include "proto/msg.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::test {

using namespace std::chrono_literals;

// One node's folders under a temporary root.
struct Node {
  TmpDir root;
  // Declared after root, so each path is built from the already created temporary root.
  fs::path home = root / "home";
  fs::path data = root / "data";
  fs::path state = root / "state";
  fs::path tmp = root / "tmp";
  fs::path bin = root / "bin";  // fake tools, first on the job's PATH
  fs::path config = root / "config.toml";
  std::string name = "nodeA";
  std::string extra_local;  // more [local] lines
  std::vector<std::string> extra_env;
  bool daemon = false;

  Node() {
    for (const auto& d : {home, tmp, bin}) fs::create_directories(d);
    write_config();
  }
  void write_config() const {
    write_file(config, "[local]\nname = \"" + name + "\"\npath = [\"" + bin.string() + "\"]\n" + extra_local);
  }
  void tool(const std::string& name, const std::string& body) const {
    write_script(bin / name, "#!/bin/sh\n" + body + "\n");
  }
  std::vector<std::string> env() const {
    // PATH holds only system folders; bin reaches jobs through the config's path entry.
    std::vector<std::string> e = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home.string(),
        "USER=tester",
        "KILNET_CONFIG=" + config.string(),
        "KILNET_DATA_DIR=" + data.string(),
        "KILNET_STATE_DIR=" + state.string(),
        "TMPDIR=" + tmp.string(),
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
    };
    // Without a daemon the agent is told to use lock files.
    if (!daemon) e.push_back("KILNET_NO_DAEMON=1");
    for (const auto& x : extra_env) e.push_back(x);
    return e;
  }
};

// What came back: a message, a data frame, or the end of the agent's output.
struct Got {
  std::optional<kilnet::proto::FromAgent> msg;
  std::optional<std::pair<uint8_t, std::string>> data;
  bool end = false;
  bool timeout = false;
  std::string error;
};

class Agent {
 public:
  explicit Agent(const Node& node) {
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd agent; dup2 onto 0 and 1 makes new
    // descriptors without that flag, so only stdin and stdout survive.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto env = node.env();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setpgid(0, 0);
      std::vector<char*> argv = {const_cast<char*>(KILNET_BIN), const_cast<char*>("--agent"), nullptr};
      std::vector<char*> envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(KILNET_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Agent() {
    close_input();
    if (from_ >= 0) ::close(from_);
    // status_ set means wait() already reaped the child; otherwise it is killed and reaped here so
    // no zombie is left.
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }

  bool send(const kilnet::proto::ToAgent& m) { return kilnet::proto::frame::write_msg(to_, m).has_value(); }
  bool send_raw(uint8_t kind, std::optional<uint8_t> stream, std::string_view payload) {
    return kilnet::proto::frame::write_raw(to_, kind, stream, payload).has_value();
  }
  void hello(uint32_t proto = 3) { send(kilnet::proto::to_agent::Hello{proto, "0.2.0"}); }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next frame within the time limit.
  Got next(std::chrono::milliseconds limit = 30s) {
    Got g;
    pollfd p{from_, POLLIN, 0};
    int r;
    // poll is retried when a signal interrupts it; any other error falls through to read_frame.
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      g.timeout = true;
      return g;
    }
    auto f = kilnet::proto::frame::read_frame(from_);
    // A read error is also treated as the end, with its message kept.
    if (!f) {
      g.error = f.error().message;
      g.end = true;
      return g;
    }
    // An empty frame means the agent closed its output.
    if (!*f) {
      g.end = true;
      return g;
    }
    if ((*f)->is_msg()) {
      auto m = (*f)->decode<kilnet::proto::FromAgent>();
      if (!m) g.error = m.error().message;
      else g.msg = std::move(*m);
    } else {
      // Data frames keep their stream number and raw bytes apart from messages.
      g.data = std::make_pair((*f)->stream, std::move((*f)->bytes));
    }
    return g;
  }

  // The next message, skipping data frames (kept in `data`).
  std::optional<kilnet::proto::FromAgent> msg(std::chrono::milliseconds limit = 30s) {
    for (;;) {
      Got g = next(limit);
      // Data is appended per stream, so output split over many frames reads back as one string; a
      // timeout or end returns nullopt because g.msg is empty.
      if (g.data) {
        data[g.data->first] += g.data->second;
        continue;
      }
      return g.msg;
    }
  }

  // Waits for the exit status (or 128 + signal); -1 when it outlasts the limit.
  int wait(std::chrono::milliseconds limit = 60s) {
    if (status_) return *status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A signal death becomes 128 + its number, e.g. SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *status_;
      }
      // Checked every 10ms; the cached status_ tells later calls and the destructor the child is
      // reaped.
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::map<uint8_t, std::string> data;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::optional<int> status_;
};

template <class T>
const T* as(const std::optional<kilnet::proto::FromAgent>& m) {
  // Null when there is no message or it holds another alternative.
  return m ? std::get_if<T>(&*m) : nullptr;
}

inline std::string show(const std::optional<kilnet::proto::FromAgent>& m) {
  return m ? kilnet::proto::debug(*m) : std::string("(nothing)");
}

}  // namespace kilnet::test
