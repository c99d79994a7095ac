// Node installation over ssh: probe the machine, put an executable in place
// (a copy of this one for the same kind of machine, else a CMake build of
// this project's source on the node), write the node's configuration, link
// the other kilnet executables on its PATH to it, make sure the program the
// node entry starts is this one, and check through a real agent session
// that it answers. One install per node from this machine at a time.
#include "cli/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "config/config.hpp"
#include "git/git.hpp"
#include "util/errno.hpp"
#include "util/filelock.hpp"
#include "proto/hash.hpp"
#include "remote/secrets.hpp"
#include "remote/session.hpp"
#include "remote/source.hpp"
#include "transport/script.hpp"
#include "transport/transport.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli::install {

namespace {

using kilnet::util::trim;

using transport::run_script;
using transport::sh_quote;

// The first line of a script's own output: a login shell that greets prints
// before it, so the lines that count are those after the last marker.
constexpr std::string_view kMarker = "KILNET-PROBE-BEGIN";
constexpr std::string_view kLinksMarker = "KILNET-LINKS-BEGIN";
constexpr std::string_view kCheckMarker = "KILNET-PROGRAM-BEGIN";

// What kilnet builds with (the build part of scripts/setup), looked for on
// Debian-like nodes.
constexpr std::string_view kBuildPackages =
    "g++ cmake ninja-build pkg-config git nlohmann-json3-dev libtomlplusplus-dev librust-blake3-dev libssl-dev "
    "libfmt-dev";

// The lines after the last marker line; nothing when there is no marker.
std::optional<std::vector<std::string>> after_marker(std::string_view output, std::string_view marker) {
  std::optional<std::vector<std::string>> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view l = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l == marker)
      lines.emplace();
    else if (lines)
      lines->emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

void progress(const std::string& line) {
  const std::string text = "kilnet: " + line + "\n";
  ::flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path.string(), util::errno_text(bytes.error())));
  return std::move(*bytes);
}

// The configured node's entry, or why there is none.
std::expected<const config::NodeCfg*, std::string> find_entry(const config::Config& cfg, const std::string& name) {
  const auto* node = cfg.find_node(name);
  if (!node)
    return std::unexpected(fmt::format("no node named {} in {}", util::quoted(name),
                                       cfg.path ? cfg.path->string() : std::string("the config")));
  if (node->is_here())
    return std::unexpected(fmt::format(
        "{} is this machine; build kilnet here with `scripts/run` in its source, or copy the binary", name));
  return node;
}

std::string tools_list(const proto::NodeInfo& i) {
  std::string out;
  for (const auto& [tool, version] : i.toolchains) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", tool, version);
  }
  return out;
}

