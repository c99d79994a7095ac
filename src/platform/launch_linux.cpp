// Starting a child on Linux: a vfork-style clone by default. The child
// shares this process's memory and runs on a stack of its own while this
// thread waits for its exec, so it must not touch the heap, locks or the
// sanitizers' bookkeeping: it calls the kernel directly.
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/launch_os.hpp"

namespace kilnet::platform {

namespace {

// The kernel's sigaction layout, for calls that bypass the C library's
// wrappers (and the sanitizers' ones).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The plan and, for a detached clone, where the program's process runs.
struct ChildArgs {
  const Plan* plan = nullptr;
  bool clone_grandchild = false;     // detached with the NoCopy starter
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
  const Plan& p = *static_cast<const ChildArgs*>(arg)->plan;
  child_signals(p.keep_ignored);
  if (p.orphan_signal != 0) {
    // Armed after the reset above, so the signal is not ignored. A parent
    // that died before this point is gone already and would never send it.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(p.orphan_signal), 0UL, 0UL, 0UL) < 0)
      child_fail(p, StageSetup, errno);
    if (::syscall(SYS_getppid) != p.parent) ::syscall(SYS_kill, ::syscall(SYS_getpid), p.orphan_signal);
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
  const auto& a = *static_cast<const ChildArgs*>(arg);
  const Plan& p = *a.plan;
  long pid;
  if (a.clone_grandchild) {
    pid = ::clone(child_main, a.grandchild_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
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

}  // namespace

pid_t start_child(Plan& plan, bool detached, Starter how) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes a clone that shares memory for a fork of a
  // threaded process and then reports locked data as racing.
  how = Starter::Fork;
#endif
  ChildArgs args{&plan};
  if (how == Starter::NoCopy) {
    Stack stack(detached ? 2 : 1);
    if (!stack.ok()) return -1;
    args.clone_grandchild = detached;
    args.grandchild_stack = detached ? stack.top(1) : nullptr;
    // CLONE_VFORK: this thread goes on once the child has exec'd or left.
    return ::clone(detached ? detach_main : child_main, stack.top(0), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  }
  const pid_t pid = ::fork();
  if (pid == 0) detached ? detach_main(&args) : child_main(&args);
  return pid;
}

}  // namespace kilnet::platform
