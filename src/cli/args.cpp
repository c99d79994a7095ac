/*
 * Turns the argument list into one Mode in two passes that share a Parsed record. read_options
 * walks the words left to right and looks each "--name" up first in the value-option table and
 * then in the flag table; each entry's function writes into Parsed. The first word that is not an
 * option, or every word after "--", becomes the build command, and an unknown name fails with a
 * suggestion from near_option. chosen_mode then turns Parsed into a mode, refusing a build command
 * for any mode other than a build.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "util/text.hpp"

namespace kilnet::cli {

namespace {

// Splits on every comma and trims each piece, dropping empty ones: " a,,b " gives ["a","b"], and
// "," gives an empty list, which --nodes refuses.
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

// A single slot, so the last mode-selecting option wins: "--help --status" selects Status.
enum class Selected { None, Status, Version, Help, Serve, Service, Agent, ListNodes, InstallNode, CachePrune };

// Everything the options said so far.
struct Parsed {
  BuildArgs build;
  Selected selected = Selected::None;
  bool local = false;
  std::optional<std::string> bin, source;
  std::string service_action, install_name;
  // Remembers --no-offload so that a later --offload cannot turn offload back on.
  bool offload_refused = false;
};

using Checked = std::expected<void, std::string>;

// An option that takes a value: its inline value, else the next argument
// whatever it looks like.
struct ValueOption {
  std::string_view name;
  Checked (*take)(Parsed&, std::string);
};

// The value is taken as it stands even when it looks like an option, so "--then --json" makes
// "--json" the post-build command; a take that fails ends the parse with its message.
constexpr ValueOption kValueOptions[] = {
    {"then",
     [](Parsed& p, std::string v) -> Checked {
       // Only the emptiness check trims; the stored command keeps its surrounding whitespace.
       if (util::trim_unicode(v).empty()) return std::unexpected("--then needs a command");
       p.build.then = std::move(v);
       return {};
     }},
    {"node",
     [](Parsed& p, std::string v) -> Checked {
       p.build.node = std::move(v);
       return {};
     }},
    {"nodes",
     [](Parsed& p, std::string v) -> Checked {
       auto list = split_nodes(v);
       if (list.empty()) return std::unexpected("--nodes needs a comma-separated list");
       p.build.nodes = std::move(list);
       return {};
     }},
    {"lock",
     [](Parsed& p, std::string v) -> Checked {
       p.build.lock = std::move(v);
       return {};
     }},
    {"out",
     [](Parsed& p, std::string v) -> Checked {
       p.build.out = std::move(v);
       return {};
     }},
    {"timeout",
     [](Parsed& p, std::string v) -> Checked {
       auto secs = util::parse_u64(v);
       if (!secs) return std::unexpected("--timeout takes seconds, not " + util::quoted(v));
       p.build.timeout = *secs;
       return {};
     }},
    {"env",
     [](Parsed& p, std::string v) -> Checked {
       // Only the first '=' splits, so "A=b=c" gives key A and value "b=c", and "A=" gives an
       // empty value; "=x" is refused. Repeated --env pairs are appended in order, duplicates
       // included.
       size_t at = v.find('=');
       if (at == std::string::npos || at == 0) return std::unexpected("--env takes KEY=VALUE");
       p.build.env.emplace_back(v.substr(0, at), v.substr(at + 1));
       return {};
     }},
    {"artifact",
     [](Parsed& p, std::string v) -> Checked {
       p.build.artifacts.push_back(std::move(v));
       return {};
     }},
    {"bin",
     [](Parsed& p, std::string v) -> Checked {
       p.bin = std::move(v);
       return {};
     }},
    {"source",
     [](Parsed& p, std::string v) -> Checked {
       p.source = std::move(v);
       return {};
     }},
    {"service",
     [](Parsed& p, std::string v) -> Checked {
       // Besides storing the action, this also selects the Service mode, like a mode flag.
       if (v != "install" && v != "uninstall" && v != "restart" && v != "status" && v != "print")
         return std::unexpected("--service takes install, uninstall, restart, status or print, not " +
                                util::quoted(v));
       p.service_action = std::move(v);
       p.selected = Selected::Service;
       return {};
     }},
    {"install-node",
     [](Parsed& p, std::string v) -> Checked {
       p.install_name = std::move(v);
       p.selected = Selected::InstallNode;
       return {};
     }},
};

// An option without a value; an inline one ("--json=x") is not read.
struct Flag {
  std::string_view name;
  void (*set)(Parsed&);
};

// A flag's inline value is dropped because the name stops at '=': "--json=x" still sets json.
constexpr Flag kFlags[] = {
    {"head", [](Parsed& p) { p.build.head = true; }},
    {"clean", [](Parsed& p) { p.build.clean = true; }},
    {"tracked-only", [](Parsed& p) { p.build.tracked_only = true; }},
    {"allow-missing", [](Parsed& p) { p.build.allow_missing = true; }},
    {"json", [](Parsed& p) { p.build.json = true; }},
    {"local", [](Parsed& p) { p.local = true; }},
    {"no-coalesce", [](Parsed& p) { p.build.no_coalesce = true; }},
    {"offload",
     [](Parsed& p) {
       if (!p.offload_refused) p.build.offload = true;
     }},
    // Refusing offload wins over asking for it, whichever comes first.
    {"no-offload",
     [](Parsed& p) {
       p.offload_refused = true;
       p.build.offload = false;
     }},
    {"status", [](Parsed& p) { p.selected = Selected::Status; }},
    {"version", [](Parsed& p) { p.selected = Selected::Version; }},
    {"help", [](Parsed& p) { p.selected = Selected::Help; }},
    {"serve", [](Parsed& p) { p.selected = Selected::Serve; }},
    {"agent", [](Parsed& p) { p.selected = Selected::Agent; }},
    {"list-nodes", [](Parsed& p) { p.selected = Selected::ListNodes; }},
    {"cache-prune", [](Parsed& p) { p.selected = Selected::CachePrune; }},
};

// Linear search of one table by exact name; nullptr when absent. read_options consults the value
// options before the flags.
template <typename T, size_t N>
const T* named(const T (&table)[N], std::string_view name) {
  for (const auto& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Edits (a character put in, left out, changed, or two neighbours swapped)
// that turn a into b.
size_t edits(std::string_view a, std::string_view b) {
  // A (|a|+1)×(|b|+1) table of optimal string alignment distances; edits("lcok", "lock") is 1
  // through the swap case below.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The option a mistyped name most likely meant: the nearest one within one
// edit for short names and two for longer ones (the first of equals), else
// the only option that begins with the name; none when nothing is that near.
std::optional<std::string_view> near_option(std::string_view name) {
  // Longer names get no suggestion, which keeps the quadratic table small.
  if (name.size() > 40) return std::nullopt;
  // "jsno" (four characters) may be one edit off, matching "json"; "nodse" may be two.
  const size_t limit = name.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> best, begun;
  // Starting above the limit lets only distances within it count, and the strict "<" keeps the
  // first of equal distances, value options before flags.
  size_t best_edits = limit + 1, begins = 0;
  auto consider = [&](std::string_view option) {
    const size_t e = edits(name, option);
    if (e < best_edits) {
      best = option;
      best_edits = e;
    }
    // The prefix fallback needs two or more characters and a single match: "cache" suggests only
    // cache-prune, while "no" begins four options and suggests nothing.
    if (name.size() >= 2 && option.starts_with(name)) {
      begun = option;
      ++begins;
    }
  };
  for (const auto& o : kValueOptions) consider(o.name);
  for (const auto& f : kFlags) consider(f.name);
  if (best) return best;
  if (begins == 1) return begun;
  return std::nullopt;
}

// The options up to the build command, which takes the rest.
Checked read_options(std::span<const std::string> args, Parsed& p) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is the command, even words that look like options.
    if (arg == "--") {
      p.build.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-V") {
      p.selected = Selected::Version;
      continue;
    }
    // Single-dash words other than "-V", and bare words, start the command: "-h" is run as a
    // command, not read as help.
    if (arg.size() <= 2 || !arg.starts_with("--")) {
      // The first word that is not an option starts the build command, "-project" included.
      p.build.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }

    // "--timeout=30" gives name "timeout" and value "30"; "--=x" gives an empty name, which is
    // reported as unknown.
    size_t eq = arg.find('=', 2);
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (const ValueOption* option = named(kValueOptions, name)) {
      std::string value;
      if (eq != std::string::npos) value = arg.substr(eq + 1);
      else if (i + 1 < args.size()) value = args[++i];
      else return std::unexpected("--" + name + " needs a value");
      if (auto taken = option->take(p, std::move(value)); !taken) return taken;
    } else if (const Flag* flag = named(kFlags, name)) {
      flag->set(p);
    } else {
      std::string text = "unknown option --" + name + " (kilnet --help)";
      if (auto near = near_option(name)) text += "; did you mean --" + std::string(*near) + "?";
      return std::unexpected(std::move(text));
    }
  }
  return {};
}

// The mode an option selected, which takes no build command; else the build.
std::expected<Mode, std::string> chosen_mode(Parsed p) {
  BuildArgs& build = p.build;
  if (p.selected != Selected::None) {
    // Mode options refuse a build command: "--status make" is an error, while build-only flags
    // such as --clean are silently ignored for these modes.
    if (!build.command.empty()) return std::unexpected("that option does not take a build command");
    switch (p.selected) {
      case Selected::Status: return mode::Status{build.json, p.local};
      case Selected::Version: return mode::Version{build.json};
      case Selected::Help: return mode::Help{};
      case Selected::Serve: return mode::Serve{};
      case Selected::Service: return mode::Service{std::move(p.service_action), std::move(p.bin)};
      case Selected::Agent: return mode::Agent{};
      case Selected::ListNodes: return mode::ListNodes{build.json};
      case Selected::InstallNode: return mode::InstallNode{std::move(p.install_name), std::move(p.source)};
      case Selected::CachePrune: return mode::CachePrune{};
      // Listed so the switch names every case; it cannot be reached here because the enclosing
      // check excludes None.
      case Selected::None: break;
    }
  }
  // Neither a mode option nor a command was given.
  if (build.command.empty())
    return std::unexpected("usage: kilnet [options] <build command\u2026> | kilnet --status | kilnet --help");
  // Checked only for builds, after the mode options have had their turn.
  if (build.node && !build.nodes.empty()) return std::unexpected("use --node or --nodes, not both");
  return mode::Build{std::move(build)};
}

}  // namespace

std::expected<Mode, std::string> parse(std::span<const std::string> args) {
  Parsed parsed;
  // Errors from reading options come before mode checks, so an unknown option is reported rather
  // than the usage line.
  if (auto read = read_options(args, parsed); !read) return std::unexpected(read.error());
  return chosen_mode(std::move(parsed));
}

}  // namespace kilnet::cli
