#include "exec/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "exec/group.hpp"
#include "platform/launch.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

namespace kilnet::exec {

using namespace std::chrono_literals;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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
bool still_there(const hang::Proc& p) {
  auto info = platform::system_processes().info(static_cast<pid_t>(p.pid));
  return info && !info->zombie && info->start_time == p.start_time;
}

void send_signal(pid_t target, int sig) {
  if (target == 0 || target == -1) return;
  ::kill(target, sig);
}

}  // namespace

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// ---- pipes ----

// The read ends of a piped child's standard output and error, non-blocking;
// -1 once a pipe has reached its end.
struct Pipes {
  int fd[2] = {-1, -1};
  ~Pipes() {
    close_fd(fd[0]);
    close_fd(fd[1]);
  }
  bool open() const { return fd[0] >= 0 || fd[1] >= 0; }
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
  close_fd(pidfd_);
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
  if (pidfd_ < 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd p{pidfd_, POLLIN, 0};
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

}  // namespace

std::expected<Outcome, std::string> Running::pump(const OutputFn& on_output, std::optional<Instant> deadline,
                                                 const LeaveFn& leave, Side* side,
                                                 const std::function<void(int)>& ended) {
  if (!pipes_) return std::unexpected("command was not started piped");
  std::unique_ptr<Pipes> p = std::move(pipes_);
  std::string buf;
  buf.resize_and_overwrite(READ_CHUNK, [](char*, size_t n) { return n; });
  const uint8_t ids[2] = {STDOUT, STDERR};

  // One read of pipe i: the bytes read (handed on), 0 when it is empty now,
  // -1 when it has ended (it is closed then).
  auto read_one = [&](int i) -> ssize_t {
    ssize_t n;
    do n = ::read(p->fd[i], buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      on_output(ids[i], std::string_view(buf.data(), static_cast<size_t>(n)));
      return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    close_fd(p->fd[i]);
    return -1;
  };
  // Everything in the pipes now goes to the caller (at most a pipe's
  // capacity each: a descendant that keeps writing cannot hold this up):
  // the end of a log is where errors and totals are.
  auto deliver_rest = [&] {
    for (int i = 0; i < 2; ++i) {
      if (p->fd[i] < 0) continue;
      long left = ::fcntl(p->fd[i], F_GETPIPE_SZ);
      if (left <= 0) left = static_cast<long>(READ_CHUNK);
      while (p->fd[i] >= 0 && left > 0) {
        ssize_t n = read_one(i);
        if (n <= 0) break;
        left -= n;
      }
    }
  };

  bool running = true;
  int code = 0;
  Instant drain_until{};
  bool settled = false;
  auto settle = [&] {
    if (settled) return;
    settled = true;
    if (ended) ended(code);
  };
  // Nothing of the build runs any more: its child has ended and, when it
  // leads a group, no process is left in it (a program it started with
  // setsid, which may hold its output, is not the build).
  auto group_over = [&] { return !group_ || group_members(pid_).empty(); };
  for (;;) {
    if (!running && !p->open()) {
      settle();
      return Outcome::exited(code);
    }
    pollfd fds[4];
    int n = 0, at_pipe[2] = {-1, -1}, at_side = -1;
    for (int i = 0; i < 2; ++i)
      if (p->fd[i] >= 0) {
        at_pipe[i] = n;
        fds[n++] = {p->fd[i], POLLIN, 0};
      }
    if (running && pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (side) {
      short events = 0;
      int fd = side->fd(events);
      if (fd >= 0) {
        at_side = n;
        fds[n++] = {fd, events, 0};
      }
    }
    // 50 ms at most between the checks below (the leave callback, the
    // deadline and the watchdog have no descriptor to wake this).
    int timeout = running ? 50 : std::min(50, poll_ms(drain_until - Clock::now()));
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) {
      auto err = fmt::format("cannot wait for the output of process {}: {}", pid_, util::errno_text(errno));
      stop(STOP_GRACE);
      return std::unexpected(err);
    }
    if (r > 0) {
      bool got = false;
      for (int i = 0; i < 2; ++i) {
        if (at_pipe[i] < 0 || fds[at_pipe[i]].revents == 0) continue;
        // A few reads per turn, so that a fast stream does not starve the
        // other one or the checks below.
        for (int k = 0; k < 16 && p->fd[i] >= 0; ++k) {
          ssize_t got_n = read_one(i);
          if (got_n <= 0) break;
          got = true;
        }
      }
      if (got && watch_) watch_->output(Clock::now());
      if (at_side >= 0 && fds[at_side].revents != 0) side->ready(fds[at_side].revents);
    }

    if (running) {
      auto st = try_wait();
      if (!st) {
        stop(STOP_GRACE);
        return std::unexpected(st.error());
      }
      if (st->has_value()) {
        code = **st;
        drain_until = Clock::now() + 2s;
        running = false;
        continue;
      }
      if (deadline && Clock::now() >= *deadline) {
        stop(STOP_GRACE);
        deliver_rest();
        return Outcome::timed_out();
      }
      if (leave && leave()) {
        stop(STOP_GRACE);
        return Outcome::left();
      }
      if (watch_) {
        if (auto h = watch_->poll(pid_, Clock::now())) {
          stop(STOP_GRACE);
          deliver_rest();
          return Outcome::hung(std::move(*h));
        }
      }
    } else if (!p->open()) {
      continue;  // the top of the loop ends it
    } else if (Clock::now() >= drain_until) {
      // A descendant holds a pipe open; it cannot keep the build waiting.
      deliver_rest();
      settle();
      return Outcome::exited(code);
    } else if (!settled && ended && group_over()) {
      // The build is over; what it left behind gets the rest of the drain
      // window without holding the slot. What the build itself wrote is in
      // the pipes already and goes first.
      deliver_rest();
      settle();
    }
  }
}

std::expected<Outcome, std::string> Running::wait_watched(Side* side) {
  if (pid_ <= 0) return std::unexpected("the command's process is gone");
  if (!watch_ && !side) {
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
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (side) {
      short events = 0;
      int fd = side->fd(events);
      if (fd >= 0) {
        at_side = n;
        fds[n++] = {fd, events, 0};
      }
    }
    int timeout = watch_ || pidfd_ < 0 ? 100 : -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r > 0 && at_side >= 0 && fds[at_side].revents != 0) side->ready(fds[at_side].revents);
  }
}

// ---- spawn ----

std::expected<Running, StartError> spawn(const Spec& spec, bool piped) {
  using Kind = StartError::Kind;
  using Step = platform::LaunchError::Step;
  platform::LaunchSpec ls;
  ls.argv = spec.argv;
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
  if (!launched) {
    const auto& e = launched.error();
    Kind kind = e.step == Step::Input  ? Kind::InvalidInput
                : e.not_found()        ? Kind::NotFound
                : e.step == Step::Cwd  ? Kind::BadCwd
                                       : Kind::Other;
    return std::unexpected(StartError{kind, e.os_errno, e.message});
  }
  const pid_t pid = launched->pid;
  util::Fd out = std::move(launched->out), err = std::move(launched->err);

  Running r;
  r.pid_ = pid;
  r.group_ = spec.new_group;
  r.pidfd_ = pidfd_open(pid);  // close-on-exec by nature; -1 on old kernels (the waits then sleep)
  if (piped) {
    auto p = std::make_unique<Pipes>();
    for (int fd : {out.get(), err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    p->fd[0] = out.release();
    p->fd[1] = err.release();
    r.pipes_ = std::move(p);
  }
  return r;
}

}  // namespace kilnet::exec
