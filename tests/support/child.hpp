#pragma once
// Programs the tests start in child processes: one fork, the streams, folder
// and process group the child needs, and a handle that kills and reaps it
// when dropped, so nothing a test starts outlives it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kilnet::test {

// Whether a signal handler may now and then never run. Seen only under
// ThreadSanitizer, which defers handlers to run them itself (a Ctrl-Z or a
// SIGTERM did nothing for 30 s while the program went on polling); never in
// optimised or AddressSanitizer builds, in thousands of tries under load.
// Tests that wait for a handler's effect send the signal again there, as a
// user whose Ctrl-Z did nothing would press it again.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kHandlersMayBeSkipped = true;
#else
inline constexpr bool kHandlersMayBeSkipped = false;
#endif

// Exit code, or 128 + the signal that ended it.
inline int status_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// A started process; killed (with its group when it leads one) and reaped
// when dropped.
struct Proc {
  pid_t pid = -1;
  int code = -1;
  bool group = false;  // it leads a process group of its own

  int wait() {
    if (pid > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      code = status_code(st);
      pid = -1;
    }
    return code;
  }
  // The exit code once ended, nothing while it runs.
  std::optional<int> poll() {
    if (pid <= 0) return code;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return std::nullopt;
    code = status_code(st);
    pid = -1;
    return code;
  }
  // Kills it now, with its group when it leads one, and reaps it.
  void stop() {
    if (pid <= 0) return;
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait();
  }
  ~Proc() { stop(); }
  Proc() = default;
  Proc(Proc&& o) noexcept : pid(std::exchange(o.pid, -1)), code(o.code), group(o.group) {}
  Proc& operator=(Proc&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(group, o.group);
    code = o.code;
    return *this;
  }
};

// Where one standard stream of a child goes: /dev/null, unless a file
// (created or emptied) or one of the test's descriptors is named.
struct Stream {
  std::filesystem::path file;
  int fd = -1;
};

struct Spawn {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // the whole environment; nothing: the test's
  std::filesystem::path program;                // empty: argv[0], looked up on PATH without a slash
  std::filesystem::path cwd;                    // empty: the test's
  Stream in, out, err;
  bool own_group = false;
  bool own_session = false;
  // Runs in the child just before exec; false ends the child with 123.
  std::function<bool()> before_exec;
};

// Exit codes of a child that could not start: 120 its streams, 121 its
// folder, 123 before_exec, 127 exec.
inline Proc start_process(const Spawn& s) {
  std::vector<char*> a, e;
  for (const auto& x : s.argv) a.push_back(const_cast<char*>(x.c_str()));
  a.push_back(nullptr);
  if (s.env) {
    for (const auto& x : *s.env) e.push_back(const_cast<char*>(x.c_str()));
    e.push_back(nullptr);
  }
  const std::string program = s.program.empty() ? s.argv.at(0) : s.program.string();
  Proc p;
  p.group = s.own_group || s.own_session;
  p.pid = ::fork();
  if (p.pid != 0) {
    if (p.pid > 0 && s.own_group) ::setpgid(p.pid, p.pid);
    return p;
  }
  if (s.own_session)
    ::setsid();
  else if (s.own_group)
    ::setpgid(0, 0);
  const auto redirect = [](const Stream& st, int target, int flags) {
    if (st.fd >= 0) return ::dup2(st.fd, target) >= 0;
    const int fd = st.file.empty() ? ::open("/dev/null", O_RDWR) : ::open(st.file.c_str(), flags, 0644);
    if (fd < 0 || ::dup2(fd, target) < 0) return false;
    if (fd != target) ::close(fd);
    return true;
  };
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  if (!redirect(s.in, 0, O_RDONLY) || !redirect(s.out, 1, kWrite) || !redirect(s.err, 2, kWrite)) ::_exit(120);
  if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) ::_exit(121);
  if (s.before_exec && !s.before_exec()) ::_exit(123);
  if (s.env)
    ::execvpe(program.c_str(), a.data(), e.data());
  else
    ::execvp(program.c_str(), a.data());
  ::_exit(127);
}

// Kills, when dropped, the process group led by the pid that a file names:
// a build a test started through a program it then killed (kill -9 of a
// node's agent) runs on without that program.
struct GroupOfPidFile {
  std::filesystem::path file;
  ~GroupOfPidFile() {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[32] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    const pid_t pid = n > 0 ? static_cast<pid_t>(std::atol(buf)) : 0;
    if (pid > 1) ::kill(-pid, SIGKILL);
  }
};

// Shell words for a build that writes its pid into the file (whole, by a
// rename) and then runs until it is stopped.
inline std::string note_pid_and_run(const std::filesystem::path& file) {
  const std::string p = file.string();
  return "echo $$ > " + p + ".tmp && mv " + p + ".tmp " + p + "; while :; do sleep 0.1; done";
}

// Shell words that print "orphan-runs" while the process whose pid the file
// names runs (a zombie has ended), and "orphan-gone" otherwise.
inline std::string say_whether_it_runs(const std::filesystem::path& file) {
  return "p=$(cat " + file.string() +
         "); s=$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -c1); "
         "if [ -n \"$s\" ] && [ \"$s\" != Z ]; then echo orphan-runs; else echo orphan-gone; fi";
}

}  // namespace kilnet::test
