#include "cli/args.hpp"

#include <cstdio>
#include <string_view>

#include "config/paths.hpp"
#include "util/text.hpp"

namespace kilnet::cli {

namespace {

// Seconds: digits with at most one leading "+", and no overflow.
std::optional<uint64_t> parse_seconds(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> split_nodes(std::string_view list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = list.find(',', i);
    std::string item(util::trim_unicode(list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (!item.empty()) out.push_back(std::move(item));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

enum class Selected { None, Status, Version, Help, Serve, Service, Agent, ListNodes, InstallNode, CachePrune };

}  // namespace

std::expected<Mode, std::string> parse(std::span<const std::string> args) {
  BuildArgs build;
  Selected selected = Selected::None;
  bool local = false;
  std::optional<std::string> bin, source;
  std::string service_action, install_name;
  bool offload_refused = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      build.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-V") {
      selected = Selected::Version;
      continue;
    }
    if (arg.size() <= 2 || !arg.starts_with("--")) {
      // The first word that is not an option starts the build command, "-project" included.
      build.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }

    size_t eq = arg.find('=', 2);
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    // A value option takes its inline value, else the next argument whatever it looks like.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::unexpected("--" + name + " needs a value");
    };

    if (name == "then") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (util::trim_unicode(*v).empty()) return std::unexpected("--then needs a command");
      build.then = std::move(*v);
    } else if (name == "node") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      build.node = std::move(*v);
    } else if (name == "nodes") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto list = split_nodes(*v);
      if (list.empty()) return std::unexpected("--nodes needs a comma-separated list");
      build.nodes = std::move(list);
    } else if (name == "lock") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      build.lock = std::move(*v);
    } else if (name == "out") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      build.out = std::move(*v);
    } else if (name == "timeout") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto secs = parse_seconds(*v);
      if (!secs) return std::unexpected("--timeout takes seconds, not " + util::quoted(*v));
      build.timeout = *secs;
    } else if (name == "env") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      size_t at = v->find('=');
      if (at == std::string::npos || at == 0) return std::unexpected("--env takes KEY=VALUE");
      build.env.emplace_back(v->substr(0, at), v->substr(at + 1));
    } else if (name == "artifact") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      build.artifacts.push_back(std::move(*v));
    } else if (name == "bin") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      bin = std::move(*v);
    } else if (name == "source") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      source = std::move(*v);
    } else if (name == "service") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (*v != "install" && *v != "uninstall" && *v != "restart" && *v != "status" && *v != "print")
        return std::unexpected("--service takes install, uninstall, restart, status or print, not " +
                               util::quoted(*v));
      service_action = std::move(*v);
      selected = Selected::Service;
    } else if (name == "install-node") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      install_name = std::move(*v);
      selected = Selected::InstallNode;
    } else if (name == "head") {
      build.head = true;
    } else if (name == "clean") {
      build.clean = true;
    } else if (name == "tracked-only") {
      build.tracked_only = true;
    } else if (name == "allow-missing") {
      build.allow_missing = true;
    } else if (name == "json") {
      build.json = true;
    } else if (name == "local") {
      local = true;
    } else if (name == "no-coalesce") {
      build.no_coalesce = true;
    } else if (name == "offload") {
      if (!offload_refused) build.offload = true;
    } else if (name == "no-offload") {
      // Refusing offload wins over asking for it, whichever comes first.
      offload_refused = true;
      build.offload = false;
    } else if (name == "status") {
      selected = Selected::Status;
    } else if (name == "version") {
      selected = Selected::Version;
    } else if (name == "help") {
      selected = Selected::Help;
    } else if (name == "serve") {
      selected = Selected::Serve;
    } else if (name == "agent") {
      selected = Selected::Agent;
    } else if (name == "list-nodes") {
      selected = Selected::ListNodes;
    } else if (name == "cache-prune") {
      selected = Selected::CachePrune;
    } else {
      return std::unexpected("unknown option --" + name + " (kilnet --help)");
    }
  }

  if (selected != Selected::None) {
    if (!build.command.empty()) return std::unexpected("that option does not take a build command");
    switch (selected) {
      case Selected::Status: return mode::Status{build.json, local};
      case Selected::Version: return mode::Version{build.json};
      case Selected::Help: return mode::Help{};
      case Selected::Serve: return mode::Serve{};
      case Selected::Service: return mode::Service{std::move(service_action), std::move(bin)};
      case Selected::Agent: return mode::Agent{};
      case Selected::ListNodes: return mode::ListNodes{build.json};
      case Selected::InstallNode: return mode::InstallNode{std::move(install_name), std::move(source)};
      case Selected::CachePrune: return mode::CachePrune{};
      case Selected::None: break;
    }
  }
  if (build.command.empty())
    return std::unexpected("usage: kilnet [options] <build command\u2026> | kilnet --status | kilnet --help");
  if (build.node && !build.nodes.empty()) return std::unexpected("use --node or --nodes, not both");
  return mode::Build{std::move(build)};
}

}  // namespace kilnet::cli
