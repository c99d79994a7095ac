// Scripts on a node: ssh in a process group of its own, the script's input
// fed from a thread, both output streams read by exec's collector into
// bounded tails of lines, and the step's silence watched throughout.
#include "transport/script.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exec/collect.hpp"
#include "exec/group.hpp"
#include "platform/launch.hpp"
#include "transport/lines.hpp"
#include "transport/transport.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::transport {

std::string hangup_watch() {
  // Input stays open for as long as this side waits; its end (kilnet gave
  // up, or died, and ssh with it) ends everything the script started, which
  // a build stalled without a word would not notice by itself. A background
  // list reads /dev/null unless given another descriptor first.
  return "exec 3<&0 0</dev/null\n"
         "( cat <&3 >/dev/null 2>&1; kill -KILL 0 ) >/dev/null 2>&1 &\n"
         "exec 3<&-\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// The most of a script's standard output and error held here: the scripts
// print a few lines; what a node sends beyond that is not theirs.
constexpr size_t kKeepOut = 1 << 20;
// The last lines of standard error an error text quotes, and their length.
constexpr size_t kQuoteLines = 8;
constexpr size_t kQuoteChars = 300;
constexpr size_t kKeepErr = kQuoteLines * (MAX_LINE + LINE_CUT_MARK.size() + 1);

// The node's words on one line of kilnet's own: escaped, tabs kept.
std::string node_line(std::string_view line) {
  std::string out;
  for (;;) {
    const size_t tab = line.find('\t');
    out += util::escaped(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    out += '\t';
    line.remove_prefix(tab + 1);
  }
}

void write_line(int fd, std::string_view line) {
  std::string text = node_line(line);
  text += '\n';
  if (fd == 2) ::flockfile(stderr);
  (void)util::write_all(fd, text);
  if (fd == 2) ::funlockfile(stderr);
}

// One stream of the node's output, line by line: only the last `keep`
// bytes of whole lines are held, so a node that floods costs bounded memory
// and time linear in what it sent. Each line is echoed to `echo` (a
// descriptor; -1: none) as it ends.
class LineTail {
 public:
  LineTail(size_t keep, int echo) : keep_(keep), echo_(echo) {}

  void feed(std::string_view bytes) {
    cutter_.feed(bytes, [this](std::string& line, bool cut) { take(line, cut); });
  }
  void finish() {
    cutter_.finish([this](std::string& line, bool cut) { take(line, cut); });
  }
  // The lines kept, each followed by a line feed.
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out.append(l).push_back('\n');
    return out;
  }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  void take(std::string& line, bool cut) {
    if (cut)
      line += LINE_CUT_MARK;
    else if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (echo_ >= 0) write_line(echo_, line);
    held_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (held_ > keep_ && !lines_.empty()) {
      held_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
  }

  size_t keep_;
  int echo_;
  size_t held_ = 0;
  std::deque<std::string> lines_;
  LineCutter cutter_;
};

std::string stderr_quote(const LineTail& err) {
  std::vector<std::string> kept;
  for (auto it = err.lines().rbegin(); it != err.lines().rend() && kept.size() < kQuoteLines; ++it) {
    std::string l = node_line(util::trim(*it));
    // One failure a script met on several paths (mkdir -p of three folders
    // in a read-only home) is said once.
    if (!l.empty() && std::find(kept.begin(), kept.end(), util::clip(l, kQuoteChars)) == kept.end())
      kept.push_back(util::clip(l, kQuoteChars));
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += (out.empty() ? "" : " / ") + *it;
  return out;
}

std::string status_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal: {}", WTERMSIG(st));
  return fmt::format("wait status: {}", st);
}

// ssh with the script as its remote command.
std::expected<platform::Launched, std::string> start_ssh(const SshTransport& t, const std::string& script,
                                                         bool piped_input) {
  auto argv = t.argv();
  argv.pop_back();
  argv.push_back("sh -c " + sh_quote(script));
  platform::LaunchSpec spec;
  spec.argv = std::move(argv);
  spec.in = piped_input ? platform::Input::Pipe : platform::Input::Null;
  spec.out = platform::Output::Pipe;
  spec.err = platform::Output::Pipe;
  spec.close_other_fds = true;
  // Its own group, so that giving up ends ssh with whatever it started (a
  // ProxyCommand, say); and with this thread, so that kilnet's death does.
  spec.new_group = true;
  spec.orphan_signal = SIGKILL;
  auto started = platform::launch(spec);
  if (!started) return std::unexpected("cannot run ssh: " + started.error().message);
  return std::move(*started);
}

// The ssh of one script, until it is reaped.
class SshChild {
 public:
  explicit SshChild(pid_t pid) : pid_(pid) {}
  ~SshChild() { end(); }
  SshChild(const SshChild&) = delete;
  SshChild& operator=(const SshChild&) = delete;

  // Waits up to `limit` for ssh's end, seen but not reaped: its group id
  // stays its own until then. False when it still runs.
  bool wait_end(Clock::duration limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      const int w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid_) return true;
      if (w < 0 && errno != EINTR) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Ends what runs of its group and reaps it (once).
  void end() {
    if (reaped_) return;
    // SIGTERM first: ssh ends what it started on its way out.
    (void)exec::stop_group(pid_, ChildGuard::END_GRACE);
    status_ = platform::reap(pid_).value_or(0);
    reaped_ = true;
  }
  int status() const { return status_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// The script's standard input: the input given, written by a thread of
// its own in pieces, each one progress (a node that takes the bytes is
// working even when it prints nothing); or, for a step that watches for
// the end of the connection, a pipe held open and never written.
class Feed {
 public:
  Feed(util::Fd in, const std::optional<std::string>& input, bool hold) {
    if (input)
      writer_ = std::thread([this, fd = std::move(in), &input]() mutable { write(std::move(fd), *input); });
    else if (hold)
      held_ = std::move(in);
  }
  ~Feed() { (void)finish(); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  Clock::time_point took_at() const { return Clock::time_point(Clock::duration(took_at_.load())); }
  // Closes the held input and waits for the writer: why writing failed,
  // empty when it did not.
  std::string finish() {
    held_.reset();
    if (writer_.joinable()) writer_.join();
    return error_;
  }

 private:
  void write(util::Fd fd, std::string_view rest) {
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, 64 * 1024);
      if (!util::write_all(fd.get(), piece)) {
        error_ = util::errno_text(errno);
        break;
      }
      rest.remove_prefix(piece.size());
      took_at_.store(Clock::now().time_since_epoch().count());
    }
  }

  std::atomic<int64_t> took_at_{Clock::now().time_since_epoch().count()};
  util::Fd held_;
  std::string error_;
  std::thread writer_;
};

// The script's result once ssh has ended with `status`.
std::expected<std::string, std::string> outcome(const SshTransport& t, const Step& step, int status, bool streamed,
                                                const LineTail& out, const LineTail& err,
                                                const std::string& write_error) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The node and the step: an install runs several scripts on it.
    const std::string said = streamed ? std::string() : stderr_quote(err);
    if (said.empty())
      return std::unexpected(fmt::format("{}: {} failed ({})", t.node(), step.what, status_text(status)));
    return std::unexpected(fmt::format("{}: {} failed: {}", t.node(), step.what, said));
  }
  if (!write_error.empty()) return std::unexpected(write_error);
  return streamed ? std::string() : util::lossy_utf8(out.text());
}

}  // namespace

