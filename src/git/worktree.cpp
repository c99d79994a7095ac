// The tree of a working copy: compared here from the index when it is
// small, else from status's list and the index, else written by git from
// a scratch copy of the index; each faster way says why it declined.
#include "git/git.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "config/owndir.hpp"
#include "config/paths.hpp"
#include "git/changes.hpp"
#include "git/convert.hpp"
#include "git/files.hpp"
#include "git/index.hpp"
#include "git/nested.hpp"
#include "git/places.hpp"
#include "git/runner.hpp"
#include "git/scan.hpp"
#include "git/scratch.hpp"
#include "git/settings.hpp"
#include "git/status.hpp"
#include "git/text.hpp"
#include "util/text.hpp"
#include "util/worker.hpp"

namespace kilnet::git {

namespace {

// The largest index compared here rather than by git (some 50,000 files).
constexpr off_t SCAN_INDEX_BYTES = 4 << 20;

// A path git may refuse to put in an index by name: a component that is
// ".git" in any letters, or a last one that could be ".gitmodules" on
// some file system (a link there is refused), trailing dots and blanks
// aside.
bool update_index_may_skip(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string part(path.substr(at, slash - at));
    for (char& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (part == ".git") return true;
    if (slash == path.size() && (part.starts_with(".gitmodules") || part.starts_with("gitmod"))) return true;
    at = slash + 1;
  }
  return false;
}

// What status and (only when the places are not proven) rev-parse say, run
// at once in dir: the layout and status's raw list. Meanwhile the scratch
// that stopped runs left in `tmp` is swept, and `meanwhile` runs.
struct Survey {
  Layout layout;
  std::string listed;
  bool asked = false;  // rev-parse ran: the layout has HEAD and its tree
};

std::expected<Survey, std::string> survey(const Git& git, const fs::path& dir, const std::optional<IndexSeen>& seen,
                                          std::expected<Running, std::string>&& status_run, const fs::path& tmp,
                                          Stop* stop, const std::function<void()>& meanwhile) {
  if (!status_run) return std::unexpected(status_run.error());
  std::vector<Running> runs;
  runs.push_back(std::move(*status_run));
  std::optional<Layout> places = seen ? places_of(*seen) : std::nullopt;
  if (!places) {
    auto started = start_git(git.program, in_dir(dir, LAYOUT_ARGS), {}, stop);
    if (!started) {
      if (stop) ::kill(-runs[0].pid, SIGKILL);
      bool ignored = false;
      (void)finish_runs(runs, stop, ignored);
      return std::unexpected(started.error());
    }
    runs.push_back(std::move(*started));
  }
  sweep_scratch(tmp);
  if (meanwhile) meanwhile();
  bool stopped = false;
  auto res = finish_runs(runs, stop, stopped);
  if (stopped) return std::unexpected("git " + util::join(STATUS_ARGS, " ") + " was stopped");
  auto listed = output_of(std::move(res[0]), STATUS_ARGS, false);
  if (places) {
    if (!listed) return std::unexpected(listed.error());
    return Survey{std::move(*places), std::move(*listed), false};
  }
  auto layout = parse_layout(std::move(res[1]), LAYOUT_ARGS, true, dir);
  if (!listed) return std::unexpected(layout ? listed.error() : layout.error());
  if (!layout) {
    // No HEAD yet (or one that names no commit): the places alone.
    auto more = git.run_raw(dir, PLACES_ARGS, {}, stop);
    if (!more) return std::unexpected(more.error());
    layout = parse_layout(Captured{0, std::move(*more), {}}, PLACES_ARGS, false, dir);
    if (!layout) return std::unexpected(layout.error());
  }
  return Survey{std::move(*layout), std::move(*listed), true};
}

// The user's index, read while status runs (in the state noted before
// status started), and parsed for the usual object format.
struct IndexRead {
  std::optional<std::string> bytes;
  std::optional<Index> sha1;
  std::optional<Index> other;  // in another format, read when needed
  void take(const IndexSeen& seen) {
    bytes = read_unchanged(seen.path, seen.st);
    if (bytes) sha1 = read_index(*bytes, ObjectFormat::Sha1);
  }
};

// The tree id of the working copy without a scratch index: the index's
// entries with what status listed put in place, the changed files hashed
// here when they are stored as their bytes, else by one git that reads no
// index. Nothing, with the reason in `why`, when git has to do it (the
// index changed meanwhile or is of a form read only by git, a submodule
// at another commit, an embedded repository, an untracked executable
// whose bit git may drop, a tracked file whose stored form depends on the
// index's blob, no HEAD).
std::optional<std::expected<std::string, std::string>> tree_from_index(const Git& git, const Layout& layout,
                                                                       const StatusList& status,
                                                                       const std::optional<IndexSeen>& seen,
                                                                       IndexRead& read, EarlyHasher& early,
                                                                       const Storing& store, Stop* stop,
                                                                       std::string& why) {
  auto decline = [&why](std::string reason) {
    why = std::move(reason);
    return std::nullopt;
  };
  // Before the first commit (no HEAD) only git writes the tree.
  if (!status.head) return decline("there is no commit yet");
  if (!seen || !read.bytes) return decline("the index was not found where git keeps it, or changed while it was read");
  const auto format = format_of_hex(*status.head);
  if (!format) return decline("HEAD is not a commit id git writes");
  // The index read while status ran is the one status compared with: the
  // file git reads is still in the state noted before status started.
  struct stat now {};
  if (::stat(layout.index.c_str(), &now) != 0 || !same_file_state(now, seen->st))
    return decline("the index changed while status ran");
  auto index = *format == ObjectFormat::Sha1 && read.sha1 ? std::move(read.sha1) : read_index(*read.bytes, *format);
  if (!index) return decline("the index is of a form only git reads");

  std::vector<Change> changes;
  changes.reserve(status.listed.size());
  for (const Listed& l : status.listed) {
    if (l.folder) return decline(l.path + " is an embedded repository");
    const fs::path full = layout.top / l.path;
    Change c{l.path};
    if (l.untracked) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return decline(l.path + " changed after status listed it");
      if (S_ISLNK(st.st_mode)) c.mode = 0120000;
      else if (!S_ISREG(st.st_mode)) return decline(l.path + " is neither a file nor a link");
      else if (!(st.st_mode & S_IXUSR)) c.mode = 0100644;
      else if (store.exec_bit) c.mode = 0100755;
      else return decline("a setting may make git store the executable " + l.path + " without its bit");
    } else {
      if (!l.mode) return decline("status gave no mode git writes for " + l.path);
      c.mode = *l.mode;
      c.tracked = true;
    }
    if (c.mode == 0120000) {
      auto id = link_id(full, *format);
      if (!id) return decline(l.path + " changed after status listed it");
      c.oid = *id;
    } else if (c.mode != 0 && c.mode != 0100644 && c.mode != 0100755) {
      return decline("the submodule " + l.path + " moved");  // its commit is git's to read
    }
    changes.push_back(std::move(c));
  }
  std::vector<Change*> files;
  for (auto& c : changes)
    if (c.mode == 0100644 || c.mode == 0100755) files.push_back(&c);
  // Stored as they are on disk (under core.autocrlf alone: those without
  // a CR): hashed here, unless one changes meanwhile.
  if (store.plain_without_cr && !files.empty()) {
    std::vector<std::string> paths;
    for (const Change* c : files) paths.push_back(c->path);
    if (no_attributes_for(layout.top, index->entries, paths)) {
      size_t done = 0;
      for (; done < files.size(); ++done) {
        auto id = file_id(layout.top / files[done]->path, *format, !store.plain_bytes, stop);
        if (!id) break;
        files[done]->oid = *id;
      }
      if (done == files.size()) files.clear();
    }
  }
  // A tracked attributes file gone from the work tree is read from the
  // index by git add, never by hash-object.
  if (!files.empty() && std::ranges::any_of(changes, [](const Change& c) {
        return c.mode == 0 && (c.path == ".gitattributes" || c.path.ends_with("/.gitattributes"));
      }))
    return decline("a tracked .gitattributes is gone, and git would read the index's");
  // git converts line endings of a file with CR LF under text=auto or
  // core.autocrlf only when the index's blob of it holds no CR, which
  // hash-object does not look at: git cat-file shows those blobs while the
  // files are hashed, and where one holds a CR the file is added against a
  // copy of the index instead.
  std::vector<Oid> with_cr;
  uint64_t cr_bytes = 0;
  for (const Change* c : files) {
    if (!c->tracked) continue;
    const auto cr = holds_cr(layout.top / c->path, stop);
    if (stop && stop->stopped()) return std::unexpected(std::string("the key was stopped"));
    if (!cr) return decline(c->path + " changed after status listed it");
    if (!*cr) continue;
    const auto& entries = index->entries;
    const auto at = std::lower_bound(entries.begin(), entries.end(), c->path,
                                     [](const IndexEntry& e, const std::string& p) { return e.path < p; });
    if (at == entries.end() || at->path != c->path || at->provisional)
      return decline("the tracked " + c->path + " has no blob in the index to compare");
    with_cr.push_back(at->oid);
    cr_bytes += at->stat.size;
  }
  if (cr_bytes > CR_CHECK_BYTES) return decline("the changed tracked files with a CR are too large to check here");
  std::expected<void, std::string> hashed = std::unexpected(std::string("the changed files were not hashed"));
  const auto hash = [&] {
    if (auto early_ids = hash_early(early, layout.top, files, *format)) hashed = std::move(*early_ids);
    else hashed = hash_files(git, layout.top, files, *format, stop);
  };
  if (with_cr.empty()) {
    hash();
  } else {
    const auto blobs = index_blobs_hold_cr(git, layout.top, layout.objects, with_cr, stop, hash);
    if (!blobs) return std::unexpected(blobs.error());
    if (*blobs) return decline("a changed tracked file holds a CR and git may store it by the index's blob");
  }
  if (!hashed) return std::unexpected(hashed.error());

