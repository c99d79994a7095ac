// The node list: probe every configured node and show what each answered.
#include "cli/nodes.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/dispatch.hpp"
#include "config/config.hpp"
#include "proto/msg.hpp"
#include "transport/transport.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli {

namespace {

using kilnet::util::join;

using nlohmann::json;  // std::map underneath: keys come out ascending

// Pads to a width counted in characters, not bytes.
std::string left(std::string_view s, size_t width) {
  // Pads after the text, counting characters, so a "·" counts once: "ab" at width 8 gains 6
  // spaces. Text at or past the width is returned whole, never cut.
  std::string out(s);
  for (size_t n = util::char_count(s); n < width; ++n) out += ' ';
  return out;
}
// Same counting, but the spaces go in front, which right-aligns: "x86" at width 6 becomes three
// spaces then "x86".
std::string right(std::string_view s, size_t width) {
  std::string out;
  for (size_t n = util::char_count(s); n < width; ++n) out += ' ';
  return out + std::string(s);
}

// An error from the probe wins over any info. With neither an error nor info the node is shown as
// "no answer".
std::string state(const remote::Candidate& c, bool here) {
  if (c.error) return *c.error;
  if (!c.info) return "no answer";
  const auto& i = *c.info;
  // The commit appears in parentheses only when the node reported one.
  std::string s = fmt::format("up \u00b7 kilnet {}{} \u00b7 {}/{} busy, {} queued \u00b7 {} cores", i.version,
                              i.commit.empty() ? "" : " (" + i.commit + ")", i.busy, i.slots, i.queued, i.cores);
  // The load and the free disk parts are each left out when the node did not give that value.
  if (auto l = i.load_per_core()) s += fmt::format(", load {:.1f}/core", *l);
  if (i.free_disk_gib) s += fmt::format(" \u00b7 {:.1f} GiB free", *i.free_disk_gib);
  // The signing identity is shown only for nodes other than this machine.
  if (!i.signing.empty() && !here) s += " \u00b7 signing " + i.signing;
  return s;
}

// A version that already starts with its tool name is kept as it is; any other is prefixed. With
// tool "cmake", "cmake 3.28" stays as it is and "3.28" becomes "cmake 3.28".
std::string tools(const proto::NodeInfo& i) {
  std::vector<std::string> parts;
  for (const auto& [tool, version] : i.toolchains)
    parts.push_back(version.starts_with(tool) ? version : tool + " " + version);
  return join(parts, " \u00b7 ");
}

}  // namespace

// Equal source digests mean the same build. An empty digest from the node means the builds cannot
// be compared; otherwise the warning's advice names the node as configured here.
std::optional<std::string> build_mismatch(const proto::NodeInfo& info, std::string_view configured) {
  if (info.source == source_digest()) return std::nullopt;
  if (info.source.empty())
    return fmt::format("cannot compare builds (it runs {}; this is {})",
                       info.commit.empty() ? "an older build that does not report its commit"
                                           : "commit " + info.commit,
                       engine_commit());
  return fmt::format("\u26a0 different build: commit {} there, {} here \u2014 kilnet --install-node {}", info.commit,
                     engine_commit(), configured);
}

std::string nodes_text(const std::vector<remote::Candidate>& candidates) {
  std::string out;
  for (const auto& c : candidates) {
    const bool here = !transport::is_remote(c.node);
    // Versions, tool names and errors are the node's own words: each line is
    // escaped whole so that none of them can drive the terminal.
    auto add = [&](const std::string& line) { out += util::escaped(line) + "\n"; };
    // Columns are 8, 22, 6 and 8 characters wide; longer values push the rest of the row right.
    add(fmt::format("{} {} {} {} tags [{}]{}  \u2014 {}", left(c.node.name, 8),
                    left(here ? "this machine" : "ssh " + c.node.ssh.value_or(""), 22), right(c.node.platform, 6),
                    left(c.node.arch, 8), join(c.node.tags, ", "), c.node.guest ? " (guest)" : "", state(c, here)));
    // A node without info gets only its header row: no tools line and no build line.
    if (!c.info) continue;
    if (!c.info->toolchains.empty()) add(fmt::format("{} tools: {}", left("", 8), tools(*c.info)));
    // The build line is left out for this machine, since it always runs this build.
    if (!here) {
      if (auto m = build_mismatch(*c.info, c.node.name))
        add(fmt::format("{} build: {}", left("", 8), *m));
      else
        add(fmt::format("{} build: same as this kilnet ({})", left("", 8), engine_commit()));
    }
  }
  return out;
}

std::string nodes_json(const std::vector<remote::Candidate>& candidates) {
  json nodes = json::array();
  for (const auto& c : candidates) {
    json e = json::object();
    e["arch"] = c.node.arch;
    // Absent values are written as null rather than left out, so every entry carries the same
    // keys.
    e["excluded"] = c.error ? json(*c.error) : json(nullptr);
    e["guest"] = c.node.guest;
    // The info is re-parsed from its wire encoding so that it nests as an object, not as a string.
    e["info"] = c.info ? json::parse(proto::encode(*c.info)) : json(nullptr);
    e["name"] = c.node.name;
    e["platform"] = c.node.platform;
    // null when the node did not answer, which keeps "unknown" apart from false.
    e["same_build"] = c.info ? json(c.info->source == source_digest()) : json(nullptr);
    e["slots"] = c.node.slots;
    e["ssh"] = c.node.ssh ? json(*c.node.ssh) : json(nullptr);
    e["tags"] = c.node.tags;
    nodes.push_back(std::move(e));
  }
  // Compact output. Invalid UTF-8 coming from a node becomes replacement characters instead of
  // throwing.
  return json{{"nodes", std::move(nodes)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t list_nodes(const config::Config& cfg, bool json_out) {
  // Progress notes from the probe go to stderr and are flushed at once, so they show while slower
  // nodes are still awaited.
  auto slow = [](const std::string& line) {
    const std::string text = "kilnet: " + util::escaped(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  auto candidates = remote::probe_all(cfg, cfg.all_nodes(), std::chrono::seconds(20), false, slow);
  // The newline is added only to the JSON output, because every text row already ends with one.
  const std::string text = json_out ? nodes_json(candidates) + "\n" : nodes_text(candidates);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kilnet::cli
