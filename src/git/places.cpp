/*
 * Locates a work tree's top level, index, object folder and HEAD, either by asking rev-parse or by
 * reading the repository's files the way git finds them. layout_of runs rev-parse with the HEAD
 * questions and, when that fails, again without them; parse_layout turns either output into a
 * Layout. index_before walks up to the first .git and records the index's stat. places_of accepts
 * that result only when no variable or setting could move the parts, and otherwise returns none.
 * head_commit reads HEAD, a loose ref or packed-refs directly and gives a reason for any form it
 * leaves to git.
 */
#include "git/places.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/paths.hpp"
#include "git/files.hpp"
#include "git/scan.hpp"
#include "git/settings.hpp"
#include "git/text.hpp"
#include "util/host.hpp"
#include "util/text.hpp"

namespace kilnet::git {

const std::vector<std::string> PLACES_ARGS{"rev-parse", "--show-toplevel", "--git-path", "index", "--git-path",
                                           "objects"};
const std::vector<std::string> LAYOUT_ARGS = [] {
  auto args = PLACES_ARGS;
  // HEAD and HEAD^{tree} add two lines and the echoed "--" a sixth; before the first commit
  // rev-parse cannot name HEAD and this form fails.
  args.insert(args.end(), {"HEAD", "HEAD^{tree}", "--"});
  return args;
}();

namespace {

// HEAD as git accepts it when it looks for a repository: a link into
// refs/, a "ref:" naming refs/..., or a commit id.
bool sound_head(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // A link is judged by its target text alone, which must start with "refs/".
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string().starts_with("refs/") && !ec;
  }
  auto text = small_file(path, 256);
  if (!text) return false;
  std::string_view t = *text;
  // After "ref:", spaces or tabs may come before the target, which only has to start with "refs/".
  if (t.starts_with("ref:")) {
    t.remove_prefix(4);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    return t.starts_with("refs/");
  }
  // A detached id is 40 or 64 hex digits followed by a newline, CR or space: 40 digits then "\n"
  // gives hex == 40, while a file of the digits alone gives npos and fails.
  const size_t hex = t.find_first_not_of("0123456789abcdefABCDEF");
  return (hex == 40 || hex == 64) && (t[hex] == '\n' || t[hex] == '\r' || t[hex] == ' ');
}

// Words of the settings that move the work tree (core.worktree, a work
// tree's own config) or bring in other files.
constexpr std::string_view PLACE_WORDS[] = {"worktree", "include"};

// A ref name as git writes it under refs/: no empty, "." or ".."
// component, no control character.
bool plain_ref_name(std::string_view name) {
  // A trailing slash and "//" are refused up front, so every component the loop sees is non-empty;
  // "refs/heads/../main" fails on "..", and "refs/heads/x.lock" fails on ".lock".
  if (!name.starts_with("refs/") || name.ends_with("/") || name.find("//") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  for (size_t at = 0; at <= name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(at, slash - at);
    if (part == "." || part == ".." || part.ends_with(".lock")) return false;
    at = slash + 1;
  }
  return true;
}

// A commit id alone on its line, as git writes a loose ref.
std::optional<std::string> id_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Only lowercase hex is accepted, unlike sound_head, once trailing newlines and CRs are removed.
  if ((text.size() != 40 && text.size() != 64) || text.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

}  // namespace

std::expected<Layout, std::string> parse_layout(Captured&& res, const std::vector<std::string>& args,
                                                bool with_head, const fs::path& dir) {
  std::vector<std::string> lines;
  // The lines are split before output_of consumes res; a trailing newline adds no empty line
  // because the loop stops at the end.
  for (size_t start = 0; start < res.out.size();) {
    size_t nl = res.out.find('\n', start);
    if (nl == std::string::npos) nl = res.out.size();
    lines.push_back(res.out.substr(start, nl - start));
    start = nl + 1;
  }
  auto out = output_of(std::move(res), args, false);
  if (!out) return std::unexpected(out.error());
  if (lines.size() != (with_head ? 6u : 3u)) return std::unexpected("git " + util::join(args, " ") + " gave " + decode(*out));
  // An empty top level is taken to mean the folder lies in no work tree.
  if (lines[0].empty()) return std::unexpected(util::tilde(dir) + " is not inside a git work tree");
  Layout layout{lines[0], lines[1], lines[2], std::nullopt, std::nullopt};
  if (with_head) {
    layout.head = lines[3];
    layout.head_tree = lines[4];
  }
  std::error_code ec;
  // git-path answers relative to the folder rev-parse ran in, so relative answers are joined to
  // dir.
  if (layout.index.is_relative()) layout.index = dir / layout.index;
  if (layout.objects.is_relative()) layout.objects = fs::absolute(dir / layout.objects, ec);
  return layout;
}

std::expected<Layout, std::string> layout_of(const Git& git, const fs::path& dir, Stop* stop) {
  if (stop && stop->stopped()) return std::unexpected("git " + util::join(LAYOUT_ARGS, " ") + " was stopped");
  std::vector<Running> runs;
  auto started = start_git(git.program, in_dir(dir, LAYOUT_ARGS), {}, stop);
  if (!started) return std::unexpected(started.error());
  runs.push_back(std::move(*started));
  bool stopped = false;
  auto res = finish_runs(runs, stop, stopped);
  // A stop during the run wins over any output it gave.
  if (stopped) return std::unexpected("git " + util::join(LAYOUT_ARGS, " ") + " was stopped");
  auto layout = parse_layout(std::move(res[0]), LAYOUT_ARGS, true, dir);
  // Any failure of the full form, such as no HEAD yet, retries with the places alone, and the
  // caller gets that second result or error.
  if (layout) return layout;
  auto places = git.run_raw(dir, PLACES_ARGS, {}, stop);
  if (!places) return std::unexpected(places.error());
  return parse_layout(Captured{0, std::move(*places), {}}, PLACES_ARGS, false, dir);
}

std::optional<IndexSeen> index_before(const fs::path& dir) {
  std::error_code ec;
  // canonical resolves links first, so the walk climbs real parent folders; a dir that does not
  // exist gives none.
  fs::path cur = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  for (;;) {
    const fs::path dotgit = cur / ".git";
    struct stat st {};
    if (::lstat(dotgit.c_str(), &st) == 0) {
      fs::path gitdir = dotgit;
      // A .git file names the repository as "gitdir: <path>", with trailing newlines stripped and
      // a relative path taken from the folder holding it; more than 4096 bytes is refused.
      if (S_ISREG(st.st_mode)) {
        if (st.st_size > 4096) return std::nullopt;
        std::ifstream in(dotgit, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.starts_with("gitdir: ")) return std::nullopt;
        text.erase(0, 8);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) return std::nullopt;
        gitdir = fs::path(text).is_absolute() ? fs::path(text) : cur / text;
      } else if (!S_ISDIR(st.st_mode)) {
        return std::nullopt;
      }
      IndexSeen seen{gitdir / "index", {}, cur, gitdir};
      if (::stat(seen.path.c_str(), &seen.st) != 0 || !S_ISREG(seen.st.st_mode)) return std::nullopt;
      return seen;
    }
    // The root is its own parent, where the walk stops without a repository.
    if (cur == cur.parent_path()) return std::nullopt;
    cur = cur.parent_path();
  }
}

std::optional<fs::path> common_dir(const fs::path& gitdir) {
  // Without commondir the gitdir is its own common folder; a linked gitdir .git/worktrees/w
  // holding "../.." resolves to .git/worktrees/w/../..
  if (absent(gitdir / "commondir")) return gitdir;
  auto text = small_file(gitdir / "commondir");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty() || text->find('\0') != std::string::npos || text->find('\n') != std::string::npos)
    return std::nullopt;
  return fs::path(*text).is_absolute() ? fs::path(*text) : gitdir / *text;
}

