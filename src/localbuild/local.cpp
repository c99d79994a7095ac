#include "localbuild/local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "localbuild/coalesce.hpp"
#include "localbuild/roads.hpp"
#include "exec/load.hpp"
#include "git/git.hpp"
#include "platform/environment.hpp"
#include "proto/msg.hpp"
#include "slots/client.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kilnet::localbuild {

using namespace std::chrono_literals;
using exec::Sink;
using git::Git;
using slots::DaemonConn;

// ---------------------------------------------------------------------------
// Options

LocalOpts::LocalOpts(std::vector<std::string> argv_, fs::path dir_)
    : argv(std::move(argv_)), dir(std::move(dir_)), input_shared(input_shareable(0)) {
  for (char* const* e = platform::environment(); *e; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
}

uint64_t LocalOpts::warn_after() const { return hold_warn_by_load ? exec::hold_warn_for_load(hold_warn) : hold_warn; }

// ---------------------------------------------------------------------------
// Queue lines

std::string queue_line(uint32_t position, uint32_t total, std::string_view slots,
                       const std::optional<proto::JobInfo>& oldest, const std::vector<std::string>& waiting_for,
                       uint64_t warn_s) {
  // A daemon or node of an older version may count its queue without this
  // waiter: it is never shown behind more waiters than there are.
  total = std::max(total, position);
  std::string line;
  if (!oldest) {
    line = fmt::format("queued #{} of {} \u2014 {} slots busy, waiting for the head of the queue\u2026", position,
                       total, slots);
  } else {
    uint64_t age = oldest->age_ms / 1000;
    std::string warn;
    if (age >= warn_s)
      warn = fmt::format(
          " \u26a0 held {}s \u2014 likely RUNNING an app under kilnet, not building; use --then or launch the app "
          "unwrapped",
          age);
    const std::string label =
        oldest->state.empty() ? oldest->label : fmt::format("{} ({})", oldest->label, oldest->state);
    line = fmt::format("queued #{} of {} \u2014 {} slots busy (oldest pid {} {}, {}s)\u2026{}", position, total, slots,
                       oldest->pid, label, age, warn);
  }
  std::string others;
  for (const auto& w : waiting_for) {
    if (w.starts_with("cpu ")) continue;
    if (!others.empty()) others += ", ";
    others += w;
  }
  if (!others.empty()) line += fmt::format(" [waiting for {}]", others);
  return line;
}

// ---------------------------------------------------------------------------
// The driver

namespace {

// The environment lookup that planning gets: the snapshot, by exact name.
config::EnvLookup snapshot_lookup(const EnvPairs& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : env)
      if (k == name) return v;
    return std::nullopt;
  };
}

bool has_nonempty(const EnvPairs& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name && !kv.second.empty(); });
}

// KILNET_DEBUG set and not empty: notes on how kilnet decided.
bool debugging(const EnvPairs& env) {
  return std::ranges::any_of(env, [](const auto& kv) { return kv.first == "KILNET_DEBUG" && !kv.second.empty(); });
}

// Could git find a work tree here? Not without a ".git" in the folder or
// one of its parents (git runs for the key without GIT_DIR and
// GIT_WORK_TREE): such builds skip starting git for a key they cannot get.
bool under_git(const fs::path& dir) {
  std::error_code ec;
  fs::path d = fs::absolute(dir, ec);
  if (ec) return true;
  for (int depth = 0; depth < 256; ++depth) {
    struct stat st {};
    if (::lstat((d / ".git").c_str(), &st) == 0) return true;
    if (!d.has_relative_path()) return false;
    d = d.parent_path();
  }
  return true;
}

// What the user is told when the daemon cannot be used: whether it is not
// there, there but not answering, there and refusing, or not this user's.
std::string unreached_text(const slots::Unreached& u) {
  switch (u.kind) {
    case slots::Unreached::NotRunning: {
      // launchd keeps the daemon running on macOS; elsewhere `--service`
      // cannot, so the advice names what works there.
      const std::string_view start = config::build_platform() == "macos" ? "kilnet --service install" : "kilnet --serve";
      return fmt::format("the kilnet daemon is not running (start it: {})", start);
    }
    case slots::Unreached::NotAnswering:
      return fmt::format("the kilnet daemon runs but is not answering ({})", u.text);
    case slots::Unreached::Refused:
      if (u.text.starts_with(slots::client::kCannotAccept)) return "the kilnet daemon " + u.text;
      return fmt::format("the kilnet daemon refused this build ({})", u.text);
    case slots::Unreached::NotOurs:
      break;
  }
  return fmt::format("not using the kilnet daemon: {}", u.text);
}

