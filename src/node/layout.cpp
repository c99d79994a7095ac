/*
 * Lays out a node's folders (git mirrors, per-slot work trees, the build cache, agent notes and
 * logs) and keeps them consistent between agent sessions. A running job is recorded as a JSON note
 * naming the agent, its process group and its temporary folder. The next session's reap_stale
 * kills groups and removes folders whose agent is gone, and job_running reads the same notes.
 * Cache entries are stamped when used. prune_cache evicts the oldest-stamped entries toward a byte
 * budget, and only those whose slot lock (found by cache_guard) it can take at once. job_path
 * builds the PATH a job runs with.
 */
#include "node/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "config/owndir.hpp"
#include "platform/launch.hpp"
#include "platform/tree.hpp"
#include "proto/hash.hpp"
#include "util/errno.hpp"
#include "util/files.hpp"
#include "util/host.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::node {

using nlohmann::json;

namespace {

std::string num(uint64_t n) { return std::to_string(n); }

constexpr uint64_t GIB = uint64_t{1} << 30;

std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars rejects a leading '+', so it is dropped first; the digit check also rejects "-",
  // spaces and an empty rest, and a value over 2^64-1 fails inside from_chars, so "+42" gives 42
  // and "18446744073709551616" gives nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON number that is an unsigned integer within 1..INT32_MAX.
std::optional<pid_t> json_pid(const json& doc, const char* key, int64_t min) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  int64_t v = 0;
  // An unsigned value is range-checked before the cast, so a number such as 2^63 cannot wrap to a
  // negative int64 and slip past the bounds; a signed negative value is refused by `min`.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > INT32_MAX) return std::nullopt;
    v = static_cast<int64_t>(u);
  } else {
    v = it->get<int64_t>();
  }
  if (v < min || v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::optional<uint64_t> json_u64(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The agent of a note is alive: its pid answers a null signal and, when the
// note recorded the agent's start time, that pid still belongs to it.
bool agent_alive(const json& doc, const platform::ProcessTable& procs) {
  auto pid = json_pid(doc, "agent_pid", 1);
  if (!pid || !platform::process_exists(*pid)) return false;
  if (auto start = json_u64(doc, "agent_start")) {
    auto now = procs.start_time(*pid);
    // A start time that cannot be read now keeps the pid counted as the agent's; only a known
    // start time that differs proves the pid was reused.
    if (now && *now != *start) return false;
  }
  return true;
}

// "kn-" plus the first 10 hex digits of the job's BLAKE3 makes 13 characters, the form tmp_form
// accepts.
std::string tmp_name(std::string_view job) { return "kn-" + proto::blake3_hex(job).substr(0, 10); }

}  // namespace

bool tmp_form(std::string_view name) {
  // 13 = "kn-" plus 10 lower-case hex digits, the shape of both tmp_name and spare_tmp.
  if (name.size() != 13 || !name.starts_with("kn-")) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path spare_tmp() {
  std::random_device rd;
  std::string name = "kn-";
  while (name.size() < 13) name += fmt::format("{:08x}", rd());
  name.resize(13);
  return system_tmp() / name;
}

// ---------------------------------------------------------------------------
// Dirs

fs::path Dirs::mirror(std::string_view repo) const { return data / "mirrors" / (std::string(repo) + ".git"); }
fs::path Dirs::mirror_lock(std::string_view repo) const { return mirror(repo) / "kilnet-use.lock"; }
fs::path Dirs::work(std::string_view repo) const { return data / "work" / std::string(repo); }
// Slot folders s<n> sit next to their locks s<n>.lock; cache_guard maps the cache entries
// target-w<n> and dd-s<n> back to that same lock.
fs::path Dirs::slot(std::string_view repo, uint32_t n) const { return work(repo) / fmt::format("s{}", n); }
fs::path Dirs::slot_lock(std::string_view repo, uint32_t n) const { return work(repo) / fmt::format("s{}.lock", n); }
fs::path Dirs::cache() const { return data / "cache"; }
fs::path Dirs::target(std::string_view repo, uint32_t n) const {
  return cache() / std::string(repo) / ("target-w" + num(n));
}
fs::path Dirs::derived_data(std::string_view repo, uint32_t n) const {
  return cache() / std::string(repo) / ("dd-s" + num(n));
}
fs::path Dirs::packages() const { return cache() / "spm"; }
fs::path Dirs::packages_lock() const { return cache() / "spm.lock"; }
fs::path Dirs::cargo_home() const { return cache() / "cargo-home"; }
fs::path Dirs::notes() const { return state / "agent"; }
fs::path Dirs::running_note(std::string_view job) const { return notes() / (std::string(job) + ".json"); }
fs::path Dirs::prune_log() const { return state / "prune.log"; }
fs::path Dirs::agent_log() const { return state / "agent.log"; }
fs::path Dirs::tmp(std::string_view job) const { return system_tmp() / tmp_name(job); }

fs::path system_tmp(const config::EnvLookup& env) {
  if (auto t = config::env_nonempty(env, "TMPDIR")) return *t;
  return "/tmp";
}

bool valid_repo_id(std::string_view id) {
  if (!util::valid_id(id)) return false;
  if (id.starts_with('.')) return false;
  // These ids would collide with the cache's own top-level entries, and a leading dot with names
  // such as .trash and .prune.lock.
  return id != "spm" && id != "spm.lock" && id != "cargo-home";
}

// ---------------------------------------------------------------------------
// Lock files

std::expected<util::FileLock, std::string> lock_file(const fs::path& path) {
  if (path.has_parent_path()) {
    // The lock's folder must pass own_dir before the file is opened; its error text is passed back
    // as the failure.
    if (auto e = config::own_dir(path.parent_path())) return std::unexpected(std::move(*e));
  }
  return util::FileLock::open(path, O_WRONLY | O_CREAT, 0666);
}

// ---------------------------------------------------------------------------
// Cache entries

std::optional<fs::path> cache_guard(const fs::path& data, const fs::path& entry) {
  std::string name = entry.filename().string();
  // A name that lossy_utf8 changes is not valid UTF-8 and gets no guard, so it is never pruned.
  if (util::lossy_utf8(name) != name) return std::nullopt;
  if (name == "spm") return data / "cache" / "spm.lock";
  std::string repo = entry.parent_path().filename().string();
  if (util::lossy_utf8(repo) != repo) return std::nullopt;
  std::string_view rest;
  // "target-w" is 8 characters: "myrepo/target-w3" maps to work/myrepo/s3.lock and "myrepo/dd-s12"
  // to work/myrepo/s12.lock; anything else under a repo has no guard.
  if (name.size() > 7 && name.starts_with("target-w"))
    rest = std::string_view(name).substr(8);
  else if (name.starts_with("dd-s"))
    rest = std::string_view(name).substr(4);
  else
    return std::nullopt;
  auto n = util::parse_u32(rest);
  if (!n) return std::nullopt;
  if (!valid_repo_id(repo)) return std::nullopt;
  return data / "work" / repo / fmt::format("s{}.lock", *n);
}

uint64_t tree_size(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  uint64_t total = 0;
  // An explicit stack walks the tree without recursion; folders that cannot be opened are skipped,
  // and only the sizes of non-folder entries are summed, saturating rather than wrapping.
  std::vector<std::string> stack{root.string()};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // O_NOFOLLOW skips a folder that was swapped for a link after it was pushed, instead of
    // counting what the link points at.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      // With AT_SYMLINK_NOFOLLOW a link counts at its own size and is never descended.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode))
        stack.push_back(dir + "/" + std::string(n));
      else
        total = util::sat_add(total, static_cast<uint64_t>(st.st_size));
    }
    ::closedir(d);
  }
  return total;
}

