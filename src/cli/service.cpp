/*
 * Installs, removes, restarts and inspects a per-user launchd agent by writing its property list
 * and running `launchctl` as a child process. `perform` picks the action from a string. For
 * install it resolves and checks the executable, creates the state and LaunchAgents folders,
 * writes the plist, boots out any loaded copy, pauses, and then bootstraps it into the `gui/<uid>`
 * domain. `run` starts each command with empty input and piped output, drains both pipes before
 * reaping, and turns the output and exit status into a result. `service` prints that result or
 * error and maps it to exit code 0 or 1.
 */
#include "cli/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "exec/collect.hpp"
#include "platform/launch.hpp"
#include "platform/procs.hpp"
#include "util/errno.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli::service {
namespace {


constexpr std::string_view kLaunchctl = "launchctl";

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC replaces an earlier plist wholesale rather than overwriting its start, and O_CLOEXEC
  // keeps the descriptor out of the launchctl children started afterwards; 0644 is further reduced
  // by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), util::errno_text(errno)));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at `done`; an EINTR retries the
  // same range without advancing.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", path.string(), util::errno_text(err)));
    }
    done += static_cast<size_t>(n);
  }
  // A failure that only shows at close still fails the install, before launchctl is run.
  if (::close(fd) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), util::errno_text(errno)));
  return {};
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return {};
}

// The executable the agent will start. launchd cannot resolve a relative path
// and gives up on one that does not exist, long after "installed" was
// printed, so both are settled here.
std::expected<fs::path, std::string> executable(const std::optional<std::string>& bin) {
  fs::path exe = bin ? fs::path(*bin) : default_bin();
  // A relative path is made absolute against the current working directory, e.g. `bin/kilnet` run
  // from the home folder becomes `<home>/bin/kilnet`.
  if (exe.is_relative()) {
    std::error_code ec;
    fs::path abs = fs::absolute(exe, ec);
    if (ec)
      return std::unexpected(
          fmt::format("cannot use {} as the daemon's executable: {}", exe.string(), ec.message()));
    exe = std::move(abs);
  }
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("cannot use {} as the daemon's executable: {}", exe.string(), why));
  };
  struct stat st {};
  // stat follows symlinks, so a link to a regular executable file passes.
  if (::stat(exe.c_str(), &st) != 0) return refuse(util::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // Any one of the three execute bits is enough: mode 0644 is refused and 0700 passes, without
  // checking whether this user is the one allowed to run it.
  if ((st.st_mode & 0111) == 0) return refuse("not executable");
  return exe;
}

Command launchctl(std::vector<std::string> args) { return {std::string(kLaunchctl), std::move(args)}; }

}  // namespace

fs::path plist_path() {
  return util::home() / "Library" / "LaunchAgents" / fmt::format("{}.plist", LABEL);
}

fs::path default_bin() {
  const fs::path local = util::home() / ".local" / "bin" / "kilnet";
  std::error_code ec;
  // The error_code overload turns an unreadable folder into "not found" instead of an exception.
  if (fs::is_regular_file(local, ec)) return local;
  // If this executable's path is unknown, the `.local` path is returned even though it is missing,
  // and `executable` then refuses it at stat.
  return platform::own_executable().value_or(local);
}

// Only element content is written with this, where quotes need no escaping; each other byte,
// including non-ASCII UTF-8, is copied unchanged.
std::string xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The same log path goes to both output keys, so the daemon's standard output and standard error
// share one file; LABEL is inserted unescaped.
std::string plist(const fs::path& exe, const fs::path& log) {
  const std::string e = xml(exe.string());
  const std::string l = xml(log.string());
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key><array>\n"
      "    <string>{}</string>\n"
      "    <string>--serve</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ThrottleInterval</key><integer>5</integer>\n"
      "  <key>StandardOutPath</key><string>{}</string>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      LABEL, e, l, l);
}

