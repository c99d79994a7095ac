/*
 * Prints a fixed one-paragraph description for --describe and hands every other argument list to
 * the kilnet dispatcher, turning its result into the process exit status.
 */
#include "entry.hpp"

#include <cstdio>

#include "cli/dispatch.hpp"

namespace palix_kilnet {

namespace {

constexpr std::string_view kDescribe =
    "kilnet \u2014 build slots on this machine (FIFO, identical builds coalesce, cargo target dir and Xcode as "
    "resources) and exact-commit builds on other nodes (--node <name|auto>, --nodes a,b,c, --status); the same "
    "CLI as the kilnet binary";

}  // namespace

std::string_view describe_text() { return kDescribe; }

int run(std::span<const std::string> args) {
  // Only the first argument is looked at: whatever follows is ignored.
  if (!args.empty() && args[0] == "--describe") {
    // The constant holds no newline so that describe_text returns the bare paragraph; the newline
    // is added only for printing.
    std::string line = std::string(kDescribe) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return kilnet::cli::exit_status(kilnet::cli::run(args));
}

}  // namespace palix_kilnet
