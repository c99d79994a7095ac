// Repository discovery and the secret guard: cargo path dependencies,
// repository of a path, repository ids, ignore rules, the case-insensitive
// tree index and the committed-secret scan. git runs only through Git::run.
#include "git/discover.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "config/paths.hpp"
#include "util/errno.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "exec/exec.hpp"
#include "proto/hash.hpp"

namespace kilnet::git {

namespace {

// NUL-separated entries, line feeds trimmed at both ends, empty ones dropped.
std::vector<std::string> split_entries(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view e = raw.substr(start, end - start);
    while (!e.empty() && e.front() == '\n') e.remove_prefix(1);
    while (!e.empty() && e.back() == '\n') e.remove_suffix(1);
    if (!e.empty()) out.emplace_back(e);
    start = end + 1;
  }
  return out;
}

// Path components without the empty names a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

bool within(const std::vector<fs::path>& base, const std::vector<fs::path>& p) {
  return p.size() >= base.size() && std::equal(base.begin(), base.end(), p.begin());
}

bool within(const fs::path& base, const fs::path& p) { return within(components(base), components(p)); }

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::optional<fs::path> toplevel(const Git& git, const fs::path& dir) {
  auto top = git.run(dir, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return std::nullopt;
  return canonical_or(fs::path(*top));
}

// A folder between dir (exclusive) and p (inclusive) holds a ".git" entry:
// p may lie in a repository nested inside dir.
bool nested_repo_between(const fs::path& dir, const fs::path& p) {
  auto base = components(dir);
  auto comps = components(p);
  fs::path cur = dir;
  for (size_t i = base.size(); i < comps.size(); ++i) {
    cur /= comps[i];
    std::error_code ec;
    if (fs::symlink_status(cur / ".git", ec).type() != fs::file_type::not_found && !ec) return true;
  }
  return false;
}

// top lies inside main and is a submodule of main's repository, directly or
// through submodules of submodules: the gitlink pass sends it already.
bool recorded_submodule(const Git& git, const fs::path& main, const fs::path& top) {
  fs::path cur = top;
  for (int hops = 0; hops < 64; ++hops) {
    auto super = git.run(cur, {"rev-parse", "--show-superproject-working-tree"});
    if (!super || super->empty()) return false;
    fs::path s = canonical_or(fs::path(*super));
    if (s == main) return true;
    if (!within(main, s)) return false;
    cur = s;
  }
  return false;
}

// The line of cargo's message that says what went wrong: its first
// "error" line (what follows are causes and, with RUST_BACKTRACE, frames);
// the last line when there is none.
std::string cargo_error_line(std::string_view err) {
  std::string text = util::lossy_utf8(err);
  std::string last;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("error:") || line.starts_with("error[")) return std::string(line);
    if (!line.empty()) last = line;
  }
  return last;
}

struct CargoRun {
  int code = 0;
  std::string out, err;
};

std::expected<CargoRun, std::string> run_cargo(const std::string& program, const fs::path& dir, bool offline) {
  exec::Spec spec;
  spec.argv = {program, "metadata", "--format-version", "1", "--locked", "--all-features"};
  if (offline) spec.argv.push_back("--offline");
  spec.cwd = dir;
  spec.stdin_null = true;
  auto child = exec::spawn(spec, true);
  if (!child) {
    const auto& e = child.error();
    return std::unexpected("cannot run " + program + ": " + (e.os_errno ? util::errno_text(e.os_errno) : e.message));
  }
  CargoRun run;
  auto end = child->pump([&](uint8_t stream, std::string_view bytes) {
    (stream == exec::STDOUT ? run.out : run.err).append(bytes);
  });
  if (!end) return std::unexpected("cannot run " + program + ": " + end.error());
  run.code = end->kind == exec::Outcome::Kind::Exited ? end->code : 1;
  return run;
}

}  // namespace

// ---------------------------------------------------------------------------
// cargo path dependencies

