#include "cli/build.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/env.hpp"
#include "cli/fanout.hpp"
#include "cli/offload.hpp"
#include "cli/remote.hpp"
#include "config/variables.hpp"
#include "exec/exec.hpp"
#include "exec/sweep.hpp"
#include "platform/launch.hpp"
#include "platform/signals.hpp"
#include "util/errno.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void line_to_stderr(std::string_view text) { exec::write_stream(2, "kilnet: " + std::string(text) + "\n"); }

// Seconds from the user as a wait the clocks can hold.
std::chrono::milliseconds wait_of(uint64_t seconds) {
  uint64_t ms = util::sat_mul(seconds, 1000);
  uint64_t cap = static_cast<uint64_t>(localbuild::MAX_WAIT.count());
  return std::chrono::milliseconds(static_cast<int64_t>(ms > cap ? cap : ms));
}

// ---- signals sent to kilnet itself
//
// Whoever sends SIGINT, SIGQUIT, SIGTERM or SIGHUP to kilnet (the terminal's
// Ctrl-C, an editor's stop button, `timeout`, a script's kill) means the
// build: the build's process group gets it passed on, the slot stays held
// until the child has ended, and kilnet then ends 128+n after SIGTERM or
// SIGHUP, with the build's own status after SIGINT or SIGQUIT (a build may
// catch those and finish). On the roads that start helpers of their own
// (a node, fan-out, offload) the helpers get it too, a build still queued
// here leaves the queue, and kilnet ends with 128+n once all of them have
// gone. With no child in flight and no such helpers a signal does what it
// always does. A kilnet that ends 128+n after it got signal n dies by that
// signal (end_by_signal), as the build did: a shell loop of builds stops
// at Ctrl-C as it would without kilnet.

std::atomic<int> g_stop_signal{0};
// The stop signal of a road with helpers, 0 while none arrived.
std::atomic<int> g_road_stop{0};
std::atomic<exec::Sweep*> g_sweep{nullptr};
// The local child the stop was passed to (-1: to one being started, which
// gets it when it has started).
std::atomic<pid_t> g_relayed_to{0};
// A signal was passed on to a build of this request: kilnet is ending with
// that build, so a signal arriving after the build ended (`timeout` sends
// its signal twice: to kilnet, then to kilnet's group) must not replace the
// build's status by kilnet's own death.
std::atomic<bool> g_passed_on{false};
// Every one of SIGTERM, SIGHUP, SIGINT and SIGQUIT that reached a handler of
// this request, as bits.
std::atomic<unsigned> g_got{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

extern "C" void on_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  const bool stop = sig == SIGTERM || sig == SIGHUP;
  exec::Sweep* sweep = g_sweep.load();
  const pid_t child = localbuild::child_in_flight();
  g_got.fetch_or(1u << sig);
  if (localbuild::relay_signal(sig, true, platform::sent_by_a_process(info))) {
    if (stop) g_stop_signal.store(sig);
    g_passed_on.store(true);
    g_relayed_to.store(child);
    if (sweep) {
      int none = 0;
      g_road_stop.compare_exchange_strong(none, sig);
      sweep->stop(sig);
    }
  } else if (sweep) {
    int none = 0;
    g_road_stop.compare_exchange_strong(none, sig);
    sweep->stop(sig);
  } else if (g_passed_on.load()) {
    if (stop) g_stop_signal.store(sig);
  } else {
    platform::take_default_action(sig);
  }
  errno = saved;
}

// A local build that started after the stop (its slot came just as the
// stop did) gets the stop too; its subtree is otherwise left to its relay.
pid_t spare_local_build(int sig) {
  const pid_t child = localbuild::child_in_flight();
  if (child < 0) return -1;
  if (child > 0) {
    pid_t relayed = g_relayed_to.load();
    if (relayed == -1) {
      g_relayed_to.store(child);  // started() passed the held signal on
    } else if (relayed != child && localbuild::relay_signal(sig, true)) {
      g_relayed_to.store(child);
    }
  }
  return child;
}

