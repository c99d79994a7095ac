// Starting programs: a LaunchSpec is turned into a plan (argument and
// environment arrays, the resolved program, descriptors to put in place)
// before the start, so that the child runs nothing but system calls
// between its start and exec. With the default Clone starter the child
// shares this process's memory and runs on a stack of its own while this
// thread waits for its exec, so it must not touch the heap, locks or the
// sanitizers' bookkeeping: it calls the kernel directly.
#include "platform/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "platform/signals.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

extern char** environ;

namespace kilnet::platform {

namespace {

// What the child reports through the close-on-exec pipe: the step that
// failed and its errno, or (detached) the pid of the program's process.
enum Stage : int32_t { StageSetup = 1, StageCwd = 2, StageExec = 3, StagePid = 4 };

// Signals as the kernel numbers them (1..64) and its sigaction layout, for
// calls that bypass the C library's wrappers (and the sanitizers' ones).
constexpr int kMaxSignal = 64;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Everything the child needs, made before the start.
struct Plan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char* const* sh_argv = nullptr;  // "/bin/sh <path> <args…>" for a file without #!
  const char* path = nullptr;      // the resolved program; null when there is none
  int path_errno = ENOENT;         // why there is none
  const char* cwd = nullptr;
  int32_t nice = 0;
  bool new_group = false;
  bool new_session = false;
  int std_src[3] = {-1, -1, -1};  // descriptors to put on 0, 1, 2 (-1: leave as is)
  bool err_to_out = false;
  bool close_other = false;
  uint64_t keep_ignored = 0;  // bit n-1 for signal n
  int death_signal = 0;
  long parent = 0;  // this process, for telling whether it died before the child armed its signal
  int report = -1;
  bool clone_grandchild = false;  // detached with the Clone starter
  char* grandchild_stack = nullptr;  // its top
};

// ---- the child: system calls only ----

#define CHILD_CODE __attribute__((no_sanitize_address, noinline))

CHILD_CODE void child_report(int fd, int32_t stage, int32_t value) {
  int32_t msg[2] = {stage, value};
  const char* p = reinterpret_cast<const char*>(msg);
  size_t left = sizeof msg;
  while (left > 0) {
    long n = ::syscall(SYS_write, fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] CHILD_CODE void child_exit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

[[noreturn]] CHILD_CODE void child_fail(const Plan& p, int32_t stage, int err) {
  child_report(p.report, stage, err);
  child_exit(127);
}

// Handlers are this process's code: none may run in the child, and every
// signal the caller does not keep ignored starts at its default action.
CHILD_CODE void child_signals(uint64_t keep_ignored) {
  for (int s = 1; s <= kMaxSignal; ++s) {
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, s, nullptr, &old, sizeof old.mask) != 0) continue;
    if (old.handler == SIG_DFL) continue;
    if (old.handler == SIG_IGN && (keep_ignored >> (s - 1) & 1)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof dfl.mask);
  }
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

CHILD_CODE int child_main(void* arg) {
  const Plan& p = *static_cast<const Plan*>(arg);
  child_signals(p.keep_ignored);
  if (p.death_signal != 0) {
    // Armed after the reset above, so the signal is not ignored. A parent
    // that died before this point is gone already and would never send it.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(p.death_signal), 0UL, 0UL, 0UL) < 0)
      child_fail(p, StageSetup, errno);
    if (::syscall(SYS_getppid) != p.parent) ::syscall(SYS_kill, ::syscall(SYS_getpid), p.death_signal);
  }
  if (p.new_session) {
    if (::syscall(SYS_setsid) < 0) child_fail(p, StageSetup, errno);
  } else if (p.new_group) {
    if (::syscall(SYS_setpgid, 0, 0) < 0) child_fail(p, StageSetup, errno);
  }
  // The sources sit above 2 (see above_stdio), so no move overwrites another.
  for (int fd = 0; fd < 3; ++fd)
    if (p.std_src[fd] >= 0 && ::syscall(SYS_dup3, p.std_src[fd], fd, 0) < 0) child_fail(p, StageSetup, errno);
  if (p.err_to_out && ::syscall(SYS_dup3, 1, 2, 0) < 0) child_fail(p, StageSetup, errno);
  if (p.close_other) ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (p.cwd && ::syscall(SYS_chdir, p.cwd) < 0) child_fail(p, StageCwd, errno);
  if (p.nice != 0) {
    // Set before exec, so the program and all it starts run niced from
    // their first instruction (posix_spawn has no such step, and a
    // setpriority from this side after the start would race with the
    // program's own children). The kernel answers 20 - nice and clamps.
    long raw = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
    if (raw >= 0) {
      long want = std::clamp<long>(20 - raw + static_cast<long>(p.nice), -20, 19);
      ::syscall(SYS_setpriority, PRIO_PROCESS, 0, want);
    }
  }
  if (!p.path) child_fail(p, StageExec, p.path_errno);
  ::syscall(SYS_execve, p.path, p.argv, p.envp);
  int e = errno;
  if (e == ENOEXEC) {
    // A file without #! runs through the shell, as execvp runs it.
    ::syscall(SYS_execve, "/bin/sh", p.sh_argv, p.envp);
    e = errno;
  }
  child_fail(p, StageExec, e);
}

// The middle process of a detached start: starts the program's process,
// says its pid, and leaves, so the program is nobody's child here.
CHILD_CODE int detach_main(void* arg) {
  const Plan& p = *static_cast<const Plan*>(arg);
  long pid;
  if (p.clone_grandchild) {
    pid = ::clone(child_main, p.grandchild_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  } else {
    pid = ::_Fork();  // unlike fork, safe in the child of a threaded process
    if (pid == 0) child_main(arg);
  }
  if (pid < 0)
    child_report(p.report, StageSetup, errno);
  else
    child_report(p.report, StagePid, static_cast<int32_t>(pid));
  child_exit(0);
}

#undef CHILD_CODE

// ---- this side ----

// Keeps a descriptor off 0, 1 and 2, so that moving the child's ends into
// place can never overwrite one another.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

// A pipe whose ends are close-on-exec and above the standard descriptors.
bool make_pipe(util::Fd& r, util::Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(above_stdio(fds[0]));
  w.reset(above_stdio(fds[1]));
  return r && w;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const LaunchSpec& spec) {
  std::vector<std::string> env;
  if (!spec.env_clear)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    auto same = [&](const std::string& e) { return env_name(e) == name; };
    if (!value) {
      std::erase_if(env, same);
      continue;
    }
    std::string entry = name + "=" + *value;
    auto it = std::find_if(env.begin(), env.end(), same);
    if (it != env.end())
      *it = std::move(entry);
    else
      env.push_back(std::move(entry));
  }
  return env;
}

struct Resolved {
  std::string path;  // empty: not found
  int err = ENOENT;
};

// Looks a program name up on the child's PATH (an empty entry is the
// working directory the child will have), as exec would: the first regular
// executable file wins; something there but not runnable is EACCES.
Resolved resolve(const std::string& prog, const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  if (prog.find('/') != std::string::npos) return {prog, 0};
  if (prog.empty()) return {};
  std::string path = "/bin:/usr/bin";
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  bool denied = false;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = dir.empty() ? prog : dir + "/" + prog;
    std::string here = cand.starts_with('/') || cwd.empty() ? cand : (cwd / cand).string();
    struct stat st {};
    if (::stat(here.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(here.c_str(), X_OK) == 0) return {cand, 0};
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {{}, denied ? EACCES : ENOENT};
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

LaunchError error(LaunchError::Step step, int e, std::string message) { return {step, e, std::move(message)}; }

LaunchError os_error(const char* what) {
  int e = errno;
  return error(LaunchError::Step::Prepare, e, fmt::format("cannot {}: {}", what, util::errno_text(e)));
}

std::optional<LaunchError> check_input(const LaunchSpec& spec) {
  using Step = LaunchError::Step;
  if (spec.argv.empty()) return error(Step::Input, EINVAL, "empty command");
  for (const auto& a : spec.argv)
    if (has_nul(a)) return error(Step::Input, EINVAL, "command holds a NUL byte");
  for (const auto& [name, value] : spec.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || (value && has_nul(*value)))
      return error(Step::Input, EINVAL, fmt::format("bad environment variable name \"{}\"", name));
  if (has_nul(spec.cwd.native())) return error(Step::Input, EINVAL, "working directory holds a NUL byte");
  return std::nullopt;
}

// A stack for a cloned child, released when dropped.
struct Stack {
  static constexpr size_t kSize = 128 * 1024;
  void* base = MAP_FAILED;
  size_t size = 0;
  explicit Stack(size_t count) : size(kSize * count) {
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  }
  ~Stack() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
  bool ok() const { return base != MAP_FAILED; }
  // The top of the n-th region (stacks grow down).
  char* top(size_t n) const { return static_cast<char*>(base) + kSize * (n + 1); }
};

void reap(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<int> all_signals_except(std::initializer_list<int> except) {
  std::vector<int> out;
  for (int s = 1; s <= kMaxSignal; ++s)
    if (std::find(except.begin(), except.end(), s) == except.end()) out.push_back(s);
  return out;
}

std::expected<Launched, LaunchError> launch(const LaunchSpec& spec, Starter how) {
  using Step = LaunchError::Step;
  if (auto bad = check_input(spec)) return std::unexpected(std::move(*bad));

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argvp = pointers(args);
  Resolved prog = resolve(args[0], env, spec.cwd);
  std::vector<std::string> sh_args{"/bin/sh", prog.path};
  sh_args.insert(sh_args.end(), args.begin() + 1, args.end());
  std::vector<char*> sh_argvp = pointers(sh_args);
  const std::string cwd = spec.cwd.native();

  util::Fd report_r, report_w, devnull;
  util::Fd parent_end[3], child_end[3];
  if (!make_pipe(report_r, report_w)) return std::unexpected(os_error("make a pipe"));
  const bool wants_null = spec.in == Input::Null || spec.out == Output::Null || spec.err == Output::Null;
  if (wants_null) {
    devnull.reset(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!devnull) return std::unexpected(os_error("open /dev/null"));
  }
  if (spec.in == Input::Pipe && !make_pipe(child_end[0], parent_end[0]))
    return std::unexpected(os_error("make a pipe"));
  if (spec.out == Output::Pipe && !make_pipe(parent_end[1], child_end[1]))
    return std::unexpected(os_error("make a pipe"));
  if (spec.err == Output::Pipe && !make_pipe(parent_end[2], child_end[2]))
    return std::unexpected(os_error("make a pipe"));

  Plan plan;
  plan.argv = argvp.data();
  plan.envp = envp.data();
  plan.sh_argv = sh_argvp.data();
  plan.path = prog.path.empty() ? nullptr : prog.path.c_str();
  plan.path_errno = prog.err;
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.nice = spec.nice;
  plan.new_group = spec.new_group;
  plan.new_session = spec.detached;
  plan.std_src[0] = spec.in == Input::Null ? devnull.get() : child_end[0].get();
  plan.std_src[1] = spec.out == Output::Null ? devnull.get() : child_end[1].get();
  plan.std_src[2] = spec.err == Output::Null ? devnull.get() : child_end[2].get();
  plan.err_to_out = spec.err == Output::Stdout;
  plan.close_other = spec.close_other_fds;
  for (int s : spec.keep_ignored)
    if (s >= 1 && s <= kMaxSignal) plan.keep_ignored |= uint64_t{1} << (s - 1);
  plan.report = report_w.get();
  if (!spec.detached && spec.parent_death_signal >= 1 && spec.parent_death_signal <= kMaxSignal) {
    plan.death_signal = spec.parent_death_signal;
    plan.parent = ::getpid();
  }

  pid_t pid;
  int start_errno = 0;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes a clone that shares memory for a fork of a
  // threaded process and then reports locked data as racing.
  how = Starter::Fork;
#endif
  {
    // A handler must not run in a child that shares this process's memory
    // before it has reset them.
    SignalsBlocked blocked;
    if (how == Starter::Clone) {
      Stack stack(spec.detached ? 2 : 1);
      if (!stack.ok()) return std::unexpected(os_error("start a process"));
      plan.clone_grandchild = spec.detached;
      plan.grandchild_stack = spec.detached ? stack.top(1) : nullptr;
      // CLONE_VFORK: this thread goes on once the child has exec'd or left.
      pid = ::clone(spec.detached ? detach_main : child_main, stack.top(0), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
      start_errno = errno;
    } else {
      pid = ::fork();
      if (pid == 0) spec.detached ? detach_main(&plan) : child_main(&plan);
      start_errno = errno;
    }
  }
  if (pid < 0) {
    errno = start_errno;
    return std::unexpected(os_error("start a process"));
  }

  report_w.reset();
  devnull.reset();
  for (auto& fd : child_end) fd.reset();

  // The pipe reaches its end when the program has been exec'd (every write
  // end is close-on-exec) or the child has left after reporting.
  std::optional<std::pair<int32_t, int32_t>> failure;
  pid_t program = spec.detached ? 0 : pid;
  for (;;) {
    int32_t msg[2];
    size_t got = 0;
    while (got < sizeof msg) {
      ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof msg) break;
    if (msg[0] == StagePid)
      program = msg[1];
    else if (!failure)
      failure = {msg[0], msg[1]};
  }
  if (spec.detached || failure) reap(pid);

  if (failure) {
    const int e = failure->second;
    switch (failure->first) {
      case StageCwd:
        return std::unexpected(
            error(Step::Cwd, e, fmt::format("cannot enter the working directory {}: {}", cwd, util::errno_text(e))));
      case StageExec:
        return std::unexpected(error(Step::Exec, e, e == ENOENT ? "command not found" : util::errno_text(e)));
      default:
        return std::unexpected(
            error(Step::Setup, e, fmt::format("cannot prepare the command's process: {}", util::errno_text(e))));
    }
  }

  Launched out;
  out.pid = program;
  out.in = std::move(parent_end[0]);
  out.out = std::move(parent_end[1]);
  out.err = std::move(parent_end[2]);
  return out;
}

}  // namespace kilnet::platform
