#include "exec/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "exec/collect.hpp"
#include "exec/group.hpp"
#include "platform/launch.hpp"
#include "platform/procs.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

namespace kilnet::exec {

using namespace std::chrono_literals;

namespace {

int status_of(const siginfo_t& si) {
  switch (si.si_code) {
    case CLD_EXITED:
      return (si.si_status & 0xff) << 8;
    case CLD_KILLED:
      return si.si_status & 0x7f;
    case CLD_DUMPED:
      return (si.si_status & 0x7f) | 0x80;
    default:  // stopped, trapped, continued
      return ((si.si_status & 0xff) << 8) | 0x7f;
  }
}

// Does the process recorded in a tree walk still run? A pid that went to
// another process (other start time) or a zombie counts as gone.
bool still_there(const hang::Proc& p) { return platform::process_running(static_cast<pid_t>(p.pid), p.start_time); }

void send_signal(pid_t target, int sig) {
  if (target == 0 || target == -1) return;
  ::kill(target, sig);
}

}  // namespace

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// ---- pipes ----

// The read ends of a piped child's standard output and error, until pump()
// collects them.
struct Pipes {
  util::Fd out, err;
};

// ---- Running ----

Running::Running(Running&& o) noexcept { *this = std::move(o); }

Running& Running::operator=(Running&& o) noexcept {
  if (this == &o) return *this;
  std::swap(pid_, o.pid_);
  std::swap(pidfd_, o.pidfd_);
  std::swap(group_, o.group_);
  std::swap(status_, o.status_);
  std::swap(reaped_, o.reaped_);
  std::swap(pipes_, o.pipes_);
  std::swap(watch_, o.watch_);
  return *this;
}

Running::~Running() {
  pipes_.reset();
  if (pid_ > 0 && !reaped_) {
    // Reap an ended child; one still running is left alone.
    siginfo_t si{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG);
    while (r < 0 && errno == EINTR);
  }
}

void Running::watch_hangs(Nanos hang_after) {
  watch_.emplace(hang_after);
  // Nothing can have hung yet: the first look at the process tree (a walk
  // through /proc) waits one interval instead of delaying the start.
  watch_->next_sample = Clock::now() + watch_->interval;
}

std::expected<std::optional<int>, std::string> Running::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0 || reaped_) return std::unexpected("the command's process is gone");
  siginfo_t si{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(fmt::format("cannot check on process {}: {}", pid_, util::errno_text(errno)));
  if (si.si_pid == 0) return std::optional<int>{};
  status_ = exit_code(status_of(si));
  return status_;
}

bool Running::wait_exit_event(std::chrono::milliseconds timeout) {
  if (!pidfd_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd p{pidfd_.get(), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return r > 0;
}

void Running::reap_blocking() {
  if (pid_ <= 0 || reaped_) return;
  siginfo_t si{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED);
  while (r < 0 && errno == EINTR);
  if (r == 0 && si.si_pid == pid_ && !status_) status_ = exit_code(status_of(si));
  reaped_ = true;
}

void Running::kill_group() {
  if (!group_ || pid_ < 2 || reaped_) return;
  ::kill(-pid_, SIGKILL);
}

void Running::stop(Nanos grace) {
  if (pid_ <= 0 || reaped_) return;
  const pid_t target = group_ ? -pid_ : pid_;
  std::vector<hang::Proc> descendants = hang::tree(pid_);
  if (!descendants.empty()) descendants.erase(descendants.begin());

  send_signal(target, SIGTERM);
  for (const auto& d : descendants) send_signal(static_cast<pid_t>(d.pid), SIGTERM);

  const Instant deadline = Clock::now() + grace;
  bool ended = status_.has_value();
  for (;;) {
    if (!ended) {
      // A child whose state cannot be checked any more (someone else
      // reaped it) is not waited for.
      auto st = try_wait();
      ended = !st || st->has_value();
    }
    if (ended && std::none_of(descendants.begin(), descendants.end(), still_there)) break;
    auto now = Clock::now();
    if (now >= deadline) break;
    auto step = std::min<Nanos>(50ms, deadline - now);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(step);
    if (!ended)
      wait_exit_event(ms);  // wakes at once when the child ends
    else
      std::this_thread::sleep_for(step);
  }

  // The child is not reaped yet, so its group id still names its group.
  if (group_) send_signal(-pid_, SIGKILL);
  for (const auto& d : descendants) {
    auto now = hang::os::proc(static_cast<pid_t>(d.pid));
    if (now && now->name == d.name && now->start_time == d.start_time) send_signal(static_cast<pid_t>(d.pid), SIGKILL);
  }
  send_signal(pid_, SIGKILL);
  reap_blocking();
}

namespace {

int poll_ms(Nanos d) {
  if (d <= Nanos::zero()) return 0;
  return static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 1'000'000));
}

// How long a descendant that holds the output open may keep the build
// waiting after the child's end.
constexpr Nanos kDrainWindow = 2s;

}  // namespace

