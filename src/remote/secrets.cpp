// The names of secret-looking files, the committed-secret refusal and its
// scan memory.
#include "remote/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/owndir.hpp"
#include "git/discover.hpp"
#include "node/artifacts.hpp"
#include "util/fd.hpp"
#include "proto/hash.hpp"
#include "transport/transport.hpp"
#include "util/files.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::remote {

namespace fs = std::filesystem;

namespace {

bool allowed(const std::vector<std::string>& allow, std::string_view path) {
  return std::ranges::any_of(allow, [&](const std::string& pat) { return node::artifacts::glob_match(pat, path); });
}

// Remembers commit as clean, newest first; a failure only costs a rescan.
void remember(const fs::path& file, std::string_view commit, const std::vector<std::string>& scanned) {
  if (config::own_dir(file.parent_path())) return;
  std::string text(commit);
  for (size_t i = 0; i < scanned.size() && i + 1 < SCAN_MEMORY; ++i) text += "\n" + scanned[i];
  (void)util::write_atomic(file, text);
}

// A shallow clone holds only the top of its history: a scan would find
// nothing in the rest and call it clean, while the node's mirror may get
// that rest from elsewhere (or a later push from a deepened clone sends
// it). A commit a full scan found clean stays clean in any clone, since its
// id pins its history.
std::optional<std::string> refuse_shallow(const fs::path& dir, std::string_view node) {
  auto shallow = git::Git().run(dir, {"rev-parse", "--is-shallow-repository"}, transport::stored_history_env());
  if (!shallow) return shallow.error();
  if (*shallow != "true") return std::nullopt;
  return fmt::format(
      "refusing to send {} to {}: it is a shallow clone, so kilnet cannot look through its whole history for "
      "committed secrets \u2014 run `git fetch --unshallow` in it first",
      util::tilde(dir), node);
}

// The secrets of one repository that no allow pattern lets through; none
// when it may go (and then the commit is remembered).
std::expected<std::vector<std::string>, std::string> check_repo(const config::Config& cfg, const fs::path& state,
                                                                const fs::path& dir, std::string_view id,
                                                                std::string_view commit, const std::string& key,
                                                                std::string_view node) {
  fs::path memory = scan_memory_path(state, id, key);
  auto scanned = read_scan_memory(memory);
  if (std::ranges::find(scanned, commit) != scanned.end()) return std::vector<std::string>{};
  if (auto why = refuse_shallow(dir, node)) return std::unexpected(*why);
  auto found = committed_secrets(git::Git(), dir, commit, scanned, transport::stored_history_env());
  if (!found) return std::unexpected(found.error());
  std::erase_if(*found, [&](const std::string& p) { return allowed(cfg.secrets.allow, p); });
  if (found->empty()) remember(memory, commit, scanned);
  std::ranges::sort(*found);
  return std::move(*found);
}

}  // namespace

bool secret_like(std::string_view path) {
  std::string_view name = path;
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!last.empty() && last != "." && last != ".." && util::lossy_utf8(last) == last) name = last;
  std::string n(name);
  for (auto& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (n.empty()) return false;
  auto ends = [&](std::initializer_list<std::string_view> xs) {
    return std::any_of(xs.begin(), xs.end(), [&](std::string_view x) { return n.ends_with(x); });
  };
  auto starts = [&](std::initializer_list<std::string_view> xs) {
    return std::any_of(xs.begin(), xs.end(), [&](std::string_view x) { return n.starts_with(x); });
  };
  auto is = [&](std::initializer_list<std::string_view> xs) {
    return std::any_of(xs.begin(), xs.end(), [&](std::string_view x) { return n == x; });
  };
  // Only the endings of templates make a name harmless: a key file's name
  // (id_rsa.pub beside id_rsa, .env.pub) is kept back whatever follows it.
  if (ends({".example", ".sample", ".template", ".tpl", ".dist"})) return false;
  if (n == ".env" || n.starts_with(".env.")) return true;
  if (ends({".pem", ".key", ".p12", ".pfx", ".keystore", ".jks", ".mobileprovision"})) return true;
  if (starts({"id_rsa", "id_ed25519", "id_ecdsa"})) return true;
  if (is({"credentials", "credentials.json", ".git-credentials"})) return true;
  if (n.starts_with("service-account") && n.ends_with(".json")) return true;
  return is({".netrc", ".npmrc", ".pypirc", "secrets.yml", "secrets.yaml", "secrets.json", "secrets.toml",
             "secrets.env"});
}

std::expected<std::vector<std::string>, std::string> committed_secrets(const git::Git& git, const fs::path& dir,
                                                                       std::string_view commit,
                                                                       const std::vector<std::string>& scanned,
                                                                       const git::EnvPairs& env) {
  return git::history_paths(git, dir, commit, scanned, secret_like, env);
}

std::string allow_key(const std::vector<std::string>& allow) {
  // The version starts the memories afresh whenever what they vouch for
  // changes. "v2": memories written before shallow clones were refused may
  // name commits whose history was never seen. "v3": memories written
  // while names ending in ".pub" passed (id_rsa.pub, .env.pub) may name
  // commits that hold them.
  std::string text = "v3 [";
  for (size_t i = 0; i < allow.size(); ++i) {
    if (i) text += ", ";
    text += util::quoted(allow[i]);
  }
  text += "]";
  return proto::blake3_hex(text).substr(0, 8);
}

fs::path scan_memory_path(const fs::path& state_dir, std::string_view repo_id, std::string_view key) {
  return state_dir / "secret-scan" / fmt::format("{}-{}", repo_id, key);
}

std::vector<std::string> read_scan_memory(const fs::path& file) {
  // A memory is trusted only as this user wrote it: one planted by another
  // user (in a state folder others can write to) would wave commits
  // through unscanned.
  if (config::foreign_dir(file.parent_path())) return {};
  const util::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > (1 << 20))
    return {};
  const auto read = util::read_all(fd.get(), 1 << 20);
  if (!read) return {};
  const std::string& text = *read;
  if (util::lossy_utf8(text) != text) return {};
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    if (git::valid_commit(line)) out.push_back(line);
  }
  return out;
}

std::string secrets_config_text(const config::Config& cfg) {
  return cfg.path ? util::tilde(*cfg.path) : std::string("~/.config/kilnet/config.toml");
}

bool secret_allowed(const config::Config& cfg, std::string_view path) { return allowed(cfg.secrets.allow, path); }

std::optional<std::string> refuse_committed_secrets(const config::Config& cfg, const Source& src,
                                                    std::string_view node, const config::EnvLookup& env) {
  const fs::path state = cfg.state_dir(env);
  const std::string key = allow_key(cfg.secrets.allow);
  struct Repo {
    const fs::path& dir;
    const std::string& id;
    const std::string& commit;
  };
  std::vector<Repo> repos{{src.path, src.repo_id, src.snapshot.commit}};
  for (const auto& s : src.siblings) repos.push_back({s.path, s.repo_id, s.snapshot.commit});
  for (const auto& r : repos) {
    auto left = check_repo(cfg, state, r.dir, r.id, r.commit, key, node);
    if (!left) return left.error();
    if (!left->empty())
      return fmt::format(
          "refusing to send {} to {}: its commits hold secret-looking files, which would stay in {}'s mirror: {} — "
          "take them out of the history, or if they are not secrets list them under [secrets] allow in {}",
          util::tilde(r.dir), node, node, fmt::join(*left, ", "), secrets_config_text(cfg));
  }
  return std::nullopt;
}

}  // namespace kilnet::remote
