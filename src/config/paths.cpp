// Where things are: the configuration file, the data and state folders, the
// socket, the legacy holders folder, and the values that combine the
// configuration with the environment. Nothing here creates anything, and
// nothing is cached: a changed variable counts at the next call.
#include "config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platform/trusted.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::config {

namespace {

bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The home folder that kilnet's own folders hang from. An empty HOME would
// make them relative, so that state, mirrors and the trash resolve against
// whatever the working directory is (and pruning deletes there): take the
// account's home from the password database instead, else the root.
fs::path dirs_home(const EnvLookup& env) {
  fs::path h = home(env);
  if (!h.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return fs::path("/");
}

// A path setting (a variable or a key of the file) as kilnet uses it: "~"
// and "~/rest" mean the home (that of dirs_home when HOME is empty). A
// value that comes out empty or relative would make everything below it
// resolve against the working directory, so that every folder a build
// starts in gets a queue of its own: it counts as unset here, and
// path_setting_error refuses it before any mode runs.
std::optional<fs::path> setting_path(const std::optional<std::string>& value, const EnvLookup& env) {
  if (!value || value->empty()) return std::nullopt;
  fs::path p = expand(*value, env);
  if (p.empty()) return std::nullopt;  // "~" with an empty HOME
  if (p.is_relative() && (*value == "~" || value->starts_with("~/")))
    p = dirs_home(env) / fs::path(value->substr(std::min<size_t>(value->size(), 2)));
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> env_path(const EnvLookup& env, std::string_view name) {
  return setting_path(env_nonempty(env, name), env);
}

// The base folders of other programs' conventions count only when absolute,
// as those conventions have it.
std::optional<fs::path> xdg_base(const EnvLookup& env, std::string_view name) {
  auto v = env_nonempty(env, name);
  if (!v || !fs::path(*v).is_absolute()) return std::nullopt;
  return fs::path(*v);
}

}  // namespace

// ------------------------------------------------------------ environment

std::optional<std::string> env_nonempty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::vector<std::string> default_tags() { return {"rust", "node", "xcode", "swift"}; }

std::string_view build_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::optional<uint32_t> parse_slot_count(std::string_view text) {
  std::string_view t = util::trim_unicode(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// ------------------------------------------------------------ Config

std::optional<fs::path> Config::find_path(const EnvLookup& env) {
  if (auto p = env_path(env, "KILNET_CONFIG")) return *p;
  // The same home as the state and data folders: with an empty HOME the
  // candidates would be relative, and any checked-out repository could
  // configure kilnet for whoever builds in it.
  fs::path h = dirs_home(env);
  fs::path base = xdg_base(env, "XDG_CONFIG_HOME").value_or(h / ".config");
  for (fs::path candidate : {base / "kilnet" / "config.toml", h / ".kilnet" / "config.toml"})
    if (regular_file(candidate)) return candidate;
  return std::nullopt;
}

fs::path Config::data_dir(const EnvLookup& env) const {
  if (auto p = env_path(env, "KILNET_DATA_DIR")) return *p;
  if (auto p = setting_path(local.data_dir, env)) return *p;
  if (auto p = xdg_base(env, "XDG_CACHE_HOME")) return *p / "kilnet";
  return dirs_home(env) / ".cache" / "kilnet";
}

fs::path Config::state_dir(const EnvLookup& env) const {
  if (auto p = env_path(env, "KILNET_STATE_DIR")) return *p;
  if (auto p = setting_path(local.state_dir, env)) return *p;
  if (auto p = xdg_base(env, "XDG_STATE_HOME")) return *p / "kilnet";
  return dirs_home(env) / ".local" / "state" / "kilnet";
}

fs::path Config::socket_path(const EnvLookup& env) const {
  if (auto p = env_path(env, "KILNET_SOCKET")) return *p;
  return state_dir(env) / "kilnet.sock";
}

fs::path Config::legacy_root(const EnvLookup& env) const {
  if (auto p = env_path(env, "KILNET_LOCKROOT")) return *p;
  if (auto p = setting_path(local.legacy_lock_root, env)) return *p;
  return dirs_home(env) / ".build-locks";
}

std::optional<std::string> path_setting_error(const Config& cfg, const EnvLookup& env) {
  constexpr std::string_view kWhy =
      "is a relative path, which kilnet does not resolve against the working folder: give one that begins "
      "with / or ~/";
  for (std::string_view name : {"KILNET_CONFIG", "KILNET_DATA_DIR", "KILNET_STATE_DIR", "KILNET_SOCKET",
                                "KILNET_LOCKROOT"}) {
    auto v = env_nonempty(env, name);
    if (v && !setting_path(v, env)) return fmt::format("{}={} {}", name, util::quoted(*v), kWhy);
  }
  const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
      {"data_dir", &cfg.local.data_dir}, {"state_dir", &cfg.local.state_dir},
      {"legacy_lock_root", &cfg.local.legacy_lock_root}};
  for (const auto& [key, value] : keys) {
    if (!*value || (*value)->empty() || setting_path(*value, env)) continue;
    const std::string where = cfg.path ? cfg.path->string() + ": " : std::string();
    return fmt::format("{}[local] {} = {} {}", where, key, util::quoted(**value), kWhy);
  }
  return std::nullopt;
}

std::optional<uint32_t> Config::legacy_slots(std::string_view name, const EnvLookup& env) const {
  // A name that would lead out of the root names no slot file.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path file = legacy_root(env) / ("kilnet-" + std::string(name) + ".slots");
  // The root may be shared with other accounts: another account's file
  // (4000000000 slots, say) never sets ours, and a link or a named pipe in
  // its place is neither followed nor waited for. A number with a little
  // white space around it is all the file ever holds.
  auto text = platform::read_trusted(file, 256);
  if (!text) return std::nullopt;
  return parse_slot_count(*text);
}

uint32_t Config::capacity(std::string_view key, const EnvLookup& env) const {
  if (auto it = resources.find(std::string(key)); it != resources.end()) return std::max<uint32_t>(it->second, 1);
  if (key == "cpu") {
    if (local.slots) return std::max<uint32_t>(*local.slots, 1);
    return std::max<uint32_t>(legacy_slots("build", env).value_or(1), 1);
  }
  if (key.starts_with("lock:")) return std::max<uint32_t>(legacy_slots(key.substr(5), env).value_or(1), 1);
  return 1;
}

bool Config::use_daemon(const EnvLookup& env) const {
  if (auto v = env("KILNET_NO_DAEMON"); v && util::lossy_utf8(*v) == *v && !v->empty() && *v != "0") return false;
  return local.daemon.value_or(true);
}

std::string Config::local_name() const {
  if (local.name && !local.name->empty()) return *local.name;
  for (auto& n : node)
    if (n.is_here()) return n.name;
  return util::hostname();
}

std::vector<NodeCfg> Config::all_nodes(const EnvLookup& env) const {
  std::string n = local_name();
  std::vector<NodeCfg> out;
  auto here = std::find_if(node.begin(), node.end(), [&](const NodeCfg& c) { return c.is_here() || c.name == n; });
  if (here != node.end()) {
    NodeCfg self = *here;
    self.ssh.reset();
    out.push_back(std::move(self));
  } else {
    NodeCfg self;
    self.name = n;
    self.platform = build_platform();
    self.arch = build_arch();
    self.slots = capacity("cpu", env);
    self.tags = default_tags();
    out.push_back(std::move(self));
  }
  for (auto& c : node)
    if (!c.is_here() && c.name != n) out.push_back(c);
  return out;
}

const NodeCfg* Config::find_node(std::string_view name_or_alias) const {
  for (auto& n : node) {
    if (n.name == name_or_alias) return &n;
    for (auto& a : n.aliases)
      if (a == name_or_alias) return &n;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Config::job_vars(const EnvLookup& env) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : local.env) {
    if (v == "~" || v.starts_with("~/"))
      out.emplace_back(k, util::lossy_utf8(expand(v, env).string()));
    else
      out.emplace_back(k, v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Paths read by name

namespace {

// A path split the way a path's components are read: a root, then names;
// empty names and "." inside the path are dropped, a leading "." is kept.
struct Parts {
  bool root = false;
  std::vector<std::string> names;
};

Parts split(const std::string& p) {
  Parts out;
  out.root = !p.empty() && p[0] == '/';
  bool first = true;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view name(p.data() + i, j - i);
    if (!name.empty()) {
      // "." only counts as the first name of a relative path ("./a").
      if (name != "." || (first && !out.root)) out.names.emplace_back(name);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

fs::path join(const Parts& parts, size_t count) {
  std::string s = parts.root ? "/" : "";
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) s += '/';
    s += parts.names[k];
  }
  return fs::path(s);
}

}  // namespace

fs::path normalize(const fs::path& base, const fs::path& p) {
  std::string joined;
  const std::string& ps = p.native();
  if (!ps.empty() && ps[0] == '/') {
    joined = ps;
  } else {
    joined = base.native();
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += ps;
  }
  Parts in = split(joined);
  Parts out;
  out.root = in.root;
  for (const auto& name : in.names) {
    if (name == ".") continue;
    if (name == "..") {
      if (!out.names.empty()) out.names.pop_back();
      continue;
    }
    out.names.push_back(name);
  }
  return join(out, out.names.size());
}

std::optional<fs::path> lexical_parent(const fs::path& p) {
  Parts parts = split(p.string());
  if (parts.names.empty()) return std::nullopt;
  return join(parts, parts.names.size() - 1);
}

std::optional<std::string> lexical_name(const std::string& p) {
  Parts parts = split(p);
  if (parts.names.empty()) return std::nullopt;
  const std::string& last = parts.names.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

}  // namespace kilnet::config