// One pump of a piped child: its outputs, and where its loop stands.
class Running::Pump {
 public:
  using Result = std::expected<Outcome, std::string>;

  Pump(Running& child, std::unique_ptr<Pipes> pipes, const OutputFn& on_output, std::optional<Instant> deadline,
       const LeaveFn& leave, Side* side, const std::function<void(int)>& ended)
      : r_(child), deadline_(deadline), leave_(leave), side_(side), ended_(ended) {
    outputs_.add(std::move(pipes->out), [&on_output](std::string_view b) { on_output(STDOUT, b); });
    outputs_.add(std::move(pipes->err), [&on_output](std::string_view b) { on_output(STDERR, b); });
  }

  Result run() {
    for (;;) {
      if (!running_ && !outputs_.open()) {
        settle();
        return Outcome::exited(code_);
      }
      if (auto failed = wait_turn()) return std::unexpected(std::move(*failed));
      if (auto done = running_ ? watch_child() : watch_drain()) return std::move(*done);
    }
  }

 private:
  // Waits for output, the child's end or the side (50 ms at most: the leave
  // callback, the deadline and the watchdog have no descriptor to wake
  // this) and serves what is ready. An error stops the child.
  std::optional<std::string> wait_turn() {
    std::vector<pollfd> fds;
    outputs_.arm(fds);
    if (running_ && r_.pidfd_) fds.push_back({r_.pidfd_.get(), POLLIN, 0});
    int at_side = -1;
    if (side_) {
      short events = 0;
      const int fd = side_->fd(events);
      if (fd >= 0) {
        at_side = static_cast<int>(fds.size());
        fds.push_back({fd, events, 0});
      }
    }
    const int timeout = running_ ? 50 : std::min(50, poll_ms(drain_until_ - Clock::now()));
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (n < 0 && errno != EINTR) {
      auto err = fmt::format("cannot wait for the output of process {}: {}", r_.pid_, util::errno_text(errno));
      r_.stop(STOP_GRACE);
      return err;
    }
    if (n > 0) {
      if (outputs_.take(fds) && r_.watch_) r_.watch_->output(Clock::now());
      if (at_side >= 0 && fds[static_cast<size_t>(at_side)].revents != 0)
        side_->ready(fds[static_cast<size_t>(at_side)].revents);
    }
    return std::nullopt;
  }

  // While the child runs: its end starts the drain; a passed deadline, the
  // caller leaving or a hang stop it.
  std::optional<Result> watch_child() {
    auto st = r_.try_wait();
    if (!st) {
      r_.stop(STOP_GRACE);
      return std::unexpected(st.error());
    }
    if (st->has_value()) {
      code_ = **st;
      drain_until_ = Clock::now() + kDrainWindow;
      running_ = false;
      return std::nullopt;
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      r_.stop(STOP_GRACE);
      outputs_.take_rest();
      return Outcome::timed_out();
    }
    if (leave_ && leave_()) {
      r_.stop(STOP_GRACE);
      return Outcome::left();
    }
    if (r_.watch_) {
      if (auto h = r_.watch_->poll(r_.pid_, Clock::now())) {
        r_.stop(STOP_GRACE);
        outputs_.take_rest();
        return Outcome::hung(std::move(*h));
      }
    }
    return std::nullopt;
  }

  // After the child's end, while its output is still open.
  std::optional<Result> watch_drain() {
    if (!outputs_.open()) return std::nullopt;  // the top of the loop ends it
    if (Clock::now() >= drain_until_) {
      // A descendant holds a pipe open; it cannot keep the build waiting.
      outputs_.take_rest();
      settle();
      return Outcome::exited(code_);
    }
    if (!settled_ && ended_ && group_over()) {
      // The build is over; what it left behind gets the rest of the drain
      // window without holding the slot. What the build itself wrote is in
      // the pipes already and goes first.
      outputs_.take_rest();
      settle();
    }
    return std::nullopt;
  }