std::expected<CargoPaths, std::string> cargo_paths(const Git& git, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "Cargo.toml", ec)) return CargoPaths{};
  std::string program = "cargo";
  if (auto c = config::env_nonempty(config::process_env(), "CARGO"); c && util::valid_utf8(*c)) program = *c;

  std::optional<std::string> metadata;
  std::string failure;
  for (bool offline : {true, false}) {
    auto run = run_cargo(program, dir, offline);
    if (!run) return std::unexpected(run.error());
    if (run->code == 0) {
      metadata = std::move(run->out);
      break;
    }
    failure = cargo_error_line(run->err);
  }
  auto failed = [&](const std::string& why) {
    return std::unexpected("cargo metadata --locked failed in " + dir.string() + ": " + why);
  };
  if (!metadata) return failed(failure);
  auto doc = nlohmann::json::parse(*metadata, nullptr, false);
  if (doc.is_discarded()) return failed("");

  fs::path main = fs::canonical(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());

  CargoPaths out;
  auto& tops = out.siblings;
  auto packages = doc.is_object() ? doc.find("packages") : doc.end();
  if (!doc.is_object() || packages == doc.end() || !packages->is_array()) return out;
  for (const auto& pkg : *packages) {
    if (!pkg.is_object()) continue;
    if (auto s = pkg.find("source"); s != pkg.end() && !s->is_null()) continue;
    auto manifest = pkg.find("manifest_path");
    if (manifest == pkg.end() || !manifest->is_string()) continue;
    fs::path parent = fs::path(manifest->get<std::string>()).parent_path();
    if (parent.empty()) continue;
    fs::path folder = fs::canonical(parent, ec);
    if (ec) continue;
    auto name = pkg.find("name");
    std::string shown = name != pkg.end() && name->is_string() ? util::lossy_utf8(name->get<std::string>()) : "";
    out.manifests.push_back({folder / "Cargo.toml", std::move(shown)});
    // Inside dir and no repository in between: dir's own, no git run needed.
    // A nested repository is decided by its own top level below.
    if (within(main, folder) && !nested_repo_between(main, folder)) continue;
    // In no repository: it cannot go, but the others still do.
    auto top = toplevel(git, folder);
    if (!top) continue;
    if (*top == main || std::find(tops.begin(), tops.end(), *top) != tops.end()) continue;
    if (within(main, *top) && recorded_submodule(git, main, *top)) continue;
    tops.push_back(*top);
  }
  std::sort(tops.begin(), tops.end());
  return out;
}

// ---------------------------------------------------------------------------
// Repositories of paths, ids, common base

std::optional<fs::path> repo_of(const Git& git, const fs::path& path, RepoMemo& memo) {
  fs::path folder = path;
  std::error_code ec;
  while (!fs::is_directory(folder, ec)) {
    fs::path up = folder.parent_path();
    if (up.empty() || up == folder) return std::nullopt;
    folder = up;
  }
  if (auto it = memo.find(folder); it != memo.end()) return it->second;
  auto top = toplevel(git, folder);
  memo.emplace(folder, top);
  return top;
}

std::string repo_id(const Git& git, const fs::path& dir) {
  auto comps = components(dir);
  std::string name = "repo";
  if (!comps.empty() && comps.back() != "/") {
    const std::string& last = comps.back().native();
    if (util::lossy_utf8(last) == last) name = util::sanitize_id(last);
  }
  std::string key = dir.string();
  if (auto url = git.run(dir, {"config", "--get", "remote.origin.url"}); url && !url->empty()) key = *url;
  return name + "-" + proto::blake3_hex(key).substr(0, 10);
}

std::optional<fs::path> common_base(const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::nullopt;
  auto base = components(paths[0]);
  for (size_t i = 1; i < paths.size(); ++i) {
    auto p = components(paths[i]);
    while (!within(base, p)) {
      base.pop_back();
      if (base.empty()) return std::nullopt;
    }
  }
  if (base.empty()) return std::nullopt;
  fs::path out;
  for (const auto& c : base) out /= c;
  return out;
}