// A failed write is ignored; read_stamp then gives 0, which makes the entry the first to go when
// pruning.
void write_stamp(const fs::path& entry) { (void)util::write_atomic(entry / ".kilnet-used", num(util::now_ms())); }

uint64_t read_stamp(const fs::path& entry) {
  auto text = util::read_file(entry / ".kilnet-used");
  if (!text) return 0;
  return parse_u64(util::trim(*text)).value_or(0);
}

// ---------------------------------------------------------------------------
// Running notes

std::string note_json(const RunningNote& note) {
  json doc = json::object();  // std::map: keys come out sorted
  doc["agent_pid"] = note.agent_pid;
  if (note.agent_start) doc["agent_start"] = *note.agent_start;
  doc["job"] = note.job;
  if (note.pgid) doc["pgid"] = *note.pgid;
  if (note.pgid_start) doc["pgid_start"] = *note.pgid_start;
  doc["tmp"] = note.tmp;
  // The replace handler turns invalid UTF-8 in any string into U+FFFD instead of throwing from
  // dump.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

RunningNote running_note(std::string_view job, const fs::path& tmp, std::optional<pid_t> pgid,
                         const platform::ProcessTable& procs) {
  RunningNote note;
  note.agent_pid = static_cast<uint32_t>(::getpid());
  // agent_start lets agent_alive tell this agent from a later process that reuses its pid.
  note.agent_start = procs.start_time(::getpid());
  note.job = std::string(job);
  if (pgid) {
    note.pgid = *pgid;
    // Without a readable leader start time the note lacks pgid_start, and reap_stale takes the
    // unproven path for that group.
    note.pgid_start = procs.start_time(*pgid);
  }
  note.tmp = util::lossy_utf8(tmp.string());
  return note;
}

void write_running_note(const Dirs& dirs, const RunningNote& note) {
  // Notes name process groups that the next session kills: never written
  // where another user could have put notes of their own.
  if (config::own_dir(dirs.notes())) return;
  (void)util::write_atomic(dirs.running_note(note.job), note_json(note));
}

void remove_running_note(const Dirs& dirs, std::string_view job) {
  std::error_code ec;
  // A note that is already gone is not an error.
  fs::remove(dirs.running_note(job), ec);
}

namespace {

// A note of an older agent names the group without its leader's start
// time, so the number may belong to anyone by now. The leader is the job's
// only while its parent is still the note's agent (a leader that outlived
// its agent has been handed to another parent, and nothing here tells it
// from a stranger that got its number).
void reap_unproven_group(const Dirs& dirs, const json& doc, pid_t pgid, const platform::ProcessTable& procs) {
  // A signal-0 probe of the group: EPERM still means the group exists, so the checks continue.
  if (::kill(-pgid, 0) != 0 && errno != EPERM) return;  // nothing left to stop
  auto agent = json_pid(doc, "agent_pid", 1);
  auto parent = procs.parent(pgid);
  // getpgid(pgid) == pgid confirms the process still leads its own group, so the group being
  // killed is the one it heads.
  if (agent && parent && *parent == *agent && ::getpgid(pgid) == pgid) {
    ::kill(-pgid, SIGKILL);
    return;
  }
  auto job = doc.find("job");
  const std::string name = job != doc.end() && job->is_string() ? job->get<std::string>() : std::string("?");
  util::append_log(dirs.agent_log(),
                   fmt::format("{} job {}: process group {} left running: the note of its dead agent (pid {}) "
                               "does not record when the group's leader started, and that process is not the "
                               "agent's child, so it may not be the job's\n",
                               util::utc_stamp(util::now_ms()), util::quoted(name), pgid,
                               agent ? std::to_string(*agent) : std::string("unknown")));
}

}  // namespace

void reap_stale(const Dirs& dirs, const platform::ProcessTable& procs) {
  // A notes folder someone else made (in a state folder they can write to)
  // holds notes of theirs: nothing in it is acted on.
  if (config::foreign_dir(dirs.notes())) return;
  std::error_code ec;
  fs::directory_iterator it(dirs.notes(), ec);
  if (ec) return;
  // All paths are gathered before any note is removed, so the removals cannot disturb the
  // iteration.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& path : entries) {
    auto text = util::read_file(path);
    if (!text) continue;
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded()) continue;
    // Valid JSON that is not an object is treated as empty: no agent, group or folder is found,
    // and only the note file is removed.
    if (!doc.is_object()) doc = json::object();
    if (agent_alive(doc, procs)) continue;

    // The group id may have been handed to unrelated processes since the
    // note was written: kill only while its leader is the recorded process.
    auto pgid = json_pid(doc, "pgid", 2);
    auto start = json_u64(doc, "pgid_start");
    if (pgid && start) {
      auto now = procs.start_time(*pgid);
      // A leader whose start time cannot be read now is not killed.
      if (now && *now == *start) ::kill(-*pgid, SIGKILL);
    } else if (pgid) {
      reap_unproven_group(dirs, doc, *pgid, procs);
    }
    // Only a temporary folder of a job's (named after the job, or the
    // spare name it took instead), a real folder of this user.
    auto tmp = doc.find("tmp");
    auto job = doc.find("job");
    if (tmp != doc.end() && tmp->is_string() && job != doc.end() && job->is_string() &&
        util::valid_id(job->get<std::string>())) {
      fs::path dir(tmp->get<std::string>());
      struct stat st {};
      // The folder is removed only when it is absolute, named in the kn- form, a real folder
      // rather than a link, and owned by this effective user.
      if (dir.is_absolute() && tmp_form(dir.filename().string()) &&
          ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        (void)platform::remove_tree(dir);
    }
    // The note goes whether or not anything was killed or removed, so each stale note is acted on
    // once.
    fs::remove(path, ec);
  }
}