// A build started by a build that holds a slot runs at once: queueing
// behind its own parent would never end.
std::optional<LocalOutcome> run_nested(Build& b) {
  if (!has_nonempty(b.opts.env, "KILNET_HELD")) return std::nullopt;
  Nesting n = nested(b.opts.env, b.cfg.state_dir(), b.cfg.local_name());
  if (n.note) b.sink.note(*n.note);
  if (n.nested) return direct(b.cfg, b.plan, b.opts, !b.sink.inherit_ok(), b.sink);
  return std::nullopt;
}

// The request as the daemon and the lock files see it.
void describe_request(Build& b) {
  b.req.pid = static_cast<uint32_t>(::getpid());
  b.req.label = util::tilde(b.opts.dir);
  b.req.cwd = b.opts.dir.string();
  b.req.command = util::clip(util::join(b.plan.argv, " "), 200);
  b.req.resources = b.plan.resources;
  b.req.enqueued_at_ms = util::now_ms();
}

KeyRequest key_request(const Build& b) {
  KeyRequest kr;
  kr.cwd = b.opts.dir;
  kr.argv = b.plan.argv;
  kr.env = b.opts.env;
  for (const auto& r : b.plan.resources) kr.resources.push_back(r.key);
  kr.tmp = b.cfg.state_dir() / "tmp";
  return kr;
}

// The daemon's road, when it can be reached and answers; nothing when the
// build goes on with lock-file slots.
std::optional<LocalOutcome> daemon_first(Build& b, bool keyed, PendingKey& key) {
  const fs::path socket = b.cfg.socket_path(), state = b.cfg.state_dir();
  auto conn = keyed ? DaemonConn::reach(socket, state, 1500ms)
                    : DaemonConn::reach(socket, state, 1500ms, proto::to_daemon::Acquire{b.req},
                                        [&b] { b.read_ahead(); });
  if (keyed && conn) {
    b.req.coalesce_key = key.wait();
    // Why a key came slowly, or not at all, is otherwise invisible.
    if (debugging(b.opts.env)) b.sink.note("coalescing key: " + key.story());
    if (auto sent = conn->send(proto::to_daemon::Acquire{b.req}); !sent)
      conn = std::unexpected(slots::Unreached{slots::Unreached::NotAnswering, sent.error()});
  }
  if (!conn) {
    b.sink.note(fmt::format("{} — using lock-file slots, no coalescing", unreached_text(conn.error())));
    return std::nullopt;
  }
  auto r = b.daemon_road(std::move(*conn));
  if (auto* o = std::get_if<LocalOutcome>(&r)) return std::move(*o);
  // A follower that already printed part of its leader's run cannot
  // build now without splicing two runs into one output.
  if (b.passed_on) return b.cut_short(std::get<std::string>(r));
  b.sink.note(fmt::format("{}; continuing with lock-file slots", std::get<std::string>(r)));
  return std::nullopt;
}

}  // namespace

LocalOutcome run(const config::Config& cfg, const LocalOpts& opts, Sink& sink) {
  static const LeaveFn never;
  return run_or_leave(cfg, opts, sink, never);
}

LocalOutcome run_or_leave(const config::Config& cfg, const LocalOpts& opts, Sink& sink, const LeaveFn& leave) {
  Build b{cfg, opts, sink, leave,
          localbuild::plan(opts.argv, opts.dir, snapshot_lookup(opts.env), opts.lock, opts.slots)};
  if (auto o = run_nested(b)) return std::move(*o);
  if (auto o = cannot_start(b.plan, opts, sink)) return std::move(*o);

  // Piped output flows through the sink (and to followers); otherwise the
  // child writes straight to the terminal.
  b.piped = !sink.inherit_ok() || (opts.coalesce && !::isatty(1) && !::isatty(2));
  b.start = Clock::now();
  describe_request(b);

  // Only the daemon coalesces: without it the key would buy nothing. The
  // key's gits run while the daemon greets this client; the request goes
  // out once the key is known.
  PendingKey key;
  const bool keyed = b.piped && opts.coalesce && opts.input_shared && cfg.use_daemon() && under_git(opts.dir);
  if (keyed) key = start_key(Git(), key_request(b));
  if (cfg.use_daemon())
    if (auto o = daemon_first(b, keyed, key)) return std::move(*o);
  return b.lockfile_road();
}

}  // namespace kilnet::localbuild
