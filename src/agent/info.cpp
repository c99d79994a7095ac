// The probe answer of a node and the tool versions it reports.
#include "agent/info.hpp"

#include <cmath>
#include <memory>
#include <fmt/format.h>
#include <thread>
#include <utility>
#include <vector>

#include "config/machine.hpp"
#include "exec/exec.hpp"
#include "node/layout.hpp"
#include "proto/msg.hpp"
#include "slots/local_status.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/worker.hpp"

namespace kilnet::agent {

namespace fs = std::filesystem;

namespace {


// A version answer longer than this is cut: only its first line counts.
constexpr size_t MAX_ANSWER = 65536;

// The first line of a tool's answer, trimmed; empty when there is none.
std::string first_line(std::string_view out) {
  // Without a newline, find gives npos and substr keeps the whole answer; a CRLF line loses its
  // trailing carriage return before the text is made valid UTF-8 and trimmed.
  out = out.substr(0, out.find('\n'));
  if (out.ends_with('\r')) out.remove_suffix(1);
  const std::string text = util::lossy_utf8(out);
  return std::string(util::trim_unicode(text));
}

std::optional<std::string> tool_version(const std::vector<std::pair<std::string, std::string>>& env,
                                        const std::string& tool, const std::string& arg,
                                        std::chrono::milliseconds limit) {
  exec::Spec spec;
  spec.argv = {tool, arg};
  spec.env = env;
  spec.new_group = true;  // a tool that hangs is killed with everything it started
  spec.stdin_null = true;
  const auto deadline = exec::Clock::now() + limit;
  auto child = exec::spawn(spec, true);
  if (!child) return std::nullopt;
  std::string out;
  auto ended = child->pump(
      [&](uint8_t stream, std::string_view bytes) {
        // Only standard output counts, and never beyond MAX_ANSWER: with 65530 bytes kept, a
        // 20-byte chunk adds just its first 6.
        if (stream == exec::STDOUT && out.size() < MAX_ANSWER) out.append(bytes.substr(0, MAX_ANSWER - out.size()));
      },
      deadline);
  // A tool that could not run to its end by the deadline, or that exited with a nonzero code, is
  // left out.
  if (!ended || ended->kind != exec::Outcome::Kind::Exited || ended->code != 0) return std::nullopt;
  std::string version = first_line(out);
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace

std::map<std::string, std::string> toolchains(const config::Config& cfg, std::chrono::milliseconds limit) {
  static const std::pair<const char*, const char*> kTools[] = {
      {"cargo", "--version"}, {"rustc", "--version"}, {"git", "--version"},
      {"node", "--version"},  {"zig", "version"},     {"xcodebuild", "-version"},
  };
  // The tools are looked up with the job's search path first, then the [local] env pairs, as a
  // job's build would see them.
  std::vector<std::pair<std::string, std::string>> env{{"PATH", node::job_path(cfg.local.path)}};
  for (auto& kv : cfg.job_vars()) env.push_back(std::move(kv));

  // Asked side by side: one slow tool costs the probe its limit once, not six times.
  constexpr size_t N = std::size(kTools);
  // The workers capture env, limit and kTools by reference; each one's result is taken below
  // before this function returns, so those stay alive while the workers use them.
  std::vector<std::unique_ptr<util::Worker<std::optional<std::string>>>> asked;
  for (size_t i = 0; i < N; ++i)
    asked.push_back(std::make_unique<util::Worker<std::optional<std::string>>>(
        [&, i] { return tool_version(env, kTools[i].first, kTools[i].second, limit); }));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < N; ++i)
    if (auto found = std::move(*asked[i]).get().value_or(std::nullopt)) out.emplace(kTools[i].first, std::move(*found));
  return out;
}

std::optional<double> free_gib_near(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // When the path cannot be made absolute, the path as given is measured instead.
  return util::free_gib(ec ? path : abs);
}

std::optional<std::string> low_disk(std::optional<double> free_gib, std::optional<uint64_t> min_free_gib) {
  if (!free_gib || !min_free_gib) return std::nullopt;
  // Whole GiB are compared: 9.7 free with a minimum of 10 floors to 9 and is low, while 10.0 is
  // not; the negated form also leaves a NaN reading not low.
  if (!(std::floor(*free_gib) < static_cast<double>(*min_free_gib))) return std::nullopt;
  return fmt::format("low on disk: {:.1f} GiB free, minimum {} GiB", *free_gib, *min_free_gib);
}

proto::StatusReport status_report(const config::Config& cfg) { return slots::local::status(cfg); }

proto::NodeInfo node_info(const config::Config& cfg, std::chrono::milliseconds tool_limit) {
  proto::NodeInfo info = slots::local::this_machine(cfg, status_report(cfg));
  info.free_disk_gib = free_gib_near(cfg.data_dir());
  // An unset minimum is reported as 0, but the check below gets the unset value and so raises no
  // reason.
  info.min_free_gib = cfg.local.min_free_gib.value_or(0);
  info.reason = low_disk(info.free_disk_gib, cfg.local.min_free_gib);
  info.accepting = !info.reason.has_value();
  info.toolchains = toolchains(cfg, tool_limit);
  // Unset signing is reported as Native, the same default the job's Xcode command line uses.
  info.signing = std::string(config::signing_name(cfg.local.signing.value_or(config::Signing::Native)));
  return info;
}

}  // namespace kilnet::agent
