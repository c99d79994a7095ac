#include "cli/status.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/env.hpp"
#include "cli/render.hpp"
#include "util/channel.hpp"
#include "util/worker.hpp"
#include "config/config.hpp"
#include "config/variables.hpp"
#include "exec/load.hpp"
#include "remote/probe.hpp"
#include "remote/session.hpp"
#include "slots/local_status.hpp"
#include "transport/transport.hpp"

namespace kilnet::cli {

namespace {

using nlohmann::json;  // a std::map underneath: keys come out ascending

using namespace std::chrono_literals;

// Other nodes get one short deadline together, however many hang.
constexpr auto kOpenLimit = 3s;
constexpr auto kDeadline = 3500ms;

using Answer = std::expected<proto::StatusReport, std::string>;
using Answers = util::Channel<Answer>;

Answer ask(const config::NodeCfg& node) {
  auto t = transport::transport_for(node);
  auto s = remote::Session::open(*t, kOpenLimit);
  if (!s) return std::unexpected(s.error());
  auto report = s->status();
  std::move(*s).close();
  return report;
}

// Every other node asked at once, each in a detached thread; the answers
// are taken in node order against one deadline.
std::vector<NodeStatus> ask_others(const config::Config& cfg) {
  struct Pending {
    config::NodeCfg node;
    std::shared_ptr<Answers> ch;
    bool asked = false;
  };
  std::vector<Pending> pending;
  for (const auto& n : cfg.all_nodes()) {
    if (n.is_here()) continue;
    auto ch = std::make_shared<Answers>();
    bool asked = false;
    if (auto r = remote::recently_unreachable(cfg, n)) {
      ch->send(std::unexpected(fmt::format("{} ({}s ago; retried after 60s)", r->second, r->first / 1000)));
    } else {
      asked = true;
      std::thread([n, ch] {
        remote::WorkerToken alive;
        ch->send(util::caught([&] { return ask(n); }, {.tell_what = false}));
      }).detach();
    }
    pending.push_back({n, ch, asked});
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<NodeStatus> out;
  for (auto& p : pending) {
    Answer a = std::unexpected(std::string());
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < 0ns) left = 0ns;
    if (p.ch->recv(a, left) != Answers::Recv::Item)
      a = std::unexpected(fmt::format("no answer within {}s", std::chrono::seconds(kOpenLimit).count()));
    p.ch->close();
    if (p.asked) remote::mark_reachable(cfg, p.node, a ? std::nullopt : std::optional<std::string>(a.error()));
    out.push_back({p.node.name, p.node.ssh, std::move(a)});
  }
  return out;
}

template <class T>
json optional(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The label of the JSON documents carries how the job stands as it always
// has, for the scripts that match it: each part in parentheses after the
// label ("{} (stopped)", "{} (stopping: its client is gone)"), and the road
// of a lock-file client last ("{} (lock-file client)"). The `state` key
// beside it gives the same parts alone.
std::string json_label(const proto::JobInfo& j) {
  constexpr std::string_view kLockFile = "lock-file client";
  std::string label = j.label;
  bool lock_file = false;
  std::string_view rest = j.state;
  while (!rest.empty()) {
    const size_t end = rest.find("; ");
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (part == kLockFile)
      lock_file = true;
    else if (!part.empty())
      label += " (" + std::string(part) + ")";
  }
  if (lock_file) label += " (" + std::string(kLockFile) + ")";
  return label;
}

json job_json(const proto::JobInfo& j) {
  json o = json::object();
  o["id"] = j.id;
  o["pid"] = j.pid;
  o["label"] = json_label(j);
  o["cwd"] = j.cwd;
  o["command"] = j.command;
  o["resources"] = j.resources;
  o["age_ms"] = j.age_ms;
  o["position"] = optional(j.position);
  o["waiting_for"] = j.waiting_for;
  o["followers"] = j.followers;
  o["leader"] = optional(j.leader);
  o["remote"] = optional(j.remote);
  o["state"] = j.state;
  return o;
}

json jobs_json(const std::vector<proto::JobInfo>& jobs) {
  json a = json::array();
  for (const auto& j : jobs) a.push_back(job_json(j));
  return a;
}

json report_json(const proto::StatusReport& r) {
  json o = json::object();
  o["node"] = r.node;
  o["mode"] = r.mode;
  o["version"] = r.version;
  json res = json::array();
  for (const auto& s : r.resources) res.push_back(json{{"key", s.key}, {"cap", s.cap}, {"busy", s.busy}});
  o["resources"] = std::move(res);
  o["running"] = jobs_json(r.running);
  o["queued"] = jobs_json(r.queued);
  o["following"] = jobs_json(r.following);
  o["remote"] = jobs_json(r.remote);
  o["foreign"] = jobs_json(r.foreign);
  return o;
}

void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string status_json(const proto::StatusReport& here, const std::vector<NodeStatus>& others) {
  json nodes = json::array();
  nodes.push_back(json{{"here", true}, {"name", here.node}, {"ok", true}, {"status", report_json(here)}});
  for (const auto& n : others) {
    json e = json::object();
    e["name"] = n.name;
    e["ssh"] = optional(n.ssh);
    e["ok"] = n.answer.has_value();
    if (n.answer)
      e["status"] = report_json(*n.answer);
    else
      e["error"] = n.answer.error();
    nodes.push_back(std::move(e));
  }
  // Labels, paths and commands come from other processes and need not be
  // UTF-8: replace what is not rather than fail the report.
  return json{{"nodes", std::move(nodes)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t status(const config::Config& cfg, bool json_out, bool local) {
  const proto::StatusReport here = slots::local::status(cfg);
  uint64_t hold_warn_s = 0;
  if (!json_out) {
    hold_warn_s = exec::hold_warn_for_load(config::number(config::kHoldWarn));
    // This machine's block goes out at once, before any other node is asked.
    put(render::local(here, hold_warn_s));
  }

  std::vector<NodeStatus> others;
  if (!local) others = ask_others(cfg);

  if (json_out) {
    put(status_json(here, others) + "\n");
    return 0;
  }
  std::string text;
  for (const auto& n : others)
    text += render::remote(n.name, fmt::format("ssh {}", n.ssh.value_or("")), n.answer, hold_warn_s);
  put(text);
  return 0;
}

}  // namespace kilnet::cli