class SignalRelay {
 public:
  // helpers: the road starts processes of its own beside the local build.
  explicit SignalRelay(bool helpers) {
    if (helpers) {
      sweep_.emplace(spare_local_build);
      g_sweep.store(&*sweep_);
    }
    handlers_.emplace(std::initializer_list<int>{SIGTERM, SIGHUP, SIGINT, SIGQUIT}, on_signal);
  }
  ~SignalRelay() {
    handlers_.reset();
    g_sweep.store(nullptr);
    // The sweep thread is joined here, before the request returns.
    sweep_.reset();
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // 128+n after a SIGTERM or SIGHUP was passed on to a child, else the code.
  static int32_t code_after(int32_t code) {
    int s = g_stop_signal.load();
    return s != 0 ? 128 + s : code;
  }

 private:
  std::optional<exec::Sweep> sweep_;
  std::optional<platform::SignalHandlers> handlers_;
};

// The working directory; the error is the system's text.
std::expected<fs::path, std::string> working_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return fs::path(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::unexpected(util::errno_text(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void ErrSink::out(std::string_view bytes) { exec::write_stream(2, bytes); }
void ErrSink::err(std::string_view bytes) { exec::write_stream(2, bytes); }
void ErrSink::note(std::string_view text) { line_to_stderr(text); }

localbuild::LocalOpts local_opts(const config::Config& cfg, const BuildArgs& args, const fs::path& dir,
                            const config::EnvLookup& env) {
  localbuild::LocalOpts o(args.command, dir);
  o.lock = args.lock ? args.lock : config::lock_name(env);
  if (auto s = config::env_u64(config::kSlots.name, env)) {
    uint64_t v = std::max<uint64_t>(*s, 1);
    o.slots = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  }
  o.timeout = wait_of(args.timeout ? *args.timeout : config::number(config::kWait, env));
  o.timeout_option = args.timeout.has_value();
  auto coalesce = env("KILNET_COALESCE");
  o.coalesce = !args.no_coalesce && !(coalesce && *coalesce == "0");
  o.hold_warn = config::number(config::kHoldWarn, env);
  o.hold_warn_by_load = true;
  const uint64_t hang_s = config::env_u64(config::kHangAfter.name, env)
                              .value_or(cfg.local.hang_after_s.value_or(config::kHangAfter.fallback));
  if (hang_s == 0)
    o.hang_after.reset();
  else
    o.hang_after = wait_of(hang_s);
  return o;
}

std::string local_json(const localbuild::LocalOutcome& o, std::string_view node) {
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
  // A stopped request starts nothing more.
  if (!then || g_road_stop.load() != 0 || g_passed_on.load()) return code;
  if (code != 0) {
    line_to_stderr(fmt::format("build failed (exit {}) \u2014 skipping --then run", code));
    return code;
  }
  line_to_stderr(fmt::format("running post-build UNLOCKED: {}", *then));
  exec::Spec spec;
  spec.argv = {"bash", "-c", *then};
  std::optional<exec::Running> child;
  // The program keeps kilnet's process group, and so the terminal.
  localbuild::InFlight inflight(false);
  auto spawned = exec::spawn(spec, false);
  if (!spawned) {
    const auto& e = spawned.error();
    std::string why = e.step == platform::LaunchError::Step::Cwd || e.os_errno == 0 ? e.message
                                                                                    : util::errno_text(e.os_errno);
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

std::optional<std::string> artifact_note(const BuildArgs& args, bool may_offload) {
  const bool plain = !args.node && args.nodes.empty();
  if (plain && (!args.artifacts.empty() || args.out)) {
    const std::string given = !args.artifacts.empty() && args.out ? "--artifact and --out apply"
                              : args.out                          ? "--out applies"
                                                                  : "--artifact applies";
    return fmt::format("{} to builds on a node (--node, --nodes); this one runs here, so nothing is brought "
                       "back{}",
                       given, may_offload ? " unless it is offloaded" : "");
  }
  if (args.out && args.artifacts.empty())
    return "--out without --artifact brings nothing back: only files an --artifact pattern names come back";
  return std::nullopt;
}

int stop_signal() noexcept { return g_road_stop.load(); }

void end_by_signal(int32_t code) {
  const int sig = code - 128;
  if (sig <= 0 || sig >= 32 || (g_got.load() & (1u << sig)) == 0) return;
  std::fflush(nullptr);
  // Nothing of this request runs any more, so nothing is left to stop first.
  platform::take_default_action(sig);
}

namespace {

int32_t stopped_code(int32_t code) {
  int s = g_road_stop.load();
  return s != 0 ? 128 + s : code;
}

bool stop_asked() { return g_road_stop.load() != 0; }

}  // namespace

int32_t build(const config::Config& cfg, const BuildArgs& args) {
  auto dir = working_dir();
  if (!dir) {
    line_to_stderr(fmt::format("no working directory: {}", dir.error()));
    return 64;
  }
  const bool fan_out = !args.nodes.empty();
  const auto offload = fan_out ? std::optional<localbuild::Plan>() : offload_plan(cfg, args, *dir);
  SignalRelay relay(fan_out || args.node || offload);
  if (auto note = artifact_note(args, offload.has_value())) line_to_stderr(*note);
  if (fan_out) return stopped_code(fanout(cfg, args, *dir));

  bool ran_here = false;
  auto local_road = [&]() -> int32_t {
    localbuild::LocalOpts opts = local_opts(cfg, args, *dir);
    ErrSink err_sink;
    exec::StdSink std_sink;
    exec::Sink& sink = args.json ? static_cast<exec::Sink&>(err_sink) : static_cast<exec::Sink&>(std_sink);

    localbuild::LocalOutcome outcome;
    if (offload) {
      auto remote = [&](const config::NodeCfg& node, const remote::Source& src) {
        return remote_with(cfg, args, *dir, node, src);
      };
      auto handed = offloaded(cfg, args, *dir, opts, *offload, sink, remote);
      if (const auto* code = std::get_if<int32_t>(&handed)) return stopped_code(SignalRelay::code_after(*code));
      outcome = std::get<localbuild::LocalOutcome>(std::move(handed));
    } else {
      outcome = localbuild::run_or_leave(cfg, opts, sink, stop_asked);
    }
    // Stopped while it queued: nothing ran here.
    if (outcome.left) return stopped_code(SignalRelay::code_after(outcome.code));
    ran_here = true;
    outcome.code = SignalRelay::code_after(outcome.code);
    land_here(cfg, args, *dir, outcome.code);
    if (args.json) exec::write_stream(1, local_json(outcome, cfg.local_name()) + "\n");
    int32_t code = then_step(args.then, outcome.code);
    return SignalRelay::code_after(code);
  };
  if (args.node) {
    int32_t code = one_node(cfg, args, *dir, local_road);
    return ran_here ? code : stopped_code(code);
  }
  return local_road();
}

}  // namespace kilnet::cli
