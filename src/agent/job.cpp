// One remote job on a node, in the order its steps happen.
#include "agent/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <set>

#include "agent/env.hpp"
#include "agent/finish.hpp"
#include "agent/info.hpp"
#include "agent/xcode.hpp"
#include "localbuild/plan.hpp"
#include "config/owndir.hpp"
#include "config/variables.hpp"
#include "util/errno.hpp"
#include "util/filelock.hpp"
#include "util/saturating.hpp"
#include "exec/exec.hpp"
#include "exec/hang.hpp"
#include "exec/summary.hpp"
#include "git/git.hpp"
#include "git/snapshot.hpp"
#include "node/mirror.hpp"
#include "platform/tree.hpp"
#include "slots/fsslots.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::agent {

namespace fa = proto::from_agent;
using Clock = std::chrono::steady_clock;

std::vector<Source> sources(const proto::RunSpec& spec) {
  std::vector<Source> out{{spec.repo, spec.commit, spec.main_path}};
  for (const auto& s : spec.siblings) out.push_back({s.repo, s.commit, s.path});
  return out;
}

std::optional<std::vector<std::string>> plain_parts(std::string_view text) {
  if (text.starts_with('/') || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (piece == "." && first && !text.empty()) return std::nullopt;  // a leading "." piece
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    if (!piece.empty()) first = false;
    start = end + 1;
  }
  return parts;
}

std::vector<Source> checkout_order(std::vector<Source> srcs) {
  auto depth = [](const Source& s) { return plain_parts(s.path).value_or(std::vector<std::string>{}).size(); };
  std::stable_sort(srcs.begin(), srcs.end(), [&](const Source& a, const Source& b) { return depth(a) < depth(b); });
  return srcs;
}

std::optional<std::string> validate(const proto::RunSpec& spec) {
  auto quoted = [](std::string_view text) { return util::quoted(text); };
  if (!util::valid_id(spec.job_id)) return "bad job id " + quoted(spec.job_id);
  if (!node::valid_repo_id(spec.repo)) return "bad repository id " + quoted(spec.repo);
  if (!git::valid_commit(spec.commit)) return "bad commit " + quoted(spec.commit);
  if (spec.refname != "refs/kilnet/" + spec.job_id) return "bad ref " + quoted(spec.refname);
  if (!plain_parts(spec.subdir)) return "bad directory " + quoted(spec.subdir);
  if (spec.argv.empty()) return std::string("empty command");
  if (spec.lock && !util::valid_id(*spec.lock)) return std::string("bad lock name");
  std::map<std::string, std::string> commits{{spec.repo, spec.commit}};
  for (const auto& s : spec.siblings) {
    if (!node::valid_repo_id(s.repo) || !git::valid_commit(s.commit))
      return "bad sibling " + quoted(s.repo) + " @ " + quoted(s.commit);
    auto [it, fresh] = commits.emplace(s.repo, s.commit);
    if (!fresh && it->second != s.commit) return "repository " + quoted(s.repo) + " is listed at two commits";
  }
  const auto srcs = sources(spec);
  std::vector<std::vector<std::string>> layouts;
  for (const auto& s : srcs) {
    auto parts = s.path.empty() ? std::nullopt : plain_parts(s.path);
    if (!parts || parts->empty()) return "bad layout path " + quoted(s.path);
    layouts.push_back(std::move(*parts));
  }
  for (size_t i = 0; i < layouts.size(); ++i)
    for (size_t j = i + 1; j < layouts.size(); ++j)
      if (layouts[i] == layouts[j]) return "two repositories at " + quoted(srcs[i].path);
  return std::nullopt;
}

namespace {

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.string()); }

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path p = base;
  for (const auto& x : parts) p /= x;
  return p;
}

std::string rel_text(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return util::lossy_utf8(out);
}

// lstat: 0 missing, 1 real folder, 2 link, 3 something else.
int kind_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return 2;
  return S_ISDIR(st.st_mode) ? 1 : 3;
}

// A checkout below a symbolic link (tracked by a repository checked out
// earlier, or left by an earlier job) would clear and fill a folder outside
// the data folder: every existing component must be a real folder.
std::optional<std::string> unsafe_component(const fs::path& slot, const std::vector<std::string>& parts) {
  fs::path cur = slot;
  for (size_t i = 0; i < parts.size(); ++i) {
    cur /= parts[i];
    switch (kind_of(cur)) {
      case 0:
        return std::nullopt;
      case 2:
        return rel_text(parts, i + 1) + " is a symbolic link";
      case 3:
        return rel_text(parts, i + 1) + " is not a folder";
    }
  }
  return std::nullopt;
}

bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// A reused slot still holds what earlier jobs with other layouts checked out:
// a sibling this order does not send would be built from an old commit. Every
// entry of the slot, and of the folders on the way to a layout path that no
// repository owns, that is not on this job's layout goes.
std::optional<std::string> clear_slot(const fs::path& slot, const std::vector<std::vector<std::string>>& layouts) {
  if (kind_of(slot) != 1) {
    if (auto r = platform::remove_tree(slot); !r) return text_of(slot) + ": " + r.error();
  }
  if (auto e = config::own_dir(slot)) return *e;
  std::set<std::vector<std::string>> folders;
  for (const auto& l : layouts)
    for (size_t n = 0; n < l.size(); ++n) folders.emplace(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
  for (const auto& f : folders) {
    bool owned = std::any_of(layouts.begin(), layouts.end(), [&](const auto& l) { return is_prefix(l, f); });
    if (owned) continue;  // a repository's own folder: its checkout cleans it
    const fs::path dir = join(slot, f);
    if (unsafe_component(slot, f) || kind_of(dir) != 1) continue;
    std::set<std::string> keep;
    for (const auto& l : layouts)
      if (l.size() > f.size() && is_prefix(f, l)) keep.insert(l[f.size()]);
    // What is not on the layout goes; so does a link or file where the
    // layout needs a folder (removing a link never touches its target).
    for (const auto& name : list_names(dir)) {
      if (keep.count(name) && kind_of(dir / name) == 1) continue;
      if (auto r = platform::remove_tree(dir / name); !r) return text_of(dir / name) + ": " + r.error();
    }
  }
  return std::nullopt;
}

// The job's TMPDIR lives in a folder every local user can write to, under a
// name that follows from the job id, which every local user can read in the
// push's command line: someone else may have made it (or a link by that
// name) first. What is not a real folder of this user is never used nor
// followed: the job takes a spare name of the same form instead. The folder
// is made 0700; one that exists is taken only when it is a real folder of
// this user.
std::expected<fs::path, std::string> own_tmp(const node::Dirs& dirs, std::string_view job) {
  constexpr int kTries = 16;
  fs::path tmp = dirs.tmp(job);
  std::error_code ec;
  if (tmp.has_parent_path()) fs::create_directories(tmp.parent_path(), ec);
  for (int i = 0; i < kTries; ++i, tmp = node::spare_tmp()) {
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(text_of(tmp) + ": " + util::errno_text(errno));
    int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ours) ::fchmod(fd, 0700);
    ::close(fd);
    if (ours) return tmp;
  }
  return std::unexpected(fmt::format("{}: no name for the job's temporary folder is free of other users' files "
                                     "after {} tries",
                                     text_of(node::system_tmp()), kTries));
}

// The key a worktree slot's lock file names in its note. The note says
// which agent holds the slot and, once the job's build runs, the build's
// process group, as a build slot's note does.
std::string slot_key(const std::string& repo, uint32_t n) { return fmt::format("worktree:{}/s{}", repo, n); }

// Takes the first free worktree slot of the repository, without waiting.
// A slot's lock goes with its agent, but the build that agent started may
// run on in the slot's folder: it is stopped (and the stop told to `say`)
// before the slot is used again.
std::expected<std::pair<uint32_t, util::FileLock>, std::string> take_slot(
    const node::Dirs& dirs, const std::string& repo, const proto::AcquireReq& holder, std::string_view held,
    const std::function<void(const std::string&)>& say) {
  for (uint32_t n = 0; n < SLOTS; ++n) {
    const fs::path path = dirs.slot_lock(repo, n);
    auto lock = util::FileLock::open(path, O_RDWR | O_CREAT, 0666);
    if (!lock) return std::unexpected(text_of(path) + ": " + lock.error());
    if (!lock->try_exclusive()) continue;
    slots::fsslots::stop_left_running(lock->fd(), say);
    slots::fsslots::hold_file(lock->fd(), slot_key(repo, n), holder, 0, held);
    return std::make_pair(n, std::move(*lock));
  }
  return std::unexpected(fmt::format("all {} worktree slots of {} are busy", SLOTS, repo));
}

