// Transports: the ssh and local ways of starting an agent, the stderr
// thread that echoes what the agent (or ssh) complains about, pushes, and
// shell quoting.
#include "transport/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/util.hpp"
#include "exec/exec.hpp"
#include "git/git.hpp"
#include "platform/launch.hpp"

namespace kilnet::transport {

namespace util = kilnet::config::util;

// ---------------------------------------------------------------------------
// Quoting

std::string sh_quote(std::string_view word) {
  auto safe = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
  };
  bool bare = !word.empty();
  for (unsigned char c : word) bare = bare && safe(c);
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string sh_path(std::string_view path) {
  if (path == "~") return "~";
  if (path.starts_with("~/")) return "~/" + sh_quote(path.substr(2));
  return sh_quote(path);
}

// ---------------------------------------------------------------------------
// Diagnostics

struct Diagnostics::State {
  mutable std::mutex m;
  std::vector<std::string> lines;
  bool finished = false;
};

Diagnostics::Diagnostics() : s_(std::make_shared<State>()) {}

void Diagnostics::push(std::string line) {
  std::lock_guard lk(s_->m);
  s_->lines.push_back(std::move(line));
  if (s_->lines.size() > KEEP) s_->lines.erase(s_->lines.begin(), s_->lines.end() - KEEP);
}

std::vector<std::string> Diagnostics::lines() const {
  std::lock_guard lk(s_->m);
  return s_->lines;
}

std::string Diagnostics::summary() const {
  std::string out;
  for (const auto& l : lines()) {
    if (!out.empty()) out += " / ";
    out += l;
  }
  return out;
}

void Diagnostics::finish() {
  std::lock_guard lk(s_->m);
  s_->finished = true;
}

bool Diagnostics::wait_finished(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(s_->m);
      if (s_->finished) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---------------------------------------------------------------------------
// ChildGuard

ChildGuard& ChildGuard::operator=(ChildGuard&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    exit_code_ = o.exit_code_;
  }
  return *this;
}

ChildGuard::~ChildGuard() { kill(); }

void ChildGuard::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool ChildGuard::wait_timeout(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  // Woken by the child's end itself where the system offers a descriptor
  // for it: every remote build ends in this wait, and a poll interval would
  // be added to each of them.
  const platform::Fd ended(pid_ > 0 ? exec::pidfd_open(pid_) : -1);
  for (;;) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      pid_ = -1;
      return true;
    }
    const auto now = Clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (ended) {
      pollfd p{ended.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

// ---------------------------------------------------------------------------
// Starting programs

std::expected<Started, StartError> launch(const Launch& what) {
  auto io_in = [](Launch::Io m) {
    return m == Launch::Io::Pipe ? platform::Input::Pipe
           : m == Launch::Io::Null ? platform::Input::Null
                                   : platform::Input::Inherit;
  };
  auto io_out = [](Launch::Io m) {
    return m == Launch::Io::Pipe ? platform::Output::Pipe
           : m == Launch::Io::Null ? platform::Output::Null
                                   : platform::Output::Inherit;
  };
  platform::LaunchSpec spec;
  spec.argv = what.argv;
  for (const auto& [name, value] : what.env) spec.env.push_back({name, value});
  spec.in = io_in(what.in);
  spec.out = io_out(what.out);
  spec.err = io_out(what.err);
  spec.close_other_fds = true;
  auto l = platform::launch(spec);
  if (!l) return std::unexpected(StartError{l.error().os_errno, l.error().message});
  Started s;
  s.pid = l->pid;
  s.in = Fd(l->in.release());
  s.out = Fd(l->out.release());
  s.err = Fd(l->err.release());
  return s;
}

// ---------------------------------------------------------------------------
// The stderr thread

namespace {

// One line on standard error, written whole under stdio's own lock so that
// lines of several threads never mix.
void echo_line(const std::string& line) {
  ::flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

void stderr_thread(Fd fd, std::string prefix, Diagnostics diag) {
  std::string pending;
  char buf[8192];
  auto take = [&](std::string raw) {
    // The far side's words: escaped, so a line can neither drive the
    // terminal nor pass for one of kilnet's own.
    std::string line = util::escaped(trim_end(std::move(raw)));
    if (line.empty()) return;
    echo_line(prefix + line + "\n");
    diag.push(std::move(line));
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      take(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) take(std::move(pending));
  fd.reset();
  diag.finish();
}

}  // namespace

Conn conn_from_child(Started started, std::string prefix) {
  Conn c;
  c.child = ChildGuard(started.pid);
  c.reader = std::move(started.out);
  c.writer = std::move(started.in);
  if (started.err) {
    // Detached: it ends by itself at the end of the stream, and touches only
    // what it owns, its Diagnostics copy and stdio.
    std::thread(stderr_thread, std::move(started.err), std::move(prefix), c.diag).detach();
  } else {
    c.diag.finish();
  }
  return c;
}

namespace {

std::expected<Conn, std::string> open_piped(Launch what, const std::string& node,
                                            std::optional<std::string> cannot_run) {
  auto started = launch(what);
  if (!started) {
    if (cannot_run) return std::unexpected("cannot run " + *cannot_run + ": " + started.error().message);
    return std::unexpected(started.error().message);
  }
  if (!started->out) return std::unexpected(std::string("transport helper has no stdout pipe"));
  if (!started->in) return std::unexpected(std::string("transport helper has no stdin pipe"));
  // The default 64 KiB pipe makes ssh stop and wait for us every few
  // packets of a large artifact; a wider one keeps it decrypting. Where the
  // system refuses (a user over the pipe quota), the default serves.
  if (const int now = ::fcntl(started->out.get(), F_GETPIPE_SZ); now >= 0 && now < (1 << 20))
    (void)::fcntl(started->out.get(), F_SETPIPE_SZ, 1 << 20);
  return conn_from_child(std::move(*started), "kilnet[" + node + "]: ");
}

}  // namespace

// ---------------------------------------------------------------------------
// ssh

SshTransport::SshTransport(std::string node, std::string host, std::string program)
    : node_(std::move(node)), host_(std::move(host)), program_(std::move(program)) {
  if (const char* v = std::getenv("KILNET_SSH")) {
    std::string_view text(v);
    if (util::lossy_utf8(text) == text && !config::trim_ws(text).empty()) {
      size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) ssh_.emplace_back(text.substr(i, j - i));
        i = j;
      }
    }
  }
  if (ssh_.empty()) ssh_ = {"ssh"};
}

std::vector<std::string> SshTransport::ssh_options() const {
  return {"-T", "-a", "-x",
          "-o", "BatchMode=yes",
          "-o", "ForwardAgent=no",
          "-o", "ForwardX11=no",
          "-o", "ClearAllForwardings=yes",
          "-o", "ConnectTimeout=" + std::to_string(connect_timeout_),
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=4"};
}

std::vector<std::string> SshTransport::argv() const {
  std::vector<std::string> out = ssh_;
  for (auto& o : ssh_options()) out.push_back(std::move(o));
  out.push_back(host_);
  out.push_back("exec " + sh_path(program_) + " --agent");
  return out;
}

std::string SshTransport::git_ssh_command() const {
  std::string out;
  auto add = [&](const std::string& w) {
    if (!out.empty()) out += ' ';
    out += sh_quote(w);
  };
  for (const auto& w : ssh_) add(w);
  for (const auto& w : ssh_options()) add(w);
  return out;
}

std::expected<Conn, std::string> SshTransport::open() {
  auto words = argv();
  return open_piped(Launch{words, {}}, node_, words[0]);
}

std::expected<void, std::string> SshTransport::push(const fs::path& repo_dir, const std::string& mirror,
                                                    const std::string& src, const std::string& dst) {
  return git_push(repo_dir, host_ + ":" + mirror, src, dst, git_ssh_command());
}

// ---------------------------------------------------------------------------
// local

std::expected<Conn, std::string> LocalTransport::open() {
  return open_piped(Launch{{program_.string(), "--agent"}, env_}, node_, std::nullopt);
}

std::expected<void, std::string> LocalTransport::push(const fs::path& repo_dir, const std::string& mirror,
                                                      const std::string& src, const std::string& dst) {
  return git_push(repo_dir, mirror, src, dst, std::nullopt);
}

// ---------------------------------------------------------------------------
// Pushes and the choice of transport

std::vector<std::pair<std::string, std::string>> stored_history_env() {
  // A graft file that cannot exist (its folder is a device): git reads no
  // grafts and, unlike with a missing info/grafts, says nothing about it.
  return {{"GIT_NO_REPLACE_OBJECTS", "1"}, {"GIT_GRAFT_FILE", "/dev/null/grafts"}};
}

std::expected<void, std::string> git_push(const fs::path& repo_dir, const std::string& url, const std::string& src,
                                          const std::string& dst, const std::optional<std::string>& ssh_command) {
  const std::vector<std::string> args{"push", "--no-verify", "--quiet", "--force", url, src + ":" + dst};
  git::EnvPairs env = stored_history_env();
  if (ssh_command) env.emplace_back("GIT_SSH_COMMAND", *ssh_command);
  auto r = git::Git().run(repo_dir, args, env);
  if (r) return {};
  // The runner says "git <args> failed: <stderr>"; this error names the
  // destination instead. A failure to start git passes unchanged.
  std::string joined = "git";
  for (const auto& a : args) joined += " " + a;
  const std::string prefix = joined + " failed: ";
  if (!r.error().starts_with(prefix)) return std::unexpected(r.error());
  return std::unexpected("git push to " + url + " failed: " + r.error().substr(prefix.size()));
}

bool is_remote(const config::NodeCfg& node) {
  if (!node.ssh) return false;
  auto t = config::trim_ws(*node.ssh);
  return !t.empty() && t != "local";
}

fs::path self_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "kilnet";
  return p;
}

std::unique_ptr<Transport> transport_for(const config::NodeCfg& node) {
  if (is_remote(node)) return std::make_unique<SshTransport>(node.name, *node.ssh, node.kilnet_path());
  return std::make_unique<LocalTransport>(node.name, self_exe());
}

}  // namespace kilnet::transport
