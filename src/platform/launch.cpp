// Starting programs: a LaunchSpec is turned into a plan (argument and
// environment arrays, the resolved program, descriptors to put in place)
// before the start, so that the child runs nothing but system calls
// between its start and exec (the start itself is the system's:
// launch_linux.cpp); what the child reports back is turned into an error.
#include "platform/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/launch_os.hpp"
#include "platform/pipes.hpp"
#include "platform/signals.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

namespace kilnet::platform {

namespace {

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
  if (pipe_cloexec(fds, false) != 0) return false;
  r.reset(above_stdio(fds[0]));
  w.reset(above_stdio(fds[1]));
  return r && w;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const LaunchSpec& spec) {
  std::vector<std::string> env;
  if (!spec.env_clear)
    for (char* const* e = environment(); *e; ++e) env.emplace_back(*e);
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

// The program the caller found, while it is still a runnable file there;
// otherwise argv[0] looked up on the child's PATH.
Resolved program_of(const LaunchSpec& spec, const std::vector<std::string>& env) {
  if (!spec.program.empty()) {
    const std::filesystem::path here =
        spec.program.starts_with('/') || spec.cwd.empty() ? std::filesystem::path(spec.program) : spec.cwd / spec.program;
    struct stat st {};
    if (::stat(here.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(here.c_str(), X_OK) == 0)
      return {spec.program, 0};
  }
  return resolve(spec.argv[0], env, spec.cwd);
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

}  // namespace

std::vector<int> all_signals_except(std::initializer_list<int> except) {
  std::vector<int> out;
  for (int s = 1; s <= kMaxSignal; ++s)
    if (std::find(except.begin(), except.end(), s) == except.end()) out.push_back(s);
  return out;
}

std::expected<Launched, LaunchError> launch(const LaunchSpec& spec) { return launch_with(spec, Starter::NoCopy); }

std::optional<int> reap(pid_t pid) {
  if (pid <= 0) return std::nullopt;  // never "any child" nor a process group
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

namespace {

// The strings and arrays a plan points into, made in place and kept until
// the child has exec'd.
struct Words {
  std::vector<std::string> env, args, sh_args;
  std::vector<char*> envp, argvp, sh_argvp;
  Resolved prog;
  std::string cwd;

  explicit Words(const LaunchSpec& spec)
      : env(child_environment(spec)), args(spec.argv), prog(program_of(spec, env)), cwd(spec.cwd.native()) {
    envp = pointers(env);
    argvp = pointers(args);
    sh_args = {"/bin/sh", prog.path};
    sh_args.insert(sh_args.end(), args.begin() + 1, args.end());
    sh_argvp = pointers(sh_args);
  }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
};

// The descriptors of one start: the pipe the child reports through,
// /dev/null, and both ends of the standard streams' pipes (0, 1, 2).
struct Ends {
  util::Fd report_r, report_w, devnull;
  util::Fd parent[3], child[3];

  // This side's copies of what only the child needs, closed once it has
  // started, so that its pipes end when it does.
  void drop_child_ends() {
    report_w.reset();
    devnull.reset();
    for (auto& fd : child) fd.reset();
  }
};

std::optional<LaunchError> open_ends(const LaunchSpec& spec, Ends& e) {
  if (!make_pipe(e.report_r, e.report_w)) return os_error("make a pipe");
  const bool wants_null = spec.in == Input::Null || spec.out == Output::Null || spec.err == Output::Null;
  if (wants_null) {
    e.devnull.reset(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!e.devnull) return os_error("open /dev/null");
  }
  if (spec.in == Input::Pipe && !make_pipe(e.child[0], e.parent[0])) return os_error("make a pipe");
  if (spec.out == Output::Pipe && !make_pipe(e.parent[1], e.child[1])) return os_error("make a pipe");
  if (spec.err == Output::Pipe && !make_pipe(e.parent[2], e.child[2])) return os_error("make a pipe");
  return std::nullopt;
}

Plan make_plan(const LaunchSpec& spec, const Words& w, const Ends& e) {
  Plan plan;
  plan.argv = w.argvp.data();
  plan.envp = w.envp.data();
  plan.sh_argv = w.sh_argvp.data();
  plan.path = w.prog.path.empty() ? nullptr : w.prog.path.c_str();
  plan.path_errno = w.prog.err;
  plan.cwd = w.cwd.empty() ? nullptr : w.cwd.c_str();
  plan.nice = spec.nice;
  plan.new_group = spec.new_group;
  plan.new_session = spec.detached;
  plan.std_src[0] = spec.in == Input::Null ? e.devnull.get() : e.child[0].get();
  plan.std_src[1] = spec.out == Output::Null ? e.devnull.get() : e.child[1].get();
  plan.std_src[2] = spec.err == Output::Null ? e.devnull.get() : e.child[2].get();
  plan.err_to_out = spec.err == Output::Stdout;
  plan.close_other = spec.close_other_fds;
  for (int s : spec.keep_ignored)
    if (s >= 1 && s <= kMaxSignal) plan.keep_ignored |= uint64_t{1} << (s - 1);
  plan.report = e.report_w.get();
  if (!spec.detached && spec.orphan_signal >= 1 && spec.orphan_signal <= kMaxSignal) {
    plan.orphan_signal = spec.orphan_signal;
    plan.parent = ::getpid();
  }
  return plan;
}

// What the child said: the first step that failed and its errno, and
// (detached) the pid of the program's process.
struct Report {
  std::optional<std::pair<int32_t, int32_t>> failure;
  pid_t program = 0;
};

// Reads the report pipe to its end, which it reaches when the program has
// been exec'd (every write end is close-on-exec) or the child has left
// after reporting.
Report read_report(int fd, pid_t program) {
  Report out{std::nullopt, program};
  for (;;) {
    int32_t msg[2];
    size_t got = 0;
    while (got < sizeof msg) {
      ssize_t n = ::read(fd, reinterpret_cast<char*>(msg) + got, sizeof msg - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof msg) break;
    if (msg[0] == StagePid)
      out.program = msg[1];
    else if (!out.failure)
      out.failure = {msg[0], msg[1]};
  }
  return out;
}

LaunchError failure_error(std::pair<int32_t, int32_t> failure, const std::string& cwd) {
  using Step = LaunchError::Step;
  const int e = failure.second;
  switch (failure.first) {
    case StageCwd:
      return error(Step::Cwd, e, fmt::format("cannot enter the working directory {}: {}", cwd, util::errno_text(e)));
    case StageExec:
      return error(Step::Exec, e, e == ENOENT ? "command not found" : util::errno_text(e));
    default:
      return error(Step::Setup, e, fmt::format("cannot prepare the command's process: {}", util::errno_text(e)));
  }
}

}  // namespace

std::expected<Launched, LaunchError> launch_with(const LaunchSpec& spec, Starter how) {
  if (auto bad = check_input(spec)) return std::unexpected(std::move(*bad));
  const Words words(spec);
  Ends ends;
  if (auto bad = open_ends(spec, ends)) return std::unexpected(std::move(*bad));
  Plan plan = make_plan(spec, words, ends);

  pid_t pid;
  int start_errno = 0;
  {
    // A handler must not run in a child that shares this process's memory
    // before it has reset them.
    SignalsBlocked blocked;
    pid = start_child(plan, spec.detached, how);
    start_errno = errno;
  }
  if (pid < 0) {
    errno = start_errno;
    return std::unexpected(os_error("start a process"));
  }
  ends.drop_child_ends();

  const Report report = read_report(ends.report_r.get(), spec.detached ? 0 : pid);
  if (spec.detached || report.failure) (void)reap(pid);
  if (report.failure) return std::unexpected(failure_error(*report.failure, words.cwd));

  Launched out;
  out.pid = report.program;
  out.in = std::move(ends.parent[0]);
  out.out = std::move(ends.parent[1]);
  out.err = std::move(ends.parent[2]);
  return out;
}

}  // namespace kilnet::platform