std::optional<Layout> places_of(const IndexSeen& seen) {
  // Each of these variables can move the repository's parts or change discovery or settings, so
  // any one being set sends the caller to rev-parse.
  for (const char* name : {"GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"})
    if (config::process_env()(name)) return std::nullopt;
  const auto common = common_dir(seen.gitdir);
  if (!common || !sound_head(seen.gitdir / "HEAD") || !is_folder(*common / "objects") || !is_folder(*common / "refs"))
    return std::nullopt;
  // Both config.worktree locations and the shared config are probed for the words in PLACE_WORDS;
  // an Unknown answer for any of them gives none.
  for (const fs::path& c : {*common / "config", *common / "config.worktree", seen.gitdir / "config.worktree"})
    if (probe_config(c, PLACE_WORDS) == Probe::Unknown) return std::nullopt;
  return Layout{seen.top, seen.path, *common / "objects", std::nullopt, std::nullopt};
}

std::expected<std::optional<std::string>, std::string> head_commit(const fs::path& gitdir, const fs::path& common) {
  // 16u << 20 is 16 MiB, the most of packed-refs read here.
  constexpr size_t MAX_PACKED_REFS = 16u << 20;
  struct stat st {};
  if (::lstat((gitdir / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("HEAD is not a plain file"));
  auto text = small_file(gitdir / "HEAD", 1024);
  if (!text) return std::unexpected(std::string("HEAD cannot be read"));
  if (auto id = id_line(*text)) return std::optional<std::string>(*id);
  std::string_view t = *text;
  // Only "ref: " with one space is read here, which is stricter than sound_head.
  if (!t.starts_with("ref: ")) return std::unexpected(std::string("HEAD is in a form only git reads"));
  t.remove_prefix(5);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  // Only branches under refs/heads/ with plain names are followed, so "ref: refs/heads/main" leads
  // to <common>/refs/heads/main.
  if (!t.starts_with("refs/heads/") || !plain_ref_name(t))
    return std::unexpected("HEAD names " + std::string(t) + ", which only git reads");
  const std::string name(t);
  const fs::path loose = common / name;
  // A loose ref wins over packed-refs, and it must be a plain file holding one id line.
  if (::lstat(loose.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(name + " is not a plain file");
    auto ref = small_file(loose, 256);
    auto id = ref ? id_line(*ref) : std::nullopt;
    if (!id) return std::unexpected(name + " is in a form only git reads");
    return std::optional<std::string>(*id);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(name + " cannot be looked at");
  }
  std::string packed;
  const Whole w = read_whole(AT_FDCWD, (common / "packed-refs").c_str(), MAX_PACKED_REFS, false, packed);
  // Only a Refused read fails; any other result goes on with whatever text is in packed.
  if (w == Whole::Refused) return std::unexpected(std::string("packed-refs is not read here"));
  for (size_t at = 0; at < packed.size();) {
    size_t nl = packed.find('\n', at);
    if (nl == std::string::npos) nl = packed.size();
    const std::string_view line = std::string_view(packed).substr(at, nl - at);
    at = nl + 1;
    const size_t sp = line.find(' ');
    // Lines are "<id> <name>", with the name matched exactly; peeled "^<id>" lines have no space,
    // and the header never equals a branch name.
    if (sp == std::string_view::npos || line.substr(sp + 1) != name) continue;
    auto id = id_line(line.substr(0, sp));
    if (!id) return std::unexpected(name + " is in a form only git reads");
    return std::optional<std::string>(*id);
  }
  return std::optional<std::string>();  // a branch without a commit yet
}

}  // namespace kilnet::git
