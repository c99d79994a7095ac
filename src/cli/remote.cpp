// A build request for one node: naming it, preparing what it gets, running
// the build there and telling the user what came back.
#include "cli/remote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "localbuild/local.hpp"
#include "cli/build.hpp"
#include "cli/env.hpp"
#include "localbuild/plan.hpp"
#include "config/machine.hpp"
#include "config/owndir.hpp"
#include "config/variables.hpp"
#include "node/artifacts.hpp"
#include "util/fd.hpp"
#include "remote/choose.hpp"
#include "remote/probe.hpp"
#include "remote/session.hpp"
#include "remote/secrets.hpp"
#include "transport/transport.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Many of these lines carry a node's words (its errors, reasons, names):
// escaped, none of them can drive the terminal or forge a line of kilnet's.
void line_to_stderr(std::string_view text) {
  exec::write_stream(2, "kilnet: " + util::escaped(text) + "\n");
}

}  // namespace

std::expected<config::NodeCfg, std::string> resolve_node(const config::Config& cfg, const std::string& name) {
  auto all = cfg.all_nodes();
  if (name == cfg.local_name() || name == "here" || name == "local") return all.front();
  if (const config::NodeCfg* n = cfg.find_node(name)) return *n;
  std::string names;
  for (size_t i = 0; i < all.size(); ++i) names += (i ? ", " : "") + all[i].name;
  return std::unexpected(fmt::format("unknown node {} (configured: {})", util::quoted(name), names));
}

remote::RemoteJob remote_job(const config::Config& cfg, const BuildArgs& args, const fs::path& cwd,
                             const std::string& job_id, const std::string& node, const config::EnvLookup& env) {
  remote::RemoteJob j;
  j.job_id = job_id + "-" + util::sanitize_id(node);
  j.command = args.command;
  j.env = args.env;
  j.artifacts = args.artifacts;
  if (args.out) {
    j.out_dir = fs::path(*args.out);
    if (!args.nodes.empty()) j.out_dir /= node;
  } else {
    j.out_dir = cfg.data_dir(env) / "artifacts" / job_id / node;
    // The data folder is private, as the state folder is; so is the
    // folder the artifacts land in there (a user's --out is left as the
    // umask makes it).
    if (!j.artifacts.empty()) {
      config::close_own_dir(cfg.data_dir(env));
      (void)config::own_dir(j.out_dir);
    }
  }
  j.wait_s = args.timeout ? *args.timeout : config::number(config::kWait, env);
  j.timeout_s = config::number(config::kRemoteTimeout, env);
  j.lock = args.lock ? args.lock : config::lock_name(env);
  j.origin = fmt::format("{} pid {}: {}", cfg.local_name(), ::getpid(), util::tilde(cwd));
  return j;
}

std::string snapshot_note(const remote::Source& src) {
  return "building " + src.describe() +
         (src.dirty() ? " (uncommitted changes snapshotted as commits; your trees, indexes and branches are untouched)"
                      : "");
}

std::string interrupted_or(std::string_view node, const std::string& error) {
  // Stopped by a signal, the session's end is ours, not the node's.
  return stop_signal() != 0 ? fmt::format("{}: interrupted", node) : error;
}

std::string summary_line(const proto::JobResult& r) {
  std::string line = fmt::format("{} finished: exit {} in {} at {}", r.node, r.code, util::human_ms(r.duration_ms),
                                 r.commit.substr(0, std::min<size_t>(12, r.commit.size())));
  if (r.queued_ms >= 1000) line += fmt::format(" (waited {} for a slot)", util::human_ms(r.queued_ms));
  if (r.tests) line += "; tests: " + r.tests->line();
  if (!r.artifacts.empty())
    line += fmt::format("; {} artifact(s) \u2192 {} (manifest.json)", r.artifacts.size(), r.out_dir.value_or(""));
  for (const auto& m : r.missing) line += "; missing " + m;
  for (const auto& n : r.notes) line += "; " + n;
  // Names, missing-artifact texts and notes are the node's words.
  return util::escaped(line);
}

namespace {

// One remote build over a session started before the source was prepared.
std::expected<int32_t, std::string> remote_over(const config::Config& cfg, const BuildArgs& args, const fs::path& cwd,
                                                const config::NodeCfg& node, const remote::Source& src,
                                                transport::Transport& transport, remote::Session session) {
  line_to_stderr(fmt::format("{} on {}", snapshot_note(src), node.name));
  const std::string job_id = config::new_job_id();
  remote::RemoteJob job = remote_job(cfg, args, cwd, job_id, node.name);
  ErrSink err_sink;
  exec::StdSink std_sink;
  exec::Sink& sink = args.json ? static_cast<exec::Sink&>(err_sink) : std_sink;
  auto result = remote::run_remote(cfg, transport, std::move(session), src, job, sink);
  if (!result) return std::unexpected(result.error());
  line_to_stderr(summary_line(*result));
  if (args.json) {
    // The document says the failure its exit status says: the damaged
    // artifacts are among `missing`, and a note says they failed the run.
    proto::JobResult doc = *result;
    if (!result->damaged.empty()) doc.notes.push_back(remote::damaged_text(node.name, *result));
    exec::write_stream(1, proto::encode(doc) + "\n");
  }
  // What was asked for did not come back whole: nothing may run on it.
  if (!result->damaged.empty()) {
    line_to_stderr(remote::damaged_text(node.name, *result) + (args.then ? "; --then was not run" : ""));
    return 69;
  }
  return then_step(args.then, result->code);
}

}  // namespace