// The executable: a copy of this one, sent whole and checked on arrival.
std::expected<void, std::string> copy_binary(const transport::SshTransport& t, const std::string& name) {
  const fs::path self = transport::self_exe();
  auto bytes = read_whole(self);
  if (!bytes) return std::unexpected(bytes.error());
  progress(fmt::format("copying this binary ({} MB) to {}:~/.kilnet/bin/kilnet", bytes->size() / 1000000, name));
  auto r = run_script(t,
                      replace_script(".kilnet/bin/kilnet", ".kilnet/bin/.kilnet.new", bytes->size(),
                                     proto::sha256_hex(*bytes), true),
                      *bytes, false, {"the copy of this binary", SCRIPT_QUIET});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The executable built on the node from this project's source, as the
// project builds itself: CMake, Ninja, the release build of the kilnet target.
std::expected<void, std::string> build_on_node(const config::Config& cfg, const transport::SshTransport& t,
                                               const std::string& name, const Probe& probe,
                                               const std::optional<std::string>& source) {
  if (probe.tools == "none")
    return std::unexpected(fmt::format("{} is {}/{} and has no cmake, ninja and C++ compiler to build kilnet with",
                                       name, probe.platform, util::escaped(probe.arch)));
  if (!probe.missing.empty() && probe.missing != "unknown")
    return std::unexpected(fmt::format("{} is {}/{} and lacks packages kilnet builds with: {}", name, probe.platform,
                                       util::escaped(probe.arch), util::escaped(probe.missing)));
  const fs::path dir = source ? fs::path(*source) : default_source();
  // An empty folder would mean the current one: whatever project the user
  // stands in would be built and installed as kilnet.
  if (dir.empty())
    return std::unexpected(
        "the kilnet source this program was built from is gone; pass --source with a kilnet source folder");
  git::Git git;
  auto top = git.run(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return std::unexpected(fmt::format("{} is not a git work tree: {}", dir.string(), top.error()));
  if (!fs::exists(fs::path(*top) / "CMakeLists.txt") || !fs::exists(fs::path(*top) / "app"))
    return std::unexpected(fmt::format("{} is not a kilnet source folder", *top));
  // Prepared as any remote build's source, so that the push carries nothing
  // a build would not, and checked for committed secrets: the node's bare
  // repository keeps the whole history behind the commit.
  static const std::vector<std::string> kBuildArgv{"cmake", "--build", "."};
  auto src = remote::prepare_source(cfg, *top, kBuildArgv, false, true, false);
  if (!src) return std::unexpected(src.error());
  if (auto why = remote::refuse_committed_secrets(cfg, *src, name)) return std::unexpected(*why);
  const git::Snapshot* snap = &src->snapshot;
  progress(fmt::format("building kilnet {} on {} from {}{}", snap->commit.substr(0, 12), name, dir.string(),
                       snap->created ? " (with uncommitted changes)" : ""));
  auto bare = run_script(t,
                         "[ -f ~/.kilnet/src/kilnet.git/HEAD ] || git init -q --bare ~/.kilnet/src/kilnet.git", {},
                         false, {"the source repository's creation", SCRIPT_QUIET});
  if (!bare) return std::unexpected(bare.error());
  if (auto p = const_cast<transport::SshTransport&>(t).push(src->path, probe.home + "/.kilnet/src/kilnet.git",
                                                           snap->commit, "refs/kilnet/install");
      !p)
    return std::unexpected(p.error());
  const std::string script = fmt::format(
      "set -e\n"
      "{1}"
      "cd ~/.kilnet/src\n"
      "git -C kilnet.git worktree remove --force \"$HOME/.kilnet/src/wt\" 2>/dev/null || true\n"
      "git -C kilnet.git worktree prune\n"
      "git -C kilnet.git worktree add -q -f --detach \"$HOME/.kilnet/src/wt\" {0}\n"
      "cd wt\n"
      "nice -n 10 cmake -S . -B \"$HOME/.kilnet/src/target\" -G Ninja -DCMAKE_BUILD_TYPE=Release "
      "-DKILNET_TESTS=OFF -DKILNET_BENCH=OFF\n"
      "nice -n 10 cmake --build \"$HOME/.kilnet/src/target\" --target kilnet\n"
      "n=\"$HOME/.kilnet/bin/.kilnet.new.$$\"\n"
      "trap 'rm -f \"$n\"' EXIT; trap 'exit 1' HUP INT TERM\n"
      "install -m 755 \"$HOME/.kilnet/src/target/app/kilnet\" \"$n\"\n"
      "\"$n\" -V >/dev/null\n"
      "mv -f \"$n\" \"$HOME/.kilnet/bin/kilnet\"\n",
      snap->commit, transport::hangup_watch());
  auto built = run_script(t, script, {}, true, {"the build", BUILD_QUIET, true});
  if (!built) return std::unexpected(built.error());
  return {};
}

// The program remote builds start is the one just installed: a node entry
// with its own `kilnet` key would otherwise keep every build (and the check
// below) on another program.
std::expected<void, std::string> same_program(const transport::SshTransport& t, const config::NodeCfg& node) {
  const std::string script = "echo " + std::string(kCheckMarker) + "\np=" + transport::sh_path(node.kilnet_path()) +
                             "\n"
                             "r=$(command -v \"$p\" 2>/dev/null) || r=\"\"\n"
                             "if [ -n \"$r\" ] && [ \"$r\" -ef \"$HOME/.kilnet/bin/kilnet\" ]; then echo same; "
                             "else echo \"other ${r:-$p}\"; fi\n";
  auto out = run_script(t, script, {}, false, {"the check of the program builds run", SCRIPT_QUIET});
  if (!out) return std::unexpected(out.error());
  auto lines = after_marker(*out, kCheckMarker).value_or(std::vector<std::string>{});
  if (!lines.empty() && lines.front() == "same") return {};
  std::string found = !lines.empty() && lines.front().starts_with("other ") ? lines.front().substr(6) : "";
  return std::unexpected(fmt::format(
      "{0}'s entry names kilnet = {1}, which is {2} on {0}, not the kilnet installed at ~/.kilnet/bin/kilnet; "
      "builds on {0} would run that program: remove the kilnet key or point it at ~/.kilnet/bin/kilnet",
      node.name, util::quoted(node.kilnet_path()), util::quoted(util::lossy_utf8(found))));
}

// One install per node from this machine at a time: a second one waits for
// the first (they would build in the same folders on the node).
util::FileLock lock_install(const config::Config& cfg, const std::string& name) {
  std::error_code ec;
  const fs::path dir = cfg.state_dir();
  fs::create_directories(dir, ec);
  auto lock = util::FileLock::open(dir / ("install-" + util::sanitize_id(name) + ".lock"), O_RDWR | O_CREAT, 0600);
  if (!lock) return {};  // without a state folder, only the per-run names on the node keep installs apart
  if (lock->try_exclusive()) return std::move(*lock);
  progress(fmt::format("another install to {} is running; waiting for it", name));
  (void)lock->exclusive();
  return std::move(*lock);
}

std::expected<void, std::string> verify(const config::NodeCfg& node) {
  auto tr = transport::transport_for(node);
  auto s = remote::Session::open(*tr, std::chrono::seconds(60), progress);
  if (!s) return std::unexpected(s.error());
  auto info = s->probe();
  std::move(*s).close();
  if (!info) return std::unexpected(info.error());
  const auto& i = *info;
  progress(fmt::format("{} answers: kilnet {} (protocol {}, commit {}{}), {} {}/{} cores, {} slot(s), {} mode, "
                       "signing {}, {:.1f} GiB free, tools: {}",
                       node.name, util::escaped_clip(i.version, 100), i.proto, util::escaped_clip(i.commit, 100),
                       i.source == source_digest() ? ", same build as here" : ", NOT the build here",
                       util::escaped_clip(i.platform, 100), util::escaped_clip(i.arch, 100), i.cores, i.slots,
                       util::escaped_clip(i.mode, 100), util::escaped_clip(i.signing, 100),
                       i.free_disk_gib.value_or(0.0), util::escaped_clip(tools_list(i))));
  return {};
}

}  // namespace

std::string probe_script() {
  // Each finding on a line of its own behind its name: a command that
  // prints more lines than one (a uname wrapper, a greeting profile) or
  // none at all shifts no other finding.
  return fmt::format(
      "echo {0}\n"
      "printf 'os=%s\\n' \"$(uname -s)\"\n"
      "printf 'arch=%s\\n' \"$(uname -m)\"\n"
      "printf 'home=%s\\n' \"$HOME\"\n"
      "printf 'git=%s\\n' \"$(command -v git || echo none)\"\n"
      "printf 'df=%s\\n' \"$(df -Pk \"$HOME\" | tail -1)\"\n"
      "if command -v cmake >/dev/null 2>&1 && command -v ninja >/dev/null 2>&1 && "
      "command -v c++ >/dev/null 2>&1; then printf 'tools=%s\\n' \"$(cmake --version | head -1), ninja "
      "$(ninja --version | head -1)\"; else echo tools=none; fi\n"
      "if command -v dpkg-query >/dev/null 2>&1; then m=''; for p in {1}; do "
      "dpkg-query -W -f='${{Status}}' \"$p\" 2>/dev/null | grep -q 'install ok installed' || m=\"$m $p\"; done; "
      "echo \"missing=$m\"; else echo 'missing=unknown'; fi\n",
      kMarker, kBuildPackages);
}

std::expected<Probe, std::string> parse_probe(std::string_view output, std::string_view ssh) {
  constexpr std::array<std::string_view, 7> kNames = {"os", "arch", "home", "git", "df", "tools", "missing"};
  std::map<std::string_view, std::string> found;
  for (const auto& line : after_marker(output, kMarker).value_or(std::vector<std::string>{})) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;  // a further line of some finding
    const auto name = std::find(kNames.begin(), kNames.end(), std::string_view(line).substr(0, eq));
    if (name != kNames.end()) found.try_emplace(*name, line.substr(eq + 1));
  }
  if (found.size() < kNames.size())
    return std::unexpected(fmt::format("unexpected probe output from {}: {}", ssh, util::quoted(util::clip(output, 1000))));
  Probe p;
  const std::string os(trim(found["os"]));
  p.platform = os == "Linux" ? "linux" : os == "Darwin" ? "macos" : "other";
  p.arch = trim(found["arch"]);
  if (p.arch == "arm64") p.arch = "aarch64";
  if (p.arch == "amd64") p.arch = "x86_64";
  p.home = found["home"];
  p.git = trim(found["git"]);
  std::istringstream df(found["df"]);
  std::string field;
  for (int i = 0; i < 4 && df >> field; ++i) {
  }
  uint64_t kib = 0;
  if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos && field.size() < 20) {
    kib = std::stoull(field);
    p.free_gib = static_cast<double>(kib) / 1024.0 / 1024.0;
  }
  p.tools = trim(found["tools"]);
  p.missing = trim(found["missing"]);
  return p;
}

