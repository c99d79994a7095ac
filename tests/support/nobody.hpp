#pragma once
// Another local user for the tests: user and group nobody (65534), in a
// forked child that drops root's privileges for good. Tests run as root;
// without root there is no other user to be, and they skip.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace kilnet::test {

inline constexpr uid_t kNobody = 65534;

inline bool can_be_nobody() { return ::geteuid() == 0; }

inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `work` as nobody and waits for it; true when it answered true.
inline bool as_nobody(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(become_nobody() && work() ? 0 : 1);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A process of nobody's that runs `work` (which may stay as long as it
// likes) and is killed when dropped. `ready` is written to by the child
// through the descriptor it gets once its setup is done.
class NobodyProc {
 public:
  // `work` gets a descriptor to write one byte to when it is ready.
  explicit NobodyProc(const std::function<void(int ready)>& work) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      if (!become_nobody()) ::_exit(120);
      work(p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    ready_ = p[0];
  }
  ~NobodyProc() {
    if (ready_ >= 0) ::close(ready_);
    stop();
  }
  NobodyProc(const NobodyProc&) = delete;
  NobodyProc& operator=(const NobodyProc&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child said it was ready (within a generous limit).
  bool ready() const {
    char c;
    for (;;) {
      const ssize_t n = ::read(ready_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }
  // The child's exit status once it has ended (it is waited for).
  int wait() {
    if (pid_ <= 0) return code_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return code_;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int code_ = -1;
};

}  // namespace kilnet::test