std::expected<std::string, std::string> run_script(const SshTransport& t, const std::string& script,
                                                   const std::optional<std::string>& input, bool streamed,
                                                   const Step& step) {
  auto started = start_ssh(t, script, input || step.hold_input);
  if (!started) return std::unexpected(started.error());
  Feed feed(std::move(started->in), input, step.hold_input);
  // Declared after the feed: on the way out ssh ends first, and with it a
  // write the feed's thread may be stuck in.
  SshChild ssh(started->pid);
  LineTail out(streamed ? 0 : kKeepOut, streamed ? 1 : -1), err(kKeepErr, streamed ? 2 : -1);

  auto heard_at = Clock::now();
  auto silent_for = [&] { return Clock::now() - std::max(heard_at, feed.took_at()); };
  auto gave_up = [&] {
    ssh.end();
    (void)feed.finish();
    return std::unexpected(fmt::format("{}: nothing heard from {} for {} ({}); gave up on it", t.node(), step.what,
                                       util::limit_text(step.quiet), t.describe()));
  };
  exec::Outputs outputs;
  outputs.add(std::move(started->out), [&](std::string_view bytes) {
    heard_at = Clock::now();
    out.feed(bytes);
  });
  outputs.add(std::move(started->err), [&](std::string_view bytes) {
    heard_at = Clock::now();
    err.feed(bytes);
  });
  // A failed wait ends the reading: how ssh ends still tells how the script went.
  const auto collected = exec::collect(outputs, [&] { return silent_for() < step.quiet; });
  if (collected && *collected == exec::Collected::Stopped) return gave_up();
  out.finish();
  err.finish();
  // Both streams ended: ssh exits with the command it ran. One that lingers
  // gets the same limit as the silence.
  if (!ssh.wait_end(step.quiet)) return gave_up();
  // What ssh started in its group goes with it.
  ssh.end();
  const std::string write_error = feed.finish();
  return outcome(t, step, ssh.status(), streamed, out, err, write_error);
}

}  // namespace kilnet::transport