std::string replace_script(std::string_view dest, std::string_view scratch, uint64_t size, std::string_view sha256,
                           bool executable) {
  return fmt::format(
      // The scratch name is this run's own: two installs at once never
      // write, check or move each other's file; the trap removes it when
      // the run is cut short.
      "d=\"$HOME\"/{0}; n=\"$HOME\"/{1}.$$\n"
      "trap 'rm -f \"$n\"' EXIT; trap 'exit 1' HUP INT TERM\n"
      "rm -f \"$n\"\n"
      "cat > \"$n\" || exit 1\n"
      "got=$(wc -c < \"$n\" 2>/dev/null | tr -d ' ')\n"
      "if [ -z \"$got\" ]; then echo \"cannot read back $n; $d is unchanged\" >&2; exit 1; fi\n"
      "if [ \"$got\" != {2} ]; then rm -f \"$n\"; "
      "echo \"received $got of {2} bytes; $d is unchanged\" >&2; exit 1; fi\n"
      "if command -v sha256sum >/dev/null 2>&1; then h=$(sha256sum < \"$n\"); "
      "elif command -v shasum >/dev/null 2>&1; then h=$(shasum -a 256 < \"$n\"); "
      "else h=$(openssl dgst -sha256 -r < \"$n\"); fi\n"
      "h=${{h%% *}}\n"
      "if [ \"$h\" != {3} ]; then rm -f \"$n\"; "
      "echo \"the bytes received do not match (SHA-256 $h); $d is unchanged\" >&2; exit 1; fi\n"
      "chmod {4} \"$n\" || exit 1\n"
      "{5}"
      "mv -f \"$n\" \"$d\"\n",
      sh_quote(dest), sh_quote(scratch), size, sh_quote(sha256), executable ? "755" : "600",
      executable ? "if ! \"$n\" -V >/dev/null 2>&1; then rm -f \"$n\"; "
                   "echo \"the new kilnet does not run here; $d is unchanged\" >&2; exit 1; fi\n"
                 : "");
}

