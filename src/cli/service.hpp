#pragma once
// `kilnet --service`: the per-user launchd agent that keeps the slot daemon
// (`kilnet --serve`) running. Its property list lives in the user's
// Library/LaunchAgents folder; launchd is driven only through `launchctl`.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::cli::service {

namespace fs = std::filesystem;

// Names the job to launchd and the property-list file; never to be changed,
// or installed agents would no longer be found.
inline constexpr std::string_view LABEL = "com.palix.kilnet";

// <home>/Library/LaunchAgents/<label>.plist
fs::path plist_path();

// ~/.local/bin/kilnet when that is a regular file, else this executable.
fs::path default_bin();

// The agent's property list running `<exe> --serve` with its output in `log`.
std::string plist(const fs::path& exe, const fs::path& log);

// "&", "<" and ">" as XML entities; nothing else changes.
std::string xml(std::string_view text);

// An outside program and its arguments; the program is looked up on PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// Runs a command with standard input empty and waits for it. Success: its
// standard output followed by its standard error (invalid UTF-8 replaced),
// untrimmed. Failure: "cannot run …" when it cannot start, else that same
// output trimmed.
std::expected<std::string, std::string> run(const Command& cmd);

// One action ("install", "uninstall", "restart", "status" or "print") with
// the daemon's log in `state_dir`: the result line or the error text.
std::expected<std::string, std::string> perform(const fs::path& state_dir, std::string_view action,
                                                const std::optional<std::string>& bin);

// The `--service` mode: prints the result on standard output (0) or
// "kilnet: <error>" on standard error (1), and returns that exit code.
int service(const fs::path& state_dir, std::string_view action, const std::optional<std::string>& bin);

}  // namespace kilnet::cli::service