  auto tree = tree_with(std::move(changes), *index, *format);
  if (!tree) return decline("the index holds unmerged or intended entries, or a file meets a folder");
  return std::move(*tree);
}

// The ids of the paths the scan looked at, as git stores them, where a
// setting or an attributes file may convert them: links here, files by
// git hash-object, which converts as git add does but for two things it
// reads from the index. A reason instead when one of them may count: the
// index's blob of a changed tracked file with a CR holds a CR too, or a
// tracked attributes file is gone (git add would read the index's).
std::expected<std::vector<Oid>, std::string> ids_by_git(const Git& git, const fs::path& top, const fs::path& objects,
                                                       const std::vector<Looked>& paths, bool auto_text, Stop* stop) {
  std::vector<Change> changes(paths.size());
  std::vector<Change*> files;
  // What the scan found of each file: for a tracked one, the index entry
  // whose blob counts where the working copy holds a CR.
  std::vector<const Looked*> looked_at;
  for (size_t k = 0; k < paths.size(); ++k) {
    const Looked& l = paths[k];
    if (l.mode == 0 && (l.path == ".gitattributes" || l.path.ends_with("/.gitattributes")))
      return std::unexpected("the tracked " + l.path + " is gone, and git would read the index's");
    if (l.mode == 0) continue;
    if (l.mode == 0120000) {
      auto id = link_id(top / l.path, ObjectFormat::Sha1);
      if (!id) return std::unexpected(l.path + " changed while it was read");
      changes[k].oid = *id;
      continue;
    }
    changes[k].path = l.path;
    files.push_back(&changes[k]);
    looked_at.push_back(&l);
  }
  // Many files (after a checkout that rewrote line endings) are shared out
  // among a few parts, each hashing its files (or a git hashing them while
  // the working copies of its tracked ones are read for a CR) and, where
  // one holds a CR, looking at its index blob.
  // (Hashed here, a part costs no process: twice as many, half the size.)
  const size_t PER_PART = auto_text ? 200 : 400, MAX_PARTS = auto_text ? 8 : 4;
  const size_t parts = std::min(MAX_PARTS, 1 + files.size() / PER_PART);
  std::vector<std::string> failed(parts);
  std::vector<unsigned char> cr_found(parts, 0), too_large(parts, 0);
  auto part = [&](size_t p) noexcept {
    try {
      auto slice = [p, parts](const auto& all) {
        using T = std::decay_t<decltype(all)>;
        return T(all.begin() + static_cast<ptrdiff_t>(all.size() * p / parts),
                 all.begin() + static_cast<ptrdiff_t>(all.size() * (p + 1) / parts));
      };
      std::vector<Change*> mine = slice(files);
      const std::vector<const Looked*> looked = slice(looked_at);
      std::expected<void, std::string> hashed = std::unexpected(std::string("the changed files were not hashed"));
      std::vector<Oid> blobs;
      uint64_t cr_bytes = 0;
      auto note_cr = [&](const Looked* l) {
        if (!l->entry) return;
        blobs.push_back(l->entry->oid);
        cr_bytes += l->entry->stat.size;
      };
      // Under text=auto alone the files are converted and hashed here as
      // git would, each read once; any that cannot be leaves the part to
      // git.
      bool here = auto_text;
      for (size_t i = 0; here && i < mine.size(); ++i) {
        bool cr = false;
        const auto id = auto_text_id(top / mine[i]->path, ObjectFormat::Sha1, stop, &cr);
        if (!id) here = false;
        else mine[i]->oid = *id;
        if (id && cr) note_cr(looked[i]);
      }
      std::optional<util::Worker<void>> beside;
      if (here) {
        hashed = {};
      } else {
        blobs.clear();
        cr_bytes = 0;
        beside.emplace([&] { return hash_files(git, top, mine, ObjectFormat::Sha1, stop); },
                       util::Thrown{.prefix = "hashing failed: "});
        for (const Looked* l : looked) {
          if (!l->entry) continue;
          const auto cr = holds_cr(top / l->path, stop);
          if (!cr) {
            failed[p] = l->path + " changed while it was read";
            break;
          }
          if (*cr) note_cr(l);
        }
      }
      if (cr_bytes > CR_CHECK_BYTES / parts) {
        too_large[p] = 1;
      } else if (failed[p].empty() && !blobs.empty()) {
        const auto held = index_blobs_hold_cr(git, top, objects, blobs, stop, {}, std::max<size_t>(1, 8 / parts));
        if (!held) failed[p] = held.error();
        else cr_found[p] = *held;
      }
      if (beside) hashed = std::move(*beside).get();
      if (failed[p].empty() && !cr_found[p] && !too_large[p] && !hashed) failed[p] = hashed.error();
    } catch (const std::exception& e) {
      failed[p] = std::string("hashing failed: ") + e.what();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t p = 1; p < parts; ++p) {
    try {
      helpers.emplace_back(part, p);
    } catch (...) {
      failed[p] = "no thread could be started to hash the files";
    }
  }
  part(0);
  for (auto& h : helpers) h.join();
  for (size_t p = 0; p < parts; ++p)
    if (cr_found[p]) return std::unexpected(std::string("a changed tracked file holds a CR and git may store it by the index's blob"));
  for (size_t p = 0; p < parts; ++p)
    if (too_large[p]) return std::unexpected(std::string("the changed tracked files with a CR are too large to check here"));
  for (const std::string& why : failed)
    if (!why.empty()) return std::unexpected(why);
  std::vector<Oid> ids;
  ids.reserve(changes.size());
  for (Change& c : changes) ids.push_back(c.oid);
  return ids;
}

// The tree of the working copy found without running git: the index is
// small, read here, and the scan compares it with the files; the few that
// may have changed are hashed here, or by git where a setting or an
// attributes file may convert them. A reason instead when git must look
// (see scan_work_tree), when a setting or variable may change what git
// compares or ignores, or when the index changed meanwhile.
std::expected<WorkTree, std::string> tree_here(const Git& git, const IndexSeen& seen, Stop* stop) {
  const std::string& program = git.program;
  auto decline = [](std::string why) { return std::unexpected(std::move(why)); };
  if (!git_variables_plain()) return decline("a variable of git's may change what status finds");
  if (!user_paths_absolute()) return decline("a path git takes from the environment is relative");
  const auto places = places_of(seen);
  if (!places) return decline("a setting or variable may move the repository's parts");
  StatusSettings settings;
  const Storing store = storing(seen.gitdir, program, &settings);
  if (!settings.plain) return decline("a setting may change what status compares or lists");
  if (!store.exec_bit) return decline("a setting may make git store a new file without its executable bit");
  // The user's ignore file: the one the settings name, else the default.
  const ExcludesSetting& named = settings.excludes;
  if (named.elsewhere || named.named > 1 || (named.named == 1 && !named.path))
    return decline("the user's ignore file is named in a way only git reads");
  auto head = head_commit(seen.gitdir, places->objects.parent_path());
  if (!head) return decline(head.error());
  const auto bytes = read_unchanged(seen.path, seen.st);
  if (!bytes) return decline("the index changed while it was read");
  auto index = read_index(*bytes, ObjectFormat::Sha1);
  if (!index) return decline("the index is of a form only git reads");

  ScanRules rules{seen.top, seen.st, {places->objects.parent_path() / "info" / "exclude"}, stop};
  const std::string xdg = env_text("XDG_CONFIG_HOME"), home = env_text("HOME");
  if (named.path) rules.exclude_files.push_back(*named.path);
  else if (!xdg.empty()) rules.exclude_files.push_back(fs::path(xdg) / "git" / "ignore");
  else if (!home.empty()) rules.exclude_files.push_back(fs::path(home) / ".config" / "git" / "ignore");
  auto scan = scan_work_tree(*index, rules);
  if (!scan) return decline(scan.error());

  // Files are read as git stores them only where nothing converts them;
  // elsewhere git hashes them.
  const auto regular = [](const Looked& l) { return l.mode == 0100644 || l.mode == 0100755; };
  std::string by_git;
  if (std::ranges::any_of(scan->paths, regular)) {
    if (!store.plain_without_cr) by_git = "a setting may convert what git stores";
    else if (scan->attributes || std::ranges::any_of(index->entries, [](const IndexEntry& e) {
               return e.path == ".gitattributes" || e.path.ends_with("/.gitattributes");
             }))
      by_git = "an attributes file may convert what git stores";
  }
  std::optional<std::vector<Oid>> ids;
  if (by_git.empty()) {
    ids = ids_of(seen.top, scan->paths, !store.plain_bytes, stop);
    if (stop && stop->stopped()) return decline("the scan was stopped");
    if (!ids) by_git = "a changed file holds a CR that a setting may convert, or changed while it was read";
  }
  bool auto_text = false;
  if (!by_git.empty() && store.plain_bytes) {
    std::vector<std::string> files;
    for (const Looked& l : scan->paths)
      if (regular(l)) files.push_back(l.path);
    auto_text = only_auto_text_for(seen.top, index->entries, files);
  }
  if (!by_git.empty()) {
    auto hashed = ids_by_git(git, seen.top, places->objects, scan->paths, auto_text, stop);
    if (!hashed) return decline(by_git + "; " + hashed.error());
    ids = std::move(*hashed);
  }
  std::vector<Change> changes;
  for (size_t k = 0; k < scan->paths.size(); ++k) {
    const Looked& l = scan->paths[k];
    Change c{l.path, l.mode, (*ids)[k]};
    if (l.entry && l.entry->mode == c.mode && l.entry->oid == c.oid) continue;  // the same after all
    changes.push_back(std::move(c));
  }
  struct stat now {};
  if (::stat(seen.path.c_str(), &now) != 0 || !same_file_state(now, seen.st))
    return decline("the index changed while the work tree was compared");
  auto tree = tree_with(std::move(changes), *index, ObjectFormat::Sha1);
  if (!tree) return decline("a file meets a folder of the index's");
  if (!by_git.empty())
    return WorkTree{seen.top, std::move(*tree), std::move(*head), "hashed",
                    (auto_text ? "compared here, text=auto hashed here: " : "compared here, git hashing: ") + by_git};
  return WorkTree{seen.top, std::move(*tree), std::move(*head), "here", {}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Status started ahead

struct StatusAhead::State {
  fs::path dir;
  Stop* stop = nullptr;
  timespec started{};
  std::optional<IndexSeen> seen;
  // Not started: the scan here is tried first.
  bool here = false;
  std::string why_not_here;
  std::expected<Running, std::string> run = std::unexpected(std::string());
  ~State() {
    if (!run) return;
    ::kill(stop ? -run->pid : run->pid, SIGKILL);
    std::vector<Running> runs;
    runs.push_back(std::move(*run));
    bool ignored = false;
    (void)finish_runs(runs, stop, ignored);
  }
};

StatusAhead::StatusAhead() = default;
StatusAhead::StatusAhead(StatusAhead&&) noexcept = default;
StatusAhead& StatusAhead::operator=(StatusAhead&&) noexcept = default;
StatusAhead::~StatusAhead() = default;

StatusAhead Git::start_status(const fs::path& dir, Stop* stop) const {
  StatusAhead ahead;
  ahead.state_ = std::make_unique<StatusAhead::State>();
  auto& st = *ahead.state_;
  st.dir = dir;
  st.stop = stop;
  // The index's state before status reads it: the same state once status
  // has ended proves that status compared with this index. status reads
  // it without writing it (no optional locks).
  st.started = wall_clock();
  st.seen = index_before(dir);
  // An index of up to some 50,000 files is compared here, and git started
  // only if the scan cannot decide; a larger one is git's at once (it may
  // keep what it found last time, in an untracked cache).
  st.here = st.seen && st.seen->st.st_size <= SCAN_INDEX_BYTES;
  if (st.here) return ahead;
  st.why_not_here = !st.seen ? "compared here: declined, the index was not found beside the first .git"
                             : "compared here: declined, the index is too large";
  if (stop && stop->stopped()) st.run = std::unexpected("git " + util::join(STATUS_ARGS, " ") + " was stopped");
  else st.run = start_git(program, in_dir(dir, STATUS_ARGS), {}, stop);
  return ahead;
}

// ---------------------------------------------------------------------------
// The steps of work_tree

namespace {

// Why each faster way declined, for whoever wonders why a key was slow.
void note(std::string& declined, const std::string& why) {
  if (!declined.empty()) declined += "; ";
  declined += why;
}

std::unexpected<std::string> status_stopped() {
  return std::unexpected("git " + util::join(STATUS_ARGS, " ") + " was stopped");
}

// The folder for scratch, made private (only this user can put anything
// there), as an absolute path: git resolves the paths it is given from
// the work tree, not from our working directory.
std::expected<fs::path, std::string> scratch_folder(const fs::path& tmp) {
  std::error_code ec;
  if (auto e = config::own_dir(tmp)) return std::unexpected(*e);
  fs::path dir = fs::absolute(tmp, ec);
  if (ec) return std::unexpected("cannot create " + tmp.string() + ": " + ec.message());
  return dir;
}

// The tree compared here, when the scan decides; when it declines (its
// reason in `declined`), nothing, and status is started after all.
std::optional<std::expected<WorkTree, std::string>> compared_here(const Git& git, StatusAhead::State& st,
                                                                  const fs::path& scratch_dir, Stop* stop,
                                                                  std::string& declined) {
  using Answer = std::expected<WorkTree, std::string>;
  if (stop && stop->stopped()) return Answer(status_stopped());
  auto found = tree_here(git, *st.seen, stop);
  if (found) {
    sweep_scratch(scratch_dir);
    return found;
  }
  declined = "compared here: declined, " + found.error();
  st.here = false;
  if (stop && stop->stopped()) return Answer(status_stopped());
  st.started = wall_clock();
  st.seen = index_before(st.dir);
  st.run = start_git(git.program, in_dir(st.dir, STATUS_ARGS), {}, stop);
  return std::nullopt;
}

// What is learned while git looks: are files stored as their bytes? (If
// not, git hashes the changed ones, and its hasher starts now.) And the
// index, read as status reads it.
struct Meanwhile {
  EarlyHasher early;
  Storing store;
  IndexRead index;
};

void learn_meanwhile(const Git& git, const std::optional<IndexSeen>& seen, Stop* stop, Meanwhile& m) {
  if (!seen) return;
  m.store = storing(seen->gitdir, git.program);
  if (!m.store.plain_without_cr) m.early.begin(git, stop);
  m.index.take(*seen);
}

// The index status compared with, read here in the format of HEAD's ids;
// none when it was not read, is not the one git reads (still in the state
// noted before status started) or is of a form only git reads.
const Index* index_of(IndexRead& read, const std::optional<IndexSeen>& seen, const Layout& layout,
                      const std::optional<std::string>& head) {
  struct stat now {};
  if (!read.bytes || !seen || ::stat(layout.index.c_str(), &now) != 0 || !same_file_state(now, seen->st))
    return nullptr;
  const auto format = head ? format_of_hex(*head) : std::optional<ObjectFormat>(ObjectFormat::Sha1);
  if (!format) return nullptr;
  if (*format == ObjectFormat::Sha1) return read.sha1 ? &*read.sha1 : nullptr;
  if (!read.other) read.other = read_index(*read.bytes, *format);
  return read.other ? &*read.other : nullptr;
}

// HEAD's tree, when nothing differs from the commit that status compared
// with and it is the one whose tree rev-parse gave (HEAD did not move in
// between).
std::optional<std::string> unchanged_head_tree(const StatusList& status, const Layout& layout) {
  if (status.differs || !status.head || status.head != layout.head || !layout.head_tree) return std::nullopt;
  return layout.head_tree;
}

// An index that only git reads: HEAD's tree, when nothing differs from it,
// from a rev-parse asked now (its answer replaces `layout`).
std::optional<std::expected<std::string, std::string>> head_tree_asked(const Git& git, const fs::path& dir,
                                                                       const StatusList& status, Layout& layout,
                                                                       Stop* stop) {
  if (status.differs || !status.head) return std::nullopt;
  auto asked = layout_of(git, dir, stop);
  if (!asked) return std::unexpected(asked.error());
  layout = std::move(*asked);
  if (auto tree = unchanged_head_tree(status, layout)) return std::move(*tree);
  return std::nullopt;
}

// git's settings for a scratch index: the copy's path, new objects in the
// scratch folder, the repository's objects (and any others named) read.
EnvPairs scratch_env(const KeyScratch& scratch, const Layout& layout) {
  std::string alternates = layout.objects.string();
  if (auto more = config::env_nonempty(config::process_env(), "GIT_ALTERNATE_OBJECT_DIRECTORIES"))
    alternates += ":" + *more;
  return EnvPairs{{"GIT_INDEX_FILE", (scratch.dir / "index").string()},
                  {"GIT_OBJECT_DIRECTORY", (scratch.dir / "objects").string()},
                  {"GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates}};
}

// status asked again, of the scratch copy of the index.
std::expected<StatusList, std::string> status_of_copy(const Git& git, const fs::path& top, const EnvPairs& env,
                                                      Stop* stop) {
  auto again = git.run_raw(top, STATUS_ARGS, env, stop);
  if (!again) return std::unexpected(again.error());
  return read_status(*again);
}

// The tree after `git add -A` on the scratch index.
std::expected<std::string, std::string> added_by_git(const Git& git, const fs::path& top, const EnvPairs& env,
                                                     Stop* stop) {
  if (auto added = git.run(top, {"add", "-A", "--", ":/"}, env, stop); !added) return std::unexpected(added.error());
  return git.run(top, {"write-tree"}, env, stop);
}

// The tree after the listed paths are updated in the scratch index, their
// contents hashed without being stored.
std::expected<std::string, std::string> updated_by_git(const Git& git, const fs::path& top,
                                                       const std::vector<std::string>& paths, const EnvPairs& env,
                                                       Stop* stop) {
  const std::vector<std::string> head{"update-index", "--add", "--remove", "--info-only", "--"};
  for (size_t i = 0; i < paths.size();) {
    std::vector<std::string> args = head;
    for (size_t bytes = 0; i < paths.size() && (bytes == 0 || bytes + paths[i].size() < ARG_BATCH_BYTES); ++i) {
      bytes += paths[i].size() + 1;
      args.push_back(paths[i]);
    }
    if (auto r = git.run(top, args, env, stop); !r) return std::unexpected(r.error());
  }
  return git.run(top, {"write-tree", "--missing-ok"}, env, stop);
}

// The tree written by git from a scratch copy of the index, with what
// status listed put in.
std::expected<WorkTree, std::string> tree_by_git(const Git& git, const Layout& layout, StatusList status,
                                                 timespec started, const fs::path& scratch_dir, Stop* stop,
                                                 const std::string& declined) {
  KeyScratch scratch;
  if (auto made = make_key_scratch(scratch_dir, scratch); !made) return std::unexpected(made.error());
  auto copied = copy_index(layout.index, scratch.dir / "index", started);
  if (!copied) return std::unexpected(copied.error());
  const EnvPairs env = scratch_env(scratch, layout);
  const fs::path& top = layout.top;
  // An index that changed while status ran (or too recently to tell) may
  // not be the one status compared with: ask again, of the copy.
  if (!*copied) {
    auto again = status_of_copy(git, top, env, stop);
    if (!again) return std::unexpected(again.error());
    status = std::move(*again);
  }
  // update-index passes over a path it would not check out (a link named
  // .gitmodules, a folder named .git in other letters) and keeps the old
  // entry, where add stores it or fails: git adds those itself.
  if (std::ranges::any_of(status.paths, update_index_may_skip)) {
    auto tree = added_by_git(git, top, env, stop);
    if (!tree) return std::unexpected(tree.error());
    return WorkTree{top, std::move(*tree), status.head, "git add", declined};
  }
  auto tree = updated_by_git(git, top, status.paths, env, stop);
  if (!tree) return std::unexpected(tree.error());
  return WorkTree{top, std::move(*tree), status.head, "git", declined};
}

}  // namespace

std::expected<WorkTree, std::string> Git::work_tree(const fs::path& dir, const fs::path& tmp, Stop* stop) const {
  return work_tree(start_status(dir, stop), tmp, stop);
}

std::expected<WorkTree, std::string> Git::work_tree(StatusAhead ahead, const fs::path& tmp, Stop* stop) const {
  if (!ahead.state_) return std::unexpected(std::string("git status was not started"));
  StatusAhead::State& st = *ahead.state_;
  std::string declined = st.why_not_here;
  const auto scratch_dir = scratch_folder(tmp);
  if (!scratch_dir) return std::unexpected(scratch_dir.error());
  if (st.here) {
    if (auto found = compared_here(*this, st, *scratch_dir, stop, declined)) return std::move(*found);
  }

  Meanwhile meanwhile;
  if (st.seen) meanwhile.early.dir = st.seen->top;
  auto first = survey(*this, st.dir, st.seen, std::exchange(st.run, std::unexpected(std::string())), *scratch_dir,
                      stop, [&] { learn_meanwhile(*this, st.seen, stop, meanwhile); });
  if (!first) return std::unexpected(first.error());
  Layout& layout = first->layout;
  auto read = read_status(first->listed);
  if (!read) return std::unexpected(read.error());
  StatusList status = std::move(*read);
  if (!first->asked) layout.head = status.head;
  // The repositories inside, whose files the tree leaves out.
  WorkTree inner;
  const Index* index = index_of(meanwhile.index, st.seen, layout, status.head);
  if (auto found = inner_repositories(*this, layout.top, status.listed, index, stop, inner); !found)
    return std::unexpected(found.error());
  auto with_inner = [&inner](WorkTree wt) {
    wt.submodules = std::move(inner.submodules);
    wt.embedded = std::move(inner.embedded);
    return wt;
  };

  if (auto tree = unchanged_head_tree(status, layout)) {
    meanwhile.early.drop();
    return with_inner(WorkTree{layout.top, std::move(*tree), status.head, "status", declined});
  }
  // The index as status saw it, with the few listed paths put in place.
  std::string why;
  if (auto tree = tree_from_index(*this, layout, status, st.seen, meanwhile.index, meanwhile.early, meanwhile.store,
                                  stop, why)) {
    if (!*tree) return std::unexpected(tree->error());
    return with_inner(WorkTree{layout.top, std::move(**tree), status.head, "status", declined});
  }
  note(declined, "from status's list: declined, " + why);
  if (!first->asked) {
    if (auto tree = head_tree_asked(*this, st.dir, status, layout, stop)) {
      if (!*tree) return std::unexpected(tree->error());
      meanwhile.early.drop();
      return with_inner(WorkTree{layout.top, std::move(**tree), status.head, "status", declined});
    }
  }
  meanwhile.early.drop();
  auto wt = tree_by_git(*this, layout, std::move(status), st.started, *scratch_dir, stop, declined);
  if (!wt) return wt;
  return with_inner(std::move(*wt));
}

}  // namespace kilnet::git