std::string path_script() {
  return "echo " + std::string(kLinksMarker) + "\n" + R"SH(target="$HOME/.kilnet/bin/kilnet"
show() { case "$1" in "$HOME"/*) printf '~/%s' "${1#"$HOME"/}";; *) printf '%s' "$1";; esac; }
tmp="$HOME/.kilnet/state/login-path.$$"
rm -f "$tmp"
"${SHELL:-/bin/sh}" -l -c 'printf "\nKILNET_LOGIN_PATH=%s\n" "$PATH"' </dev/null >"$tmp" 2>/dev/null &
lp=$!
i=0
while [ $i -lt 200 ] && kill -0 $lp 2>/dev/null; do sleep 0.1; i=$((i+1)); done
kill $lp 2>/dev/null
login_path=$(sed -n 's/^KILNET_LOGIN_PATH=//p' "$tmp" 2>/dev/null | tail -n 1)
rm -f "$tmp"
strip() { d=$1; while [ "${#d}" -gt 1 ] && [ "${d%/}" != "$d" ]; do d=${d%/}; done; printf '%s' "$d"; }
first=""
oldifs=$IFS
IFS=:
set -f
hits="$login_path:$PATH"
for d in $hits; do
  case "$d" in /*) ;; *) continue;; esac
  d=$(strip "$d")
  if [ -f "$d/kilnet" ] && [ -x "$d/kilnet" ]; then first="$d/kilnet"; break; fi
done
seen=:
all="$login_path:$PATH:$HOME/.local/bin:$HOME/bin:$HOME/.cargo/bin"
for d in $all; do
  case "$d" in /*) ;; *) continue;; esac
  d=$(strip "$d")
  case "$seen" in *":$d:"*) continue;; esac
  seen="$seen$d:"
  cand="$d/kilnet"
  [ "$cand" = "$target" ] && continue
  { [ -e "$cand" ] || [ -L "$cand" ]; } || continue
  if [ "$cand" -ef "$target" ]; then echo "$(show "$cand") is already the installed kilnet"; continue; fi
  note=""
  [ "$cand" = "$first" ] && note=", and a login shell's \`kilnet\` runs it"
  case "$cand" in "$HOME"/*) ;; *) echo "left $(show "$cand"): outside the home directory$note"; continue;; esac
  if [ -d "$cand" ]; then echo "left $(show "$cand"): a directory$note"; continue; fi
  if [ ! -w "$d" ]; then echo "left $(show "$cand"): $(show "$d") is not writable$note"; continue; fi
  if [ -L "$cand" ]; then
    was="a link to $(readlink "$cand")"
  else
    rm -f "$cand.before-install-node"
    if ln "$cand" "$cand.before-install-node" 2>/dev/null || cp -p "$cand" "$cand.before-install-node" 2>/dev/null; then
      was="a file, kept as $(show "$cand").before-install-node"
    else
      echo "left $(show "$cand"): cannot keep a copy of it$note"; continue
    fi
  fi
  tl="$d/.kilnet.link.$$"
  rm -f "$tl"
  if ln -s "$target" "$tl" 2>/dev/null && mv -f "$tl" "$cand" 2>/dev/null; then
    echo "linked $(show "$cand") to $(show "$target") (was $was)"
  else
    rm -f "$tl"
    echo "left $(show "$cand"): could not replace it$note"
  fi
done
IFS=$oldifs
exit 0
)SH";
}

fs::path default_source() {
#ifdef KILNET_SOURCE_WORKSPACE
  std::error_code ec;
  auto p = fs::canonical(fs::path(KILNET_SOURCE_WORKSPACE), ec);
  if (!ec && fs::is_directory(p, ec)) return p;
#endif
  return {};
}

std::expected<void, std::string> install_node(const config::Config& cfg, const std::string& name,
                                              const std::optional<std::string>& source) {
  auto entry = find_entry(cfg, name);
  if (!entry) return std::unexpected(entry.error());
  const config::NodeCfg& node = **entry;
  const std::string ssh = node.ssh.value_or("");
  transport::SshTransport t(node.name, ssh, node.kilnet_path());
  const util::FileLock lock = lock_install(cfg, node.name);

  auto out = run_script(t, probe_script(), {}, false, {"the probe", SCRIPT_QUIET});
  if (!out) return std::unexpected(out.error());
  auto probe = parse_probe(*out, ssh);
  if (!probe) return std::unexpected(probe.error());
  // The node's words, escaped: they reach the terminal on kilnet's lines.
  progress(fmt::format("{} ({}): {} {}, home {}, git {}, build tools {}, {:.1f} GiB free", node.name, ssh,
                       probe->platform, util::escaped(probe->arch), util::escaped(probe->home),
                       util::escaped(probe->git), util::escaped(probe->tools), probe->free_gib));
  if (probe->git == "none")
    return std::unexpected(fmt::format("{} has no git on its non-interactive PATH; remote builds need it", node.name));

  if (auto r = run_script(t, "mkdir -p ~/.kilnet/bin ~/.kilnet/state ~/.kilnet/src && chmod 700 ~/.kilnet", {},
                          false, {"the creation of ~/.kilnet", SCRIPT_QUIET});
      !r)
    return std::unexpected(r.error());

  // The same kind of machine as the one this program was built for runs this very binary.
  const bool same_kind = probe->platform == config::build_platform() && probe->arch == config::build_arch();
  auto placed = same_kind ? copy_binary(t, node.name) : build_on_node(cfg, t, node.name, *probe, source);
  if (!placed) return std::unexpected(placed.error());

  const std::string conf = node.installed_config();
  if (auto r = run_script(t,
                          replace_script(".kilnet/config.toml", ".kilnet/config.toml.new", conf.size(),
                                         proto::sha256_hex(conf), false),
                          conf, false, {"the configuration's copy", SCRIPT_QUIET});
      !r)
    return std::unexpected(r.error());

  // Linked first: a `kilnet` key naming a bare `kilnet` finds the installed
  // one through its link.
  auto linked = run_script(t, path_script(), {}, false, {"the linking of other kilnet programs", SCRIPT_QUIET});
  if (!linked) return std::unexpected(linked.error());
  bool any = false;
  for (const auto& l : after_marker(*linked, kLinksMarker).value_or(std::vector<std::string>{})) {
    if (trim(l).empty()) continue;
    any = true;
    progress(fmt::format("{}: {}", node.name, util::escaped(l)));
  }
  if (!any) progress(fmt::format("{}: no other kilnet on its PATH", node.name));

  if (auto same = same_program(t, node); !same) return std::unexpected(same.error());
  if (auto v = verify(node); !v) return std::unexpected(v.error());
  return {};
}

}  // namespace kilnet::cli::install
