#pragma once
// Repository-level questions a remote build asks before anything leaves the
// machine: which further repositories hold a set of folders, which
// repository a file lies in and the id that names it on nodes, what git
// ignores, a case-insensitive index of a commit's paths, and which paths a
// commit or its new history brings.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git/git.hpp"

namespace kilnet::git {

// The top levels of the git repositories, other than main's own, that hold
// the folders (canonical, like main), sorted, each once. A folder in a
// repository nested inside main counts too, unless main's repository records
// that repository as a submodule (submodules travel with their parent); a
// folder in no repository is left out.
std::vector<fs::path> sibling_repos(const Git& git, const fs::path& main, const std::vector<fs::path>& folders);

// Folder → the canonical top level of the repository it lies in, or none;
// one memo serves a whole source preparation.
using RepoMemo = std::map<fs::path, std::optional<fs::path>>;

// The canonical top level of the repository that path lies in: asked of the
// deepest existing folder on the way up, once per folder.
std::optional<fs::path> repo_of(const Git& git, const fs::path& path, RepoMemo& memo);

// "{name}-{10 hex digits}": the sanitized folder name and the BLAKE3 digest
// of the origin url (of the path when there is no origin), so that two
// clones of one origin share their id wherever they lie.
std::string repo_id(const Git& git, const fs::path& dir);

// The deepest folder every path lies in (whole components); none for an
// empty list or a mix of absolute and relative paths.
std::optional<fs::path> common_base(const std::vector<fs::path>& paths);

// The untracked, ignored entries under dir, relative to dir; a wholly
// ignored folder is one entry ending in "/". Empty when git fails.
std::vector<std::string> ignored_in(const Git& git, const fs::path& dir);

// True when git ignores path.
bool is_ignored(const Git& git, const fs::path& path);

// Lowercased paths of a commit's tree with every parent folder, for
// case-insensitive membership tests the way a case-insensitive file
// system would answer them.
class TreeIndex {
 public:
  // path: repository-relative, "/"-separated, no "./", no trailing "/".
  bool contains(std::string_view path) const;
  void insert(std::string_view path);
  // Room for about n paths and their folders, before inserting them.
  void reserve(size_t n) { paths_.reserve(n + n / 8); }
  size_t size() const { return paths_.size(); }

 private:
  std::unordered_set<std::string> paths_;
};

std::expected<TreeIndex, std::string> tree_index(const Git& git, const fs::path& dir, std::string_view commit);

// Whether a repository-relative path is one a caller looks for.
using PathFilter = std::function<bool(std::string_view path)>;

// The paths keep accepts in the commit's tree and in every commit reachable
// from it but not from a scanned commit (merges and type changes included),
// sorted, each once. `env` goes to every git it runs.
std::expected<std::vector<std::string>, std::string> history_paths(const Git& git, const fs::path& dir,
                                                                   std::string_view commit,
                                                                   const std::vector<std::string>& scanned,
                                                                   const PathFilter& keep, const EnvPairs& env = {});

}  // namespace kilnet::git