  // Nothing of the build runs any more: its child has ended and, when it
  // leads a group, no process is left in it (a program it started with
  // setsid, which may hold its output, is not the build).
  bool group_over() const { return !r_.group_ || group_members(r_.pid_).empty(); }

  void settle() {
    if (settled_) return;
    settled_ = true;
    if (ended_) ended_(code_);
  }

  Running& r_;
  Outputs outputs_;
  const std::optional<Instant> deadline_;
  const LeaveFn& leave_;
  Side* const side_;
  const std::function<void(int)>& ended_;
  bool running_ = true;
  int code_ = 0;
  Instant drain_until_{};
  bool settled_ = false;
};

std::expected<Outcome, std::string> Running::pump(const OutputFn& on_output, std::optional<Instant> deadline,
                                                 const LeaveFn& leave, Side* side,
                                                 const std::function<void(int)>& ended) {
  if (!pipes_) return std::unexpected("command was not started piped");
  Pump pump(*this, std::move(pipes_), on_output, deadline, leave, side, ended);
  return pump.run();
}

std::expected<Outcome, std::string> Running::wait_watched(Side* side) {
  if (pid_ <= 0) return std::unexpected("the command's process is gone");
  // Only a system without process descriptors waits in waitid: a poll on
  // the descriptor (the loop below) is the wait every runtime knows to be
  // interruptible, so Ctrl-Z's relay runs at once even where a sanitizer
  // holds handlers back until an unknown blocking call returns.
  if (!watch_ && !side && !pidfd_) {
    if (status_) return Outcome::exited(*status_);
    siginfo_t si{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      auto err = fmt::format("cannot wait for process {}: {}", pid_, util::errno_text(errno));
      stop(STOP_GRACE);
      return std::unexpected(err);
    }
    status_ = exit_code(status_of(si));
    return Outcome::exited(*status_);
  }
  for (;;) {
    auto st = try_wait();
    if (!st) {
      stop(STOP_GRACE);
      return std::unexpected(st.error());
    }
    if (st->has_value()) return Outcome::exited(**st);
    if (watch_) {
      if (auto h = watch_->poll(pid_, Clock::now())) {
        stop(STOP_GRACE);
        return Outcome::hung(std::move(*h));
      }
    }
    // The child's end wakes this at once; the watchdog (and a kernel
    // without process descriptors) needs a look every 100 ms.
    pollfd fds[2];
    int n = 0, at_side = -1;
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (side) {
      short events = 0;
      int fd = side->fd(events);
      if (fd >= 0) {
        at_side = n;
        fds[n++] = {fd, events, 0};
      }
    }
    int timeout = watch_ || !pidfd_ ? 100 : -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r > 0 && at_side >= 0 && fds[at_side].revents != 0) side->ready(fds[at_side].revents);
  }
}

// ---- spawn ----

std::expected<Running, platform::LaunchError> spawn(const Spec& spec, bool piped) {
  platform::LaunchSpec ls;
  ls.argv = spec.argv;
  ls.program = spec.program;
  ls.env_clear = spec.env_clear;
  for (const auto& [k, v] : spec.env) ls.env.push_back({k, v});
  ls.cwd = spec.cwd;
  ls.new_group = spec.new_group;
  ls.nice = spec.nice.value_or(0);
  ls.in = spec.stdin_null ? platform::Input::Null : platform::Input::Inherit;
  ls.out = ls.err = piped ? platform::Output::Pipe : platform::Output::Inherit;
  // What kilnet was told to ignore (nohup) stays ignored for the build; what
  // it ignores for itself (SIGPIPE) does not. A build in a group of its own
  // is out of the terminal's reach: the SIGHUP it gets is sent to it on
  // purpose, so it acts.
  ls.keep_ignored = spec.new_group && !spec.keep_hup ? platform::all_signals_except({SIGPIPE, SIGHUP})
                                                     : platform::all_signals_except({SIGPIPE});

  auto launched = platform::launch(ls);
  if (!launched) return std::unexpected(std::move(launched.error()));
  const pid_t pid = launched->pid;
  util::Fd out = std::move(launched->out), err = std::move(launched->err);

  Running r;
  r.pid_ = pid;
  r.group_ = spec.new_group;
  r.pidfd_ = platform::process_end_fd(pid);  // none where the system has none (the waits then sleep)
  if (piped) r.pipes_ = std::make_unique<Pipes>(Pipes{std::move(out), std::move(err)});
  return r;
}

}  // namespace kilnet::exec
