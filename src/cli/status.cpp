#include "cli/status.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/env.hpp"
#include "cli/render.hpp"
#include "config/config.hpp"
#include "exec/load.hpp"
#include "slots/local_status.hpp"

namespace kilnet::cli {

namespace {

using nlohmann::json;  // a std::map underneath: keys come out ascending

constexpr uint64_t kHoldWarnDefault_s = 420;

// Other nodes are asked over an agent session; this build has no remote
// road, so they are reported as not reachable rather than left out.
constexpr std::string_view kNoRemote = "remote nodes are not supported by this build";

template <class T>
json optional(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json job_json(const proto::JobInfo& j) {
  json o = json::object();
  o["id"] = j.id;
  o["pid"] = j.pid;
  o["label"] = j.label;
  o["cwd"] = j.cwd;
  o["command"] = j.command;
  o["resources"] = j.resources;
  o["age_ms"] = j.age_ms;
  o["position"] = optional(j.position);
  o["waiting_for"] = j.waiting_for;
  o["followers"] = j.followers;
  o["leader"] = optional(j.leader);
  o["remote"] = optional(j.remote);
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
    hold_warn_s = exec::hold_warn_for_load(env_u64("KILNET_HOLD_WARN").value_or(kHoldWarnDefault_s));
    // This machine's block goes out at once, before any other node is asked.
    put(render::local(here, hold_warn_s));
  }

  std::vector<NodeStatus> others;
  if (!local) {
    for (const auto& n : cfg.all_nodes()) {
      if (n.is_here()) continue;
      others.push_back({n.name, n.ssh, std::unexpected(std::string(kNoRemote))});
    }
  }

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
