// Fan-out: workers, rows, heading, document and exit rule.
#include "cli/fanout.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/build.hpp"
#include "cli/remote.hpp"
#include "config/machine.hpp"
#include "remote/run.hpp"
#include "transport/transport.hpp"
#include "proto/msg.hpp"
#include "remote/choose.hpp"
#include "remote/probe.hpp"
#include "remote/session.hpp"
#include "util/text.hpp"

namespace kilnet::cli {

using json = nlohmann::json;

// Any "all" in the list replaces the whole list with every configured node, in configuration
// order, and other names given beside it are dropped. Without "all" the list comes back as given,
// repeats included.
std::vector<std::string> fanout_names(const config::Config& cfg, const std::vector<std::string>& list) {
  if (std::find(list.begin(), list.end(), "all") == list.end()) return list;
  std::vector<std::string> out;
  for (const auto& n : cfg.all_nodes()) out.push_back(n.name);
  return out;
}

// Keeps the first node of each name, in order; later nodes with the same name are dropped, so mac,
// linux, mac gives mac, linux.
std::vector<config::NodeCfg> without_repeats(std::vector<config::NodeCfg> nodes) {
  std::vector<config::NodeCfg> out;
  for (auto& n : nodes)
    if (std::none_of(out.begin(), out.end(), [&](const config::NodeCfg& o) { return o.name == n.name; }))
      out.push_back(std::move(n));
  return out;
}

namespace {

// Builds the row for the run on this machine, so local and remote rows share one JobResult shape.
proto::JobResult here_result(const FanoutJob& job, const std::string& name, const localbuild::LocalOutcome& o,
                             remote::PrefixSink& sink) {
  proto::JobResult r;
  r.job_id = job.job_id;
  r.node = name;
  // Callers read the snapshot's commit here; it stays, with a note when the
  // working copy built here is not that commit.
  r.commit = job.commit;
  r.code = o.code;
  r.duration_ms = o.duration_ms;
  r.queued_ms = o.queued_ms;
  // Test counts from the outcome win; otherwise the counts the sink gathered from the printed
  // output are used.
  r.tests = o.tests ? o.tests : sink.tests.finish();
  // A job flagged working_copy built this machine's working copy, not the snapshot commit; the
  // note is both printed through the sink and kept in the result.
  if (job.working_copy) {
    std::string note = "built the working copy here, not " + job.commit.substr(0, 12);
    sink.note(note);
    r.notes.push_back(std::move(note));
  }
  return r;
}

std::variant<proto::JobResult, std::string> one_node(const config::NodeCfg& node,
                                                     const std::optional<std::string>& incapable, size_t width,
                                                     std::shared_ptr<remote::OutputLock> lock, const FanoutJob& job,
                                                     const HereRun& here, const NodeRun& remote) {
  // A node that cannot take the plan becomes an error row carrying the reason, and nothing is run
  // on it.
  if (incapable) return "skipped: " + *incapable;
  remote::PrefixSink sink(node.name, width, std::move(lock), job.out_fd, job.err_fd);
  // This machine builds in place unless --clean asks for the exact commit in a fresh worktree, in
  // which case it takes the same path as any other node.
  if (node.is_here() && !job.clean) {
    auto outcome = here(sink);
    // The sink is flushed before the row is built, so what it still holds reaches the output
    // first.
    sink.flush();
    return here_result(job, node.name, outcome, sink);
  }
  auto result = remote(node, sink);
  sink.flush();
  // A failed run becomes an error row holding its text.
  if (!result) return result.error();
  return std::move(*result);
}

}  // namespace

std::vector<remote::FanoutRow> fanout_rows(const std::vector<config::NodeCfg>& nodes,
                                           const localbuild::Plan& plan, const FanoutJob& job,
                                           const HereRun& here, const NodeRun& remote) {
  // The widest name sets the prefix width so every node's lines line up; all workers share one
  // OutputLock for their output.
  size_t width = 0;
  for (const auto& n : nodes) width = std::max(width, n.name.size());
  auto lock = std::make_shared<remote::OutputLock>();
  std::vector<std::optional<remote::FanoutRow>> rows(nodes.size());
  std::vector<std::thread> workers;
  // One thread per node, all started before any is joined, so the nodes run at the same time;
  // capable is evaluated here, before its worker starts.
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto incapable = remote::capable(nodes[i], plan);
    // rows, nodes, job and both runners are captured by reference; they outlive the threads
    // because every worker is joined below before the function returns.
    workers.emplace_back([&, i, incapable, lock] {
      // Exceptions never leave a worker: a failing one is an error row.
      try {
        rows[i] = remote::FanoutRow{nodes[i].name, one_node(nodes[i], incapable, width, lock, job, here, remote)};
      } catch (...) {
        // An exception leaves the slot empty, which the join loop turns into an error row.
        rows[i].reset();
      }
    });
  }
  std::vector<remote::FanoutRow> out;
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i].join();
    // Rows come back in node order whatever the finishing order; an empty slot becomes a row named
    // "?".
    out.push_back(rows[i] ? std::move(*rows[i]) : remote::FanoutRow{"?", std::string("worker thread panicked")});
  }
  return out;
}

std::string fanout_heading(const std::vector<std::string>& command, const std::string& commit, bool dirty) {
  // Only the first 12 characters of the commit are shown; dirty adds that an uncommitted snapshot
  // rides on HEAD.
  return fmt::format("kilnet fan-out: `{}` at {}{}", util::join(command, " "), commit.substr(0, 12),
                     dirty ? " (HEAD + uncommitted snapshot)" : "");
}

