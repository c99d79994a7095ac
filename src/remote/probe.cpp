// Parallel probing of nodes and the memory of recent failures.
#include "remote/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/channel.hpp"
#include "platform/trusted.hpp"
#include "remote/choose.hpp"
#include "remote/session.hpp"
#include "transport/transport.hpp"
#include "util/filelock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/worker.hpp"

namespace kilnet::remote {

namespace fs = std::filesystem;
using nlohmann::json;  // std::map underneath: keys written in ascending order

namespace {

// A trivially destructible counter: safe to touch while the process exits.
std::atomic<int> g_workers{0};

fs::path unreachable_file(const config::Config& cfg) { return cfg.state_dir() / "unreachable.json"; }

json read_unreachable(const fs::path& file) {
  // Never waits on a named pipe in its place, and believes only a file of
  // this user's (or root's): the state folder may be one others can write to.
  auto text = platform::read_trusted(file, 1 << 20);
  if (!text) return json::object();
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return json::object();
  return doc;
}

// Serialises read-modify-write updates of unreachable.json among processes.
// Another user's lock file (which they could hold for good) is not waited
// on: the update then goes ahead unserialised.
util::FileLock lock_updates(const fs::path& path) {
  auto lock = util::FileLock::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!lock) return {};
  struct stat st {};
  if (::fstat(lock->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  (void)lock->exclusive();
  return std::move(*lock);
}

using Outcome = std::expected<proto::NodeInfo, std::string>;
using Outcomes = util::Channel<Outcome>;

Outcome probe_one(const config::Config& cfg, const config::NodeCfg& node, std::chrono::seconds timeout) {
  if (!transport::is_remote(node)) return local_info(cfg);
  auto t = transport::transport_for(node);
  auto s = Session::open(*t, timeout);
  if (!s) return std::unexpected(s.error());
  auto info = s->probe();
  std::move(*s).close();
  return info;
}

}  // namespace

WorkerToken::WorkerToken() { g_workers.fetch_add(1); }
WorkerToken::~WorkerToken() { g_workers.fetch_sub(1); }
int detached_workers() { return g_workers.load(); }

std::optional<std::pair<uint64_t, std::string>> recently_unreachable(const config::Config& cfg,
                                                                     const config::NodeCfg& node) {
  json doc = read_unreachable(unreachable_file(cfg));
  auto it = doc.find(node.name);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const json& e = *it;
  auto ssh = e.find("ssh");
  const bool entry_has_ssh = ssh != e.end() && ssh->is_string();
  if (entry_has_ssh != node.ssh.has_value()) return std::nullopt;
  if (entry_has_ssh && ssh->get<std::string>() != *node.ssh) return std::nullopt;
  auto at = e.find("at_ms");
  if (at == e.end() || !at->is_number_unsigned()) return std::nullopt;
  const uint64_t at_ms = at->get<uint64_t>();
  const uint64_t now = util::now_ms();
  // A clock stepped back would otherwise hide the node for as long as the
  // entry lies in the future.
  if (at_ms > now) return std::nullopt;
  const uint64_t age = now - at_ms;
  if (age >= UNREACHABLE_FOR_MS) return std::nullopt;
  auto err = e.find("error");
  return std::pair{age, err != e.end() && err->is_string() ? err->get<std::string>() : std::string()};
}

void mark_reachable(const config::Config& cfg, const config::NodeCfg& node, const std::optional<std::string>& error) {
  const fs::path file = unreachable_file(cfg);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const util::FileLock lock = lock_updates(fs::path(file) += ".lock");
  json doc = read_unreachable(file);
  if (error) {
    doc[node.name] = json{{"at_ms", util::now_ms()},
                          {"error", util::clip(*error, 200)},
                          {"ssh", node.ssh ? json(*node.ssh) : json(nullptr)}};
  } else {
    if (doc.erase(node.name) == 0) return;
  }
  (void)util::write_atomic(file, doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<std::string> not_retried_yet(const config::Config& cfg, const config::NodeCfg& node) {
  auto r = recently_unreachable(cfg, node);
  if (!r) return std::nullopt;
  // Clipped here so that the clip of the whole text keeps the age.
  return fmt::format("{} \u2014 {}s ago, not retried yet", util::clip(r->second, 80), r->first / 1000);
}

std::string unreachable_text(std::string_view error) {
  // A node that was reached but has no kilnet that runs is not unreachable.
  if (reached_without_kilnet(error)) return std::string(error);
  return "unreachable (" + util::clip(error, 120) + ")";
}

std::vector<Candidate> probe_all(const config::Config& cfg, const std::vector<config::NodeCfg>& nodes,
                                 std::chrono::seconds timeout, bool use_cache, const SlowNote& slow) {
  struct Pending {
    std::shared_ptr<Outcomes> ch;  // none when the cache answered
    std::optional<std::string> cached;
  };
  std::vector<Pending> pending;
  for (const auto& node : nodes) {
    if (use_cache && transport::is_remote(node)) {
      if (auto r = not_retried_yet(cfg, node)) {
        pending.push_back({nullptr, std::move(*r)});
        continue;
      }
    }
    auto ch = std::make_shared<Outcomes>();
    std::thread([cfg, node, timeout, ch] {
      WorkerToken alive;
      ch->send(util::caught([&] { return probe_one(cfg, node, timeout); }, {.tell_what = false}));
    }).detach();
    pending.push_back({ch, std::nullopt});
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + timeout + std::chrono::seconds(1);
  // Answers that came within the first seconds are taken first; when some
  // are still out then, one line says whom the wait is for.
  std::vector<std::optional<Outcome>> early(nodes.size());
  if (slow && deadline > start + SLOW_WAIT) {
    std::vector<std::string> waiting;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!pending[i].ch) continue;
      auto left = start + SLOW_WAIT - Clock::now();
      if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
      Outcome o = std::unexpected(std::string());
      if (pending[i].ch->recv(o, left) == Outcomes::Recv::Item)
        early[i] = std::move(o);
      else
        waiting.push_back(nodes[i].name);
    }
    if (!waiting.empty())
      slow(fmt::format("no answer yet from {} after {}s; waiting up to {}s", util::join(waiting, ", "),
                       std::chrono::duration_cast<std::chrono::seconds>(SLOW_WAIT).count(), timeout.count()));
  }
  std::vector<Candidate> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    Candidate c{nodes[i], std::nullopt, std::nullopt};
    Outcome o = std::unexpected(std::string());
    if (pending[i].ch) {
      auto left = deadline - Clock::now();
      if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
      if (early[i])
        o = std::move(*early[i]);
      else if (pending[i].ch->recv(o, left) != Outcomes::Recv::Item)
        o = std::unexpected(fmt::format("no answer within {}s", timeout.count()));
      pending[i].ch->close();
      if (transport::is_remote(nodes[i]))
        mark_reachable(cfg, nodes[i], o ? std::nullopt : std::optional<std::string>(o.error()));
    } else {
      // Skipped, with the way to ask it at once: naming the node.
      c.error = unreachable_text(*pending[i].cached) + "; --node " + nodes[i].name + " tries it now";
      out.push_back(std::move(c));
      continue;
    }
    if (!o) {
      c.error = unreachable_text(o.error());
    } else {
      if (!o->accepting) c.error = o->reason.value_or("not accepting");
      c.info = std::move(*o);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kilnet::remote
