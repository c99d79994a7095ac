// Transports: the ssh and local ways of starting an agent, the stderr
// thread that echoes what the agent (or ssh) complains about, pushes, and
// shell quoting.
#include "transport/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "exec/collect.hpp"
#include "exec/hang.hpp"
#include "git/git.hpp"
#include "platform/launch.hpp"
#include "platform/pipes.hpp"
#include "platform/procs.hpp"
#include "util/fd.hpp"
#include "util/saturating.hpp"
#include "platform/signals.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::transport {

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
  // They are quoted in error texts: a line of a few hundred characters
  // says what went wrong.
  if (line.size() > KEEP_CHARS) line = util::clip(line, KEEP_CHARS);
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

namespace {

// The children that guards own now, with whether their trees end with
// them: what end_connections() ends. A pid leaves before it is reaped, so a
// pid listed here is never one the system has given to another process.
struct Live {
  std::mutex m;
  std::map<pid_t, bool> pids;
};
Live& live() {
  // Never destroyed: end_connections() runs when the process ends.
  static Live* l = new Live;
  return *l;
}

// Whether the child has ended, without reaping it: while it is a zombie its
// pid cannot be reused, so signals to it and its tree stay safe.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Reaps a child that has ended (or waits for it to), once it is off the list.
std::optional<int> reap(pid_t pid) {
  {
    std::lock_guard lk(live().m);
    live().pids.erase(pid);
  }
  return platform::reap(pid);
}

// SIGTERM to each child still running and to what it started (for those
// whose tree ends with them: the processes below it still in its process
// group, since a connection master that ControlPersist put in a session of
// its own serves other connections), up to `grace` for all of them to go,
// then SIGKILL to what is left. The children stay unreaped.
void end_children(const std::vector<std::pair<pid_t, bool>>& children, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  std::vector<pid_t> running;
  // Taken before the children go: what they started is handed to another
  // parent then.
  std::vector<exec::hang::Proc> below;
  for (const auto& [pid, with_tree] : children) {
    if (ended_unreaped(pid)) continue;
    running.push_back(pid);
    if (!with_tree) continue;
    const auto& table = platform::system_processes();
    const auto self = table.info(pid);
    for (auto& p : exec::hang::tree(pid, table)) {
      const auto info = table.info(static_cast<pid_t>(p.pid));
      if (self && info && static_cast<pid_t>(p.pid) != pid && p.pid >= 2 && info->pgrp == self->pgrp)
        below.push_back(std::move(p));
    }
  }
  if (running.empty()) return;
  auto still_there = [](const exec::hang::Proc& p) {
    return platform::process_running(static_cast<pid_t>(p.pid), p.start_time);
  };
  auto gone = [&] {
    return std::all_of(running.begin(), running.end(), ended_unreaped) &&
           std::none_of(below.begin(), below.end(), still_there);
  };
  // SIGCONT too: a stopped process acts on SIGTERM only once it runs.
  for (pid_t pid : running) ::kill(pid, SIGTERM), ::kill(pid, SIGCONT);
  for (const auto& p : below) ::kill(static_cast<pid_t>(p.pid), SIGTERM), ::kill(static_cast<pid_t>(p.pid), SIGCONT);
  const auto end = Clock::now() + grace;
  // One child alone is waited for through its end descriptor: most end at
  // once on SIGTERM, and every session's end passes here.
  const util::Fd ended = running.size() == 1 ? platform::process_end_fd(running[0]) : util::Fd();
  const auto start = Clock::now();
  while (!gone()) {
    const auto now = Clock::now();
    if (now >= end) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (ended && !ended_unreaped(running[0])) {
      pollfd p{ended.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, now - start < std::chrono::milliseconds(200)
                                                     ? std::chrono::milliseconds(5)
                                                     : std::chrono::milliseconds(50)));
    }
  }
  for (pid_t pid : running)
    if (!ended_unreaped(pid)) ::kill(pid, SIGKILL);
  for (const auto& p : below)
    if (still_there(p)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
}

}  // namespace

