#include "exec/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/channel.hpp"
#include "platform/launch.hpp"

namespace kilnet::exec {

using namespace std::chrono_literals;

namespace {

std::string errtext(int e) {
  const char* d = strerrordesc_np(e);
  return d ? std::string(d) : fmt::format("error {}", e);
}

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

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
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

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// ---- pipes and their readers ----

struct Chunk {
  uint8_t stream = 0;
  std::string bytes;
};

struct Pipes {
  config::Channel<Chunk> chan;
  std::atomic<int> live{0};
  std::atomic<bool> stopping{false};
  int stopfd = -1;  // wakes readers that wait for data
  std::thread readers[2];

  // Readers read what is in their pipe right now (at most a pipe's
  // capacity), then end; nothing waits for more.
  void stop_readers() {
    if (stopping.exchange(true)) return;
    uint64_t one = 1;
    while (::write(stopfd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void join() {
    for (auto& t : readers)
      if (t.joinable()) t.join();
  }
  ~Pipes() {
    stop_readers();
    join();
    close_fd(stopfd);
  }

  void read_loop(int fd, uint8_t stream) {
    // Large reads are handed over in the buffer they were read into, small
    // ones as a right-sized copy (a queue of mostly empty 64 KiB buffers
    // behind a slow consumer would waste memory).
    constexpr size_t keep_below = 16384;
    std::string buf;
    auto fresh = [&] { buf.resize_and_overwrite(READ_CHUNK, [](char*, size_t n) { return n; }); };
    fresh();
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopfd, POLLIN, 0}};
    bool draining = false;
    long left = 0;
    for (;;) {
      if (!draining && stopping.load()) {
        draining = true;
        left = ::fcntl(fd, F_GETPIPE_SZ);
        if (left <= 0) left = READ_CHUNK;
      }
      // The pipe does not block: read first, wait only when it is empty.
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        if (static_cast<size_t>(n) < keep_below) {
          chan.send(Chunk{stream, std::string(buf.data(), static_cast<size_t>(n))});
        } else {
          buf.resize(static_cast<size_t>(n));
          chan.send(Chunk{stream, std::move(buf)});
          fresh();
        }
        if (draining && (left -= n) <= 0) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN || draining) break;  // end of file, an error, or drained
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
    ::close(fd);
    if (live.fetch_sub(1) == 1) chan.close();
  }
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

void Running::watch_hangs(Nanos hang_after) { watch_.emplace(hang_after); }

std::expected<std::optional<int>, std::string> Running::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0 || reaped_) return std::unexpected("the command's process is gone");
  siginfo_t si{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(fmt::format("cannot check on process {}: {}", pid_, errtext(errno)));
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

std::expected<Outcome, std::string> Running::pump(const OutputFn& on_output, std::optional<Instant> deadline,
                                                 const LeaveFn& leave) {
  if (!pipes_) return std::unexpected("command was not started piped");
  std::unique_ptr<Pipes> p = std::move(pipes_);

  // Everything the readers have read (and what sits in the pipes now)
  // goes to the caller: the end of a log is where errors and totals are.
  auto deliver_rest = [&] {
    p->stop_readers();
    p->join();
    while (auto c = p->chan.try_recv()) on_output(c->stream, c->bytes);
  };

  bool running = true;
  int code = 0;
  Instant drain_until{};
  Chunk item;
  for (;;) {
    auto r = p->chan.recv(item, 50ms);
    if (r == config::Channel<Chunk>::Recv::Item) {
      if (watch_) watch_->output(Clock::now());
      on_output(item.stream, item.bytes);
      // What queued up meanwhile goes out before the checks below, which
      // need not run once per chunk of a fast stream.
      for (int more = 0; more < 64; ++more) {
        auto next = p->chan.try_recv();
        if (!next) break;
        on_output(next->stream, next->bytes);
      }
    } else if (r == config::Channel<Chunk>::Recv::Closed) {
      if (!running) {
        p->join();
        return Outcome::exited(code);
      }
      // Both pipes are closed but the child runs on: wait for its end
      // without spinning.
      wait_exit_event(20ms);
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
    } else if (Clock::now() >= drain_until) {
      // A descendant holds a pipe open; it cannot keep the build waiting.
      deliver_rest();
      return Outcome::exited(code);
    }
  }
}

std::expected<Outcome, std::string> Running::wait_watched() {
  if (pid_ <= 0) return std::unexpected("the command's process is gone");
  if (!watch_) {
    if (status_) return Outcome::exited(*status_);
    siginfo_t si{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      auto err = fmt::format("cannot wait for process {}: {}", pid_, errtext(errno));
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
    if (auto h = watch_->poll(pid_, Clock::now())) {
      stop(STOP_GRACE);
      return Outcome::hung(std::move(*h));
    }
    wait_exit_event(100ms);  // wakes at once when the child ends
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
  auto os_fail = [](const char* what) {
    int e = errno;
    return std::unexpected(StartError{Kind::Other, e, fmt::format("cannot {}: {}", what, errtext(e))});
  };
  platform::Fd out = std::move(launched->out), err = std::move(launched->err);

  Running r;
  r.pid_ = pid;
  r.group_ = spec.new_group;
  r.pidfd_ = pidfd_open(pid);  // close-on-exec by nature; -1 on old kernels (the waits then sleep)
  if (piped) {
    auto p = std::make_unique<Pipes>();
    p->stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->stopfd < 0) {
      auto e = os_fail("make an event descriptor");
      r.stop(0s);
      return e;
    }
    for (int fd : {out.get(), err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    p->live = 2;
    try {
      int ofd = out.get();
      p->readers[0] = std::thread([raw = p.get(), ofd] { raw->read_loop(ofd, STDOUT); });
      out.release();
      int efd = err.get();
      try {
        p->readers[1] = std::thread([raw = p.get(), efd] { raw->read_loop(efd, STDERR); });
        err.release();
      } catch (...) {
        err.reset();
        throw;
      }
    } catch (const std::system_error& ex) {
      // The child runs already; without readers its output has nowhere to go.
      p.reset();
      r.stop(0s);
      return std::unexpected(StartError{Kind::Other, ex.code().value(),
                                        fmt::format("cannot start a thread to read the command's output: {}",
                                                    ex.code().message())});
    }
    r.pipes_ = std::move(p);
  }
  return r;
}

}  // namespace kilnet::exec
