// cargo path dependencies: `cargo metadata` run offline first, then online
// when that fails.
#include "remote/cargo.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "exec/exec.hpp"
#include "git/discover.hpp"
#include "util/errno.hpp"
#include "util/utf8.hpp"

namespace kilnet::remote {

namespace {

// The line of cargo's message that says what went wrong: its first
// "error" line (what follows are causes and, with RUST_BACKTRACE, frames);
// the last line when there is none.
std::string cargo_error_line(std::string_view err) {
  // The text is made valid UTF-8 before scanning, so stray bytes in cargo's standard error never
  // stop the search for a line.
  std::string text = util::lossy_utf8(err);
  std::string last;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first match wins: for "warning: a\nerror: b\nCaused by: c" the result is "error: b".
    if (line.starts_with("error:") || line.starts_with("error[")) return std::string(line);
    // Blank lines never replace the fallback, so empty or all-blank input returns "".
    if (!line.empty()) last = line;
  }
  return last;
}

// One finished cargo run: its exit code and everything it wrote to each stream.
struct CargoRun {
  int code = 0;
  std::string out, err;
};

std::expected<CargoRun, std::string> run_cargo(const std::string& program, const fs::path& dir, bool offline) {
  exec::Spec spec;
  // --locked makes cargo refuse to change Cargo.lock, and --all-features lists packages that only
  // optional features pull in.
  spec.argv = {program, "metadata", "--format-version", "1", "--locked", "--all-features"};
  if (offline) spec.argv.push_back("--offline");
  spec.cwd = dir;
  // With a null standard input, cargo can never wait for input.
  spec.stdin_null = true;
  auto child = exec::spawn(spec, true);
  if (!child) {
    const auto& e = child.error();
    // An OS error number is reported as its text; otherwise the spawner's own message is used.
    return std::unexpected("cannot run " + program + ": " + (e.os_errno ? util::errno_text(e.os_errno) : e.message));
  }
  CargoRun run;
  auto end = child->pump([&](uint8_t stream, std::string_view bytes) {
    (stream == exec::STDOUT ? run.out : run.err).append(bytes);
  });
  if (!end) return std::unexpected("cannot run " + program + ": " + end.error());
  // A child that did not exit normally counts as code 1, so callers see a failure.
  run.code = end->kind == exec::Outcome::Kind::Exited ? end->code : 1;
  return run;
}

// cargo's JSON description of the workspace in dir, offline when that is
// enough.
std::expected<nlohmann::json, std::string> read_metadata(const fs::path& dir) {
  std::string program = "cargo";
  // A nonempty, valid UTF-8 CARGO variable replaces the plain "cargo" program name.
  if (auto c = config::env_nonempty(config::process_env(), "CARGO"); c && util::valid_utf8(*c)) program = *c;
  std::optional<std::string> metadata;
  std::string failure;
  // The offline run succeeds without the network when dependencies are already present. The online
  // run happens only after a nonzero offline exit. Failing to spawn cargo ends the loop at once,
  // without a second attempt.
  for (bool offline : {true, false}) {
    auto run = run_cargo(program, dir, offline);
    if (!run) return std::unexpected(run.error());
    if (run->code == 0) {
      metadata = std::move(run->out);
      break;
    }
    // When both runs fail, only the online run's error line is kept.
    failure = cargo_error_line(run->err);
  }
  auto failed = [&](const std::string& why) {
    return std::unexpected("cargo metadata --locked failed in " + dir.string() + ": " + why);
  };
  if (!metadata) return failed(failure);
  auto doc = nlohmann::json::parse(*metadata, nullptr, false);
  // Output that is not JSON fails with an empty reason.
  if (doc.is_discarded()) return failed("");
  return doc;
}

}  // namespace

std::expected<CargoPaths, std::string> cargo_paths(const git::Git& git, const fs::path& dir) {
  std::error_code ec;
  // When Cargo.toml is missing or cannot be checked, the result is empty rather than an error.
  if (!fs::is_regular_file(dir / "Cargo.toml", ec)) return CargoPaths{};
  auto doc = read_metadata(dir);
  if (!doc) return std::unexpected(doc.error());
  // main is made canonical so that it compares with the canonical package folders passed to
  // sibling_repos.
  fs::path main = fs::canonical(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());

  CargoPaths out;
  auto packages = doc->is_object() ? doc->find("packages") : doc->end();
  // Metadata without a "packages" array gives an empty result, with no siblings either.
  if (!doc->is_object() || packages == doc->end() || !packages->is_array()) return out;
  std::vector<fs::path> folders;
  for (const auto& pkg : *packages) {
    if (!pkg.is_object()) continue;
    // Only packages whose source is absent or null are kept; registry and git packages carry a
    // source.
    if (auto s = pkg.find("source"); s != pkg.end() && !s->is_null()) continue;
    auto manifest = pkg.find("manifest_path");
    if (manifest == pkg.end() || !manifest->is_string()) continue;
    fs::path parent = fs::path(manifest->get<std::string>()).parent_path();
    if (parent.empty()) continue;
    fs::path folder = fs::canonical(parent, ec);
    // A folder that cannot be resolved is skipped without an error.
    if (ec) continue;
    auto name = pkg.find("name");
    std::string shown = name != pkg.end() && name->is_string() ? util::lossy_utf8(name->get<std::string>()) : "";
    out.manifests.push_back({folder / "Cargo.toml", std::move(shown)});
    folders.push_back(std::move(folder));
  }
  // folders holds the canonical folder of each kept manifest.
  out.siblings = git::sibling_repos(git, main, folders);
  return out;
}

}  // namespace kilnet::remote