std::expected<int32_t, std::string> remote_with(const config::Config& cfg, const BuildArgs& args, const fs::path& cwd,
                                                const config::NodeCfg& node, const remote::Source& src) {
  auto transport = transport::transport_for(node);
  if (transport->leaves_machine())
    if (auto why = remote::refuse_committed_secrets(cfg, src, node.name)) return std::unexpected(*why);
  auto session = remote::Session::start(*transport);
  if (!session) return std::unexpected(session.error());
  return remote_over(cfg, args, cwd, node, src, *transport, std::move(*session));
}

namespace {

// The target folder of the cargo build the command is, if it is one.
std::optional<fs::path> cargo_target(const BuildArgs& args, const fs::path& cwd) {
  constexpr std::string_view kKey = "cargo-target:";
  auto plan = localbuild::plan(args.command, cwd, config::process_env(), args.lock, std::nullopt);
  for (const auto& r : plan.resources)
    if (r.key.starts_with(kKey)) return fs::path(r.key.substr(kKey.size()));
  return std::nullopt;
}

// One file through the same receiving end a node's artifact goes through:
// the digests taken first are checked against the bytes that land.
void land_one(remote::Receiver& receiver, const node::artifacts::Resolved& file, std::vector<std::string>& missing) {
  auto digests = node::artifacts::hash_file(file.path);
  if (!digests) {
    missing.push_back(file.name + ": " + digests.error());
    return;
  }
  struct stat st {};
  std::optional<uint32_t> mode;
  if (::stat(file.path.c_str(), &st) == 0) mode = static_cast<uint32_t>(st.st_mode & 0777);
  auto began = receiver.begin({file.name, digests->bytes, digests->sha256, digests->blake3, mode});
  if (!began) {
    missing.push_back(began.error());
    return;
  }
  util::Fd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(node::artifacts::CHUNK, '\0');
  uint64_t left = digests->bytes;
  while (in && left > 0) {
    const ssize_t n = ::read(in.get(), buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (auto fed = receiver.data(std::string_view(buf.data(), static_cast<size_t>(n))); !fed) {
      missing.push_back(fed.error());
      return;
    }
    left -= static_cast<uint64_t>(n);
  }
  receiver.give_up();
}

}  // namespace

void land_here(const config::Config& cfg, const BuildArgs& args, const fs::path& cwd, int32_t code) {
  if (!args.node || args.artifacts.empty()) return;
  const std::string job_id = config::new_job_id();
  const remote::RemoteJob job = remote_job(cfg, args, cwd, job_id, cfg.local_name());
  const auto target = cargo_target(args, cwd);
  remote::Receiver receiver(cfg.local_name(), job.out_dir, args.artifacts);
  proto::JobResult result;
  result.job_id = job.job_id;
  result.node = cfg.local_name();
  result.code = code;
  std::set<std::string> names;
  for (const auto& pattern : args.artifacts) {
    auto found = node::artifacts::resolve(cwd, target, pattern);
    if (!found) {
      result.missing.push_back(found.error());
      continue;
    }
    // Overlapping patterns find one file twice: the first match wins.
    for (const auto& file : *found)
      if (names.insert(file.name).second) land_one(receiver, file, result.missing);
  }
  result.artifacts = receiver.received();
  for (const auto& f : receiver.failures()) result.missing.push_back(f);
  std::string line = fmt::format("{} artifact(s) \u2192 {} (manifest.json)", result.artifacts.size(),
                                 job.out_dir.string());
  if (result.artifacts.empty()) line = "no artifact landed";
  if (!result.artifacts.empty())
    if (auto w = receiver.write_manifest(result); !w) line = w.error();
  for (const auto& m : result.missing) line += "; missing " + m;
  line_to_stderr(line);
}

int32_t one_node(const config::Config& cfg, const BuildArgs& args, const fs::path& cwd,
                 const std::function<int32_t()>& local) {
  config::NodeCfg node;
  if (*args.node == "auto") {
    auto plan = localbuild::plan(args.command, cwd, config::process_env(), args.lock, std::nullopt);
    auto chosen = remote::choose(cfg, plan, line_to_stderr);
    if (!chosen) {
      line_to_stderr(chosen.error());
      return 69;
    }
    line_to_stderr(chosen->second);
    node = std::move(chosen->first);
  } else {
    auto named = resolve_node(cfg, *args.node);
    if (!named) {
      line_to_stderr(named.error());
      return 64;
    }
    node = std::move(*named);
  }
  if (node.is_here() && !args.clean) return local();

  // The connection (ssh's handshake, the agent's start and its sweep) is
  // made while the snapshots are taken and the history is scanned: it
  // carries nothing of the source before both have passed.
  auto transport = transport::transport_for(node);
  auto session = remote::Session::start(*transport);
  auto src = remote::prepare_source(cfg, cwd, args.command, args.head, !args.tracked_only, args.allow_missing);
  if (!src) {
    line_to_stderr(src.error());
    return 64;
  }
  if (!node.is_here())
    if (auto why = remote::refuse_committed_secrets(cfg, *src, node.name)) {
      line_to_stderr(*why);
      return 64;
    }
  auto code = session ? remote_over(cfg, args, cwd, node, *src, *transport, std::move(*session))
                      : std::expected<int32_t, std::string>(std::unexpected(session.error()));
  if (code) return *code;
  code = std::unexpected(interrupted_or(node.name, code.error()));
  line_to_stderr(code.error());
  if (args.json) {
    json doc = json::object();
    doc["error"] = code.error();
    doc["node"] = node.name;
    exec::write_stream(1, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  }
  return remote::slot_wait_timed_out(code.error()) ? 75 : 69;
}

}  // namespace kilnet::cli