bool job_running(const fs::path& state_dir, std::string_view job, const platform::ProcessTable& procs) {
  // The id is checked before it becomes part of a file name.
  if (!util::valid_id(job)) return false;
  // Only the state folder is used here; the data folder stays empty.
  Dirs dirs{{}, state_dir};
  if (config::foreign_dir(dirs.notes())) return false;
  auto text = util::read_file(dirs.running_note(job));
  if (!text) return false;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  return agent_alive(doc, procs);
}

// ---------------------------------------------------------------------------
// Pruning

namespace {

struct Candidate {
  uint64_t used = 0;
  fs::path path;
  uint64_t size = 0;
};

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::string two_decimals(uint64_t bytes) {
  char buf[64];
  // Bytes shown in GiB: 1610612736 bytes gives "1.50".
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / static_cast<double>(GIB));
  return buf;
}

std::string display_rel(const fs::path& p, const fs::path& cache) {
  auto rel = p.lexically_relative(cache);
  // A path outside the cache (relative form starting with "..") is shown whole.
  if (rel.empty() || rel.begin()->string() == "..") return util::lossy_utf8(p.string());
  return util::lossy_utf8(rel.string());
}

}  // namespace

PruneOutcome prune_cache(const Dirs& dirs, std::optional<uint64_t> cache_max_gib,
                         const std::function<bool(const fs::path& guard)>& in_use) {
  PruneOutcome out;
  out.cache = dirs.cache();
  if (!cache_max_gib) return out;
  out.what = PruneOutcome::Case::WithinBudget;
  // Saturating: a budget of 20 gives 21474836480 bytes, and an absurdly large one caps at 2^64-1
  // instead of wrapping to a small budget.
  const uint64_t budget = util::sat_mul(*cache_max_gib, GIB);
  const fs::path& cache = out.cache;
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) return out;

  auto prune_lock = lock_file(cache / ".prune.lock");
  if (!prune_lock) {
    out.what = PruneOutcome::Case::Failed;
    out.error = "cannot open " + util::lossy_utf8((cache / ".prune.lock").string()) + ": " + prune_lock.error();
    return out;
  }
  // Non-blocking: a second pruner reports Busy rather than waiting.
  if (!prune_lock->try_exclusive()) {
    out.what = PruneOutcome::Case::Busy;
    return out;
  }
  const fs::path trash = cache / ".trash";
  (void)platform::remove_tree(trash);

  std::vector<Candidate> cands;
  auto add = [&](const fs::path& p) { cands.push_back({read_stamp(p), p, tree_size(p)}); };
  for (const auto& entry : list_dir(cache)) {
    if (!is_real_dir(entry)) continue;
    std::string name = util::lossy_utf8(entry.filename().string());
    // Dot entries and cargo-home are never candidates, though cargo-home's size still counts
    // toward the total below.
    if (name.starts_with(".") || name == "cargo-home") continue;
    if (name == "spm") {
      add(entry);
      continue;
    }
    for (const auto& sub : list_dir(entry))
      if (is_real_dir(sub) && cache_guard(dirs.data, sub)) add(sub);
  }
  uint64_t total = tree_size(dirs.cargo_home());
  for (const auto& c : cands) total = util::sat_add(total, c.size);
  out.before = total;
  // Oldest stamp first (0, unstamped, before any real time); path and then size break ties so the
  // order is fixed.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.used != b.used) return a.used < b.used;
    if (int c = a.path.compare(b.path); c != 0) return c < 0;
    return a.size < b.size;
  });

  for (const auto& c : cands) {
    // Removal stops as soon as the total fits the budget, so the newest entries survive.
    if (total <= budget) break;
    auto guard_path = cache_guard(dirs.data, c.path);
    if (!guard_path) continue;
    auto guard = lock_file(*guard_path);
    // A lock someone holds means a job uses that slot; the lock is kept until the entry has been
    // renamed away, so no job can take the slot mid-move.
    if (!guard || !guard->try_exclusive()) continue;
    if (in_use && in_use(*guard_path)) continue;
    (void)config::own_dir(trash);
    std::string parent = util::lossy_utf8(c.path.parent_path().filename().string());
    std::string own = util::lossy_utf8(c.path.filename().string());
    // For example "myrepo-target-w3-<ms>"; the time keeps repeated removals of one entry apart
    // inside the trash.
    fs::path moved = trash / (parent + "-" + own + "-" + num(util::now_ms()));
    // After the rename the entry is no longer at its place, so the guard can be released before
    // the slower deletion; a failed rename skips the entry.
    if (::rename(c.path.c_str(), moved.c_str()) != 0) continue;
    guard->close();
    (void)platform::remove_tree(moved);
    out.removed.push_back({c.path, c.size});
    // Subtraction floors at 0, since the entry may have grown after it was measured.
    total = total > c.size ? total - c.size : 0;
  }
  (void)platform::remove_tree(trash);
  out.after = total;

  // InUse only when nothing at all was removed; a partial removal that leaves the cache over
  // budget still reports Removed.
  if (out.removed.empty() && total > budget) out.what = PruneOutcome::Case::InUse;
  if (!out.removed.empty()) {
    out.what = PruneOutcome::Case::Removed;
    std::string list;
    for (const auto& r : out.removed) {
      if (!list.empty()) list += ", ";
      // MB here is 10^6 bytes, truncated: 2500000 bytes shows as "2 MB".
      list += display_rel(r.path, cache) + " (" + num(r.bytes / 1000000) + " MB)";
    }
    util::append_log(dirs.prune_log(), util::utc_stamp(util::now_ms()) + " budget " + num(*cache_max_gib) +
                                           " GiB: " + two_decimals(out.before) + " GiB -> " +
                                           two_decimals(out.after) + " GiB, removed " + list + "\n");
  }
  return out;
}