std::expected<std::string, std::string> run(const Command& cmd) {
  platform::LaunchSpec spec;
  spec.argv.push_back(cmd.program);
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  // With standard input empty, a command that prompts gets end of file instead of waiting.
  spec.in = platform::Input::Null;
  spec.out = spec.err = platform::Output::Pipe;
  auto launched = platform::launch(spec);
  if (!launched) {
    const auto& e = launched.error();
    return std::unexpected(fmt::format("cannot run {}: {}", util::quoted(cmd.program),
                                       e.step == platform::LaunchError::Step::Input ? e.message : util::errno_text(e.os_errno)));
  }

  // Both pipes are read to their ends, neither left to fill up.
  std::string out, err;
  exec::Outputs outputs;
  outputs.add(std::move(launched->out), exec::into(out));
  outputs.add(std::move(launched->err), exec::into(err));
  (void)exec::collect(outputs);
  // If reaping fails, the status is 0, which the checks below read as a clean exit.
  const int status = platform::reap(launched->pid).value_or(0);

  // Standard output comes first, then standard error, each as a whole, not interleaved.
  std::string text = util::lossy_utf8(out) + util::lossy_utf8(err);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  std::string_view trimmed = util::trim(text);
  // Any non-blank output from a failed command becomes the error, in preference to the exit
  // status.
  if (!trimmed.empty()) return std::unexpected(std::string(trimmed));
  // Without a word from the program, its status is all there is to report.
  if (WIFSIGNALED(status))
    return std::unexpected(fmt::format("{} was killed by signal {}", util::quoted(cmd.program), WTERMSIG(status)));
  return std::unexpected(fmt::format("{} exited with status {}", util::quoted(cmd.program), WEXITSTATUS(status)));
}

std::expected<std::string, std::string> perform(const fs::path& state_dir, std::string_view action,
                                                const std::optional<std::string>& bin) {
  const fs::path log = state_dir / "daemon.log";
  const std::string domain = fmt::format("gui/{}", ::getuid());
  const std::string target = fmt::format("{}/{}", domain, LABEL);
  const fs::path plist_file = plist_path();

  if (action == "install") {
    auto exe = executable(bin);
    if (!exe) return std::unexpected(exe.error());
    if (auto r = make_dirs(state_dir); !r) return std::unexpected(r.error());
    if (auto r = make_dirs(plist_file.parent_path()); !r) return std::unexpected(r.error());
    if (auto r = write_file(plist_file, plist(*exe, log)); !r) return std::unexpected(r.error());
    // Not loaded yet is the usual case, not an error.
    (void)run(launchctl({"bootout", target}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (auto r = run(launchctl({"bootstrap", domain, plist_file.string()})); !r) return std::unexpected(r.error());
    return fmt::format("installed {} running {} --serve (log {})", plist_file.string(), exe->string(), log.string());
  }
  if (action == "uninstall") {
    (void)run(launchctl({"bootout", target}));
    std::error_code ec;
    fs::remove(plist_file, ec);
    return fmt::format("removed {}", plist_file.string());
  }
  if (action == "restart") {
    // `-k` kills a running instance before starting it again; launchctl's own message is the error
    // when the agent is not loaded.
    if (auto r = run(launchctl({"kickstart", "-k", target})); !r) return std::unexpected(r.error());
    return fmt::format("restarted {}", LABEL);
  }
  if (action == "print") {
    // print checks the executable as install does, so it only shows a plist that install would
    // also accept.
    auto exe = executable(bin);
    if (!exe) return std::unexpected(exe.error());
    return plist(*exe, log);
  }
  if (action == "status") {
    auto r = run(launchctl({"print", target}));
    if (!r) return std::unexpected(r.error());
    std::optional<std::string_view> state, pid;
    std::string_view rest = *r;
    // The first trimmed lines that start with "state =" and "pid =" are kept whole, e.g.
    // "com.palix.kilnet: state = running pid = 123"; a missing line leaves its place empty.
    for (;;) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      const std::string_view t = util::trim(line);
      if (!state && t.starts_with("state =")) state = t;
      if (!pid && t.starts_with("pid =")) pid = t;
      // The last line is examined before the loop stops, even without a trailing newline.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return fmt::format("{}: {} {}", LABEL, state.value_or(""), pid.value_or(""));
  }
  return std::unexpected(
      fmt::format("--service takes install, uninstall, restart, status or print, not {}", util::quoted(action)));
}

int service(const fs::path& state_dir, std::string_view action, const std::optional<std::string>& bin) {
  auto r = perform(state_dir, action, bin);
  if (!r) {
    std::fprintf(stderr, "kilnet: %s\n", r.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  // Trimming the end means a result that already ends in newlines, like the plist, is printed with
  // exactly one.
  const std::string_view text = util::trim_end(*r);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kilnet::cli::service
