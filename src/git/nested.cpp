/*
 * Finds the repositories nested in a working copy and, for each one, its own working-copy tree and
 * HEAD. inner_repositories fills a WorkTree with submodule paths, taken from the parsed index or
 * else from ls-files, and with the embedded repositories that status listed. inner_copies then
 * walks those lists depth first through visit. For each repository, visit drops submodules marked
 * ignore=all or not checked out, merges the rest with the embedded ones in path order, asks
 * git.work_tree for each and recurses into it with a longer path prefix. The first failure ends
 * the whole walk with its message.
 */
#include "git/nested.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "git/files.hpp"
#include "git/runner.hpp"
#include "util/text.hpp"

namespace kilnet::git {

namespace {

// Submodules inside submodules rarely go three deep; a chain this long is
// a loop made with links, or a hostile tree.
constexpr int MAX_NESTING = 16;

// `config --get-regexp` for each of `asks` at once in `top`; finding
// nothing (the exit status 1) gives no values.
std::expected<std::vector<std::string>, std::string> config_values(const Git& git, const fs::path& top,
                                                                   const std::vector<std::vector<std::string>>& asks,
                                                                   Stop* stop) {
  // Every ask is started before any is waited for, so the config reads run side by side; res[i]
  // answers asks[i].
  std::vector<Running> runs;
  bool stopped = false;
  for (const auto& args : asks) {
    // A stop already raised starts nothing more and reports this ask as failed.
    auto started = stop && stop->stopped() ? std::unexpected("git " + util::join(args, " ") + " was stopped")
                                           : start_git(git.program, in_dir(top, args), {}, stop);
    if (!started) {
      // A failed start kills the ones already running (with a stop, the process group -pid names)
      // and collects them through finish_runs before returning the start's error.
      for (const Running& r : runs) ::kill(stop ? -r.pid : r.pid, SIGKILL);
      (void)finish_runs(runs, stop, stopped);
      return std::unexpected(started.error());
    }
    runs.push_back(std::move(*started));
  }
  auto res = finish_runs(runs, stop, stopped);
  std::vector<std::string> out;
  for (size_t i = 0; i < res.size(); ++i) {
    // `--get-regexp` exits with 1 when no key matches; only that case, with no output and no stop,
    // becomes an empty value.
    if (!stopped && WIFEXITED(res[i].status) && WEXITSTATUS(res[i].status) == 1 && res[i].out.empty()) {
      out.emplace_back();
      continue;
    }
    auto got = output_of(std::move(res[i]), asks[i], stopped);
    if (!got) return std::unexpected(got.error());
    out.push_back(std::move(*got));
  }
  return out;
}

// "key\nvalue" records, NUL-terminated, as `config -z` writes them.
std::vector<std::pair<std::string, std::string>> config_records(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  // Each record runs to the next NUL, or to the end when the last lacks one; a record without a
  // newline gets an empty value. "submodule.a.path\nlib/a\0" gives ("submodule.a.path", "lib/a").
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view rec = raw.substr(at, end - at);
    at = end + 1;
    const size_t nl = rec.find('\n');
    out.emplace_back(std::string(rec.substr(0, nl)),
                     nl == std::string_view::npos ? std::string() : std::string(rec.substr(nl + 1)));
  }
  return out;
}

// "submodule.<name>.<var>" split into name and var (the name may hold dots).
std::optional<std::pair<std::string, std::string>> submodule_key(std::string_view key) {
  constexpr std::string_view PREFIX = "submodule.";
  if (!key.starts_with(PREFIX)) return std::nullopt;
  key.remove_prefix(PREFIX.size());
  // The last dot splits off the variable, so "submodule.x.y.path" gives name "x.y" and var "path";
  // no dot, or an empty name as in "submodule..path", gives none.
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair{std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// The paths of the submodules git is told to leave alone entirely:
// submodule.<name>.ignore=all, from .gitmodules or (winning over it) from
// the settings, the name mapped to its path by .gitmodules.
std::expected<std::set<std::string>, std::string> ignored_submodules(const Git& git, const fs::path& top,
                                                                     Stop* stop) {
  struct stat st {};
  // lstat, so a .gitmodules that is missing or a link means nothing is ignored and git is not run.
  if (::lstat((top / ".gitmodules").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::set<std::string>{};
  // The first read takes every submodule key from .gitmodules alone, giving the name-to-path map;
  // the second reads only ignore keys from the repository's settings.
  auto values = config_values(git, top,
                              {{"config", "-z", "--file", ".gitmodules", "--get-regexp", "^submodule\\."},
                               {"config", "-z", "--get-regexp", "^submodule\\..*\\.ignore$"}},
                              stop);
  if (!values) return std::unexpected(values.error());
  std::map<std::string, std::string> path_of, ignore_of;
  for (const auto& [key, value] : config_records((*values)[0])) {
    auto k = submodule_key(key);
    if (!k) continue;
    if (k->second == "path") path_of[k->first] = value;
    else if (k->second == "ignore") ignore_of[k->first] = value;
  }
  // Settings are applied after .gitmodules, so ignore=none in the file and ignore=all in the
  // settings leaves the path skipped.
  for (const auto& [key, value] : config_records((*values)[1]))
    if (auto k = submodule_key(key); k && k->second == "ignore") ignore_of[k->first] = value;
  std::set<std::string> out;
  for (const auto& [name, value] : ignore_of)
    if (value == "all" && path_of.count(name)) out.insert(path_of[name]);
  return out;
}

// What lies at a submodule's folder: a repository, nothing a build could
// read there that the outer tree does not hold (nothing, an empty folder;
// a file or a link, which status lists and git stores in its place), or
// files no git looks at.
enum class Checkout { Repository, Nothing, Unseen };

Checkout checkout_at(const fs::path& folder) {
  struct stat st {};
  // Any entry named .git, whether folder, file or link, counts as a repository; the same_folder
  // check in visit confirms it with git.
  if (::lstat((folder / ".git").c_str(), &st) == 0) return Checkout::Repository;
  std::error_code ec;
  // Only a missing path or a non-folder on the way counts as nothing; other lstat failures, such
  // as no permission, count as unseen files.
  if (::lstat(folder.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Checkout::Nothing : Checkout::Unseen;
  if (!S_ISDIR(st.st_mode)) return Checkout::Nothing;
  // A folder whose emptiness cannot be checked is taken as holding files.
  return fs::is_empty(folder, ec) && !ec ? Checkout::Nothing : Checkout::Unseen;
}

std::expected<void, std::string> visit(const Git& git, const WorkTree& wt, const std::string& prefix,
                                       const fs::path& tmp, Stop* stop, int depth, std::vector<InnerCopy>& out) {
  // A repository with nothing inside it ends the recursion before the depth limit or any git run.
  if (wt.submodules.empty() && wt.embedded.empty()) return {};
  if (depth >= MAX_NESTING)
    return std::unexpected("repositories nest more than " + std::to_string(MAX_NESTING) + " deep at " + prefix);
  std::set<std::string> skipped;
  if (!wt.submodules.empty()) {
    auto ignored = ignored_submodules(git, wt.top, stop);
    if (!ignored) return std::unexpected(ignored.error());
    skipped = std::move(*ignored);
  }
  std::vector<std::string> inner;
  for (const std::string& p : wt.submodules) {
    if (skipped.count(p)) continue;
    const Checkout c = checkout_at(wt.top / p);
    if (c == Checkout::Nothing) continue;
    if (c == Checkout::Unseen)
      return std::unexpected("the submodule folder " + prefix + p + " holds files but no repository");
    inner.push_back(p);
  }
  // Embedded repositories join without the checkout test; sorting and unique give path order and
  // keep a path that is both submodule and embedded once.
  inner.insert(inner.end(), wt.embedded.begin(), wt.embedded.end());
  std::sort(inner.begin(), inner.end());
  inner.erase(std::unique(inner.begin(), inner.end()), inner.end());
  for (const std::string& p : inner) {
    const fs::path folder = wt.top / p;
    auto sub = git.work_tree(folder, tmp, stop);
    if (!sub) return std::unexpected(sub.error());
    // When the folder is no repository, git finds an enclosing one instead; the top it reports
    // must be this very folder.
    if (!same_folder(sub->top, folder))
      return std::unexpected("git finds no repository of its own at " + prefix + p);
    out.push_back(InnerCopy{prefix + p, sub->tree, sub->head});
    // Recursing right after the push places each repository's inner ones directly after it, with
    // prefixes like "a/" then "a/b/".
    if (auto deeper = visit(git, *sub, prefix + p + "/", tmp, stop, depth + 1, out); !deeper) return deeper;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> inner_repositories(const Git& git, const fs::path& top,
                                                    const std::vector<Listed>& listed, const Index* index,
                                                    Stop* stop, WorkTree& out) {
  out.submodules.clear();
  out.embedded.clear();
  // Both lists are rebuilt on each call; only listed folders become embedded repositories.
  for (const Listed& l : listed)
    if (l.folder) out.embedded.push_back(l.path);
  if (index) {
    for (const IndexEntry& e : index->entries)
      if (e.mode == 0160000) out.submodules.push_back(e.path);
    return {};
  }
  // An index only git reads: its submodule entries from ls-files.
  const std::vector<std::string> args{"ls-files", "--stage", "-z"};
  auto raw = run_git(git, top, args, {}, stop);
  if (!raw) return std::unexpected(raw.error());
  std::string_view rest = *raw;
  // Each -z record is "mode id stage\tpath"; the path follows the tab and the mode prefix picks
  // gitlinks.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view rec = rest.substr(0, end);
    // min keeps the cut inside the view when the last record lacks its NUL.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t tab = rec.find('\t');
    if (tab == std::string_view::npos)
      return std::unexpected("git " + util::join(args, " ") + " gave a malformed record");
    if (rec.starts_with("160000 ")) out.submodules.emplace_back(rec.substr(tab + 1));
  }
  // An unmerged gitlink appears once per stage, consecutively in ls-files' path order; unique,
  // which drops only adjacent repeats, leaves it once.
  out.submodules.erase(std::unique(out.submodules.begin(), out.submodules.end()), out.submodules.end());
  return {};
}

std::expected<std::vector<InnerCopy>, std::string> inner_copies(const Git& git, const WorkTree& outer,
                                                                const fs::path& tmp, Stop* stop) {
  std::vector<InnerCopy> out;
  if (auto done = visit(git, outer, "", tmp, stop, 0, out); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace kilnet::git
