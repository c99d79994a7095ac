// A lock-file slot client for the multi-process tests: queues for slots in a
// state folder and reports on standard output, one line per event.
//
//   slots_helper <state-dir> <key,key,...|-> [options]
//     --cap N         capacity of every line (default 1)
//     --foreign N     holders of every key outside the lock files (default 0)
//     --timeout-ms N  time limit (default 60000)
//     --label TEXT    the request's label (default "helper")
//     --log FILE      once granted, append "<label>\n" to FILE, release, exit 0
//     --grant-log FILE  once granted, append "<label>\n" to FILE, then hold
//                     and release as below
//     --enqueued MS   the request's enqueue time (default: now), which orders
//                     the tickets
//     --pass-ms N     the longest wait between looks (default 250)
//     --spawn-sleep   once granted, start `sleep 300` in the background, print
//                     "sleep <pid>" once it runs, and exit without releasing
//     --run-build     once granted, start a build in its own process group that
//                     ignores SIGTERM (`sh -c 'trap "" TERM; sleep 300'`), note
//                     its group in the slot files, print "build <pid>", then
//                     hold and release as below; the build's environment holds
//                     KILNET_HELD=<helper pid>, as a kilnet build's does
//     --no-mark       with --run-build: leave the group out of the slot files
//                     (a client killed before it noted the group)
//   Otherwise, once granted it prints "granted", holds until a line or end of
//   input arrives on standard input, releases, prints "released" and exits 0.
//   Every progress call prints "wait <position> <total> <slots> | <waiting_for; ...>",
//   and every announcement of the slots "note <text>".
//   Timed out: "timeout ..." and exit 75; failed: "failed <error>" and exit 1.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/launch.hpp"
#include "slots/fsslots.hpp"
#include "util/time.hpp"

using namespace kilnet;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: slots_helper <state-dir> <keys|-> [options]\n", stderr);
    return 2;
  }
  const std::string state = argv[1];
  const std::string keys = argv[2];
  uint32_t cap = 1, foreign = 0;
  long timeout_ms = 60000;
  std::string label = "helper", log, grant_log;
  uint64_t enqueued = util::now_ms();
  long pass_ms = 250;
  bool spawn_sleep = false, run_build = false, mark = true;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cap") cap = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--foreign") foreign = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--timeout-ms") timeout_ms = std::stol(next());
    else if (a == "--label") label = next();
    else if (a == "--log") log = next();
    else if (a == "--grant-log") grant_log = next();
    else if (a == "--enqueued") enqueued = std::stoull(next());
    else if (a == "--pass-ms") pass_ms = std::stol(next());
    else if (a == "--spawn-sleep") spawn_sleep = true;
    else if (a == "--run-build") run_build = true;
    else if (a == "--no-mark") mark = false;
    else {
      std::fprintf(stderr, "slots_helper: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  proto::AcquireReq req;
  req.pid = static_cast<uint32_t>(::getpid());
  req.label = label;
  req.cwd = "/";
  req.command = "slots_helper " + label;
  req.enqueued_at_ms = enqueued;
  if (keys != "-") {
    size_t start = 0;
    while (start <= keys.size()) {
      const size_t comma = keys.find(',', start);
      const size_t end = comma == std::string::npos ? keys.size() : comma;
      req.resources.push_back({keys.substr(start, end - start), std::nullopt});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  auto slots = slots::FsSlots::in(state);
  slots.pass = std::chrono::milliseconds(pass_ms);
  slots.announce = [](const std::string& text) { say("note " + text); };
  auto got = slots.acquire(
      req, [&](const proto::ResourceReq&) { return cap; }, [&](const std::string&) { return foreign; },
      std::chrono::milliseconds(timeout_ms), [&](const slots::WaitState& st) {
        say("wait " + std::to_string(st.position) + " " + std::to_string(st.total) + " " + st.slots + " | " +
            joined(st.waiting_for));
        return true;
      });
  if (!got) {
    if (got.error().kind == slots::FsFailure::TimedOut) {
      say("timeout " + joined(got.error().last.waiting_for));
      return 75;
    }
    say("failed " + got.error().error);
    return 1;
  }

  auto append = [&](const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string line = label + "\n";
    const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  if (!log.empty()) return append(log) ? 0 : 3;
  if (!grant_log.empty() && !append(grant_log)) return 3;
  if (spawn_sleep) {
    // The launcher returns once the sleeper has exec'd, so the pid is told
    // only after the lock descriptors (close-on-exec) have left it.
    auto child = platform::launch({.argv = {"sleep", "300"},
                                   .in = platform::Input::Null,
                                   .out = platform::Output::Null,
                                   .err = platform::Output::Null});
    if (!child) {
      say("failed " + child.error().message);
      return 1;
    }
    say("sleep " + std::to_string(child->pid));
    return 0;
  }
  if (run_build) {
    int sync[2];
    if (::pipe2(sync, O_CLOEXEC) != 0) return 1;
    const std::string held = std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::setenv("KILNET_HELD", held.c_str(), 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("sh", "sh", "-c", "trap '' TERM; sleep 300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(child, child);
    ::close(sync[1]);
    char b;
    while (::read(sync[0], &b, 1) > 0) {
    }
    if (mark) slots::fsslots::mark_running(*got, req, static_cast<uint32_t>(child));
    say("build " + std::to_string(child));
  }
  say("granted");
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
  slots::fsslots::release(*got);
  say("released");
  return 0;
}
