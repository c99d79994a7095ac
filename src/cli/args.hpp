#pragma once
// The command line, parsed into one mode. This is the only place that reads
// the argument list; it reads no environment variable.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kilnet::cli {

// The options of one build request.
struct BuildArgs {
  std::vector<std::string> command;
  std::optional<uint64_t> timeout;  // seconds
  std::vector<std::string> nodes;   // fan-out when not empty
  std::optional<std::string> node;  // a node name, "here", "local" or "auto"
  std::vector<std::string> artifacts;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> then;
  std::optional<std::string> out;
  std::optional<std::string> lock;
  bool clean = false;
  bool head = false;
  bool tracked_only = false;
  bool allow_missing = false;
  bool json = false;
  bool no_coalesce = false;
  std::optional<bool> offload;  // unset when neither --offload nor --no-offload
  bool operator==(const BuildArgs&) const = default;
};

namespace mode {
struct Build { BuildArgs args; bool operator==(const Build&) const = default; };
struct Status { bool json = false; bool local = false; bool operator==(const Status&) const = default; };
struct Version { bool json = false; bool operator==(const Version&) const = default; };
struct Help { bool operator==(const Help&) const = default; };
struct Serve { bool operator==(const Serve&) const = default; };
struct Service {
  std::string action;  // install, uninstall, restart, status or print
  std::optional<std::string> bin;
  bool operator==(const Service&) const = default;
};
struct Agent { bool operator==(const Agent&) const = default; };
struct ListNodes { bool json = false; bool operator==(const ListNodes&) const = default; };
struct InstallNode {
  std::string name;
  std::optional<std::string> source;
  bool operator==(const InstallNode&) const = default;
};
struct CachePrune { bool operator==(const CachePrune&) const = default; };
}  // namespace mode

using Mode = std::variant<mode::Build, mode::Status, mode::Version, mode::Help, mode::Serve, mode::Service,
                          mode::Agent, mode::ListNodes, mode::InstallNode, mode::CachePrune>;

// The arguments after the program name, as one mode; the error has no prefix.
std::expected<Mode, std::string> parse(std::span<const std::string> args);

}  // namespace kilnet::cli
