#pragma once
// One build request from the command line: the choice of road (fan-out,
// one node, or this machine), the local road with its options read from the
// command line and the environment, its --json document, the post-build
// --then step, and what kilnet does with signals sent to itself meanwhile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "localbuild/local.hpp"

namespace kilnet::cli {

// The sink of --json: the build's output and every note go to standard
// error, so that standard output carries only the JSON document; the child
// never inherits the terminal.
class ErrSink final : public exec::Sink {
 public:
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
  void note(std::string_view text) override;
  bool inherit_ok() override { return false; }
};

// The local build options from the command line, the environment and the
// configuration. The options' environment snapshot is this process's.
localbuild::LocalOpts local_opts(const config::Config& cfg, const BuildArgs& args, const std::filesystem::path& dir,
                                   const config::EnvLookup& env = config::process_env());

// The local result document printed with --json (keys in ascending order).
std::string local_json(const localbuild::LocalOutcome& outcome, std::string_view node);

// After a successful build, runs the --then command with bash -c outside
// any slot and answers its code; otherwise answers the build's code.
int32_t then_step(const std::optional<std::string>& then, int32_t code);

// The note for --artifact and --out where no artifact can land: on a build
// that runs here without --node (nothing is brought back, unless the build
// is offloaded), and --out without any --artifact. The build still runs.
std::optional<std::string> artifact_note(const BuildArgs& args, bool may_offload);

// The signal that asked a request with helpers of its own (a node,
// fan-out, offload) to stop; 0 while none has. Async-signal-safe.
int stop_signal() noexcept;

// After a build request ended with `code`: when that is 128+n and signal n
// reached kilnet during the request, kilnet dies by signal n here (its
// default action: a caller such as a shell sees a death by that signal and
// stops a loop of builds); otherwise returns. Call it only once everything
// the request started has ended.
void end_by_signal(int32_t code);

// Carries out one build request; answers the exit code.
int32_t build(const config::Config& cfg, const BuildArgs& args);

}  // namespace kilnet::cli