// Folders no longer used by anything in this system, removed with every job.
void drop_old_folders(const fs::path& work) {
  for (const auto& name : list_names(work)) {
    const std::string text = util::lossy_utf8(name);
    if (!text.starts_with('w') || !util::parse_u32(std::string_view(text).substr(1))) continue;
    if (kind_of(work / name) == 1) (void)platform::remove_tree(work / name);
  }
}

uint64_t ms_since(Clock::time_point t) {
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count()));
}

// The parts of the job that live until it returns; their lock files are
// closed last.
struct Job {
  const config::Config& cfg;
  const node::Dirs& dirs;
  const proto::RunSpec& spec;
  Input& input;
  Writer& w;
  CancelCheck cancel;
  std::string node = cfg.local_name();
  git::Git git{git::git_program()};
  util::FileLock slot_lock;
  util::FileLock spm_lock;
  uint32_t n = 0;
  fs::path slot, workdir, target, tmp;
  bool checked_out = false;
  bool tmp_ours = false;  // made or accepted as this user's: clean-up may remove it

  Job(const config::Config& c, const node::Dirs& d, const proto::RunSpec& s, Input& in, Writer& wr)
      : cfg(c), dirs(d), spec(s), input(in), w(wr), cancel(in) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Whatever way the job returns, nothing of it is left for the slot's next
  // holder to stop (an agent that dies leaves its note as it stands).
  ~Job() {
    if (slot_lock.fd() >= 0) slots::fsslots::free_file(slot_lock.fd());
  }

  // A note to the requester, on the build's standard error.
  void say(const std::string& line) { send_data(w, 2, fmt::format("kilnet[{}]: {}\n", node, line)); }

  // A refusal: the requester reads the text; what the job left in the
  // mirrors and the temporary folder goes with it.
  int refuse(const std::string& text) {
    if (checked_out)
      cleanup(dirs, spec, n, tmp_ours ? tmp : fs::path());
    else
      drop_job_ref(dirs, spec);
    fail(w, text);
    return 2;
  }

  int run();
  std::optional<std::string> mirrors_and_disk();
  std::optional<std::string> checkout(const std::vector<Source>& srcs);
  int build(localbuild::Plan plan, std::vector<std::string> notes, const EnvList& env);
};

std::optional<std::string> Job::mirrors_and_disk() {
  if (!git::has_commit(git, dirs.mirror(spec.repo), spec.commit))
    return fmt::format("{} does not have commit {} in its mirror (the push did not arrive)", node, spec.commit);
  auto free = free_gib_near(dirs.data);
  if (free && cfg.local.min_free_gib && std::floor(*free) < static_cast<double>(*cfg.local.min_free_gib))
    return fmt::format("{} is low on disk: {:.1f} GiB free, minimum {} GiB \u2014 not taking jobs", node, *free,
                       *cfg.local.min_free_gib);
  // Each repository and commit is asked once (the main one was just now).
  std::set<std::pair<std::string, std::string>> asked{{spec.repo, spec.commit}};
  for (const auto& s : sources(spec))
    if (asked.emplace(s.repo, s.commit).second && !git::has_commit(git, dirs.mirror(s.repo), s.commit))
      return fmt::format("{} does not have {} @ {} (the push did not arrive)", node, s.repo, s.commit);
  // A push that landed before its session held the mirror may have lost
  // its ref to another session's sweep; the objects are here, and from now
  // on the running job keeps the ref.
  for (const auto& [repo, commit] : asked) {
    const fs::path mirror = dirs.mirror(repo);
    std::error_code ec;
    if (!fs::exists(mirror / spec.refname, ec)) (void)git.run(mirror, {"update-ref", spec.refname, commit});
  }
  return std::nullopt;
}

std::optional<std::string> Job::checkout(const std::vector<Source>& srcs) {
  std::string detail;
  for (const auto& s : srcs) detail += (detail.empty() ? "" : ", ") + s.path + " @ " + s.commit.substr(0, 12);
  send(w, fa::Phase{"checkout", detail});
  for (const auto& s : checkout_order(srcs)) {
    const auto parts = *plain_parts(s.path);
    auto failed = [&](const std::string& why) {
      return fmt::format("checkout of {} on {} failed: {}", s.path, node, why);
    };
    if (auto bad = unsafe_component(slot, parts)) return failed(*bad);
    if (auto r = node::prepare_worktree(git, dirs.mirror(s.repo), join(slot, parts), s.commit); !r)
      return failed(r.error());
  }
  return std::nullopt;
}

