// Source preparation for a remote build: finds every repository the build
// reads (cargo path dependencies, what an Xcode or SwiftPM build names,
// checked-out submodules), snapshots each without touching the user's
// trees, indexes or refs, refuses secret-looking uncommitted files and
// inputs a node would lack, and lays the repositories out under one root.
#include "remote/source.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apple/missing.hpp"
#include "apple/reads.hpp"
#include "localbuild/plan.hpp"
#include "git/discover.hpp"
#include "remote/cargo.hpp"
#include "remote/secrets.hpp"
#include "util/host.hpp"
#include "util/utf8.hpp"

namespace kilnet::remote {

namespace {

// Whole components, ignoring the empty name a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

bool below(const fs::path& base, const fs::path& p) {
  auto b = components(base);
  auto c = components(p);
  return c.size() >= b.size() && std::equal(b.begin(), b.end(), c.begin());
}

// p below base as "/"-separated text; nothing when p does not lie below it.
std::optional<std::string> relative_text(const fs::path& base, const fs::path& p) {
  auto b = components(base);
  auto c = components(p);
  if (c.size() < b.size() || !std::equal(b.begin(), b.end(), c.begin())) return std::nullopt;
  std::string out;
  for (size_t i = b.size(); i < c.size(); ++i) {
    if (!out.empty()) out += '/';
    out += c[i].string();
  }
  return out;
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// A repository waiting in the walk: its top level and, for a submodule, the
// commit its parent pins.
struct Pending {
  fs::path path;
  std::optional<std::string> pinned;
};

class Walk {
 public:
  bool listed(const fs::path& path) const {
    return std::ranges::any_of(list_, [&](const Pending& p) { return p.path == path; });
  }
  bool holds(const fs::path& path) const {
    return std::ranges::any_of(list_, [&](const Pending& p) { return below(p.path, path); });
  }
  void add(fs::path path, std::optional<std::string> pinned = std::nullopt) {
    if (!listed(path)) list_.push_back({std::move(path), std::move(pinned)});
  }
  size_t size() const { return list_.size(); }
  // A copy: the list grows while it is walked.
  Pending at(size_t i) const { return list_[i]; }

 private:
  std::vector<Pending> list_;
};

// A submodule path from a commit's tree that stays inside its repository.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (const auto& c : fs::path(path))
    if (c == ".." || c == ".") return false;
  return true;
}

// Inputs outside every listed repository bring theirs in; inputs in no
// repository at all become blockers. An input is placed where it really
// lies, as the missing-input check places it: one reached through a
// committed link into another repository belongs to that one.
void add_input_repos(const git::Git& git, const std::vector<apple::Input>& inputs,
                     const std::vector<apple::Input>& folders, Walk& walk, std::vector<std::string>& blockers) {
  git::RepoMemo memo;
  std::map<fs::path, fs::path> real_folders;
  auto visit = [&](const apple::Input& in) {
    const fs::path real = apple::real_location(in.path, &real_folders);
    if (walk.holds(real)) return;
    if (auto repo = git::repo_of(git, real, memo))
      walk.add(*repo);
    else
      blockers.push_back(fmt::format("{} — not inside any git repository ({})", util::tilde(in.path), in.why));
  };
  for (const auto& in : inputs) visit(in);
  for (const auto& in : folders) visit(in);
}

std::expected<git::Snapshot, std::string> take_snapshot(const git::Git& git, const Pending& repo, bool head,
                                                        bool include_untracked, const fs::path& tmp) {
  if (repo.pinned && head) {
    auto snap = git::snapshot_at(git, repo.path, *repo.pinned);
    if (!snap) return std::unexpected(fmt::format("submodule {}: {}", util::tilde(repo.path), snap.error()));
    return snap;
  }
  return git::snapshot(git, repo.path, head, include_untracked, tmp);
}

// Committing such a file would only move it into the history, which the
// committed-secret check refuses next and which no later commit takes back:
// the advice is to keep it out of what is sent.
std::expected<void, std::string> refuse_secret_changes(const config::Config& cfg, const Pending& repo,
                                                       const git::Snapshot& snap) {
  if (!snap.created) return {};
  std::vector<std::string> found;
  for (const auto& f : snap.changed)
    if (secret_like(f) && !secret_allowed(cfg, f)) found.push_back(f);
  if (found.empty()) return {};
  return std::unexpected(fmt::format(
      "refusing to send uncommitted changes in {} that include secret-looking files: {} \u2014 keep them out of "
      "what is sent (list them in .gitignore, or move them out of the repository), or pass --head to build HEAD "
      "only; if they are meant to go, list them under [secrets] allow in {}",
      util::tilde(repo.path), fmt::join(found, ", "), secrets_config_text(cfg)));
}

// Checked-out submodules join the walk at the commit the snapshot pins;
// the others are noted.
std::expected<void, std::string> add_submodules(const git::Git& git, const Pending& repo,
                                                const git::Snapshot& snap, Walk& walk,
                                                std::vector<std::string>& notes) {
  auto links = git::gitlinks(git, repo.path, snap.commit);
  if (!links) return std::unexpected(links.error());
  for (const auto& [path, commit] : *links) {
    fs::path dir = repo.path / path;
    std::error_code ec;
    if (plain_relative(path) && fs::exists(fs::symlink_status(dir / ".git", ec)))
      walk.add(canonical_or(dir), commit);
    else
      notes.push_back(
          fmt::format("submodule {} of {} is not checked out here, so it is not sent", path, util::tilde(repo.path)));
  }
  return {};
}

std::expected<void, std::string> refuse_split_repos(const std::vector<Part>& parts) {
  for (size_t i = 1; i < parts.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (parts[j].repo_id == parts[i].repo_id && parts[j].snapshot.commit != parts[i].snapshot.commit)
        return std::unexpected(fmt::format(
            "{} and {} are the same repository at different commits; a remote build carries one commit of each "
            "repository",
            util::tilde(parts[j].path), util::tilde(parts[i].path)));
  return {};
}

// The deepest folder holding every part, moved up when it is a part itself
// so that every repository keeps a non-empty relative path.
std::expected<fs::path, std::string> common_root(const std::vector<Part>& parts) {
  std::vector<fs::path> paths;
  for (const auto& p : parts) paths.push_back(p.path);
  auto root = git::common_base(paths);
  if (!root) return std::unexpected("the repositories share no common directory");
  if (std::ranges::find(paths, *root) != paths.end()) root = root->parent_path();
  return *root;
}

std::string rel_below(const fs::path& root, const fs::path& p) {
  if (auto rel = relative_text(root, p)) return *rel;
  return p.has_filename() ? p.filename().string() : std::string();
}

}  // namespace

std::string commit_text(const git::Snapshot& snapshot) {
  std::string out = snapshot.commit.substr(0, 12);
  if (snapshot.created)
    out += fmt::format(" = HEAD {} + {} uncommitted", snapshot.head ? snapshot.head->substr(0, 12) : "(none)",
                       snapshot.changed.size());
  return out;
}

bool Source::dirty() const {
  return snapshot.created || std::ranges::any_of(siblings, [](const Sibling& s) { return s.snapshot.created; });
}

std::string Source::describe() const {
  std::string out = commit_text(snapshot);
  std::vector<std::string> plain, subs;
  for (const auto& s : siblings) (s.submodule ? subs : plain).push_back(s.rel + " " + commit_text(s.snapshot));
  if (!plain.empty()) out += fmt::format(" with {} sibling repo(s): {}", plain.size(), fmt::join(plain, ", "));
  if (!subs.empty())
    out += fmt::format(" {} {} submodule(s): {}", plain.empty() ? "with" : "and", subs.size(), fmt::join(subs, ", "));
  return out;
}

std::expected<Source, std::string> prepare_source(const config::Config& cfg, const fs::path& cwd,
                                                  std::span<const std::string> argv, bool head,
                                                  bool include_untracked, bool allow_missing,
                                                  const config::EnvLookup& env) {
  git::Git git;
  auto shown = git.run(cwd, {"rev-parse", "--show-toplevel"});
  if (!shown || shown->empty())
    return std::unexpected(
        fmt::format("a remote build needs a git repository; {} is not inside one", util::lossy_utf8(cwd.string())));
  const fs::path top = canonical_or(fs::path(*shown));
  const fs::path here = canonical_or(cwd);
  const fs::path tmp = cfg.state_dir(env) / "tmp";

  Source src;
  src.subdir = relative_text(top, here).value_or("");

  Walk walk;
  walk.add(top);
  auto plan = localbuild::plan(argv, here, env, std::nullopt, std::nullopt);
  apple::Reads reads = apple::reads(plan.argv, here);
  src.notes.insert(src.notes.end(), reads.warnings.begin(), reads.warnings.end());
  // Every path package's manifest is an input like the files an Xcode or
  // SwiftPM build names: one in no repository, or one the snapshot leaves
  // out, is a blocker before anything is sent, and the others still go.
  if (auto cargo = cargo_paths(git, top); !cargo) {
    src.notes.push_back("not sending sibling repositories: " + cargo.error());
  } else {
    for (auto& s : cargo->siblings) walk.add(std::move(s));
    for (auto& m : cargo->manifests) reads.inputs.push_back({std::move(m.path), "cargo package " + m.name});
  }
  apple::MissingCheck check;
  add_input_repos(git, reads.inputs, reads.folders, walk, check.blockers);

  std::vector<Part> parts;
  for (size_t i = 0; i < walk.size(); ++i) {
    Pending repo = walk.at(i);
    auto snap = take_snapshot(git, repo, head, include_untracked, tmp);
    if (!snap) return std::unexpected(snap.error());
    if (auto ok = refuse_secret_changes(cfg, repo, *snap); !ok) return std::unexpected(ok.error());
    if (auto ok = add_submodules(git, repo, *snap, walk, src.notes); !ok) return std::unexpected(ok.error());
    std::string id = git::repo_id(git, repo.path);
    parts.push_back({repo.path, std::move(*snap), std::move(id), repo.pinned.has_value()});
  }
  if (auto ok = refuse_split_repos(parts); !ok) return std::unexpected(ok.error());

  if (!reads.inputs.empty() || !reads.folders.empty()) {
    std::vector<apple::SentPart> sent;
    for (const auto& p : parts) sent.push_back({p.path, p.snapshot.commit});
    apple::missing_inputs(git, sent, reads.inputs, reads.folders, check);
  }
  if (!check.blockers.empty() && !allow_missing) return std::unexpected(apple::missing_refusal(check.blockers));
  src.notes.insert(src.notes.end(), check.notes.begin(), check.notes.end());
  if (!check.blockers.empty()) src.notes.push_back(apple::missing_allowed_note(check.blockers));

  auto root = common_root(parts);
  if (!root) return std::unexpected(root.error());

  Part& main = parts.front();
  src.path = main.path;
  src.snapshot = main.snapshot;
  src.repo_id = main.repo_id;
  src.main_path = rel_below(*root, main.path);
  for (size_t i = 1; i < parts.size(); ++i) {
    Part& p = parts[i];
    src.siblings.push_back({p.path, rel_below(*root, p.path), std::move(p.snapshot), std::move(p.repo_id), p.submodule});
  }
  return src;
}

}  // namespace kilnet::remote
