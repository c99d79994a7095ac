#pragma once
// `kilnet --install-node <name> [--source DIR]`: installs or upgrades kilnet
// on a configured node over ssh. Every step is a short sh script run on the
// node (transport::run_script); the executable and the configuration file
// replace the old ones only once they arrived whole (size and SHA-256
// checked on the node) and, for the executable, once it answers -V there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kilnet::config {
struct Config;
}

namespace kilnet::cli::install {

namespace fs = std::filesystem;

std::expected<void, std::string> install_node(const config::Config& cfg, const std::string& name,
                                              const std::optional<std::string>& source);

// What the probe script found on the node.
struct Probe {
  std::string platform;  // "linux", "macos" or "other"
  std::string arch;      // "aarch64" for arm64, "x86_64" for amd64, else as printed
  std::string home;
  std::string git;       // its path, or "none"
  double free_gib = 0;
  std::string tools;     // "cmake …, ninja …" or "none"
  std::string missing;   // packages kilnet builds with that the node lacks; "" or "unknown"
};

// The probe script: a marker line, then one line per finding.
std::string probe_script();
// Reads the lines after the last marker, so that a login shell that greets
// first shifts nothing. Error: "unexpected probe output from <ssh>: <quoted>".
std::expected<Probe, std::string> parse_probe(std::string_view output, std::string_view ssh);

// Writes standard input to $HOME/<dest> through $HOME/<scratch>: the new
// file takes the old one's place only when it holds exactly `size` bytes
// with this SHA-256 and, for an executable, answers -V there.
std::string replace_script(std::string_view dest, std::string_view scratch, uint64_t size, std::string_view sha256,
                           bool executable);

// Links every other kilnet on the node's login and own PATH (and the usual
// per-user folders) to the installed one, keeping old files beside them.
std::string path_script();

// How long a step may go without a byte from the node (transport::Step).
// A script that answers at once (probe, folders, a copy, the PATH links):
// tens of seconds, the login shell's 20 and ssh's connection included.
inline constexpr std::chrono::milliseconds SCRIPT_QUIET{60'000};
// The build on the node prints a line per step, but one large file may
// compile or link for minutes without a word.
inline constexpr std::chrono::milliseconds BUILD_QUIET{15 * 60'000};

// The source tree this program was built from, or the empty path when it is gone.
fs::path default_source();

}  // namespace kilnet::cli::install