int Job::run() {
  if (auto bad = validate(spec)) {
    fail(w, *bad);  // nothing of this order can be trusted to clean up after
    return 2;
  }
  if (auto bad = mirrors_and_disk()) return refuse(*bad);

  // The worktree slot.
  const fs::path work = dirs.work(spec.repo);
  std::error_code ec;
  // Everything under the data folder is private, as the state folder is:
  // mirrors hold snapshots of uncommitted work.
  if (auto e = config::own_dir(work)) return refuse(*e);
  if (kind_of(work) != 1) return refuse(text_of(work) + ": not a folder");
  drop_old_folders(work);
  proto::AcquireReq holder;
  holder.pid = static_cast<uint32_t>(::getpid());
  holder.label = spec.requester;
  holder.cwd = text_of(work);
  holder.command = util::clip(util::join(spec.argv, " "), 200);
  auto taken = take_slot(dirs, spec.repo, holder, spec.job_id, [this](const std::string& line) { say(line); });
  if (!taken) return refuse(taken.error());
  n = taken->first;
  slot_lock = std::move(taken->second);
  slot = dirs.slot(spec.repo, n);

  // Checkout.
  const auto srcs = sources(spec);
  std::vector<std::vector<std::string>> layouts;
  for (const auto& s : srcs) layouts.push_back(*plain_parts(s.path));
  if (auto bad = clear_slot(slot, layouts)) return refuse(*bad);
  // The mirrors forget the worktrees removed above (and in the old folders).
  std::set<std::string> pruned;
  for (const auto& s : srcs)
    if (pruned.insert(s.repo).second) (void)git.run(dirs.mirror(s.repo), {"worktree", "prune"});
  if (auto bad = checkout(srcs)) return refuse(*bad);
  checked_out = true;

  // Working directory, caches, environment.
  const fs::path main = join(slot, layouts.front());
  workdir = join(main, *plain_parts(spec.subdir));
  if (!fs::is_directory(workdir, ec))
    return refuse(fmt::format("{} does not exist at {}", spec.subdir, spec.commit.substr(0, 12)));
  {
    auto real_slot = fs::canonical(slot, ec);
    auto real_dir = fs::canonical(workdir, ec);
    auto rel = real_dir.lexically_relative(real_slot);
    if (ec || rel.empty() || *rel.begin() == "..")
      return refuse("bad directory " + util::quoted(spec.subdir) + ": it leads outside the checkout");
  }
  target = dirs.target(spec.repo, n);
  if (auto e = config::own_dir(target)) return refuse(*e);
  auto made = own_tmp(dirs, spec.job_id);
  if (!made) return refuse(made.error());
  tmp = std::move(*made);
  tmp_ours = true;
  node::write_stamp(target);
  const EnvList env = job_env(cfg, dirs, spec, target, tmp);

  auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : env)
      if (k == name) return v;
    return std::nullopt;
  };
  auto plan = localbuild::plan(spec.argv, workdir, lookup, spec.lock, std::nullopt);
  std::vector<std::string> notes;
  if (plan.xcode_builds()) {
    const fs::path spm_lock_path = dirs.packages_lock();
    auto lock = node::lock_file(spm_lock_path);
    if (!lock) return refuse(text_of(spm_lock_path) + ": " + lock.error());
    if (auto r = lock->shared(); !r) return refuse(text_of(spm_lock_path) + ": " + r.error());
    spm_lock = std::move(*lock);
    const fs::path dd = dirs.derived_data(spec.repo, n), spm = dirs.packages();
    for (const auto& dir : {dd, spm}) {
      if (auto e = config::own_dir(dir)) return refuse(*e);
      node::write_stamp(dir);
    }
    auto job_argv = xcode_job_argv(
        plan, text_of(dd), text_of(spm), cfg.local.signing.value_or(config::Signing::Native));
    plan.argv = std::move(job_argv.argv);
    notes = std::move(job_argv.notes);
    if (!notes.empty()) {
      std::string detail;
      for (const auto& x : notes) detail += (detail.empty() ? "" : "; ") + x;
      send(w, fa::Phase{"xcode", detail});
    }
  }
  return build(std::move(plan), std::move(notes), env);
}

