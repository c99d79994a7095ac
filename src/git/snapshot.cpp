/*
 * Turns a working copy into a commit id and tree id without touching the user's index or refs.
 * snapshot asks layout_of for the index path, HEAD and HEAD's tree. It then builds a tree from a
 * private copy of the index and writes a commit only when that tree differs from HEAD's.
 * snapshot_at, gitlinks, has_commit and valid_commit answer questions about commits already
 * stored.
 */
#include "git/snapshot.hpp"

#include "git/places.hpp"
#include "git/runner.hpp"
#include "git/scratch.hpp"
#include "git/text.hpp"
#include "util/host.hpp"
#include "util/utf8.hpp"

namespace kilnet::git {

std::expected<Snapshot, std::string> snapshot(const Git& git, const fs::path& dir, bool head_only, bool all,
                                              const fs::path& tmp) {
  // One rev-parse answers where the index is, HEAD and HEAD's tree.
  auto layout = layout_of(git, dir, nullptr);
  if (!layout) return std::unexpected(layout.error());
  const std::optional<std::string>& head = layout->head;
  // Only HEAD is wanted, so the index is never copied and nothing is written; a repository without
  // commits has nothing to give.
  if (head_only) {
    if (!head) return std::unexpected("this repository has no commits yet");
    return Snapshot{*head, *layout->head_tree, head, {}, false};
  }
  auto tree = staged_tree_of(git, dir, layout->index, all, tmp, nullptr);
  if (!tree) return std::unexpected(tree.error());
  // When the work tree matches HEAD's tree, HEAD itself stands for the snapshot: no commit is made
  // and the last field stays false.
  if (head && *layout->head_tree == *tree) return Snapshot{*head, *tree, head, {}, false};
  std::string message = head ? "kilnet snapshot: uncommitted changes on top of " + head->substr(0, 12)
                             : std::string("kilnet snapshot: uncommitted tree");
  // The parent is HEAD when there is one, so the snapshot sits on top of the current commit;
  // otherwise it is a root commit.
  std::vector<std::string> args{"commit-tree", *tree, "-m", message};
  if (head) {
    args.push_back("-p");
    args.push_back(*head);
  }
  // Author and committer come from the environment, so the commit does not depend on the user's
  // configured identity.
  std::string email(SNAPSHOT_EMAIL);
  EnvPairs env{{"GIT_AUTHOR_NAME", "kilnet"},
               {"GIT_AUTHOR_EMAIL", email},
               {"GIT_COMMITTER_NAME", "kilnet"},
               {"GIT_COMMITTER_EMAIL", email}};
  // What changed is a difference of trees, so it is listed while the commit
  // is written. NUL-separated names: git quotes unusual names in line
  // output, and a quoted name would slip past checks on the real one.
  const std::vector<std::string> list =
      head ? std::vector<std::string>{"diff-tree", "-r", "--name-only", "-z", *layout->head_tree, *tree}
           : std::vector<std::string>{"ls-tree", "-r", "--name-only", "-z", *tree};
  auto both = run_side_by_side(git, dir, args, env, list);
  if (!both) return std::unexpected(both.error());
  auto& [commit, listed] = *both;
  return Snapshot{decode(commit), *tree, head, split_nul(listed), true};
}

std::expected<Snapshot, std::string> snapshot_at(const Git& git, const fs::path& dir, std::string_view commit) {
  std::string c(commit);
  // Checked first so that a commit missing here gets a message pointing at submodule update
  // instead of rev-parse's error.
  if (!has_commit(git, dir, c))
    return std::unexpected("commit " + c + " is not in " + util::tilde(dir) + " (git submodule update)");
  auto tree = git.run(dir, {"rev-parse", c + "^{tree}"});
  if (!tree) return std::unexpected(tree.error());
  return Snapshot{c, *tree, c, {}, false};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> gitlinks(const Git& git,
                                                                                       const fs::path& dir,
                                                                                       std::string_view commit) {
  auto raw = git.run_raw(dir, {"ls-tree", "-r", "-z", std::string(commit)});
  if (!raw) return std::unexpected(raw.error());
  std::string text = util::lossy_utf8(*raw);
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // With `<=`, the empty piece after a trailing NUL is visited too; having no tab, it is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + start, end - start);
    start = end + 1;
    while (!entry.empty() && entry.front() == '\n') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view meta = entry.substr(0, tab);
    std::vector<std::string_view> words;
    size_t w = 0;
    for (;;) {
      size_t sp = meta.find(' ', w);
      words.push_back(meta.substr(w, sp == std::string_view::npos ? std::string_view::npos : sp - w));
      if (sp == std::string_view::npos) break;
      w = sp + 1;
    }
    // An entry reads "160000 commit <id>\t<path>": mode 160000 marks a gitlink, and words[2] is
    // the commit it records.
    if (words.empty() || words[0] != "160000") continue;
    out.emplace_back(std::string(entry.substr(tab + 1)), words.size() > 2 ? std::string(words[2]) : std::string());
  }
  return out;
}

bool has_commit(const Git& git, const fs::path& dir, std::string_view commit) {
  // Peeling to ^{commit} makes an existing tree or blob id fail as well.
  return git.succeeds(dir, {"cat-file", "-e", std::string(commit) + "^{commit}"});
}

bool valid_commit(std::string_view text) {
  // A full object id in lowercase hex: 40 characters for SHA-1, 64 for SHA-256; abbreviations and
  // uppercase are refused.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kilnet::git