// ---------------------------------------------------------------------------
// Ignore rules

std::vector<std::string> ignored_in(const Git& git, const fs::path& dir) {
  auto raw = git.run_raw(dir, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory", "--", "."});
  if (!raw) return {};
  return split_entries(*raw);
}

bool is_ignored(const Git& git, const fs::path& path) {
  fs::path parent = path.parent_path();
  fs::path name = path.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") return false;
  return git.succeeds(parent, {"check-ignore", "-q", "--", name.string()});
}

// ---------------------------------------------------------------------------
// Case-insensitive tree index

namespace {

// The C library's wide-character lowercasing under a UTF-8 locale. It maps
// one code point to one, so it differs from full Unicode lowercasing where
// that changes the length or depends on context: "İ" (U+0130) becomes "i"
// here, not "i̇" (i and a combining dot), and a final capital sigma becomes
// "σ", never "ς". Without a UTF-8 locale only ASCII letters are lowered.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string lowercase(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string valid = util::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    const auto st = util::decode_utf8(valid, i);
    i += st.len;
    char32_t c = st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD';
    if (loc) c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    util::append_utf8(out, c);
  }
  return out;
}

void TreeIndex::insert(std::string_view path) {
  std::string low = lowercase(path);
  // Parents from the longest: once one is present, its own parents are too.
  for (size_t slash = low.rfind('/'); slash != std::string::npos && slash > 0; slash = low.rfind('/', slash - 1)) {
    if (!paths_.insert(low.substr(0, slash)).second) break;
  }
  paths_.insert(std::move(low));
}

bool TreeIndex::contains(std::string_view path) const { return paths_.contains(lowercase(path)); }

std::expected<TreeIndex, std::string> tree_index(const Git& git, const fs::path& dir, std::string_view commit) {
  auto raw = git.run_raw(dir, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", std::string(commit)});
  if (!raw) return std::unexpected(raw.error());
  TreeIndex index;
  index.reserve(static_cast<size_t>(std::count(raw->begin(), raw->end(), '\0')));
  std::string_view rest(*raw);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view e = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!e.empty() && e.front() == '\n') e.remove_prefix(1);
    while (!e.empty() && e.back() == '\n') e.remove_suffix(1);
    if (!e.empty()) index.insert(e);
  }
  return index;
}

// ---------------------------------------------------------------------------
// Secret guard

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

std::expected<std::vector<std::string>, std::string> committed_secrets(const Git& git, const fs::path& dir,
                                                                       std::string_view commit,
                                                                       const std::vector<std::string>& scanned,
                                                                       const EnvPairs& env) {
  std::set<std::string> found;
  auto tree = git.run_raw(dir, {"ls-tree", "-r", "-z", "--name-only", std::string(commit)}, env);
  if (!tree) return std::unexpected(tree.error());
  for (auto& p : split_entries(*tree))
    if (secret_like(p)) found.insert(std::move(p));

  // -m lists what a merge brought in against each parent (a file added in a
  // merge resolution has no other trace); T catches a link turned into a file.
  // A remembered commit this clone lacks (or that is no commit) is passed
  // over by git itself: one run, not one per remembered commit.
  std::vector<std::string> args{"log", "--format=", "--name-only", "--no-renames", "--diff-filter=AMT",
                                "-m",  "-z",        "--ignore-missing", std::string(commit)};
  if (!scanned.empty()) args.emplace_back("--not");
  for (const auto& c : scanned) args.push_back(c);
  args.emplace_back("--");
  auto log = git.run_raw(dir, args, env);
  if (!log) return std::unexpected(log.error());
  for (auto& p : split_entries(*log))
    if (secret_like(p)) found.insert(std::move(p));
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace kilnet::git