int Job::build(localbuild::Plan plan, std::vector<std::string> notes, const EnvList& env) {
  // The node's build slot.
  proto::AcquireReq req;
  req.pid = static_cast<uint32_t>(::getpid());
  req.label = spec.requester;
  req.cwd = text_of(workdir);
  req.command = util::clip(util::join(plan.argv, " "), 200);
  req.resources = plan.resources;
  req.enqueued_at_ms = util::now_ms();
  // What the build carries as KILNET_HELD: the slot notes name it, so that
  // a next holder can tell the build's processes should this agent die.
  std::string held = spec.job_id;
  for (const auto& [k, v] : env)
    if (k == "KILNET_HELD") held = v;
  send(w, fa::Phase{"queued", ""});
  const auto queue_start = Clock::now();
  auto hold = acquire(cfg, req, std::max<uint64_t>(spec.wait_s, 1), w, cancel, held);
  if (!hold) {
    const bool left = cancel.cancelled() || cancel();
    cleanup(dirs, spec, n, tmp);
    if (left) return 3;
    fail(w, hold.error());
    return 2;
  }
  const uint64_t queued_ms = ms_since(queue_start);

  Finished done;
  done.queued_ms = queued_ms;
  done.workdir = workdir;
  done.target = target;
  done.notes = std::move(notes);

  // The run.
  exec::Spec start;
  start.argv = plan.argv;
  start.cwd = workdir;
  start.env = env;
  start.nice = cfg.local.nice;
  start.env_clear = start.new_group = start.stdin_null = true;
  node::write_running_note(dirs, node::running_note(spec.job_id, tmp, std::nullopt));
  const auto run_start = Clock::now();
  auto child = exec::spawn(start, true);
  if (!child) {
    done.code = child.error().exit_code();
    hold->release(done.code);
    node::remove_running_note(dirs, spec.job_id);
    send_data(w, 2, fmt::format("kilnet[{}]: {}: {}\n", node, plan.argv.front(), child.error().message));
    send(w, fa::Exited{done.code, 0});
    finish(cfg, dirs, spec, n, tmp, input, w, done);
    return 0;
  }
  hold->started(static_cast<uint32_t>(child->pid()));
  slots::fsslots::hold_file(slot_lock.fd(), slot_key(spec.repo, n), req, static_cast<uint32_t>(child->pid()), held);
  node::write_running_note(dirs, node::running_note(spec.job_id, tmp, child->pid()));
  send(w, fa::Started{});

  const uint64_t hang_after = cfg.local.hang_after_s.value_or(config::kHangAfter.fallback);
  if (hang_after != 0) child->watch_hangs(util::sat_seconds(hang_after));
  const uint64_t limit = std::min(cfg.local.max_runtime_s.value_or(7200), std::max<uint64_t>(spec.timeout_s, 1));
  exec::summary::TestParser parser;
  auto ended = child->pump(
      [&](uint8_t stream, std::string_view bytes) {
        parser.feed(stream, bytes);
        send_data(w, stream, bytes);
      },
      run_start + util::sat_seconds(limit), [&] { return cancel(); });
  child->kill_group();
  slots::fsslots::free_file(slot_lock.fd());
  node::remove_running_note(dirs, spec.job_id);
  done.duration_ms = ms_since(run_start);

  if (!ended || ended->kind == exec::Outcome::Kind::Left) {
    hold->release(130);
    cleanup(dirs, spec, n, tmp);
    return 3;
  }
  switch (ended->kind) {
    case exec::Outcome::Kind::TimedOut:
      send_data(w, 2, fmt::format("kilnet[{}]: stopped at the {}s runtime limit\n", node, limit));
      done.code = 124;
      break;
    case exec::Outcome::Kind::Hung:
      send_data(w, 2, fmt::format("kilnet[{}]: {}\n", node, exec::hang::message(*ended->hang)));
      exec::hang::log(dirs.state, exec::hang::job_record(node, spec.job_id, spec.requester,
                                                         {util::clip(util::join(plan.argv, " "), 200)}, *ended->hang));
      done.code = exec::hang::EXIT_HUNG;
      break;
    default:
      done.code = ended->code;
  }
  hold->release(done.code);
  send(w, fa::Exited{done.code, done.duration_ms});
  done.tests = parser.finish();
  finish(cfg, dirs, spec, n, tmp, input, w, done);
  return 0;
}

}  // namespace

int run_job(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, Input& input, Writer& w) {
  Job job(cfg, dirs, spec, input, w);
  return job.run();
}

}  // namespace kilnet::agent