ChildGuard::ChildGuard(pid_t pid) : pid_(pid) {
  if (pid_ <= 0) return;
  std::lock_guard lk(live().m);
  live().pids[pid_] = false;
}

void ChildGuard::end_tree_too() {
  with_tree_ = true;
  if (pid_ <= 0) return;
  std::lock_guard lk(live().m);
  if (auto it = live().pids.find(pid_); it != live().pids.end()) it->second = true;
}

ChildGuard& ChildGuard::operator=(ChildGuard&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    exit_code_ = o.exit_code_;
    with_tree_ = o.with_tree_;
    grace_ = o.grace_;
  }
  return *this;
}

ChildGuard::~ChildGuard() { kill(); }

void ChildGuard::kill() {
  if (pid_ <= 0) return;
  end_children({{pid_, with_tree_}}, grace_);
  (void)reap(pid_);
  pid_ = -1;
}

void ChildGuard::release() {
  if (pid_ <= 0) return;
  std::lock_guard lk(live().m);
  live().pids.erase(pid_);
  pid_ = -1;
}

void end_connections(std::chrono::milliseconds grace) {
  Live& l = live();
  // Held to the end: no guard reaps (and so frees) a pid meanwhile.
  std::lock_guard lk(l.m);
  end_children({l.pids.begin(), l.pids.end()}, grace);
}

