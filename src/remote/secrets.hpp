#pragma once
// The last look before a source leaves the machine: a push carries the whole
// history behind each commit and the node's mirror keeps it, so committed
// secret-looking files that the configuration does not allow refuse the
// send. Commits found clean are remembered per repository and allow list,
// and later checks scan only history that is new since then.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "git/git.hpp"
#include "remote/source.hpp"

namespace kilnet::remote {

// Commits remembered per memory file, newest first.
inline constexpr size_t SCAN_MEMORY = 16;

// None when every repository of src may go to node; otherwise why not (the
// refusal, or git's error), for the caller to print before sending nothing.
std::optional<std::string> refuse_committed_secrets(const config::Config& cfg, const Source& src,
                                                    std::string_view node,
                                                    const config::EnvLookup& env = config::process_env());

// True when the path's last component is named like a file of secrets
// (.env, keys, certificates, credentials; not their examples or templates).
bool secret_like(std::string_view path);

// The secret-looking paths of the commit's tree and of every commit
// reachable from it but not from a scanned commit (merges and type changes
// included), sorted, each once. `env` goes to every git it runs.
std::expected<std::vector<std::string>, std::string> committed_secrets(const git::Git& git,
                                                                       const std::filesystem::path& dir,
                                                                       std::string_view commit,
                                                                       const std::vector<std::string>& scanned,
                                                                       const git::EnvPairs& env = {});

// True when the repository-relative path matches a pattern of [secrets]
// allow ("*" also matches "/").
bool secret_allowed(const config::Config& cfg, std::string_view path);
// The configuration file as a refusal names it, for the user to edit.
std::string secrets_config_text(const config::Config& cfg);

// 8 hex digits naming the allow list: any change of it, order included,
// starts a new memory.
std::string allow_key(const std::vector<std::string>& allow);

// The memory of one repository under one allow list.
std::filesystem::path scan_memory_path(const std::filesystem::path& state_dir, std::string_view repo_id,
                                       std::string_view key);

// The commit ids a memory file holds, in file order; lines that are not
// commit ids are ignored, and an unreadable or non-UTF-8 file holds none.
std::vector<std::string> read_scan_memory(const std::filesystem::path& file);

}  // namespace kilnet::remote
