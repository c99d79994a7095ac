#include "cli/build.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/env.hpp"
#include "cli/fanout.hpp"
#include "cli/offload.hpp"
#include "cli/remote.hpp"
#include "config/util.hpp"
#include "exec/exec.hpp"

namespace kilnet::cli {

namespace local = build::local;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string errtext(int e) {
  const char* d = strerrordesc_np(e);
  return d ? std::string(d) : fmt::format("error {}", e);
}

void line_to_stderr(std::string_view text) { local::write_stream(2, "kilnet: " + std::string(text) + "\n"); }

// Seconds from the user as a wait the clocks can hold.
std::chrono::milliseconds wait_of(uint64_t seconds) {
  uint64_t ms = config::util::sat_mul(seconds, 1000);
  uint64_t cap = static_cast<uint64_t>(local::MAX_WAIT.count());
  return std::chrono::milliseconds(static_cast<int64_t>(ms > cap ? cap : ms));
}

bool valid_unicode(const std::string& s) { return config::util::lossy_utf8(s) == s; }

// ---- signals sent to kilnet itself
//
// An editor's stop button or `timeout` sends SIGTERM (or SIGHUP) to kilnet
// alone: the build's process group gets it passed on, the slot stays held
// until the child has ended, and kilnet then exits 128+n. SIGINT and SIGQUIT
// from the terminal reach kilnet only (the build runs in a process group of
// its own) and are passed on to the build's group, as if it shared the
// terminal's; kilnet then reports the build's own status. Sent to kilnet
// alone they leave the build alone. With no child in flight every one of
// them does what it always does.

std::atomic<int> g_stop_signal{0};
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

extern "C" void on_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  const bool stop = sig == SIGTERM || sig == SIGHUP;
  // The terminal's Ctrl-C and Ctrl-\ come from the kernel; the same
  // signals sent to kilnet alone (kill -INT) leave the build alone.
  const bool from_terminal = info && info->si_code == SI_KERNEL;
  if (local::relay_signal(sig, stop || from_terminal)) {
    if (stop) g_stop_signal.store(sig);
  } else {
    // Blocked while this handler runs: delivered, with its default action,
    // as soon as it returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = saved;
}

class SignalRelay {
 public:
  SignalRelay() {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      // A signal ignored on entry (nohup, a background job of a script)
      // stays ignored, for kilnet and for the build it starts.
      ::sigaction(kSignals[i], nullptr, &old_[i]);
      taken_[i] = old_[i].sa_handler != SIG_IGN;
      if (taken_[i]) ::sigaction(kSignals[i], &sa, nullptr);
    }
  }
  ~SignalRelay() {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      if (taken_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // 128+n after a SIGTERM or SIGHUP was passed on to a child, else the code.
  static int32_t code_after(int32_t code) {
    int s = g_stop_signal.load();
    return s != 0 ? 128 + s : code;
  }

 private:
  struct sigaction old_[std::size(kSignals)] {};
  bool taken_[std::size(kSignals)] {};
};

// The working directory; the error is the system's text.
std::expected<fs::path, std::string> working_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return fs::path(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::unexpected(errtext(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void ErrSink::out(std::string_view bytes) { local::write_stream(2, bytes); }
void ErrSink::err(std::string_view bytes) { local::write_stream(2, bytes); }
void ErrSink::note(std::string_view text) { line_to_stderr(text); }

local::LocalOpts local_opts(const config::Config& cfg, const BuildArgs& args, const fs::path& dir,
                            const config::EnvLookup& env) {
  local::LocalOpts o(args.command, dir);
  if (args.lock) {
    o.lock = args.lock;
  } else if (auto l = env("KILNET_LOCK"); l && !l->empty() && valid_unicode(*l)) {
    o.lock = *l;
  }
  if (auto s = env_u64("KILNET_SLOTS", env)) {
    uint64_t v = std::max<uint64_t>(*s, 1);
    o.slots = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  }
  o.timeout = wait_of(args.timeout ? *args.timeout : env_u64("KILNET_TIMEOUT", env).value_or(1800));
  auto coalesce = env("KILNET_COALESCE");
  o.coalesce = !args.no_coalesce && !(coalesce && *coalesce == "0");
  o.hold_warn = env_u64("KILNET_HOLD_WARN", env).value_or(420);
  o.hold_warn_by_load = true;
  uint64_t hang_s = 600;
  if (auto h = env_u64("KILNET_HANG_AFTER", env))
    hang_s = *h;
  else if (cfg.local.hang_after_s)
    hang_s = *cfg.local.hang_after_s;
  if (hang_s == 0)
    o.hang_after.reset();
  else
    o.hang_after = wait_of(hang_s);
  return o;
}

std::string local_json(const local::LocalOutcome& o, std::string_view node) {
  json doc = json::object();  // keys in byte order
  doc["code"] = o.code;
  doc["duration_ms"] = o.duration_ms;
  doc["followed"] = o.followed ? json(*o.followed) : json(nullptr);
  doc["mode"] = o.mode;
  doc["node"] = std::string(node);
  doc["queued_ms"] = o.queued_ms;
  if (o.tests) {
    json t = json::object();
    t["passed"] = o.tests->passed;
    t["failed"] = o.tests->failed;
    t["ignored"] = o.tests->ignored;
    t["source"] = o.tests->source;
    doc["tests"] = std::move(t);
  } else {
    doc["tests"] = nullptr;
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t then_step(const std::optional<std::string>& then, int32_t code) {
  if (!then) return code;
  if (code != 0) {
    line_to_stderr(fmt::format("build failed (exit {}) \u2014 skipping --then run", code));
    return code;
  }
  line_to_stderr(fmt::format("running post-build UNLOCKED: {}", *then));
  exec::Spec spec;
  spec.argv = {"bash", "-c", *then};
  std::optional<exec::Running> child;
  local::InFlight inflight;
  auto spawned = exec::spawn(spec, false);
  if (!spawned) {
    const auto& e = spawned.error();
    std::string why = e.kind == exec::StartError::Kind::BadCwd || e.os_errno == 0 ? e.message : errtext(e.os_errno);
    line_to_stderr(fmt::format("cannot run --then command: {}", why));
    return 127;
  }
  child.emplace(std::move(*spawned));
  inflight.started(child->pid());
  auto outcome = child->wait_watched();
  if (!outcome) {
    line_to_stderr(outcome.error());
    return 1;
  }
  return outcome->code;
}

int32_t build(const config::Config& cfg, const BuildArgs& args) {
  auto dir = working_dir();
  if (!dir) {
    line_to_stderr(fmt::format("no working directory: {}", dir.error()));
    return 64;
  }
  if (!args.nodes.empty()) return fanout(cfg, args, *dir);

  auto local_road = [&]() -> int32_t {
    local::LocalOpts opts = local_opts(cfg, args, *dir);
    ErrSink err_sink;
    local::StdSink std_sink;
    local::Sink& sink = args.json ? static_cast<local::Sink&>(err_sink) : static_cast<local::Sink&>(std_sink);

    SignalRelay relay;
    local::LocalOutcome outcome;
    if (auto plan = offload_plan(cfg, args, *dir)) {
      auto remote = [&](const config::NodeCfg& node, const remote::Source& src) {
        return remote_with(cfg, args, *dir, node, src);
      };
      auto handed = offloaded(cfg, args, *dir, opts, *plan, sink, remote);
      if (const auto* code = std::get_if<int32_t>(&handed)) return SignalRelay::code_after(*code);
      outcome = std::get<local::LocalOutcome>(std::move(handed));
    } else {
      outcome = local::run(cfg, opts, sink);
    }
    outcome.code = SignalRelay::code_after(outcome.code);
    land_here(cfg, args, *dir, outcome.code);
    if (args.json) local::write_stream(1, local_json(outcome, cfg.local_name()) + "\n");
    int32_t code = then_step(args.then, outcome.code);
    return SignalRelay::code_after(code);
  };
  if (args.node) return one_node(cfg, args, *dir, local_road);
  return local_road();
}

}  // namespace kilnet::cli
