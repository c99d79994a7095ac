#include "localbuild/command.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "exec/summary.hpp"
#include "localbuild/signals.hpp"
#include "util/errno.hpp"

namespace kilnet::localbuild {

using Clock = std::chrono::steady_clock;
using exec::Sink;
namespace summary = exec::summary;

namespace {

// The program a spawn reported as missing exists after all: its #! line
// names an interpreter that does not. Answers that interpreter.
std::optional<std::string> missing_interpreter(const std::string& word, const fs::path& dir) {
  if (word.empty()) return std::nullopt;
  std::optional<fs::path> file;
  if (word.find('/') != std::string::npos) {
    fs::path p = word;
    file = p.is_absolute() ? p : dir / p;
  } else {
    file = which(word);
  }
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  char head[256] = {};
  in.read(head, sizeof head - 1);
  std::string first(head, static_cast<size_t>(in.gcount()));
  first = first.substr(0, first.find('\n'));
  if (!first.starts_with("#!")) return std::nullopt;
  std::string_view rest = std::string_view(first).substr(2);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(b);
  std::string interp(rest.substr(0, rest.find_first_of(" \t\r")));
  // The system looks interpreters up by path only.
  struct stat ist {};
  if (interp.find('/') != std::string::npos && ::stat(interp.c_str(), &ist) == 0) return std::nullopt;
  return interp;
}

// Can the program surely not start, as the child would look for it (on
// this process's PATH, relative names from the build's folder)? ENOENT when
// every candidate is missing, EACCES when what is there is not a runnable
// file (a folder, a file without execute permission). Anything that might
// run, or any other error, is left for the start itself to report.
std::optional<int> unrunnable(const std::string& word, const fs::path& dir, std::string& found) {
  if (word.empty()) return std::nullopt;
  // 0: runnable (or unknown), ENOENT or EACCES.
  auto look = [&](const fs::path& candidate) {
    fs::path p = candidate.is_absolute() ? candidate : dir / candidate;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ENOENT : 0;
    if (!S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) return EACCES;
    return 0;
  };
  if (word.find('/') != std::string::npos) {
    int e = look(word);
    return e ? std::optional<int>(e) : std::nullopt;
  }
  const std::string env_path = config::process_env()("PATH").value_or("/bin:/usr/bin");
  std::string_view rest = env_path;
  bool denied = false;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = entry.empty() ? fs::path(word) : fs::path(entry) / word;
    int e = look(candidate);
    if (e == 0) {
      found = candidate.is_absolute() ? candidate.string() : (dir / candidate).string();
      return std::nullopt;
    }
    denied = denied || e == EACCES;
    if (colon == std::string_view::npos) return denied ? EACCES : ENOENT;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<fs::path> which(std::string_view name, const std::optional<std::string>& path) {
  if (!path || name.empty()) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> which(std::string_view name) {
  return which(name, config::process_env()("PATH"));
}

void hung(const config::Config& cfg, const std::vector<std::string>& argv, const fs::path& dir, Sink& sink,
          const TeeFn& tee, const exec::hang::Hang& h) {
  std::string msg = exec::hang::message(h);
  sink.note(msg);
  if (tee) tee(exec::STDERR, "kilnet: " + msg + "\n");
  exec::hang::log(cfg.state_dir(), exec::hang::local_record(cfg.local_name(), static_cast<uint32_t>(::getpid()), dir, argv, h));
}

RunResult run_command(const config::Config& cfg, const localbuild::Plan& plan, const LocalOpts& opts, bool piped,
                      Sink& sink, const PidFn& on_pid, const TeeFn& tee, const EndFn& on_end, exec::Side* side) {
  exec::Spec spec;
  spec.argv = plan.argv;
  // Found on this process's PATH before the wait; the child's is the same.
  spec.program = plan.program;
  spec.cwd = opts.dir;
  spec.env = {{"KILNET_HELD", std::to_string(::getpid())}};
  // Its own process group: whoever stops the build (a relayed signal, the
  // daemon or the next slot holder after this client died) reaches all of it.
  spec.new_group = true;
  spec.keep_hup = true;  // kilnet passes SIGHUP on itself; ignored on entry stays ignored
  const std::string first = plan.argv.empty() ? std::string() : plan.argv.front();

  // Declared before the in-flight mark, so that the mark ends while the
  // child is still unreaped and its pid cannot name another process.
  std::optional<exec::Running> child;
  InFlight inflight;
  // on_end goes out once: as soon as the build is over (its slot is given
  // back then), before what it left behind has finished writing.
  bool told_end = false;
  auto tell_end = [&](const RunResult& r) {
    if (told_end) return;
    told_end = true;
    if (on_end) on_end(r);
  };
  auto ended = [&](RunResult r) {
    tell_end(r);
    return r;
  };
  auto spawned = exec::spawn(spec, piped);
  if (!spawned) {
    const auto& e = spawned.error();
    if (e.not_found()) {
      // A script whose #! interpreter is missing fails the same way as a
      // missing program; say which one it is.
      if (auto interp = missing_interpreter(first, opts.dir)) {
        sink.note(fmt::format("{}: {}: bad interpreter: {}", first, *interp, util::errno_text(ENOENT)));
        return ended({126, std::nullopt});
      }
      sink.note(fmt::format("{}: command not found", first));
      return ended({127, std::nullopt});
    }
    sink.note(fmt::format("{}: {}", first, e.message));
    return ended({126, std::nullopt});
  }
  child.emplace(std::move(*spawned));
  inflight.started(child->pid());
  if (opts.hang_after) child->watch_hangs(*opts.hang_after);
  if (on_pid) on_pid(static_cast<uint32_t>(child->pid()));

  std::expected<exec::Outcome, std::string> outcome;
  summary::TestParser parser;
  if (piped) {
    outcome = child->pump([&](uint8_t stream, std::string_view bytes) {
      parser.feed(stream, bytes);
      if (stream == exec::STDOUT)
        sink.out(bytes);
      else
        sink.err(bytes);
      if (tee) tee(stream, bytes);
    }, std::nullopt, {}, side, [&](int code) {
      RunResult over;
      over.code = code;
      over.interrupted = inflight.interrupted();
      tell_end(over);
    });
  } else {
    outcome = child->wait_watched(side);
  }

  RunResult r;
  if (!outcome) {
    sink.note(outcome.error());
    r.code = 1;
  } else if (outcome->kind == exec::Outcome::Kind::Exited) {
    r.code = outcome->code;
  } else if (outcome->kind == exec::Outcome::Kind::Hung && outcome->hang) {
    hung(cfg, plan.argv, opts.dir, sink, tee, *outcome->hang);
    r.code = exec::hang::EXIT_HUNG;
  } else {
    r.code = 1;
  }
  if (piped) r.tests = parser.finish();
  r.interrupted = inflight.interrupted();
  return ended(std::move(r));
}

LocalOutcome direct(const config::Config& cfg, const localbuild::Plan& plan, const LocalOpts& opts, bool piped,
                    Sink& sink) {
  auto t0 = Clock::now();
  RunResult r = run_command(cfg, plan, opts, piped, sink, {}, {});
  return LocalOutcome{.tests = std::move(r.tests), .mode = "direct", .duration_ms = ms_of(Clock::now() - t0),
                      .code = r.code};
}

std::optional<LocalOutcome> cannot_start(localbuild::Plan& plan, const LocalOpts& opts, Sink& sink) {
  const fs::path& dir = opts.dir;
  if (plan.tool == Tool::Xcode && !which("xcodebuild")) {
    // A first word taken as an xcodebuild action (`kilnet test`) may have
    // meant a program of that name: say how to run one.
    const auto& given = opts.argv;
    const bool implied = !given.empty() && plan.argv.size() == given.size() + 1 && !given[0].starts_with("-");
    sink.note(implied ? fmt::format("these arguments imply xcodebuild, which isn't installed (a program named {0} "
                                    "is run as `kilnet ./{0}` or `kilnet sh -c …`)",
                                    given[0])
                      : std::string("these arguments imply xcodebuild, which isn't installed"));
    LocalOutcome o;
    o.code = 1;
    o.mode = "direct";
    return o;
  }

  // A command that is not there, or cannot run, fails the same way after
  // any wait: say so now instead of after queueing behind builds that may
  // take the whole slot limit.
  if (auto e = plan.argv.empty() ? std::nullopt : unrunnable(plan.argv.front(), dir, plan.program)) {
    const std::string& first = plan.argv.front();
    LocalOutcome o;
    o.mode = "direct";
    if (*e == ENOENT) {
      sink.note(fmt::format("{}: command not found", first));
      o.code = 127;
    } else {
      sink.note(fmt::format("{}: {}", first, util::errno_text(*e)));
      o.code = 126;
    }
    return o;
  }
  return std::nullopt;
}

}  // namespace kilnet::localbuild