std::vector<std::string> prune_report(const PruneOutcome& outcome) {
  std::string cache = util::lossy_utf8(outcome.cache.string());
  switch (outcome.what) {
    case PruneOutcome::Case::NoBudget:
      return {"no cache budget is set ([local] cache_max_gib); nothing was pruned in " + cache};
    case PruneOutcome::Case::Busy:
      return {"another pruning of " + cache + " is running; nothing was pruned"};
    case PruneOutcome::Case::Failed:
      return {outcome.error + "; nothing was pruned"};
    case PruneOutcome::Case::InUse:
      return {"cache " + cache + " is over budget (" + two_decimals(outcome.after) +
              " GiB), but nothing was pruned: every entry that could go is in use"};
    case PruneOutcome::Case::WithinBudget:
      return {"cache within budget (" + cache + ")"};
    // Only the Removed case falls through to list the entries.
    case PruneOutcome::Case::Removed:
      break;
  }
  std::vector<std::string> lines;
  for (const auto& r : outcome.removed)
    lines.push_back("removed " + util::lossy_utf8(r.path.string()) + " (" + num(r.bytes / 1000000) + " MB)");
  return lines;
}

void prune_later(std::optional<uint64_t> cache_max_gib, const fs::path& exe) {
  if (!cache_max_gib) return;
  fs::path program = exe;
  // An empty `exe` falls back to this process's own executable; when that cannot be found nothing
  // is launched.
  if (program.empty()) {
    auto self = platform::own_executable();
    if (!self) return;
    program = std::move(*self);
  }
  // Detached: the pruner is nobody's child here, so no zombie is left, and
  // it outlives this process in a session of its own.
  platform::LaunchSpec spec;
  spec.argv = {program.string(), "--cache-prune"};
  spec.in = platform::Input::Null;
  spec.out = spec.err = platform::Output::Null;
  spec.detached = true;
  (void)platform::launch(spec);
}

std::string job_path(const std::vector<std::string>& local_path) {
  // Order: configured entries (expanded), ~/.cargo/bin, then fixed system folders; a repeat keeps
  // only its first place, so {"/usr/bin"} gives
  // "/usr/bin:<home>/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin".
  std::vector<std::string> entries;
  for (const auto& p : local_path) entries.push_back(util::expand(p).string());
  entries.push_back((util::home() / ".cargo/bin").string());
  for (const char* p : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    entries.emplace_back(p);
  std::vector<std::string> kept;
  for (auto& e : entries)
    if (std::find(kept.begin(), kept.end(), e) == kept.end()) kept.push_back(std::move(e));
  std::string out;
  for (const auto& e : kept) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

}  // namespace kilnet::node
