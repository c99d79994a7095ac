// Repository discovery: repositories beside a main one, repository of a
// path, repository ids, ignore rules, the case-insensitive tree index and
// the paths a history brings. git runs only through Git::run.
#include "git/discover.hpp"

#include <algorithm>
#include <set>

#include "proto/hash.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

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

}  // namespace

// ---------------------------------------------------------------------------
// Repositories beside a main one

std::vector<fs::path> sibling_repos(const Git& git, const fs::path& main, const std::vector<fs::path>& folders) {
  std::vector<fs::path> tops;
  for (const auto& folder : folders) {
    // Inside main and no repository in between: main's own, no git run needed.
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
  return tops;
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

void TreeIndex::insert(std::string_view path) {
  std::string low = util::lowercase(path);
  // Parents from the longest: once one is present, its own parents are too.
  for (size_t slash = low.rfind('/'); slash != std::string::npos && slash > 0; slash = low.rfind('/', slash - 1)) {
    if (!paths_.insert(low.substr(0, slash)).second) break;
  }
  paths_.insert(std::move(low));
}

bool TreeIndex::contains(std::string_view path) const { return paths_.contains(util::lowercase(path)); }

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
// Paths a history brings

std::expected<std::vector<std::string>, std::string> history_paths(const Git& git, const fs::path& dir,
                                                                   std::string_view commit,
                                                                   const std::vector<std::string>& scanned,
                                                                   const PathFilter& keep, const EnvPairs& env) {
  std::set<std::string> found;
  auto tree = git.run_raw(dir, {"ls-tree", "-r", "-z", "--name-only", std::string(commit)}, env);
  if (!tree) return std::unexpected(tree.error());
  for (auto& p : split_entries(*tree))
    if (keep(p)) found.insert(std::move(p));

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
    if (keep(p)) found.insert(std::move(p));
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace kilnet::git
