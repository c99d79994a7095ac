// A node job's environment and its build slot on the node.
#include "agent/env.hpp"

#include <locale.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "util/saturating.hpp"
#include "proto/msg.hpp"
#include "util/utf8.hpp"

namespace kilnet::agent {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the environment a node job runs with and takes and gives back its build slot on the node.
// job_env starts from fixed variables, adds job-count and Cargo-home settings from the
// configuration, then lets the configuration's job variables and finally the request's own
// variables replace same-named entries. acquire tries the daemon first when the configuration
// enables it and falls back to lock files in the state directory, both roads sharing one wait
// budget measured from a single start time. The resulting Hold is told the build's pid through
// started and must be given back through release.
std::string text_of(const fs::path& p) { return util::lossy_utf8(p.string()); }

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_var(const config::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  // lossy_utf8 changes only invalid bytes, so an unchanged value is taken as valid UTF-8; anything
  // else counts as unset, letting USER fall back to LOGNAME.
  if (!v || util::lossy_utf8(*v) != *v) return std::nullopt;
  return v;
}

void put(EnvList& list, std::string name, std::string value) {
  // Drops every earlier entry with that name before appending, so the last writer wins and a
  // replaced variable moves to the end of the list.
  std::erase_if(list, [&](const auto& kv) { return kv.first == name; });
  list.emplace_back(std::move(name), std::move(value));
}

bool has_locale(const char* name) {
  // newlocale succeeds only for a locale the system actually has; the handle is freed at once
  // since only the answer matters.
  locale_t loc = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (!loc) return false;
  ::freelocale(loc);
  return true;
}

// Builds expect a UTF-8 locale, but a minimal node (Debian without the
// locales package) has only C.UTF-8, and a LANG it lacks makes programs
// fall back to ASCII or refuse to start.
std::string job_lang() {
  // Static, so the locale probe runs once per process.
  static const std::string lang = has_locale("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
  return lang;
}

}  // namespace

EnvList job_env(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, const fs::path& target,
                const fs::path& tmp, const config::EnvLookup& env) {
  const fs::path home = config::home(env);
  const std::string user = unicode_var(env, "USER").or_else([&] { return unicode_var(env, "LOGNAME"); }).value_or("");
  const std::string node = cfg.local_name();
  EnvList out = {
      {"HOME", text_of(home)},
      {"USER", user},
      {"LOGNAME", user},
      {"PATH", node::job_path(cfg.local.path)},
      {"LANG", job_lang()},
      {"TMPDIR", text_of(tmp)},
      {"TERM", "dumb"},
      {"CI", "1"},
      {"KILNET_HELD", spec.job_id},
      {"KILNET_JOB", spec.job_id},
      {"KILNET_NODE", node},
      {"CARGO_TARGET_DIR", text_of(target)},
  };
  // A jobs value of zero sets neither variable, leaving the tools' own defaults.
  if (cfg.local.jobs && *cfg.local.jobs != 0) {
    out.emplace_back("CARGO_BUILD_JOBS", std::to_string(*cfg.local.jobs));
    out.emplace_back("MAKEFLAGS", "-j" + std::to_string(*cfg.local.jobs));
  }
  if (cfg.local.isolate_cargo_home) {
    out.emplace_back("CARGO_HOME", text_of(dirs.cargo_home()));
    out.emplace_back("RUSTUP_HOME", text_of(home / ".rustup"));
  }
  // Configuration variables override the fixed ones above, and the request's variables on the next
  // line override both.
  for (auto& [k, v] : cfg.job_vars(env)) put(out, k, v);
  for (const auto& [k, v] : spec.env) put(out, k, v);
  return out;
}

void Hold::started(uint32_t pid) {
  // A daemon claim takes the pid; otherwise the lock-file grant records it, and a grant with no
  // files records nothing.
  if (claim_) claim_->started(pid);
  else if (!grant_.files.empty()) slots::fsslots::mark_running(grant_, req_, pid, held_);
}

void Hold::release(int32_t code) {
  if (claim_) {
    // The daemon claim hears the exit code first, then the legacy record is removed and the file
    // slots are freed.
    claim_->finish(code);
    claim_.reset();
  }
  if (published_) published_->remove();
  published_.reset();
  // The build's group is gone by now: the notes say there is nothing to stop.
  slots::fsslots::release(grant_);
}

namespace {

proto::from_agent::Queued queued_msg(uint32_t position, uint32_t total, std::vector<std::string> waiting_for) {
  return {position, total, std::move(waiting_for)};
}

uint64_t whole_seconds(Clock::duration d) {
  // Truncates to whole seconds and clamps negative durations to zero; 2.9 s gives 2.
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// The daemon road. Nothing (with the connection dropped) means: go on with
// the lock files for the time that is left.
std::optional<std::expected<Hold, std::string>> through_daemon(const config::Config& cfg,
                                                                const proto::AcquireReq& req, uint64_t wait_s,
                                                                Clock::time_point start, Writer& w,
                                                                CancelCheck& cancel) {
  auto conn = slots::DaemonConn::connect(cfg, 300ms);
  // A failed connect or send returns nothing, so acquire falls back to lock files rather than
  // failing.
  if (!conn) return std::nullopt;
  if (!conn->send(proto::to_daemon::Acquire{req})) return std::nullopt;
  for (;;) {
    if (cancel()) return std::unexpected(std::string("client left"));
    // Checked between receives of up to 500 ms, and whole seconds truncate, so with wait_s 10 a
    // check at 9.9 s still waits on.
    if (whole_seconds(Clock::now() - start) >= wait_s)
      return std::unexpected(fmt::format("timed out after {}s waiting for a slot on {}", wait_s, cfg.local_name()));
    auto got = conn->recv(500ms);
    if (std::holds_alternative<slots::RecvClosed>(got)) return std::nullopt;
    auto* frame = std::get_if<slots::RecvFrame>(&got);
    if (!frame) continue;
    auto msg = frame->frame.decode<proto::FromDaemon>();
    if (!msg) continue;
    if (auto* q = std::get_if<proto::from_daemon::Queued>(&*msg)) {
      send(w, queued_msg(q->position, q->total, q->waiting_for));
    } else if (auto* g = std::get_if<proto::from_daemon::Granted>(&*msg)) {
      // A grant that does not make this request the leader is ignored and the loop keeps waiting.
      if (g->leader) return Hold(std::make_unique<slots::Claim>(cfg, std::move(*conn), req));
    } else if (auto* e = std::get_if<proto::from_daemon::Error>(&*msg)) {
      // A daemon error ends the acquire; only a closed or missing connection falls back to files.
      return std::unexpected(e->message);
    }
  }
}

std::expected<Hold, std::string> through_files(const config::Config& cfg, const proto::AcquireReq& req,
                                               uint64_t wait_s, Clock::time_point start, Writer& w,
                                               CancelCheck& cancel, std::string_view held) {
  auto slots = slots::FsSlots::in(cfg.state_dir());
  slots.build_mark = std::string(held);
  slots.announce = [&w, node = cfg.local_name()](const std::string& line) {
    send_data(w, 2, fmt::format("kilnet[{}]: {}\n", node, line));
  };
  const bool bridge = cfg.local.legacy_bridge.value_or(true);
  const fs::path legacy_root = bridge ? cfg.legacy_root() : fs::path();
  auto capacity = [&](const proto::ResourceReq& r) -> uint32_t {
    // An explicit capacity of zero is raised to one, so a request can always eventually run.
    if (r.cap) return std::max<uint32_t>(*r.cap, 1);
    return cfg.capacity(r.key);
  };
  auto foreign = [&](const std::string& key) -> uint32_t {
    // Only cpu and lock: keys are shared with legacy holders, and only while the bridge is on;
    // every other key counts no outside holders.
    if (!bridge || (key != "cpu" && !key.starts_with("lock:"))) return 0;
    auto name = slots::legacy::legacy_name(key);
    if (!name) return 0;
    return static_cast<uint32_t>(slots::legacy::live_holders(legacy_root, *name).size());
  };
  auto progress = [&](const slots::WaitState& s) -> bool {
    send(w, queued_msg(s.position, s.total, s.waiting_for));
    // Returning false asks acquire to stop, which comes back as Stopped.
    return !cancel();
  };
  // The time already spent on the daemon road counts.
  const auto total = util::sat_seconds(wait_s);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // For example, wait_s 30 with 12.5 s spent on the daemon road leaves 17.5 s; an overrun clamps
  // to zero.
  const auto left = std::max(total - spent, std::chrono::milliseconds(0));
  auto grant = slots.acquire(req, capacity, foreign, left, progress);
  if (grant) {
    std::optional<slots::legacy::Published> published;
    if (bridge) {
      // The legacy record names only the first resource, or an empty key when the request has
      // none.
      std::string key = req.resources.empty() ? std::string() : req.resources.front().key;
      published = slots::legacy::publish(legacy_root, key, req.pid, req.label);
    }
    return Hold(std::move(*grant), std::move(published), req, std::string(held));
  }
  const auto& f = grant.error();
  const std::string node = cfg.local_name();
  switch (f.kind) {
    case slots::FsFailure::Stopped:
      return std::unexpected(std::string("client left"));
    case slots::FsFailure::Failed:
      return std::unexpected(fmt::format("cannot take a slot on {}: {}", node, f.error));
    case slots::FsFailure::TimedOut:
      break;
  }
  std::string waits;
  // The first name gets the "; " separator and later ones ", ", so {a, b} appends "; a, b" after
  // the busy count.
  for (const auto& x : f.last.waiting_for) waits += (waits.empty() ? "; " : ", ") + x;
  return std::unexpected(fmt::format("timed out after {}s waiting for a slot on {} (queue #{}, {} busy{})", wait_s,
                                     node, f.last.position, f.last.slots, waits));
}

}  // namespace

std::expected<Hold, std::string> acquire(const config::Config& cfg, const proto::AcquireReq& req, uint64_t wait_s,
                                         Writer& w, CancelCheck& cancel, std::string_view held) {
  const auto start = Clock::now();
  // The start time is taken before either road so the file road's budget subtracts the time spent
  // on the daemon.
  if (cfg.use_daemon())
    if (auto done = through_daemon(cfg, req, wait_s, start, w, cancel)) return std::move(*done);
  return through_files(cfg, req, wait_s, start, w, cancel, held);
}

}  // namespace kilnet::agent