std::string fanout_json(const std::string& commit, bool dirty, const std::vector<remote::FanoutRow>& rows) {
  // error_handler_t::replace writes replacement characters for invalid UTF-8 instead of throwing.
  auto text = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string results;
  for (const auto& r : rows) {
    if (!results.empty()) results += ",";
    if (const auto* e = std::get_if<std::string>(&r.result)) {
      results += text(json{{"error", *e}, {"node", r.node}});
      continue;
    }
    // An unwritable result is null rather than a broken document.
    try {
      // Successful rows use the protocol's own encoding of a JobResult.
      results += proto::encode(std::get<proto::JobResult>(r.result));
    } catch (...) {
      results += "null";
    }
  }
  // The outer object is assembled by hand with its keys commit, dirty, results in ascending order.
  return "{\"commit\":" + text(commit) + ",\"dirty\":" + (dirty ? "true" : "false") + ",\"results\":[" + results +
         "]}";
}

// The first failing row in node order decides the exit: an error row gives 75 for a slot-wait
// timeout and 69 otherwise, and a nonzero build code is returned as it is. Only when every row
// succeeded does the --then step run.
int32_t fanout_exit(const std::vector<remote::FanoutRow>& rows, const std::optional<std::string>& then) {
  for (const auto& r : rows) {
    if (const auto* e = std::get_if<std::string>(&r.result)) return remote::slot_wait_timed_out(*e) ? 75 : 69;
    int32_t code = std::get<proto::JobResult>(r.result).code;
    if (code != 0) return code;
  }
  return then_step(then, 0);
}

namespace {

void say(std::string_view text) { exec::write_stream(2, "kilnet: " + std::string(text) + "\n"); }

}  // namespace

int32_t fanout(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& cwd) {
  std::vector<config::NodeCfg> nodes;
  // A name that does not resolve ends the request with 64 before any source is prepared or any
  // node is run.
  for (const auto& name : fanout_names(cfg, args.nodes)) {
    auto node = resolve_node(cfg, name);
    if (!node) {
      say(node.error());
      return 64;
    }
    nodes.push_back(std::move(*node));
  }
  // Repeats are removed after resolution, so they are judged by the resolved node names.
  nodes = without_repeats(std::move(nodes));
  auto src = remote::prepare_source(cfg, cwd, args.command, args.head, !args.tracked_only, args.allow_missing);
  if (!src) {
    say(src.error());
    return 64;
  }
  // One plan, made with this process's environment, serves every node's capability check.
  const auto plan = localbuild::plan(args.command, cwd, config::process_env(), args.lock, std::nullopt);
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.name);
  say(fmt::format("fan-out of `{}` on {}: {}", util::join(args.command, " "), util::join(names, ", "), snapshot_note(*src)));

  FanoutJob job{.job_id = config::new_job_id(),
                .commit = src->snapshot.commit,
                .clean = args.clean,
                .working_copy = args.head || args.tracked_only,
                // With --json standard output carries the document alone.
                .out_fd = args.json ? 2 : 1};
  // Stopped while it queues here, the build leaves the queue and never starts.
  auto here = [&](exec::Sink& sink) {
    // The stop predicate lets a run still queued here leave once a stop signal has arrived; its
    // code then becomes 128 plus that signal, the form end_by_signal looks for.
    auto o = localbuild::run_or_leave(cfg, local_opts(cfg, args, cwd), sink, [] { return stop_signal() != 0; });
    if (o.left) o.code = 128 + stop_signal();
    return o;
  };
  auto away = [&](const config::NodeCfg& node, exec::Sink& sink) -> std::expected<proto::JobResult, std::string> {
    using Row = std::expected<proto::JobResult, std::string>;
    auto order = remote_job(cfg, args, cwd, job.job_id, node.name);
    auto transport = transport::transport_for(node);
    // A node named here is tried even when it failed within the last
    // minute (the user may just have mended it), but such a node has only
    // a few seconds to answer: one still silent costs little.
    std::optional<remote::Session> reached;
    // Only a remote node marked recently unreachable gets this short RETRY_WITHIN attempt; a
    // failure is recorded with mark_reachable and becomes the row's error.
    if (transport::is_remote(node) && remote::recently_unreachable(cfg, node)) {
      auto session = remote::Session::open(*transport, RETRY_WITHIN, [&sink](const std::string& t) { sink.note(t); });
      if (!session) {
        remote::mark_reachable(cfg, node, session.error());
        return Row(std::unexpected(interrupted_or(node.name, remote::unreachable_text(session.error()))));
      }
      reached.emplace(std::move(*session));
    }
    // A session opened above is handed over; otherwise run_remote opens its own.
    auto result = reached ? remote::run_remote(cfg, *transport, std::move(*reached), *src, order, sink)
                          : remote::run_remote(cfg, *transport, *src, order, sink);
    if (!result) return Row(std::unexpected(interrupted_or(node.name, result.error())));
    // Artifacts that did not arrive whole fail the node's row.
    if (!result->damaged.empty()) return Row(std::unexpected(remote::damaged_text(node.name, *result)));
    // Hands back only the JobResult part of the remote result.
    return Row(std::move(static_cast<proto::JobResult&>(*result)));
  };
  auto rows = fanout_rows(nodes, plan, job, here, away);

  // With --json the document alone goes to standard output; otherwise the heading and summary
  // table follow a blank line.
  if (args.json) {
    exec::write_stream(1, fanout_json(job.commit, src->snapshot.created, rows) + "\n");
  } else {
    exec::write_stream(1, "\n" + fanout_heading(args.command, job.commit, src->snapshot.created) + "\n" +
                               remote::summary_table(rows) + "\n");
  }
  return fanout_exit(rows, args.then);
}

}  // namespace kilnet::cli
