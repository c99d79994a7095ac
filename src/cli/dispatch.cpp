#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/serve.hpp"
#include "cli/args.hpp"
#include "cli/build.hpp"
#include "cli/env.hpp"
#include "cli/install.hpp"
#include "cli/nodes.hpp"
#include "cli/service.hpp"
#include "cli/status.hpp"
#include "slots/daemon.hpp"
#include "slots/fsslots.hpp"
#include "util/fd.hpp"
#include "node/layout.hpp"
#include "config/config.hpp"
#include "config/owndir.hpp"
#include "kilnet_source.hpp"
#include "kilnet_stamp.hpp"
#include "proto/msg.hpp"
#include "remote/probe.hpp"
#include "transport/transport.hpp"

namespace kilnet::cli {

namespace {

constexpr std::string_view kHelp =
    "kilnet \u2014 run builds through this machine's build slots, or on another machine.\n"
    "\n"
    "  kilnet <command\u2026>                    run it under a slot (FIFO; identical in-flight builds share one run)\n"
    "  kilnet -project X.xcodeproj \u2026 build  a leading '-' or a bare action (build, test, \u2026) means xcodebuild\n"
    "  kilnet --then '<run>' <build\u2026>       build under the slot, free it, then run '<run>' outside it\n"
    "  kilnet --status [--local] [--json]   every node's running and queued builds\n"
    "  kilnet --version | -V\n"
    "\n"
    "Remote builds (exact commits, fresh worktrees, never anyone's working copy):\n"
    "  kilnet --node <name|auto> <command\u2026>     run on one node; auto picks a capable, idle one\n"
    "  kilnet --nodes mac,linux,tower -- <cmd>  run the same commit on several nodes and summarise\n"
    "    --artifact <path>   bring a file back (repeatable; target/\u2026 = the cargo target dir; * and ? in the last part)\n"
    "    --out <dir>         where artifacts land (default ~/.cache/kilnet/artifacts/<job>/<node>)\n"
    "    --env K=V           pass a variable to the remote build (nothing else from this shell crosses)\n"
    "    --head              build HEAD only, ignoring uncommitted changes\n"
    "    --tracked-only      leave untracked files out of the uncommitted-changes snapshot\n"
    "    --allow-missing     send an Xcode/SwiftPM build even if files it reads cannot go\n"
    "                        (gitignored, missing, outside every repository); they are listed\n"
    "    --clean             on this machine too: build the exact commit in a fresh worktree\n"
    "    --json              print the result(s) as JSON on stdout (build output goes to stderr)\n"
    "  Every repository the build reads goes with it, each at its exact commit: cargo path\n"
    "  dependencies' repositories; for xcodebuild and swift, local Swift packages and files the\n"
    "  project names in other repositories; and every checked-out submodule, at its path.\n"
    "  Setting up nodes ([[node]] entries, tags, KILNET_SSH, what a node needs): README.md, \"Nodes\".\n"
    "\n"
    "Offload (opt-in: KILNET_OFFLOAD=1 or --offload; --no-offload wins):\n"
    "  A cargo check/build/test/clippy or an xcodebuild build/build-for-testing/test/analyze\n"
    "  (no --then) runs on a free node instead of here when this host's load per core is past\n"
    "  [offload] max_load_per_core, or once it has queued here [offload] after_s seconds.\n"
    "  Products stay on that node: the log, the exit code and test counts come back.\n"
    "\n"
    "Hung builds: while a build runs xcodebuild or SWBBuildService, a build whose processes use\n"
    "no CPU and print nothing for 10 minutes (KILNET_HANG_AFTER seconds, [local] hang_after_s)\n"
    "is killed, its slot released, and kilnet exits 79. Each one is logged in hangs.log in the\n"
    "state dir (~/.local/state/kilnet). Re-run it: 79 means kilnet stopped it, not that it failed.\n"
    "\n"
    "Other options:\n"
    "  --lock <name>        a separate semaphore (= KILNET_LOCK)\n"
    "  --timeout <secs>     longest wait for a slot (= KILNET_TIMEOUT, default 1800; then exit 75)\n"
    "  --no-coalesce        always run, never follow an identical build\n"
    "\n"
    "Machine setup:\n"
    "  kilnet --service install|uninstall|restart|status|print [--bin PATH]   the daemon as a launchd/systemd user service\n"
    "  kilnet --list-nodes [--json]        configured nodes, probed\n"
    "  kilnet --install-node <name> [--source DIR]   install or upgrade kilnet on a node (over ssh)\n"
    "  kilnet --serve                      run the daemon in the foreground\n"
    "  kilnet --agent                      the node side of a remote job (run by the transport)\n"
    "  kilnet --cache-prune                trim this node's build cache to its budget\n"
    "\n"
    "Environment: KILNET_TIMEOUT, KILNET_LOCK, KILNET_SLOTS, KILNET_HOLD_WARN, KILNET_HANG_AFTER,\n"
    "KILNET_COALESCE=0, KILNET_OFFLOAD=1, KILNET_NO_DAEMON=1, KILNET_CONFIG (default ~/.config/kilnet/config.toml).\n";

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void fail_line(std::string_view text) { put(stderr, "kilnet: " + std::string(text) + "\n"); }

// --cache-prune: trims this machine's build cache to [local] cache_max_gib.
// Whatever happened is reported, and the mode itself always succeeds.
int32_t cache_prune(const config::Config& cfg) {
  // A worktree slot whose agent died mid-build is still that build's.
  auto in_use = [](const std::filesystem::path& guard) {
    util::Fd fd(::open(guard.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && slots::fsslots::left_running(fd.get());
  };
  auto outcome =
      node::prune_cache(node::Dirs{cfg.data_dir(), cfg.state_dir()}, cfg.local.cache_max_gib, in_use);
  for (const auto& line : node::prune_report(outcome)) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

// Modes that ask other nodes (reports, node choice, the offload finder, an
// install's probe) may leave threads behind that missed their deadline:
// the process ends here, before static objects are destroyed under them (a
// crash there would turn a build's exit code into 139).
int32_t leave_stragglers(int32_t code) {
  if (remote::detached_workers() > 0) {
    // Their agents' ssh would wait on a dead link for its keep-alives to
    // run out, with their ProxyCommands beside them.
    transport::end_connections();
    std::fflush(nullptr);
    ::_exit(exit_status(code));
  }
  return code;
}

// --install-node: progress on standard error; the first failure ends it.
int32_t install_node(const config::Config& cfg, const mode::InstallNode& m) {
  auto done = install::install_node(cfg, m.name, m.source);
  if (done) return 0;
  fail_line(done.error());
  return 1;
}

// --agent: one session on standard input and output. The reader thread is
// still blocked on standard input when the session ends, so the process ends
// here without running static destructors under it.
[[noreturn]] int32_t agent(const config::Config& cfg) {
  int code = agent::serve(cfg, STDIN_FILENO, STDOUT_FILENO);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// --serve: returns only when the daemon could not bind.
int32_t serve(const config::Config& cfg) {
  fail_line(slots::serve(cfg));
  return 1;
}

int32_t run_mode(const config::Config& cfg, const Mode& mode) {
  return std::visit(
      [&](const auto& m) -> int32_t {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mode::Build>) {
          const int32_t code = build(cfg, m.args);
          end_by_signal(code);
          return leave_stragglers(code);
        }
        else if constexpr (std::is_same_v<M, mode::Status>) return leave_stragglers(status(cfg, m.json, m.local));
        else if constexpr (std::is_same_v<M, mode::Serve>) return serve(cfg);
        else if constexpr (std::is_same_v<M, mode::Service>) return service::service(cfg.state_dir(), m.action, m.bin);
        else if constexpr (std::is_same_v<M, mode::Agent>) return agent(cfg);
        else if constexpr (std::is_same_v<M, mode::ListNodes>) return leave_stragglers(list_nodes(cfg, m.json));
        else if constexpr (std::is_same_v<M, mode::InstallNode>) return leave_stragglers(install_node(cfg, m));
        else if constexpr (std::is_same_v<M, mode::CachePrune>) return cache_prune(cfg);
        else return 1;  // version and help are answered before the configuration loads
      },
      mode);
}

// Settings read but not usable as written are named before the mode runs.
// An agent's standard error reaches its requester behind the node's name on
// every probe and job, so the node's own settings are not its to recite.
void setting_notes(const config::Config& cfg, const Mode& mode) {
  if (std::holds_alternative<mode::Agent>(mode)) return;
  std::vector<std::string> notes = config_notes(cfg);
  std::vector<std::string> more;
  if (auto* b = std::get_if<mode::Build>(&mode)) more = build_env_notes(cfg, b->args);
  if (std::holds_alternative<mode::Status>(mode)) more = status_env_notes();
  notes.insert(notes.end(), more.begin(), more.end());
  for (const auto& n : notes) fail_line(n);
}

// The state and data folders must be this user's alone: whoever else can
// rename what kilnet keeps there can take a slot from under a waiting build.
// An agent keeps to the folders its node's owner set up, each of its own
// folders checked as it makes them.
std::optional<std::string> refused_folder(const config::Config& cfg, const Mode& mode) {
  if (std::holds_alternative<mode::Agent>(mode)) return std::nullopt;
  const std::tuple<std::string_view, std::filesystem::path, std::string_view> folders[] = {
      {"state", cfg.state_dir(), "KILNET_STATE_DIR or [local] state_dir"},
      {"data", cfg.data_dir(), "KILNET_DATA_DIR or [local] data_dir"},
  };
  for (const auto& [what, dir, setting] : folders)
    if (auto why = config::not_users_own(dir))
      return fmt::format("the {} folder {}, so kilnet does not use it: set {} to a folder of your own", what, *why,
                         setting);
  return std::nullopt;
}

}  // namespace

std::string_view engine_commit() { return KILNET_COMMIT12; }
std::string_view source_digest() { return KILNET_SOURCE_DIGEST; }

std::string version_text() {
  return "kilnet " + std::string(proto::VERSION) + " (protocol " + std::to_string(proto::AGENT_PROTO) +
         ", commit " + std::string(engine_commit()) + ")";
}

std::string version_json() {
  nlohmann::json doc;  // keys in byte order
  doc["commit"] = engine_commit();
  doc["name"] = "kilnet";
  doc["proto"] = proto::AGENT_PROTO;
  doc["source"] = source_digest();
  doc["version"] = proto::VERSION;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view help_text() { return kHelp; }

int exit_status(int32_t code) {
  if (code < 0) return 1;
  if (code > 255) return 255;
  return code;
}

int32_t run(std::span<const std::string> args) {
  auto parsed = parse(args);
  if (!parsed) {
    fail_line(parsed.error());
    return 64;
  }
  const Mode& mode = *parsed;
  if (auto* v = std::get_if<mode::Version>(&mode)) {
    put(stdout, (v->json ? version_json() : version_text()) + "\n");
    return 0;
  }
  if (std::holds_alternative<mode::Help>(mode)) {
    put(stdout, kHelp);
    return 0;
  }
  // Every other mode needs the configuration; a broken one is a usage error.
  auto cfg = config::Config::load();
  if (!cfg) {
    fail_line(cfg.error());
    return 64;
  }
  if (auto refused = refused_folder(*cfg, mode)) {
    fail_line(*refused);
    return 64;
  }
  setting_notes(*cfg, mode);
  return run_mode(*cfg, mode);
}

}  // namespace kilnet::cli
