#include "git/runner.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "config/paths.hpp"
#include "exec/collect.hpp"
#include "git/text.hpp"
#include "platform/launch.hpp"
#include "platform/signal_name.hpp"
#include "util/errno.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::git {

// ---------------------------------------------------------------------------
// Stop

void Stop::stop() {
  std::lock_guard lk(m_);
  flag_.store(true);
  for (pid_t pgid : pgids_) ::kill(-pgid, SIGKILL);
}

bool Stop::attach(pid_t pgid) {
  std::lock_guard lk(m_);
  if (flag_.load()) return false;
  pgids_.push_back(pgid);
  return true;
}

void Stop::detach(pid_t pgid) {
  std::lock_guard lk(m_);
  std::erase(pgids_, pgid);
}

std::vector<pid_t> Stop::groups() {
  std::lock_guard lk(m_);
  return pgids_;
}

// ---------------------------------------------------------------------------
// Running git

namespace {

// git must not act on a repository, index or prompt named in our own
// environment; read-only commands such as status must never rewrite the
// user's index. The caller's pairs come last and win.
std::vector<platform::EnvChange> child_env(const EnvPairs& extra) {
  std::vector<platform::EnvChange> env;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env.push_back({name, std::nullopt});
  env.push_back({"GIT_TERMINAL_PROMPT", "0"});
  env.push_back({"GIT_OPTIONAL_LOCKS", "0"});
  for (const auto& [name, value] : extra) env.push_back({name, value});
  return env;
}

// Waits for the child to end without reaping it, then reaps it; the stop
// token lets go of it in between so that it never signals a reused pid.
int reap(pid_t pid, Stop* stop) {
  if (stop) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    stop->detach(pid);
  }
  return platform::reap(pid).value_or(0);
}

}  // namespace

std::expected<Running, std::string> start_git(const std::string& program, const std::vector<std::string>& args,
                                              const EnvPairs& extra, Stop* stop, bool fed) {
  platform::LaunchSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = child_env(extra);
  spec.new_group = stop != nullptr;  // a stop kills the group: git and what it started
  spec.in = fed ? platform::Input::Pipe : platform::Input::Null;
  spec.out = spec.err = platform::Output::Pipe;
  // Descriptors someone opened without close-on-exec stay with us, not git.
  spec.close_other_fds = true;
  // Every run waits for its git on the thread that started it; a kill -9
  // of this process must not leave git writing objects or pushing a job.
  spec.orphan_signal = SIGTERM;
  auto launched = platform::launch(spec);
  if (!launched) {
    const auto& e = launched.error();
    return std::unexpected("cannot run " + program + ": " +
                           (e.step == platform::LaunchError::Step::Input ? e.message : util::errno_text(e.os_errno)));
  }
  if (stop && !stop->attach(launched->pid)) ::kill(-launched->pid, SIGKILL);
  return Running{launched->pid, std::move(launched->out), std::move(launched->err), std::move(launched->in)};
}

std::vector<Captured> finish_runs(std::vector<Running>& runs, Stop* stop, bool& stopped) {
  std::vector<Captured> res(runs.size());
  {
    exec::Outputs outputs;
    for (size_t i = 0; i < runs.size(); ++i) {
      outputs.add(std::move(runs[i].out), exec::into(res[i].out));
      outputs.add(std::move(runs[i].err), exec::into(res[i].err));
    }
    std::function<bool()> go_on;
    if (stop) go_on = [stop] { return !stop->stopped(); };
    // A failed wait leaves what was read; the reap below still tells how git ended.
    auto collected = exec::collect(outputs, go_on);
    if (collected && *collected == exec::Collected::Stopped) {
      for (const auto& r : runs) ::kill(-r.pid, SIGKILL);
      stopped = true;
    }
  }  // the pipes close before the reap
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].out.reset();
    runs[i].err.reset();
    res[i].status = reap(runs[i].pid, stop);
  }
  if (stop && stop->stopped()) stopped = true;
  return res;
}

std::vector<std::string> in_dir(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

std::expected<std::string, std::string> output_of(Captured&& res, const std::vector<std::string>& args,
                                                  bool stopped) {
  if (stopped) return std::unexpected("git " + util::join(args, " ") + " was stopped");
  if (WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) return std::move(res.out);
  std::string why = decode(res.err);
  // A git killed by a signal (Ctrl-C reaches it too) or one that exits
  // without a word still gets a reason.
  if (why.empty() && WIFSIGNALED(res.status)) {
    const int sig = WTERMSIG(res.status);
    why = "it was ended by " + platform::signal_name(sig);
  } else if (why.empty()) {
    why = "it exited with " + std::to_string(WIFEXITED(res.status) ? WEXITSTATUS(res.status) : res.status) +
          " and said nothing";
  }
  return std::unexpected("git " + util::join(args, " ") + " failed: " + why);
}

std::expected<std::string, std::string> run_git(const Git& git, const fs::path& dir,
                                                const std::vector<std::string>& args, const EnvPairs& env,
                                                Stop* stop) {
  if (stop && stop->stopped()) return std::unexpected("git " + util::join(args, " ") + " was stopped");
  std::vector<Running> runs;
  auto started = start_git(git.program, in_dir(dir, args), env, stop);
  if (!started) return std::unexpected(started.error());
  runs.push_back(std::move(*started));
  bool stopped = false;
  auto res = finish_runs(runs, stop, stopped);
  return output_of(std::move(res[0]), args, stopped);
}

std::expected<std::pair<std::string, std::string>, std::string> run_side_by_side(
    const Git& git, const fs::path& dir, const std::vector<std::string>& first_args, const EnvPairs& env,
    const std::vector<std::string>& second_args) {
  std::vector<Running> runs;
  for (const auto* args : {&first_args, &second_args}) {
    auto started = start_git(git.program, in_dir(dir, *args), args == &first_args ? env : EnvPairs{}, nullptr);
    if (!started) {
      bool ignored = false;
      (void)finish_runs(runs, nullptr, ignored);
      return std::unexpected(started.error());
    }
    runs.push_back(std::move(*started));
  }
  bool stopped = false;
  auto res = finish_runs(runs, nullptr, stopped);
  auto first = output_of(std::move(res[0]), first_args, stopped);
  if (!first) return std::unexpected(first.error());
  auto second = output_of(std::move(res[1]), second_args, stopped);
  if (!second) return std::unexpected(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

// ---------------------------------------------------------------------------
// Git

std::string git_program() {
  if (auto v = config::env_nonempty(config::process_env(), "KILNET_GIT"); v && util::valid_utf8(*v)) return *v;
  return "git";
}

std::expected<std::string, std::string> Git::run(const fs::path& dir, const std::vector<std::string>& args,
                                                 const EnvPairs& env, Stop* stop) const {
  auto out = run_git(*this, dir, args, env, stop);
  if (!out) return out;
  return decode(*out);
}

std::expected<std::string, std::string> Git::run_raw(const fs::path& dir, const std::vector<std::string>& args,
                                                     const EnvPairs& env, Stop* stop) const {
  return run_git(*this, dir, args, env, stop);
}

bool Git::succeeds(const fs::path& dir, const std::vector<std::string>& args) const {
  return run_git(*this, dir, args, {}, nullptr).has_value();
}

}  // namespace kilnet::git