bool ChildGuard::wait_timeout(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  // Woken by the child's end itself where the system offers a descriptor
  // for it: every remote build ends in this wait, and a poll interval would
  // be added to each of them.
  const util::Fd ended = pid_ > 0 ? platform::process_end_fd(pid_) : util::Fd();
  for (;;) {
    if (pid_ <= 0) return true;
    if (ended_unreaped(pid_)) {
      if (const auto status = reap(pid_); status && WIFEXITED(*status)) exit_code_ = WEXITSTATUS(*status);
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

// Splits what an agent writes to its standard error into lines, each
// echoed with the prefix and kept in the Diagnostics.
class StderrLines {
 public:
  StderrLines(std::string prefix, Diagnostics diag) : prefix_(std::move(prefix)), diag_(std::move(diag)) {}

  void feed(std::string_view bytes) {
    cutter_.feed(bytes, [this](const std::string& raw, bool cut) { take(raw, cut); });
  }
  void end() {
    cutter_.finish([this](const std::string& raw, bool cut) { take(raw, cut); });
  }

 private:
  void take(std::string_view raw, bool cut) {
    // The far side's words: escaped, so a line can neither drive the
    // terminal nor pass for one of kilnet's own.
    std::string line = util::escaped(util::trim_end(std::string(raw)));
    if (cut) line += LINE_CUT_MARK;
    if (line.empty()) return;
    echo_line(prefix_ + line + "\n");
    diag_.push(std::move(line));
  }

  std::string prefix_;
  Diagnostics diag_;
  LineCutter cutter_;
};

void stderr_thread(Fd fd, std::string prefix, Diagnostics diag) {
  StderrLines lines(std::move(prefix), diag);
  {
    exec::Outputs outputs;
    outputs.add(std::move(fd), [&](std::string_view bytes) { lines.feed(bytes); });
    (void)exec::collect(outputs);
  }
  lines.end();
  diag.finish();
}

}  // namespace

Conn conn_from_child(platform::Launched started, std::string prefix) {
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

// Starts an agent with its three streams piped.
std::expected<Conn, std::string> open_piped(std::vector<std::string> argv,
                                            std::vector<std::pair<std::string, std::string>> env,
                                            const std::string& node, std::optional<std::string> cannot_run) {
  platform::LaunchSpec spec;
  spec.argv = std::move(argv);
  for (auto& [name, value] : env) spec.env.push_back({std::move(name), std::move(value)});
  spec.in = platform::Input::Pipe;
  spec.out = spec.err = platform::Output::Pipe;
  spec.close_other_fds = true;
  auto started = platform::launch(spec);
  if (!started) {
    if (cannot_run) return std::unexpected("cannot run " + *cannot_run + ": " + started.error().message);
    return std::unexpected(started.error().message);
  }
  if (!started->out) return std::unexpected(std::string("transport helper has no stdout pipe"));
  if (!started->in) return std::unexpected(std::string("transport helper has no stdin pipe"));
  // The default 64 KiB pipe makes ssh stop and wait for us every few
  // packets of a large artifact; a wider one keeps it decrypting. Where the
  // system refuses (a user over the pipe quota), the default serves.
  platform::widen_pipe(started->out.get(), 1 << 20);
  return conn_from_child(std::move(*started), "kilnet[" + node + "]: ");
}

}  // namespace

// ---------------------------------------------------------------------------
// ssh

SshTransport::SshTransport(std::string node, std::string host, std::string program)
    : node_(std::move(node)), host_(std::move(host)), program_(std::move(program)) {
  if (const auto v = config::process_env()("KILNET_SSH")) {
    std::string_view text(*v);
    if (util::lossy_utf8(text) == text && !util::trim_unicode(text).empty()) {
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
  auto conn = open_piped(words, {}, node_, words[0]);
  // ssh ends its ProxyCommand when it ends by itself or on SIGTERM, but
  // not when SIGTERM finds it still setting up the connection.
  if (conn) conn->child.end_tree_too();
  return conn;
}

std::expected<void, std::string> SshTransport::push(const fs::path& repo_dir, const std::string& mirror,
                                                    const std::string& src, const std::string& dst) {
  return git_push(repo_dir, host_ + ":" + mirror, src, dst, git_ssh_command(), push_stall_limit, &push_sent);
}

// ---------------------------------------------------------------------------
// local

std::expected<Conn, std::string> LocalTransport::open() {
  return open_piped({program_.string(), "--agent"}, env_, node_, std::nullopt);
}

std::expected<void, std::string> LocalTransport::push(const fs::path& repo_dir, const std::string& mirror,
                                                      const std::string& src, const std::string& dst) {
  return git_push(repo_dir, mirror, src, dst, std::nullopt, push_stall_limit, &push_sent);
}

// ---------------------------------------------------------------------------
// Pushes and the choice of transport

std::vector<std::pair<std::string, std::string>> stored_history_env() {
  // A graft file that cannot exist (its folder is a device): git reads no
  // grafts and, unlike with a missing info/grafts, says nothing about it.
  return {{"GIT_NO_REPLACE_OBJECTS", "1"}, {"GIT_GRAFT_FILE", "/dev/null/grafts"}};
}

namespace {

// What shows that a push still moves. The gits doing it (the one started
// and the gits it starts, pack-objects among them) change their CPU time or
// their bytes read and written while they pack, send, or hear from the
// node, receive-pack's keep-alives included. The link beneath them (ssh, a
// shell that starts it, the receive side of a local mirror) moves bytes the
// gits no longer see once the pack is in its buffers; it also answers ssh's
// own keep-alives when the far side reads nothing any more, a few hundred
// bytes a minute. So its bytes count once they add up to more than those.
constexpr uint64_t kLinkBytes = 8 * 1024;

struct Sample {
  std::vector<std::array<uint64_t, 3>> gits;  // pid, CPU time, bytes
  std::map<pid_t, uint64_t> link;             // pid, bytes
  std::map<pid_t, uint64_t> written;          // bytes written where they count as sent (Count)
};

// Where a push's bytes are counted as sent: what the gits write, or, over
// ssh, what the link writes (ssh takes the whole pack from git at once and
// sends it at the link's pace): the first process of the link that is not
// a shell (git starts GIT_SSH_COMMAND through one), not what it starts (a
// ProxyCommand passes the same bytes again).
enum class Count { Gits, LinkHead };

void add_sample(pid_t top, Sample& out, Count count) {
  const auto& table = platform::system_processes();
  const auto top_info = table.info(top);
  if (!top_info) return;
  enum Where { Gits, Link, BelowHead };
  std::deque<std::pair<pid_t, Where>> todo{{top, Gits}};
  size_t seen = 0;
  while (!todo.empty() && ++seen < 512) {
    const auto [at, where] = todo.front();
    todo.pop_front();
    const auto info = at == top ? top_info : table.info(at);
    if (!info) continue;
    const bool in_link = where != Gits || (at != top && info->name != "git" && info->name != top_info->name);
    const uint64_t bytes = platform::bytes_moved(at).value_or(0);
    Where below = Gits;
    if (in_link) {
      out.link[at] = bytes;
      const bool shell = info->name == "sh" || info->name == "dash" || info->name == "bash";
      below = where == BelowHead || !shell ? BelowHead : Link;
      if (count == Count::LinkHead && where != BelowHead && !shell)
        out.written[at] = platform::bytes_written(at).value_or(0);
    } else {
      out.gits.push_back({static_cast<uint64_t>(at), info->cpu_ns, bytes});
      if (count == Count::Gits) out.written[at] = platform::bytes_written(at).value_or(0);
    }
    for (pid_t c : table.children(at)) todo.push_back({c, below});
  }
}

// Looks at the processes of one push every little while and stops them
// (the token kills their process groups, ssh included) once nothing has
// moved for the limit. What the gits write is added to `sent` as it grows.
class StallWatch {
 public:
  StallWatch(git::Stop& stop, std::chrono::milliseconds limit, std::atomic<uint64_t>* sent, Count count)
      : stop_(stop), limit_(limit), sent_(sent), count_(count) {
    // Signal handlers never run on this thread.
    platform::SignalsBlocked blocked;
    thread_ = std::thread([this] { loop(); });
  }
  ~StallWatch() {
    {
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  bool fired() const { return fired_.load(); }

 private:
  void loop() {
    using Clock = std::chrono::steady_clock;
    const auto step = std::clamp(limit_ / 8, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    Sample last;
    uint64_t link_moved = 0;
    auto moved_at = Clock::now();
    std::unique_lock lk(m_);
    for (;;) {
      if (cv_.wait_for(lk, step, [&] { return quit_; })) return;
      Sample now;
      for (pid_t g : stop_.groups()) add_sample(g, now, count_);
      std::sort(now.gits.begin(), now.gits.end());
      for (const auto& [pid, bytes] : now.link) {
        const auto before = last.link.find(pid);
        const uint64_t was = before == last.link.end() ? 0 : before->second;
        if (bytes > was) link_moved = util::sat_add(link_moved, bytes - was);
      }
      if (sent_)
        for (const auto& [pid, bytes] : now.written) {
          const auto before = last.written.find(pid);
          const uint64_t was = before == last.written.end() ? 0 : before->second;
          if (bytes > was) sent_->fetch_add(bytes - was, std::memory_order_relaxed);
        }
      const bool moved = now.gits != last.gits || link_moved > kLinkBytes;
      last = std::move(now);
      if (moved) {
        moved_at = Clock::now();
        link_moved = 0;
      } else if (Clock::now() - moved_at >= limit_) {
        fired_.store(true);
        stop_.stop();
        return;
      }
    }
  }

  git::Stop& stop_;
  const std::chrono::milliseconds limit_;
  std::atomic<uint64_t>* sent_;
  const Count count_;
  std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

bool dropped_before_auth(std::string_view text) {
  auto port_line = [](std::string_view line, std::string_view head) {
    // "Connection closed by 192.0.2.1 port 22", as ssh says it when sshd
    // hangs up during the key exchange; an established session that ends
    // says "Connection to ... closed by remote host" instead.
    if (!line.starts_with(head)) return false;
    const size_t port = line.rfind(" port ");
    if (port == std::string_view::npos || port < head.size()) return false;
    const std::string_view digits = line.substr(port + 6);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("kex_exchange_identification: ") || line.starts_with("ssh_exchange_identification: ") ||
        port_line(line, "Connection closed by ") || port_line(line, "Connection reset by "))
      return true;
  }
  return false;
}

std::chrono::milliseconds retry_pause(int tries) {
  // Spread out, so that the builds that were turned away together do not
  // come back together; longer after each drop.
  thread_local std::mt19937 rng{std::random_device{}()};
  const int base = 100 * std::clamp(tries, 1, 8);
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(base, 4 * base)(rng));
}

std::expected<void, std::string> git_push(const fs::path& repo_dir, const std::string& url, const std::string& src,
                                          const std::string& dst, const std::optional<std::string>& ssh_command,
                                          std::chrono::milliseconds stall_limit, std::atomic<uint64_t>* sent) {
  // send-pack is the part of git push that sends refs to a URL, and nothing
  // of the rest: there is no remote whose url.*.insteadOf or pushInsteadOf
  // could send the push elsewhere, no remote.*.push, no submodule
  // recursion or check (push.recurseSubmodules, submodule.recurse), no
  // followed tags (push.followTags), no push options and no hook. Of the
  // settings it reads, push.negotiate would first run a fetch, which does
  // rewrite URLs, and push.gpgSign would ask for a signature.
  const std::vector<std::string> args{"-c",          "push.negotiate=false", "send-pack", "--force", "--thin",
                                      "--quiet",     "--no-signed",          url,         src + ":" + dst};
  git::EnvPairs env = stored_history_env();
  if (ssh_command) {
    env.emplace_back("GIT_SSH_COMMAND", *ssh_command);
    // Our ssh words take OpenSSH's options; a setting that names another
    // ssh (ssh.variant) would add words of its own.
    env.emplace_back("GIT_SSH_VARIANT", "ssh");
  }
  // The runner says "git <args> failed: <stderr>"; this error names the
  // destination instead. A failure to start git passes unchanged.
  std::string joined = "git";
  for (const auto& a : args) joined += " " + a;
  const std::string prefix = joined + " failed: ";
  for (int tries = 1;; ++tries) {
    git::Stop stop;
    std::expected<std::string, std::string> r;
    bool stalled = false;
    {
      StallWatch watch(stop, stall_limit, sent, ssh_command ? Count::LinkHead : Count::Gits);
      r = git::Git().run(repo_dir, args, env, &stop);
      stalled = watch.fired();
    }
    if (r) return {};
    if (stalled)
      return std::unexpected("git push to " + url + " moved nothing for " + util::limit_text(stall_limit) +
                             "; gave up on it");
    if (!r.error().starts_with(prefix)) return std::unexpected(r.error());
    std::string why = r.error().substr(prefix.size());
    if (ssh_command && dropped_before_auth(why)) {
      if (tries < CONNECT_TRIES) {
        std::this_thread::sleep_for(retry_pause(tries));
        continue;
      }
      why += " (tried " + std::to_string(tries) + " times: the node's sshd dropped each connection before "
             "authentication)";
    }
    return std::unexpected("git push to " + url + " failed: " + why);
  }
}

bool is_remote(const config::NodeCfg& node) {
  if (!node.ssh) return false;
  auto t = util::trim_unicode(*node.ssh);
  return !t.empty() && t != "local";
}

fs::path self_exe() { return platform::own_executable().value_or("kilnet"); }

std::unique_ptr<Transport> transport_for(const config::NodeCfg& node) {
  if (is_remote(node)) return std::make_unique<SshTransport>(node.name, *node.ssh, node.kilnet_path());
  return std::make_unique<LocalTransport>(node.name, self_exe());
}

}  // namespace kilnet::transport
