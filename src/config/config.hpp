#pragma once
// The user's configuration file: its model, loading and validation, the
// writer that renders a node's own file, and the values the rest of the
// program derives from it together with the environment (directories,
// socket, capacities, this machine's name, the node list).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/paths.hpp"

namespace kilnet::config {

namespace fs = std::filesystem;

// Code signing of Xcode builds run on a node; unset behaves as Native.
enum class Signing { Native = 0, Adhoc = 1, None = 2 };
// "native", "adhoc" or "none".
std::string_view signing_name(Signing s);
// The inverse of signing_name; nothing for any other text.
std::optional<Signing> signing_from(std::string_view text);

// [local]: this machine (and on a node, the node's own settings).
struct LocalCfg {
  std::optional<std::string> name;
  std::optional<uint32_t> slots;
  std::optional<uint32_t> jobs;
  std::optional<int32_t> nice;
  std::optional<uint64_t> min_free_gib;
  std::optional<uint64_t> cache_max_gib;
  std::optional<std::string> data_dir;
  std::optional<std::string> state_dir;
  bool isolate_cargo_home = false;
  std::optional<bool> daemon;  // unset means true
  std::vector<std::string> path;
  bool guest = false;
  std::optional<bool> legacy_bridge;  // unset means true
  std::optional<std::string> legacy_lock_root;
  std::optional<uint64_t> max_runtime_s;  // unset means 7200
  std::optional<uint64_t> hang_after_s;   // unset means 600
  std::map<std::string, std::string> env;
  std::optional<Signing> signing;  // unset means Native

  bool operator==(const LocalCfg&) const = default;
};

// One [[node]]: a node as this machine knows it.
struct NodeCfg {
  std::string name;
  std::optional<std::string> ssh;
  std::string platform;
  std::string arch;
  uint32_t slots = 1;
  std::vector<std::string> tags;
  std::optional<std::string> kilnet;
  std::vector<std::string> aliases;
  std::optional<std::string> note;
  bool guest = false;
  // The node's own settings, written to its [local] by node installation.
  std::optional<uint32_t> jobs;
  std::optional<int32_t> nice;
  std::optional<uint64_t> min_free_gib;
  std::optional<uint64_t> cache_max_gib;
  bool isolate_cargo_home = false;
  std::vector<std::string> path;
  std::map<std::string, std::string> env;
  std::optional<Signing> signing;

  // True when ssh is absent, or empty or "local" after trimming white space.
  bool is_here() const;
  // The node's kilnet key, else "~/.kilnet/bin/kilnet"; never expanded.
  std::string kilnet_path() const;
  // The configuration file node installation writes on this node.
  std::string installed_config() const;

  bool operator==(const NodeCfg&) const = default;
};

// [offload]
struct OffloadCfg {
  std::vector<std::string> nodes;
  std::optional<uint64_t> after_s;  // unset means 30
  std::optional<double> max_load_per_core;

  // max_load_per_core when above 0, else 1.0.
  double max_load() const;

  bool operator==(const OffloadCfg&) const = default;
};

// [secrets]
struct SecretsCfg {
  std::vector<std::string> allow;

  bool operator==(const SecretsCfg&) const = default;
};

// The parsed configuration. A plain value: copy it to hand it to a thread.
struct Config {
  LocalCfg local;
  std::map<std::string, uint32_t> resources;  // resource key -> capacity, as written
  std::vector<NodeCfg> node;                  // in file order
  OffloadCfg offload;
  SecretsCfg secrets;
  std::optional<fs::path> path;  // the file it was read from; not part of the TOML

  bool operator==(const Config&) const = default;

  // ---- loading (all errors are complete texts for the caller to print)

  // Finds the file (find_path) and loads it; no file gives the defaults. A
  // path setting that cannot be used as written is an error.
  static std::expected<Config, std::string> load(const EnvLookup& env = process_env());
  // Reads and parses one file and remembers its path.
  static std::expected<Config, std::string> load_from(const fs::path& file);
  // Decodes and validates TOML text; unknown keys are errors.
  static std::expected<Config, std::string> parse(std::string_view text);
  // Renders the configuration as TOML in declaration order.
  std::string to_toml() const;

  // ---- paths and environment (computed afresh on every call)

  // KILNET_CONFIG when set; else the first regular file of the XDG and home candidates.
  static std::optional<fs::path> find_path(const EnvLookup& env = process_env());
  // Path settings: "~" and "~/..." mean the home; relative values and
  // relative XDG folders are passed over (see path_setting_error).
  // KILNET_DATA_DIR; else [local] data_dir expanded; else XDG_CACHE_HOME/kilnet; else ~/.cache/kilnet.
  fs::path data_dir(const EnvLookup& env = process_env()) const;
  // KILNET_STATE_DIR; else [local] state_dir expanded; else XDG_STATE_HOME/kilnet; else ~/.local/state/kilnet.
  fs::path state_dir(const EnvLookup& env = process_env()) const;
  // KILNET_SOCKET; else kilnet.sock in the state directory.
  fs::path socket_path(const EnvLookup& env = process_env()) const;
  // KILNET_LOCKROOT; else [local] legacy_lock_root expanded; else ~/.build-locks.
  fs::path legacy_root(const EnvLookup& env = process_env()) const;
  // The number in the legacy holders folder's "kilnet-{name}.slots", if valid.
  std::optional<uint32_t> legacy_slots(std::string_view name, const EnvLookup& env = process_env()) const;
  // Capacity of a resource key, never below 1.
  uint32_t capacity(std::string_view key, const EnvLookup& env = process_env()) const;
  // False when KILNET_NO_DAEMON is set to anything but "" or "0"; else [local] daemon (default true).
  bool use_daemon(const EnvLookup& env = process_env()) const;
  // [local] name when not empty; else the first node that is here; else the host name.
  std::string local_name() const;
  // This machine's entry first (never twice), then every remote node in file order.
  std::vector<NodeCfg> all_nodes(const EnvLookup& env = process_env()) const;
  // The first node whose name or one of whose aliases equals the text.
  const NodeCfg* find_node(std::string_view name_or_alias) const;
  // [local] env in key order, values "~" and "~/..." expanded.
  std::vector<std::pair<std::string, std::string>> job_vars(const EnvLookup& env = process_env()) const;
};

// A path setting that kilnet cannot use as written (a relative value of
// KILNET_CONFIG, KILNET_DATA_DIR, KILNET_STATE_DIR, KILNET_SOCKET,
// KILNET_LOCKROOT or of a path key of [local]), as the sentence that names
// it; nothing when all are usable. The path functions above pass such a
// value over; load refuses it.
std::optional<std::string> path_setting_error(const Config& cfg, const EnvLookup& env = process_env());

// "0.2.0 (commit <12 hex digits of this build's source commit>)".
std::string engine_have();

}  // namespace kilnet::config
