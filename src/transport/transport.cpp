// Transports: the ssh and local ways of starting an agent, the stderr
// thread that echoes what the agent (or ssh) complains about, pushes, and
// shell quoting.
#include "transport/transport.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "git/git.hpp"
#include "platform/child.hpp"

extern char** environ;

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
// Fd and ChildGuard

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ChildGuard& ChildGuard::operator=(ChildGuard&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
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
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pid_ <= 0) return true;
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// Starting programs

namespace {

std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> child_env(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : set) {
    std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
    env.push_back(name + "=" + value);
  }
  return env;
}

// The program as exec would find it on the child's PATH.
std::optional<std::string> resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/bin:/bin";
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

StartError start_error(int e) { return StartError{e, std::strerror(e)}; }

}  // namespace

std::expected<Started, StartError> launch(const Launch& what) {
  if (what.argv.empty()) return std::unexpected(StartError{EINVAL, "empty command"});
  auto env = child_env(what.env);
  auto path = resolve(what.argv[0], env);
  if (!path) return std::unexpected(start_error(ENOENT));

  std::vector<char*> argv;
  for (const auto& a : what.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // [0] read end, [1] write end; child side per stream.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  Launch::Io modes[3] = {what.in, what.out, what.err};
  int report[2] = {-1, -1};
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto close_all = [&] {
    for (auto& p : pipes)
      for (int& fd : p)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    for (int& fd : report)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  };
  if (!devnull) return std::unexpected(start_error(errno));
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Launch::Io::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(start_error(e));
    }
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return std::unexpected(start_error(e));
  }
  // The child's end of each stream: stdin reads the pipe, stdout/stderr write it.
  int child_fd[3];
  for (int i = 0; i < 3; ++i) {
    child_fd[i] = modes[i] == Launch::Io::Pipe   ? pipes[i][i == 0 ? 0 : 1]
                  : modes[i] == Launch::Io::Null ? devnull.get()
                                                 : i;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return std::unexpected(start_error(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    platform::reset_signals_in_child();
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] == i) {
        // Inherited: make sure it survives exec.
        int flags = ::fcntl(i, F_GETFD);
        if (flags >= 0) ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
        continue;
      }
      if (::dup2(child_fd[i], i) < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path->c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(std::exchange(report[1], -1));
  Started s;
  s.pid = pid;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Launch::Io::Pipe) continue;
    int mine = i == 0 ? 1 : 0;
    ::close(std::exchange(pipes[i][1 - mine], -1));
    Fd f(std::exchange(pipes[i][mine], -1));
    (i == 0 ? s.in : i == 1 ? s.out : s.err) = std::move(f);
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(std::exchange(report[0], -1));
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(start_error(exec_errno));
  }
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
    std::string line = trim_end(util::lossy_utf8(raw));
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
  fd.close();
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

std::expected<void, std::string> git_push(const fs::path& repo_dir, const std::string& url, const std::string& src,
                                          const std::string& dst, const std::optional<std::string>& ssh_command) {
  const std::vector<std::string> args{"push", "--no-verify", "--quiet", "--force", url, src + ":" + dst};
  git::EnvPairs env;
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
