#include "git/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <thread>
#include <unordered_map>

#include "config/owndir.hpp"
#include "git/index.hpp"
#include "git/scan.hpp"
#include "platform/launch.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "platform/clone.hpp"
#include "node/layout.hpp"


namespace kilnet::git {


// ---------------------------------------------------------------------------
// Stop

void Stop::stop() {
  std::lock_guard lk(m_);
  flag_.store(true);
  for (pid_t pgid : pgids_) ::kill(-pgid, SIGKILL);
}

bool Stop::attach(pid_t pgid) {
  std::lock_guard lk(m_);
  if (flag_.load()) return false;
  pgids_.push_back(pgid);
  return true;
}

void Stop::detach(pid_t pgid) {
  std::lock_guard lk(m_);
  std::erase(pgids_, pgid);
}

std::vector<pid_t> Stop::groups() {
  std::lock_guard lk(m_);
  return pgids_;
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// The scalar at s[i] (U+FFFD for an invalid sequence); sets len.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto st = util::decode_utf8(s, i);
  len = st.len;
  return st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD';
}

std::string decode(std::string_view bytes) { return std::string(util::trim_unicode(util::lossy_utf8(bytes))); }

std::vector<std::string> split_nul(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) out.push_back(util::lossy_utf8(raw.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Running a program with captured output

struct Captured {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
};

// git must not act on a repository, index or prompt named in our own
// environment; read-only commands such as status must never rewrite the
// user's index. The caller's pairs come last and win.
std::vector<platform::EnvChange> child_env(const EnvPairs& extra) {
  std::vector<platform::EnvChange> env;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env.push_back({name, std::nullopt});
  env.push_back({"GIT_TERMINAL_PROMPT", "0"});
  env.push_back({"GIT_OPTIONAL_LOCKS", "0"});
  for (const auto& [name, value] : extra) env.push_back({name, value});
  return env;
}

// Waits for the child to end without reaping it, then reaps it; the stop
// token lets go of it in between so that it never signals a reused pid.
int reap(pid_t pid, Stop* stop) {
  if (stop) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    stop->detach(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A git started with both output streams on pipes, not yet waited for.
struct Running {
  pid_t pid = -1;
  util::Fd out, err;
  util::Fd in;  // when started with its input on a pipe
};

std::expected<Running, std::string> start(const std::string& program, const std::vector<std::string>& args,
                                          const EnvPairs& extra, Stop* stop, bool fed = false) {
  platform::LaunchSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = child_env(extra);
  spec.new_group = stop != nullptr;  // a stop kills the group: git and what it started
  spec.in = fed ? platform::Input::Pipe : platform::Input::Null;
  spec.out = spec.err = platform::Output::Pipe;
  // Descriptors someone opened without close-on-exec stay with us, not git.
  spec.close_other_fds = true;
  // Every run waits for its git on the thread that started it; a kill -9
  // of this process must not leave git writing objects or pushing a job.
  spec.parent_death_signal = SIGTERM;
  auto launched = platform::launch(spec);
  if (!launched) {
    const auto& e = launched.error();
    return std::unexpected("cannot run " + program + ": " +
                           (e.step == platform::LaunchError::Step::Input ? e.message : util::errno_text(e.os_errno)));
  }
  if (stop && !stop->attach(launched->pid)) ::kill(-launched->pid, SIGKILL);
  return Running{launched->pid, std::move(launched->out), std::move(launched->err), std::move(launched->in)};
}

// Reads the output of every run to its end in one loop, then reaps them
// all. When the token is stopped every run is killed and `stopped` set.
std::vector<Captured> finish(std::vector<Running>& runs, Stop* stop, bool& stopped) {
  std::vector<Captured> res(runs.size());
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  for (size_t i = 0; i < runs.size(); ++i) {
    fds.push_back({runs[i].out.get(), POLLIN, 0});
    sinks.push_back(&res[i].out);
    fds.push_back({runs[i].err.get(), POLLIN, 0});
    sinks.push_back(&res[i].err);
  }
  size_t open_count = fds.size();
  char buf[1 << 16];
  while (open_count > 0) {
    if (stop && stop->stopped()) {
      for (const auto& r : runs) ::kill(-r.pid, SIGKILL);
      stopped = true;
      break;
    }
    int n = ::poll(fds.data(), fds.size(), stop ? 100 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips it; the Fd closes it
        --open_count;
      }
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].out.reset();
    runs[i].err.reset();
    res[i].status = reap(runs[i].pid, stop);
  }
  if (stop && stop->stopped()) stopped = true;
  return res;
}

std::vector<std::string> in_dir(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// Standard output of a run that exited with 0, or the error sentence.
std::expected<std::string, std::string> output_of(Captured&& res, const std::vector<std::string>& args,
                                                  bool stopped) {
  if (stopped) return std::unexpected("git " + util::join(args, " ") + " was stopped");
  if (WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) return std::move(res.out);
  std::string why = decode(res.err);
  // A git killed by a signal (Ctrl-C reaches it too) or one that exits
  // without a word still gets a reason.
  if (why.empty() && WIFSIGNALED(res.status)) {
    const int sig = WTERMSIG(res.status);
    const char* name = ::sigabbrev_np(sig);
    why = name ? "it was ended by SIG" + std::string(name) : "it was ended by signal " + std::to_string(sig);
  } else if (why.empty()) {
    why = "it exited with " + std::to_string(WIFEXITED(res.status) ? WEXITSTATUS(res.status) : res.status) +
          " and said nothing";
  }
  return std::unexpected("git " + util::join(args, " ") + " failed: " + why);
}

std::expected<std::string, std::string> run_git(const Git& git, const fs::path& dir,
                                                const std::vector<std::string>& args, const EnvPairs& env,
                                                Stop* stop) {
  if (stop && stop->stopped()) return std::unexpected("git " + util::join(args, " ") + " was stopped");
  std::vector<Running> runs;
  auto started = start(git.program, in_dir(dir, args), env, stop);
  if (!started) return std::unexpected(started.error());
  runs.push_back(std::move(*started));
  bool stopped = false;
  auto res = finish(runs, stop, stopped);
  return output_of(std::move(res[0]), args, stopped);
}

// Two gits started together in dir (the first with env added); both
// standard outputs as git wrote them, or the first failure in that order.
std::expected<std::pair<std::string, std::string>, std::string> run_side_by_side(
    const Git& git, const fs::path& dir, const std::vector<std::string>& first_args, const EnvPairs& env,
    const std::vector<std::string>& second_args) {
  std::vector<Running> runs;
  for (const auto* args : {&first_args, &second_args}) {
    auto started = start(git.program, in_dir(dir, *args), args == &first_args ? env : EnvPairs{}, nullptr);
    if (!started) {
      bool ignored = false;
      (void)finish(runs, nullptr, ignored);
      return std::unexpected(started.error());
    }
    runs.push_back(std::move(*started));
  }
  bool stopped = false;
  auto res = finish(runs, nullptr, stopped);
  auto first = output_of(std::move(res[0]), first_args, stopped);
  if (!first) return std::unexpected(first.error());
  auto second = output_of(std::move(res[1]), second_args, stopped);
  if (!second) return std::unexpected(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

std::atomic<uint64_t> scratch_counter{0};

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

// "index.<pid>.<ms>[.<n>][.lock]": the pid, or nothing for other names.
std::optional<pid_t> scratch_pid(std::string_view name) {
  if (!name.starts_with("index.")) return std::nullopt;
  name.remove_prefix(6);
  if (name.ends_with(".lock")) name.remove_suffix(5);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  for (auto p : parts)
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t pid = 0;
  auto [ptr, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid);
  if (ec != std::errc() || pid < 1 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// ---- scratch folders of tree_id: "key.<pid>.<ms>.<n>"

constexpr std::string_view KEY_SCRATCH = "key.";

// A scratch folder, locked (flock on the folder) for as long as it is used:
// a lock that can be taken means that nobody works in it any more, in this
// pid namespace or another.
struct KeyScratch {
  fs::path dir;
  int fd = -1;
  ~KeyScratch() {
    if (!dir.empty()) (void)node::remove_tree(dir);
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> make_key_scratch(const fs::path& tmp, KeyScratch& out) {
  for (;;) {
    fs::path dir = tmp / (std::string(KEY_SCRATCH) + std::to_string(::getpid()) + "." + std::to_string(util::now_ms()) +
                          "." + std::to_string(scratch_counter.fetch_add(1)));
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("cannot create " + dir.string() + ": " + util::errno_text(errno));
    }
    out.dir = dir;
    out.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out.fd < 0 || ::flock(out.fd, LOCK_EX | LOCK_NB) != 0)
      return std::unexpected("cannot lock " + dir.string() + ": " + util::errno_text(errno));
    if (::mkdir((dir / "objects").c_str(), 0700) != 0)
      return std::unexpected("cannot create " + (dir / "objects").string() + ": " + util::errno_text(errno));
    return {};
  }
}

// Removes a tree_id scratch folder that nobody holds; true when `p` is one
// (removed or not).
bool sweep_key_scratch(const fs::path& p) {
  const std::string name = p.filename().string();
  if (!name.starts_with(KEY_SCRATCH)) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Made an instant ago by a live process that has not locked it yet?
    auto pid = scratch_pid("index." + name.substr(KEY_SCRATCH.size()));
    struct stat st {};
    bool fresh = pid && (::kill(*pid, 0) == 0 || errno == EPERM) && ::fstat(fd, &st) == 0 &&
                 st.st_mtime + 60 > ::time(nullptr);
    if (!fresh) (void)node::remove_tree(p);
  }
  ::close(fd);
  return true;
}

// What `status --porcelain=v2 --branch -z` says: the commit it compared
// with (none before the first), whether anything at all differs, and the
// paths whose working-copy state differs from the index: untracked ("?")
// and every entry ("1", "2", "u") with a working-tree side (Y) other than
// unchanged. Changes that are only staged are in the index already. An
// embedded repository is listed with a trailing slash, which update-index
// wants without.
// Each path also comes with the working copy's side as status saw it:
// the mode (0 for a file that is gone; none when git gave none it knows),
// and whether it is untracked, and a folder (an embedded repository).
struct Listed {
  std::string path;
  std::optional<uint32_t> mode;
  bool untracked = false;
  bool folder = false;
};

struct StatusList {
  std::optional<std::string> head;
  bool differs = false;
  std::vector<std::string> paths;
  std::vector<Listed> listed;  // the same paths, in the same order
};

// An octal mode as status writes it ("100644", "000000").
std::optional<uint32_t> octal_mode(std::string_view text) {
  uint32_t mode = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.size() != 6) return std::nullopt;
  return mode;
}

// A record that does not have the shape git gives (a type-2 record without
// its second name, too few fields, a type no git writes) means the bytes
// are not git's: the answer is an error, never a guess, and every step
// moves forward so that no input can make the reader go round.
std::expected<StatusList, std::string> read_status(std::string_view raw) {
  StatusList out;
  auto malformed = [](std::string_view entry) {
    return std::unexpected("git status gave a malformed record: \"" + util::lossy_utf8(entry.substr(0, 80)) + "\"");
  };
  // The path follows this many space-separated fields.
  auto path_after = [](std::string_view entry, int fields) -> std::optional<std::string_view> {
    size_t at = 0;
    for (int i = 0; i < fields; ++i) {
      at = entry.find(' ', at);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    return entry.substr(at);
  };
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view entry = raw.substr(start, end - start);
    start = end + 1;
    if (entry.starts_with("# branch.oid ")) {
      std::string_view oid = entry.substr(13);
      if (oid != "(initial)") out.head = std::string(oid);
      continue;
    }
    if (entry.empty() || entry[0] == '#' || entry[0] == '!') continue;
    out.differs = true;
    if (entry.starts_with("? ")) {
      std::string_view p = entry.substr(2);
      const bool folder = p.size() > 1 && p.back() == '/';
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      if (!p.empty()) {
        out.paths.emplace_back(p);
        out.listed.push_back(Listed{std::string(p), std::nullopt, true, folder});
      }
      continue;
    }
    const bool known = entry.size() > 3 && (entry[0] == '1' || entry[0] == '2' || entry[0] == 'u') && entry[1] == ' ';
    if (!known) return malformed(entry);
    if (entry[0] == '2') {
      // The original name is a NUL-terminated record of its own.
      size_t orig_end = start < raw.size() ? raw.find('\0', start) : std::string_view::npos;
      if (orig_end == std::string_view::npos) return malformed(entry);
      start = orig_end + 1;
    }
    auto p = path_after(entry, entry[0] == '1' ? 8 : entry[0] == '2' ? 9 : 10);
    if (!p || p->empty()) return malformed(entry);
    if (entry[3] == '.') continue;
    while (p->size() > 1 && p->back() == '/') p->remove_suffix(1);
    out.paths.emplace_back(*p);
    // The working copy's mode is the sixth field, the seventh of an
    // unmerged record (after its three stages).
    const int mode_field = entry[0] == 'u' ? 6 : 5;
    auto from = path_after(entry, mode_field);
    auto mode = from ? octal_mode(from->substr(0, from->find(' '))) : std::nullopt;
    out.listed.push_back(Listed{std::string(*p), mode, false, false});
  }
  return out;
}

// The largest index compared here rather than by git (some 50,000 files).
constexpr off_t SCAN_INDEX_BYTES = 4 << 20;

// Command lines stay well below the system's limit on argument bytes.
constexpr size_t ARG_BATCH_BYTES = 128 * 1024;

// Everything that differs from the index: modified and deleted tracked
// files, submodules at another commit, untracked files that are not
// ignored, and (in the first column) what the index holds that HEAD does
// not; and the commit HEAD named. status checks the files with several
// threads, as add does; ls-files checks them one by one. Paths are relative
// to the top level from any folder inside. How far the branch is from its
// upstream is never used, and counting it walks history.
const std::vector<std::string> STATUS_ARGS{"status",       "--porcelain=v2",        "--branch",
                                           "-z",           "--untracked-files=all", "--no-renames",
                                           "--ignore-submodules=dirty", "--no-ahead-behind"};

// Where a work tree's parts are, and HEAD's commit and tree (none before
// the first commit), from one rev-parse.
struct Layout {
  fs::path top;
  fs::path index;
  fs::path objects;
  std::optional<std::string> head;
  std::optional<std::string> head_tree;
};

const std::vector<std::string> PLACES_ARGS{"rev-parse", "--show-toplevel", "--git-path", "index", "--git-path",
                                           "objects"};
const std::vector<std::string> LAYOUT_ARGS = [] {
  auto args = PLACES_ARGS;
  args.insert(args.end(), {"HEAD", "HEAD^{tree}", "--"});
  return args;
}();

// One line per question (and the "--" echoed). Paths are git's bytes: a
// top level that is not UTF-8 is still the same folder.
std::expected<Layout, std::string> parse_layout(Captured&& res, const std::vector<std::string>& args,
                                                bool with_head, const fs::path& dir) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < res.out.size();) {
    size_t nl = res.out.find('\n', start);
    if (nl == std::string::npos) nl = res.out.size();
    lines.push_back(res.out.substr(start, nl - start));
    start = nl + 1;
  }
  auto out = output_of(std::move(res), args, false);
  if (!out) return std::unexpected(out.error());
  if (lines.size() != (with_head ? 6u : 3u)) return std::unexpected("git " + util::join(args, " ") + " gave " + decode(*out));
  if (lines[0].empty()) return std::unexpected(util::tilde(dir) + " is not inside a git work tree");
  Layout layout{lines[0], lines[1], lines[2], std::nullopt, std::nullopt};
  if (with_head) {
    layout.head = lines[3];
    layout.head_tree = lines[4];
  }
  std::error_code ec;
  if (layout.index.is_relative()) layout.index = dir / layout.index;
  if (layout.objects.is_relative()) layout.objects = fs::absolute(dir / layout.objects, ec);
  return layout;
}

// A `hash-object --stdin-paths` started beside status in the folder the
// top level is expected to be, so that its start costs nothing when status
// finds files that git has to hash; killed and reaped when dropped unused.
struct EarlyHasher {
  fs::path dir;
  std::optional<Running> run;
  Stop* stop = nullptr;
  EarlyHasher() = default;
  EarlyHasher(const EarlyHasher&) = delete;
  EarlyHasher& operator=(const EarlyHasher&) = delete;
  ~EarlyHasher() { drop(); }
  void begin(const Git& git, Stop* token) {
    if (dir.empty() || run) return;
    auto started = start(git.program, in_dir(dir, {"hash-object", "--stdin-paths"}), {}, token, true);
    if (!started) return;
    stop = token;
    run = std::move(*started);
  }
  void drop() {
    if (!run) return;
    run->in.reset();
    ::kill(stop ? -run->pid : run->pid, SIGKILL);
    std::vector<Running> runs;
    runs.push_back(std::move(*run));
    run.reset();
    bool ignored = false;
    (void)finish(runs, stop, ignored);
  }
};

// rev-parse alone: where things are, HEAD and its tree; before the first
// commit (no HEAD to name) the places alone.
std::expected<Layout, std::string> layout_of(const Git& git, const fs::path& dir, Stop* stop) {
  if (stop && stop->stopped()) return std::unexpected("git " + util::join(LAYOUT_ARGS, " ") + " was stopped");
  std::vector<Running> runs;
  auto started = start(git.program, in_dir(dir, LAYOUT_ARGS), {}, stop);
  if (!started) return std::unexpected(started.error());
  runs.push_back(std::move(*started));
  bool stopped = false;
  auto res = finish(runs, stop, stopped);
  if (stopped) return std::unexpected("git " + util::join(LAYOUT_ARGS, " ") + " was stopped");
  auto layout = parse_layout(std::move(res[0]), LAYOUT_ARGS, true, dir);
  if (layout) return layout;
  auto places = git.run_raw(dir, PLACES_ARGS, {}, stop);
  if (!places) return std::unexpected(places.error());
  return parse_layout(Captured{0, std::move(*places), {}}, PLACES_ARGS, false, dir);
}

timespec wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// File times come from a clock that may lag behind by a tick and, on some
// file systems, are cut to whole seconds or two.
constexpr time_t FILE_TIME_SLACK_S = 2;

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Copies git's index to `to` with its modification time: git trusts an
// entry's stat data only when the entry is older than the index file, so
// an entry changed in the index's own second is still compared by content.
// True when the copy is surely the index that a reader started at
// `since` saw: git replaces the index by renaming a new file over it, which
// sets the change time, and this one has not changed since well before.
// No index (nothing added yet) copies nothing.
std::expected<bool, std::string> copy_index(const fs::path& from, const fs::path& to, timespec since) {
  struct stat before {}, after {};
  if (::stat(from.c_str(), &before) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected("cannot read the index " + from.string() + ": " + util::errno_text(errno));
  }
  if (!S_ISREG(before.st_mode)) return std::unexpected("the index " + from.string() + " is not a file");
  auto copied = platform::clone_file(from, to);
  if (!copied) return std::unexpected("cannot copy the index: " + copied.error());
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  if (::stat(from.c_str(), &after) != 0 || !same_file_state(before, after)) return false;
  return before.st_ctim.tv_sec + FILE_TIME_SLACK_S < since.tv_sec;
}


// The index git reads for the work tree around dir, found the way git
// finds it (the first ".git" on the way up: the repository's folder, or a
// file naming it), with its state before status starts: an index in the
// same state after status has ended is the one status compared with.
struct IndexSeen {
  fs::path path;
  struct stat st {};
  fs::path top;  // the folder that holds ".git"
  fs::path gitdir;
};

std::optional<IndexSeen> index_before(const fs::path& dir) {
  std::error_code ec;
  fs::path cur = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  for (;;) {
    const fs::path dotgit = cur / ".git";
    struct stat st {};
    if (::lstat(dotgit.c_str(), &st) == 0) {
      fs::path gitdir = dotgit;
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
    if (cur == cur.parent_path()) return std::nullopt;
    cur = cur.parent_path();
  }
}

// ---- Can a file's stored bytes differ from its bytes on disk?
//
// git runs a file through its filters before it hashes it: line endings
// (core.autocrlf, or the text and eol attributes), a clean filter, an
// encoding, ident. All but core.autocrlf come from attributes. When no
// attributes file can apply and no setting can ask for conversion, a
// file's id is the id of its bytes, and kilnet hashes it itself instead
// of starting git for it. core.autocrlf alone turns only CR LF into LF:
// a file without a CR is stored as its bytes under it too. Anything that
// cannot be ruled out leaves the hashing to git.

// Words of every setting that may change what git stores (core.autocrlf,
// core.safecrlf, core.eol, filter.*, core.attributesFile, attr.tree) or
// read settings from elsewhere (include.path, includeIf.*). Found in any
// case, anywhere in a file (a comment, a value): a false alarm costs only
// a git.
constexpr std::string_view CONVERSION_WORDS[] = {"crlf", "eol", "filter", "attr", "include"};

enum class Probe { Absent, Plain, AutoCrlf, Unknown };

// A config file git would read: absent, present without any of the
// words, holding none but "autocrlf" (when `autocrlf` is allowed), or
// anything else (one of them, unreadable, not a file, huge).
// core.fileMode set to anything but true (or in a way not read here):
// git then stores a new file without its executable bit.
// A boolean setting named anywhere with a value other than `want`, or in
// a way not read here.
bool setting_doubted(std::string_view lowered, std::string_view name, bool want) {
  for (size_t at = lowered.find(name); at != std::string_view::npos; at = lowered.find(name, at + 1)) {
    std::string_view rest = lowered.substr(at + name.size());
    rest = rest.substr(0, rest.find('\n'));
    auto trim = [](std::string_view t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
      return t;
    };
    rest = trim(rest);
    if (!rest.starts_with('=')) return true;
    rest = trim(rest.substr(1));
    const bool yes = rest == "true" || rest == "yes" || rest == "on" || rest == "1";
    const bool no = rest == "false" || rest == "no" || rest == "off" || rest == "0";
    if (want ? !yes : !no) return true;
  }
  return false;
}

bool exec_bit_doubted(std::string_view lowered) { return setting_doubted(lowered, "filemode", true); }

// Words of the settings that change what status compares or which files
// it reads as untracked or ignored: names compared
// without case or Unicode normalization, a file system monitor, a sparse
// checkout or index, links checked out as files, stat data ignored, a
// split index, another object format; and settings read from elsewhere.
constexpr std::string_view STATUS_WORDS[] = {"ignorecase", "fsmonitor",  "sparse",       "symlinks", "ignorestat",
                                             "precompose", "splitindex", "objectformat", "include"};

// Nothing in this lowered settings file makes status compare or list
// files other than as the scan here does, and it names no bare repository.
bool status_plain_in(std::string_view lowered) {
  for (std::string_view word : STATUS_WORDS)
    if (lowered.find(word) != std::string_view::npos) return false;
  return !setting_doubted(lowered, "bare", false);
}

// What the settings files say of the user's own ignore file
// (core.excludesFile): how often they name it, and the path when that is
// read here: an absolute path or one in the home folder, unquoted, on a
// line of its own in the [core] section.
struct ExcludesSetting {
  size_t named = 0;
  std::optional<fs::path> path;
  bool elsewhere = false;  // named in a file git may or may not read
};

void read_excludes(std::string_view original, std::string_view lowered, ExcludesSetting& out) {
  constexpr std::string_view KEY = "excludesfile";
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
  };
  size_t at = lowered.find(KEY);
  if (at == std::string_view::npos) return;
  std::string_view section;
  for (size_t start = 0; start < lowered.size() && at != std::string_view::npos;) {
    size_t end = lowered.find('\n', start);
    if (end == std::string_view::npos) end = lowered.size();
    const std::string_view line = trim(lowered.substr(start, end - start));
    if (line.starts_with('[')) section = line;
    if (at < end) {
      ++out.named;
      out.path.reset();
      std::string_view rest = line.starts_with(KEY) && section == "[core]" ? trim(line.substr(KEY.size())) : "";
      if (!rest.starts_with('=')) return;
      // The same bytes as they were written: a path keeps its case.
      const size_t value_at = static_cast<size_t>(rest.data() - lowered.data()) + 1;
      const std::string_view value = trim(original.substr(value_at, end - value_at));
      if (value.empty() || value.find_first_of("\"\\#;") != std::string_view::npos) return;
      if (value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && *home) out.path = fs::path(home) / value.substr(2);
      } else if (value.starts_with('/')) {
        out.path = fs::path(value);
      }
      at = lowered.find(KEY, at + 1);
      if (at < end) out.path.reset();
      while (at < end) {
        ++out.named;
        at = lowered.find(KEY, at + 1);
      }
    }
    start = end + 1;
  }
}

size_t occurrences(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

Probe probe_config(const fs::path& path, std::span<const std::string_view> words = CONVERSION_WORDS,
                   bool* exec_bit = nullptr, bool autocrlf = false,
                   const std::function<void(std::string_view original, std::string_view lowered)>& inspect = {}) {
  constexpr off_t MAX_CONFIG_BYTES = 1 << 20;
  std::string text;
  const Whole w = read_whole(AT_FDCWD, path.c_str(), MAX_CONFIG_BYTES, true, text);
  if (w != Whole::Read) return w == Whole::Absent ? Probe::Absent : Probe::Unknown;
  const std::string original = inspect ? text : std::string();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (exec_bit && exec_bit_doubted(text)) *exec_bit = false;
  if (inspect) inspect(original, text);
  const size_t autocrlfs = autocrlf ? occurrences(text, "autocrlf") : 0;
  for (std::string_view word : words) {
    const size_t n = occurrences(text, word);
    if (n > (word == "crlf" ? autocrlfs : 0)) return Probe::Unknown;
  }
  return autocrlfs > 0 ? Probe::AutoCrlf : Probe::Plain;
}

// An attributes file: its absence is all that counts.
bool absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The start of a small file, or nothing when it cannot be read.
std::optional<std::string> small_file(const fs::path& path, size_t limit = 4096) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  ssize_t n;
  while ((n = ::read(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// A linked work tree keeps its settings, objects, refs and info/ in the
// common folder its gitdir names; any other gitdir is its own.
std::optional<fs::path> common_dir(const fs::path& gitdir) {
  if (absent(gitdir / "commondir")) return gitdir;
  auto text = small_file(gitdir / "commondir");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty() || text->find('\0') != std::string::npos || text->find('\n') != std::string::npos)
    return std::nullopt;
  return fs::path(*text).is_absolute() ? fs::path(*text) : gitdir / *text;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The folder git was installed under ("/usr" for /usr/bin/git): its
// system-wide files are in <prefix>/etc, or /etc for /usr. Nothing when
// the program is not found.
std::optional<fs::path> install_prefix(const std::string& program) {
  std::error_code ec;
  fs::path found;
  if (program.find('/') != std::string::npos) {
    found = program;
  } else {
    std::string_view rest = std::getenv("PATH") ? std::string_view(std::getenv("PATH")) : "/usr/bin:/bin";
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  }
  fs::path real = fs::canonical(found, ec);
  if (ec) return std::nullopt;
  return real.parent_path().parent_path();
}

enum class Conversion { None, CrLfOnly, Maybe };

// Maybe when a setting may ask for conversion, CrLfOnly when only
// core.autocrlf may; `exec_bit` false when one may make git drop a new
// file's executable bit.
// What the settings files say of status's comparison: nothing that the
// scan here does not do as git does, and which ignore file is the user's.
struct StatusSettings {
  bool plain = false;
  ExcludesSetting excludes;
};

Conversion conversion_of(const fs::path& gitdir, const std::string& program, bool& exec_bit,
                         StatusSettings* status = nullptr) {
  StatusSettings unused;
  StatusSettings& settings = status ? *status : unused;
  bool& plain = settings.plain;
  plain = false;
  // Settings given on git's command line or through the environment, and
  // attributes taken from a tree.
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_ATTR_SOURCE"})
    if (!env_text(name).empty()) return Conversion::Maybe;
  const auto found = common_dir(gitdir);
  if (!found) return Conversion::Maybe;
  const fs::path& common = *found;
  std::vector<fs::path> configs{common / "config", common / "config.worktree", gitdir / "config.worktree"};
  std::vector<fs::path> attributes{common / "info" / "attributes", gitdir / "info" / "attributes"};
  // The system-wide files of the program, and of the git on PATH that a
  // wrapper given as the program would run.
  std::vector<fs::path> etcs{"/etc"};
  for (const std::string& p : {program, std::string("git")}) {
    if (p == "git" && program == "git" && etcs.size() > 1) break;  // the same git: looked up once
    const auto prefix = install_prefix(p);
    if (!prefix) return Conversion::Maybe;
    etcs.push_back(*prefix / "etc");
  }
  for (const fs::path& etc : etcs) {
    configs.push_back(etc / "gitconfig");
    attributes.push_back(etc / "gitattributes");
  }
  for (const char* name : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"})
    if (auto v = env_text(name); !v.empty()) configs.emplace_back(v);
  const std::string home = env_text("HOME");
  const std::string xdg = env_text("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    configs.push_back(fs::path(xdg) / "git" / "config");
    attributes.push_back(fs::path(xdg) / "git" / "attributes");
  }
  if (!home.empty()) {
    configs.push_back(fs::path(home) / ".gitconfig");
    configs.push_back(fs::path(home) / ".config" / "git" / "config");
    attributes.push_back(fs::path(home) / ".config" / "git" / "attributes");
  }
  // The files git surely reads among them (the repository's own, the
  // user's): only there is a named ignore file taken as git's.
  const std::string global = env_text("GIT_CONFIG_GLOBAL");
  auto surely_read = [&](const fs::path& c) {
    if (c == common / "config") return true;
    if (!global.empty()) return c == fs::path(global);
    return (!home.empty() && c == fs::path(home) / ".gitconfig") ||
           (!xdg.empty() && c == fs::path(xdg) / "git" / "config") ||
           (xdg.empty() && !home.empty() && c == fs::path(home) / ".config" / "git" / "config");
  };
  exec_bit = true;
  plain = true;
  Conversion out = Conversion::None;
  for (const auto& c : configs) {
    bool read = false;
    const bool sure = surely_read(c);
    const Probe p = probe_config(c, CONVERSION_WORDS, &exec_bit, true,
                                 [&](std::string_view original, std::string_view lowered) {
                                   read = true;
                                   // A file read from elsewhere may set core.fileMode.
                                   if (lowered.find("include") != std::string_view::npos) exec_bit = false;
                                   if (!status_plain_in(lowered)) plain = false;
                                   if (!status) return;
                                   if (sure) read_excludes(original, lowered, settings.excludes);
                                   else if (lowered.find("excludesfile") != std::string_view::npos)
                                     settings.excludes.elsewhere = true;
                                 });
    if (p != Probe::Absent && !read) plain = exec_bit = false;
    if (p == Probe::Unknown) out = Conversion::Maybe;
    if (p == Probe::AutoCrlf && out != Conversion::Maybe) out = Conversion::CrLfOnly;
  }
  if (out == Conversion::Maybe) return out;
  for (const auto& a : attributes)
    if (!absent(a)) return Conversion::Maybe;
  return out;
}

// What the settings git reads say of how it stores a file's content.
struct Storing {
  // Nothing git reads can make it store a file other than as its bytes,
  // for any path of the work tree whose ".git" is `gitdir`, apart from the
  // attributes files inside the work tree, which the caller checks for
  // the paths it hashes.
  bool plain_bytes = false;
  // The same, for a file without a CR (only core.autocrlf may convert).
  bool plain_without_cr = false;
  // A new file's executable bit is part of its mode (core.fileMode).
  bool exec_bit = false;
};

Storing storing(const fs::path& gitdir, const std::string& program, StatusSettings* status = nullptr) {
  Storing out;
  const Conversion c = conversion_of(gitdir, program, out.exec_bit, status);
  out.plain_bytes = c == Conversion::None;
  out.plain_without_cr = c != Conversion::Maybe;
  return out;
}

// No ".gitattributes" in the index, nor in the work tree in any folder on
// the way to one of `paths` (an untracked or ignored one applies too).
bool no_attributes_for(const fs::path& top, const std::vector<IndexEntry>& entries,
                       const std::vector<std::string>& paths) {
  constexpr std::string_view NAME = ".gitattributes";
  for (const IndexEntry& e : entries)
    if (e.path == NAME || e.path.ends_with("/.gitattributes")) return false;
  std::vector<std::string> folders{""};
  for (const std::string& p : paths)
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      folders.push_back(p.substr(0, slash));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& f : folders)
    if (!absent((f.empty() ? top : top / f) / NAME)) return false;
  return true;
}

// The id of a regular file's bytes as a blob; nothing when it is not a
// regular file (any more) or changed while it was read.
std::optional<Oid> file_id(const fs::path& path, ObjectFormat format, bool refuse_cr) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat before {}, after {};
  if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  auto id = blob_id_of(format, fd.get(), static_cast<uint64_t>(before.st_size), refuse_cr);
  if (!id || ::fstat(fd.get(), &after) != 0 || !same_file_state(before, after)) return std::nullopt;
  return id;
}

// ---- Where git finds things, without asking it
//
// With GIT_DIR and GIT_WORK_TREE cleared, git walks up from the folder to
// the first ".git" that is a repository and takes the folder holding it
// as the top level, unless a setting or a variable moves the work tree or
// the repository's parts. When none can, the places are known here and no
// rev-parse is needed; HEAD comes from status.

// HEAD as git accepts it when it looks for a repository: a link into
// refs/, a "ref:" naming refs/..., or a commit id.
bool sound_head(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string().starts_with("refs/") && !ec;
  }
  auto text = small_file(path, 256);
  if (!text) return false;
  std::string_view t = *text;
  if (t.starts_with("ref:")) {
    t.remove_prefix(4);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    return t.starts_with("refs/");
  }
  const size_t hex = t.find_first_not_of("0123456789abcdefABCDEF");
  return (hex == 40 || hex == 64) && (t[hex] == '\n' || t[hex] == '\r' || t[hex] == ' ');
}

bool is_folder(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0 && fs::is_directory(path); }

// Words of the settings that move the work tree (core.worktree, a work
// tree's own config) or bring in other files.
constexpr std::string_view PLACE_WORDS[] = {"worktree", "include"};

// The places rev-parse would give for `seen`, when they are proven.
std::optional<Layout> places_of(const IndexSeen& seen) {
  for (const char* name : {"GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"})
    if (std::getenv(name)) return std::nullopt;
  const auto common = common_dir(seen.gitdir);
  if (!common || !sound_head(seen.gitdir / "HEAD") || !is_folder(*common / "objects") || !is_folder(*common / "refs"))
    return std::nullopt;
  for (const fs::path& c : {*common / "config", *common / "config.worktree", seen.gitdir / "config.worktree"})
    if (probe_config(c, PLACE_WORDS) == Probe::Unknown) return std::nullopt;
  return Layout{seen.top, seen.path, *common / "objects", std::nullopt, std::nullopt};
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
    auto started = start(git.program, in_dir(dir, LAYOUT_ARGS), {}, stop);
    if (!started) {
      if (stop) ::kill(-runs[0].pid, SIGKILL);
      bool ignored = false;
      (void)finish(runs, stop, ignored);
      return std::unexpected(started.error());
    }
    runs.push_back(std::move(*started));
  }
  sweep_scratch(tmp);
  if (meanwhile) meanwhile();
  bool stopped = false;
  auto res = finish(runs, stop, stopped);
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

// The whole file, when it is still in the state `seen` recorded.
std::optional<std::string> read_unchanged(const fs::path& path, const struct stat& seen) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !same_file_state(st, seen)) return std::nullopt;
  // Read, not mapped: a file cut short by a writer that does not rename
  // would make a mapping fault.
  std::string bytes;
  bool whole = false;
  bytes.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd.get(), buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      got += static_cast<size_t>(n);
    }
    whole = true;
    return got;
  });
  if (!whole) return std::nullopt;
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0 || !same_file_state(after, seen)) return std::nullopt;
  return bytes;
}

// What the working copy holds at a path that status listed: gone, or a
// mode and (once known) an id.
struct Change {
  std::string path;
  uint32_t mode = 0;  // 0: gone
  Oid oid;
  bool tracked = false;  // the index holds the path
};

// A CR byte anywhere in the file, or nothing when it cannot be read.
std::optional<bool> holds_cr(const fs::path& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return false;
    if (std::memchr(buf, '\r', static_cast<size_t>(n))) return true;
  }
}

// The id git gives a symbolic link: its target's bytes as a blob.
std::optional<Oid> link_id(const fs::path& path, ObjectFormat format) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return object_id(format, "blob", target);
    }
    if (target.size() > (1u << 20)) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// One id per line of a hash-object's output, in the order of `files`.
std::expected<void, std::string> take_ids(std::string_view out, std::vector<Change*>& files, size_t first, size_t end,
                                          ObjectFormat format) {
  std::string_view rest = out;
  for (size_t k = first; k < end; ++k) {
    const size_t nl = rest.find('\n');
    auto oid = binary_of_hex(rest.substr(0, nl), oid_size(format));
    if (!oid) return std::unexpected("git hash-object gave " + decode(out));
    files[k]->oid = Oid::of(*oid);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (!rest.empty()) return std::unexpected("git hash-object gave " + decode(out));
  return {};
}

// The ids of files as `git add` would store them (with their filters),
// written nowhere, batched below the limit on argument bytes.
std::expected<void, std::string> hash_files(const Git& git, const fs::path& top, std::vector<Change*>& files,
                                            ObjectFormat format, Stop* stop) {
  for (size_t i = 0; i < files.size();) {
    std::vector<std::string> args{"hash-object", "--"};
    const size_t first = i;
    for (size_t bytes = 0; i < files.size() && (bytes == 0 || bytes + files[i]->path.size() < ARG_BATCH_BYTES); ++i) {
      bytes += files[i]->path.size() + 1;
      args.push_back(files[i]->path);
    }
    auto out = git.run_raw(top, args, {}, stop);
    if (!out) return std::unexpected(out.error());
    if (auto taken = take_ids(*out, files, first, i, format); !taken) return taken;
  }
  return {};
}

// A path as --stdin-paths reads it back: in double quotes, with quotes,
// backslashes and control bytes escaped (a name may hold a newline).
std::string c_quoted(std::string_view path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The few paths that fit in a pipe's buffer at once go to the hash-object
// started beside status, when it runs at the top level; none of them
// blocks it or us. Nothing when it cannot take them.
std::optional<std::expected<void, std::string>> hash_early(EarlyHasher& early, const fs::path& top,
                                                           std::vector<Change*>& files, ObjectFormat format) {
  constexpr size_t FITS_AT_ONCE = 32 * 1024;
  if (!early.run || files.empty() || !same_folder(early.dir, top)) return std::nullopt;
  std::string lines;
  for (const Change* c : files) lines += c_quoted(c->path) + "\n";
  if (lines.size() > FITS_AT_ONCE) return std::nullopt;
  std::vector<Running> runs;
  runs.push_back(std::move(*early.run));
  early.run.reset();
  size_t put = 0;
  while (put < lines.size()) {
    ssize_t n = ::write(runs[0].in.get(), lines.data() + put, lines.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  runs[0].in.reset();
  bool stopped = false;
  auto res = finish(runs, early.stop, stopped);
  auto out = output_of(std::move(res[0]), {"hash-object", "--stdin-paths"}, stopped);
  if (!out) return std::unexpected(out.error());
  if (put < lines.size()) return std::unexpected(std::string("git hash-object --stdin-paths did not take its input"));
  return take_ids(*out, files, 0, files.size(), format);
}

std::optional<std::string> tree_with(std::vector<Change> changes, Index& index, ObjectFormat format);

// The user's index, read while status runs (in the state noted before
// status started), and parsed for the usual object format.
struct IndexRead {
  std::optional<std::string> bytes;
  std::optional<Index> sha1;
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
        auto id = file_id(layout.top / files[done]->path, *format, !store.plain_bytes);
        if (!id) break;
        files[done]->oid = *id;
      }
      if (done == files.size()) files.clear();
    }
  }
  // git converts line endings of a file with CR LF under text=auto or
  // core.autocrlf only when the index's blob of it holds no CR, which
  // hash-object does not look at: such a file is added against a copy of
  // the index instead.
  for (const Change* c : files) {
    if (!c->tracked) continue;
    const auto cr = holds_cr(layout.top / c->path);
    if (!cr) return decline(c->path + " changed after status listed it");
    if (*cr) return decline("the tracked " + c->path + " holds a CR and git may store it by the index's blob");
  }
  if (auto hashed = hash_early(early, layout.top, files, *format)) {
    if (!*hashed) return std::unexpected(hashed->error());
  } else if (auto by_args = hash_files(git, layout.top, files, *format, stop); !by_args) {
    return std::unexpected(by_args.error());
  }

  auto tree = tree_with(std::move(changes), *index, *format);
  if (!tree) return decline("the index holds unmerged or intended entries, or a file meets a folder");
  return std::move(*tree);
}

// The tree of the index's entries with the changes put in place; nothing
// when git has to write it (a provisional entry stays, a path is both a
// file and a folder).
std::optional<std::string> tree_with(std::vector<Change> changes, Index& index, ObjectFormat format) {
  // The index's entries and the changes, both in path order, joined.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
  for (size_t k = 1; k < changes.size(); ++k)
    if (changes[k].path == changes[k - 1].path) return std::nullopt;
  std::vector<IndexEntry>& entries = index.entries;
  if (changes.empty()) {
    // Only staged changes, or none: the index's own tree.
    if (std::ranges::any_of(entries, [](const IndexEntry& x) { return x.provisional; })) return std::nullopt;
    return hex_of(tree_of(entries, format, index.trees).view());
  }
  std::vector<IndexEntry> merged;
  merged.reserve(entries.size() + changes.size());
  size_t e = 0;
  for (const Change& c : changes) {
    for (; e < entries.size() && entries[e].path < c.path; ++e) {
      if (entries[e].provisional) return std::nullopt;
      merged.push_back(std::move(entries[e]));
    }
    if (e < entries.size() && entries[e].path == c.path) ++e;
    if (c.mode == 0) continue;
    // A file where a folder of the index's is, or a path inside a file,
    // would make no tree git writes: git decides.
    const std::string inside = c.path + "/";
    for (size_t f = e; f < entries.size() && entries[f].path.starts_with(inside); ++f) {
      auto gone = std::lower_bound(changes.begin(), changes.end(), entries[f].path,
                                   [](const Change& a, const std::string& p) { return a.path < p; });
      if (gone == changes.end() || gone->path != entries[f].path || gone->mode != 0) return std::nullopt;
    }
    for (size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1)) {
      const std::string_view folder = std::string_view(c.path).substr(0, slash);
      if (std::binary_search(merged.begin(), merged.end(), folder, [](const auto& a, const auto& b) {
            auto text = [](const auto& x) -> std::string_view {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, IndexEntry>) return x.path;
              else return x;
            };
            return text(a) < text(b);
          }))
        return std::nullopt;
    }
    merged.push_back(IndexEntry{c.path, c.mode, c.oid});
  }
  for (; e < entries.size(); ++e) {
    if (entries[e].provisional) return std::nullopt;
    merged.push_back(std::move(entries[e]));
  }
  // Trees git wrote hold for the folders where nothing changed.
  KnownTrees& known = index.trees;
  for (const Change& c : changes) {
    known.erase("");
    for (size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1))
      known.erase(c.path.substr(0, slash));
  }
  return hex_of(tree_of(merged, format, known).view());
}

// No variable of git's that changes what status finds, as the scan here
// reads it: where the repository's parts are and how far git looks for
// it, settings given in variables, attributes from elsewhere, git's own
// test switches, another git's helpers. (GIT_DIR, GIT_WORK_TREE and
// GIT_INDEX_FILE are cleared for every git kilnet runs; the settings files
// that GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM and GIT_CONFIG_NOSYSTEM choose
// are read as git reads them, or more.)
bool git_variables_plain() {
  static constexpr std::string_view CHANGING[] = {
      "GIT_COMMON_DIR=",        "GIT_OBJECT_DIRECTORY=", "GIT_CEILING_DIRECTORIES=", "GIT_DISCOVERY_ACROSS_FILESYSTEM=",
      "GIT_CONFIG",             "GIT_ATTR_",             "GIT_TEST_",                "GIT_EXEC_PATH=",
      "GIT_ICASE_PATHSPECS=",   "GIT_LITERAL_PATHSPECS=", "GIT_GLOB_PATHSPECS=",     "GIT_NOGLOB_PATHSPECS="};
  static constexpr std::string_view CHOSEN_FILES[] = {"GIT_CONFIG_GLOBAL=", "GIT_CONFIG_SYSTEM=",
                                                      "GIT_CONFIG_NOSYSTEM="};
  auto starts = [](std::string_view v) { return [v](std::string_view p) { return v.starts_with(p); }; };
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("GIT_") && std::any_of(std::begin(CHANGING), std::end(CHANGING), starts(v)) &&
        std::none_of(std::begin(CHOSEN_FILES), std::end(CHOSEN_FILES), starts(v)))
      return false;
  }
  return true;
}

// The ids of the paths the scan looked at (none for one that is gone), as
// git stores them; nothing when one cannot be read or changes meanwhile.
// Many files (as after a checkout, when every entry is as recent as the
// index and must be read again) are read by a few threads.
std::optional<std::vector<Oid>> ids_of(const fs::path& top, const std::vector<Looked>& paths, bool refuse_cr) {
  constexpr size_t PER_THREAD = 48;
  constexpr size_t MAX_THREADS = 4;
  std::vector<Oid> ids(paths.size());
  std::atomic<bool> failed{false};
  auto work = [&](size_t from, size_t step) noexcept {
    try {
      for (size_t k = from; k < paths.size() && !failed; k += step) {
        const Looked& l = paths[k];
        if (l.mode == 0) continue;
        const fs::path full = top / l.path;
        auto id = l.mode == 0120000 ? link_id(full, ObjectFormat::Sha1) : file_id(full, ObjectFormat::Sha1, refuse_cr);
        if (!id) failed = true;
        else ids[k] = *id;
      }
    } catch (...) {
      failed = true;
    }
  };
  const size_t threads =
      std::min({MAX_THREADS, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())),
                (paths.size() + PER_THREAD - 1) / PER_THREAD});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, t, threads);
    } catch (...) {
      failed = true;  // no thread to be had: what it should read stays unread
      break;
    }
  }
  work(0, threads);
  for (auto& h : helpers) h.join();
  if (failed) return std::nullopt;
  return ids;
}

// A ref name as git writes it under refs/: no empty, "." or ".."
// component, no control character.
bool plain_ref_name(std::string_view name) {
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
  if ((text.size() != 40 && text.size() != 64) || text.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

// The commit HEAD names, read as git reads it: a commit id, or a branch
// as a loose ref or a line of packed-refs; none for a branch without a
// commit yet. A reason instead for what is read only by git (a link, a
// ref naming another ref, a ref in an odd form).
std::expected<std::optional<std::string>, std::string> head_commit(const fs::path& gitdir, const fs::path& common) {
  constexpr size_t MAX_PACKED_REFS = 16u << 20;
  struct stat st {};
  if (::lstat((gitdir / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("HEAD is not a plain file"));
  auto text = small_file(gitdir / "HEAD", 1024);
  if (!text) return std::unexpected(std::string("HEAD cannot be read"));
  if (auto id = id_line(*text)) return std::optional<std::string>(*id);
  std::string_view t = *text;
  if (!t.starts_with("ref: ")) return std::unexpected(std::string("HEAD is in a form only git reads"));
  t.remove_prefix(5);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  if (!t.starts_with("refs/heads/") || !plain_ref_name(t))
    return std::unexpected("HEAD names " + std::string(t) + ", which only git reads");
  const std::string name(t);
  const fs::path loose = common / name;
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
  if (w == Whole::Refused) return std::unexpected(std::string("packed-refs is not read here"));
  for (size_t at = 0; at < packed.size();) {
    size_t nl = packed.find('\n', at);
    if (nl == std::string::npos) nl = packed.size();
    const std::string_view line = std::string_view(packed).substr(at, nl - at);
    at = nl + 1;
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.substr(sp + 1) != name) continue;
    auto id = id_line(line.substr(0, sp));
    if (!id) return std::unexpected(name + " is in a form only git reads");
    return std::optional<std::string>(*id);
  }
  return std::optional<std::string>();  // a branch without a commit yet
}

// The tree of the working copy found without running git: the index is
// small, read here, and the scan compares it with the files; the few that
// may have changed are hashed here. A reason instead when git must look
// (see scan_work_tree), when a setting or variable may change what git
// compares, ignores or stores, or when the index changed meanwhile.
std::expected<WorkTree, std::string> tree_here(const std::string& program, const IndexSeen& seen, const Stop* stop) {
  auto decline = [](std::string why) { return std::unexpected(std::move(why)); };
  if (!git_variables_plain()) return decline("a variable of git's may change what status finds");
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

  // Files are read as git stores them only where nothing converts them.
  const auto regular = [](const Looked& l) { return l.mode == 0100644 || l.mode == 0100755; };
  if (std::ranges::any_of(scan->paths, regular)) {
    if (!store.plain_without_cr) return decline("a setting may convert what git stores");
    if (scan->attributes || std::ranges::any_of(index->entries, [](const IndexEntry& e) {
          return e.path == ".gitattributes" || e.path.ends_with("/.gitattributes");
        }))
      return decline("an attributes file may convert what git stores");
  }
  auto ids = ids_of(seen.top, scan->paths, !store.plain_bytes);
  if (!ids) return decline("a changed file holds a CR that a setting may convert, or changed while it was read");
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
  return WorkTree{seen.top, std::move(*tree), std::move(*head), "here", {}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Git

std::string git_program() {
  const char* v = std::getenv("KILNET_GIT");
  if (v && *v) {
    std::string s(v);
    if (util::lossy_utf8(s) == s) return s;
  }
  return "git";
}

std::expected<std::string, std::string> Git::run(const fs::path& dir, const std::vector<std::string>& args,
                                                 const EnvPairs& env, Stop* stop) const {
  auto out = run_git(*this, dir, args, env, stop);
  if (!out) return out;
  return decode(*out);
}

std::expected<std::string, std::string> Git::run_raw(const fs::path& dir, const std::vector<std::string>& args,
                                                     const EnvPairs& env, Stop* stop) const {
  return run_git(*this, dir, args, env, stop);
}

bool Git::succeeds(const fs::path& dir, const std::vector<std::string>& args) const {
  return run_git(*this, dir, args, {}, nullptr).has_value();
}

void sweep_scratch(const fs::path& tmp) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return;
  pid_t self = ::getpid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (sweep_key_scratch(it->path())) continue;
    auto pid = scratch_pid(it->path().filename().native());
    if (!pid || *pid == self) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    // A process in another pid namespace may look dead from here: leave
    // anything touched in the last minute.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtime + 60 > ::time(nullptr)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

namespace {

// staged_tree with the index already found (index_path: git's index of dir).
std::expected<std::string, std::string> staged_tree_of(const Git& git, const fs::path& dir,
                                                       const fs::path& index_path, bool all, const fs::path& tmp,
                                                       Stop* stop) {
  std::error_code ec;
  // Scratch indexes go where only this user can put anything.
  if (auto e = config::own_dir(tmp)) return std::unexpected(*e);
  sweep_scratch(tmp);
  // git resolves GIT_INDEX_FILE from dir, not from our working directory.
  const fs::path scratch_dir = fs::absolute(tmp, ec);
  if (ec) return std::unexpected("cannot create " + tmp.string() + ": " + ec.message());

  // A name no thread of this process and no leftover file holds: the
  // per-process counter separates threads, the existence test leftovers of
  // an earlier process with the same id; the copy itself is exclusive.
  fs::path scratch;
  for (;;) {
    scratch = scratch_dir / ("index." + std::to_string(::getpid()) + "." + std::to_string(util::now_ms()) + "." +
                     std::to_string(scratch_counter.fetch_add(1)));
    struct stat st {};
    if (::lstat(scratch.c_str(), &st) != 0 && ::lstat((scratch.string() + ".lock").c_str(), &st) != 0) break;
  }
  fs::path scratch_lock = scratch.string() + ".lock";
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{scratch, scratch_lock};

  // With the index's own time, so that git still compares by content the
  // entries written in the index's second (a same-size edit made then).
  if (auto copied = copy_index(index_path, scratch, wall_clock()); !copied) return std::unexpected(copied.error());
  EnvPairs env{{"GIT_INDEX_FILE", scratch.string()}};
  std::vector<std::string> add = all ? std::vector<std::string>{"add", "-A", "--", ":/"}
                                     : std::vector<std::string>{"add", "-u", "--", ":/"};
  auto added = git.run(dir, add, env, stop);
  if (!added) return std::unexpected(added.error());
  return git.run(dir, {"write-tree"}, env, stop);
}

}  // namespace

std::expected<std::string, std::string> Git::staged_tree(const fs::path& dir, bool all, const fs::path& tmp,
                                                         Stop* stop) const {
  auto index = run(dir, {"rev-parse", "--git-path", "index"}, {}, stop);
  if (!index) return std::unexpected(index.error());
  fs::path index_path(*index);
  if (index_path.is_relative()) index_path = dir / index_path;
  return staged_tree_of(*this, dir, index_path, all, tmp, stop);
}

std::expected<std::string, std::string> Git::tree_id(const fs::path& dir, const fs::path& tmp, Stop* stop) const {
  auto wt = work_tree(dir, tmp, stop);
  if (!wt) return std::unexpected(wt.error());
  return std::move(wt->tree);
}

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
    (void)finish(runs, stop, ignored);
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
  else st.run = start(program, in_dir(dir, STATUS_ARGS), {}, stop);
  return ahead;
}

std::expected<WorkTree, std::string> Git::work_tree(const fs::path& dir, const fs::path& tmp, Stop* stop) const {
  return work_tree(start_status(dir, stop), tmp, stop);
}

std::expected<WorkTree, std::string> Git::work_tree(StatusAhead ahead, const fs::path& tmp, Stop* stop) const {
  if (!ahead.state_) return std::unexpected(std::string("git status was not started"));
  StatusAhead::State& st = *ahead.state_;
  // Why each faster way declined, for whoever wonders why a key was slow.
  std::string declined = st.why_not_here;
  auto also = [&declined](const std::string& why) {
    if (!declined.empty()) declined += "; ";
    declined += why;
  };
  std::error_code ec;
  // Scratch indexes go where only this user can put anything.
  if (auto e = config::own_dir(tmp)) return std::unexpected(*e);
  // git resolves these paths from dir, not from our working directory.
  const fs::path scratch_dir = fs::absolute(tmp, ec);
  if (ec) return std::unexpected("cannot create " + tmp.string() + ": " + ec.message());
  if (st.here) {
    if (stop && stop->stopped()) return std::unexpected("git " + util::join(STATUS_ARGS, " ") + " was stopped");
    auto found = tree_here(program, *st.seen, stop);
    if (found) {
      sweep_scratch(scratch_dir);
      return std::move(*found);
    }
    declined = "compared here: declined, " + found.error();
    st.here = false;
    if (stop && stop->stopped()) return std::unexpected("git " + util::join(STATUS_ARGS, " ") + " was stopped");
    st.started = wall_clock();
    st.seen = index_before(st.dir);
    st.run = start(program, in_dir(st.dir, STATUS_ARGS), {}, stop);
  }
  const fs::path& dir = st.dir;
  const timespec started = st.started;
  const auto& seen = st.seen;

  EarlyHasher early;
  Storing store;
  IndexRead index_read;
  if (seen) early.dir = seen->top;
  // While git looks: are files stored as their bytes? (If not, git hashes
  // the changed ones, and its hasher starts now.) And the index is read.
  auto first = survey(*this, dir, seen, std::exchange(st.run, std::unexpected(std::string())), scratch_dir, stop, [&] {
    if (!seen) return;
    store = storing(seen->gitdir, program);
    if (!store.plain_without_cr) early.begin(*this, stop);
    index_read.take(*seen);
  });
  if (!first) return std::unexpected(first.error());
  Layout& layout = first->layout;
  auto read = read_status(first->listed);
  if (!read) return std::unexpected(read.error());
  StatusList status = std::move(*read);
  if (!first->asked) layout.head = status.head;
  // Nothing differs from the commit that status compared with, and it is
  // the one whose tree rev-parse gave (HEAD did not move in between).
  auto head_tree = [&]() -> std::optional<std::string> {
    if (status.differs || !status.head || status.head != layout.head || !layout.head_tree) return std::nullopt;
    return layout.head_tree;
  };
  if (auto tree = head_tree()) {
    early.drop();
    return WorkTree{layout.top, std::move(*tree), status.head, "status", declined};
  }
  // The index as status saw it, with the few listed paths put in place.
  std::string why;
  if (auto tree = tree_from_index(*this, layout, status, seen, index_read, early, store, stop, why)) {
    if (!*tree) return std::unexpected(tree->error());
    return WorkTree{layout.top, std::move(**tree), status.head, "status", declined};
  }
  also("from status's list: declined, " + why);
  // An index that only git reads: HEAD's tree, when nothing differs from it.
  if (!first->asked && !status.differs && status.head) {
    auto asked = layout_of(*this, dir, stop);
    if (!asked) return std::unexpected(asked.error());
    layout = std::move(*asked);
    if (auto tree = head_tree()) {
      early.drop();
      return WorkTree{layout.top, std::move(*tree), status.head, "status", declined};
    }
  }
  early.drop();

  KeyScratch scratch;
  if (auto made = make_key_scratch(scratch_dir, scratch); !made) return std::unexpected(made.error());
  const fs::path index = scratch.dir / "index";
  auto copied = copy_index(layout.index, index, started);
  if (!copied) return std::unexpected(copied.error());
  std::string alternates = layout.objects.string();
  if (const char* more = std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES"); more && *more)
    alternates += ":" + std::string(more);
  EnvPairs env{{"GIT_INDEX_FILE", index.string()},
               {"GIT_OBJECT_DIRECTORY", (scratch.dir / "objects").string()},
               {"GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates}};
  const fs::path& top = layout.top;

  // An index that changed while status ran (or too recently to tell) may
  // not be the one status compared with: ask again, of the copy.
  if (!*copied) {
    auto again = run_raw(top, STATUS_ARGS, env, stop);
    if (!again) return std::unexpected(again.error());
    auto reread = read_status(*again);
    if (!reread) return std::unexpected(reread.error());
    status = std::move(*reread);
  }
  const std::vector<std::string>& paths = status.paths;
  // update-index passes over a path it would not check out (a link named
  // .gitmodules, a folder named .git in other letters) and keeps the old
  // entry, where add stores it or fails: git adds those itself.
  if (std::ranges::any_of(paths, update_index_may_skip)) {
    if (auto added = run(top, {"add", "-A", "--", ":/"}, env, stop); !added) return std::unexpected(added.error());
    auto tree = run(top, {"write-tree"}, env, stop);
    if (!tree) return std::unexpected(tree.error());
    return WorkTree{top, std::move(*tree), status.head, "git add", declined};
  }
  const std::vector<std::string> head{"update-index", "--add", "--remove", "--info-only", "--"};
  for (size_t i = 0; i < paths.size();) {
    std::vector<std::string> args = head;
    for (size_t bytes = 0; i < paths.size() && (bytes == 0 || bytes + paths[i].size() < ARG_BATCH_BYTES); ++i) {
      bytes += paths[i].size() + 1;
      args.push_back(paths[i]);
    }
    if (auto r = run(top, args, env, stop); !r) return std::unexpected(r.error());
  }
  auto tree = run(top, {"write-tree", "--missing-ok"}, env, stop);
  if (!tree) return std::unexpected(tree.error());
  return WorkTree{top, std::move(*tree), status.head, "git", declined};
}

// ---------------------------------------------------------------------------
// Snapshots

std::expected<Snapshot, std::string> snapshot(const Git& git, const fs::path& dir, bool head_only, bool all,
                                              const fs::path& tmp) {
  // One rev-parse answers where the index is, HEAD and HEAD's tree.
  auto layout = layout_of(git, dir, nullptr);
  if (!layout) return std::unexpected(layout.error());
  const std::optional<std::string>& head = layout->head;
  if (head_only) {
    if (!head) return std::unexpected("this repository has no commits yet");
    return Snapshot{*head, *layout->head_tree, head, {}, false};
  }
  auto tree = staged_tree_of(git, dir, layout->index, all, tmp, nullptr);
  if (!tree) return std::unexpected(tree.error());
  if (head && *layout->head_tree == *tree) return Snapshot{*head, *tree, head, {}, false};
  std::string message = head ? "kilnet snapshot: uncommitted changes on top of " + head->substr(0, 12)
                             : std::string("kilnet snapshot: uncommitted tree");
  std::vector<std::string> args{"commit-tree", *tree, "-m", message};
  if (head) {
    args.push_back("-p");
    args.push_back(*head);
  }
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
    if (words.empty() || words[0] != "160000") continue;
    out.emplace_back(std::string(entry.substr(tab + 1)), words.size() > 2 ? std::string(words[2]) : std::string());
  }
  return out;
}

bool has_commit(const Git& git, const fs::path& dir, std::string_view commit) {
  return git.succeeds(dir, {"cat-file", "-e", std::string(commit) + "^{commit}"});
}

bool valid_commit(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Node side

std::expected<void, std::string> ensure_bare(const Git& git, const fs::path& path) {
  std::error_code ec;
  auto ready = [&] { return fs::is_regular_file(path / "HEAD", ec) && fs::is_directory(path / "objects", ec); };
  if (ready()) return {};
  // Two agents making the same new mirror at once would both run git init
  // in it, and one fails on git's config lock: the second waits for the
  // first behind a lock file beside the mirror, then finds it made.
  // Made private, as everything in the data folder is.
  if (auto e = config::own_dir(path)) return std::unexpected("cannot create " + *e);
  fs::path lock_path = path;
  lock_path += ".lock";
  int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return std::unexpected("cannot create " + lock_path.string() + ": " + std::string(util::errno_text(errno)));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected("cannot lock " + lock_path.string() + ": " + std::string(util::errno_text(errno)));
  if (ready()) return {};
  if (auto r = git.run(path, {"init", "--bare", "-q"}); !r) return std::unexpected(r.error());
  if (auto r = git.run(path, {"config", "core.logAllRefUpdates", "false"}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> verify_clean(const Git& git, const fs::path& slot, std::string_view commit) {
  auto head = git.run(slot, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (*head != commit) return std::unexpected("worktree is at " + *head + ", not " + std::string(commit));
  auto status = git.run(slot, {"status", "--porcelain", "--ignored", "--untracked-files=all", "--ignore-submodules=all"});
  if (!status) return std::unexpected(status.error());
  if (!status->empty()) return std::unexpected("worktree is not clean after checkout: " + util::clip(*status, 200));
  return {};
}

std::expected<void, std::string> prepare_worktree(const Git& git, const fs::path& mirror, const fs::path& slot_in,
                                                  std::string_view commit) {
  std::string c(commit);
  std::error_code ec;
  // git runs "worktree add" in the mirror: a relative slot would land there.
  const fs::path slot = fs::absolute(slot_in, ec);
  if (ec) return std::unexpected("cannot create " + slot_in.string() + ": " + ec.message());
  if (fs::exists(fs::symlink_status(slot / ".git", ec))) {
    bool ok = git.run(slot, {"-c", "submodule.recurse=false", "checkout", "-q", "-f", "--detach", c}).has_value() &&
              git.run(slot, {"clean", "-q", "-ffdx"}).has_value() && verify_clean(git, slot, c).has_value();
    if (ok) return {};
  }
  if (fs::exists(fs::symlink_status(slot, ec))) {
    if (auto r = node::remove_tree(slot); !r) return std::unexpected("cannot clear " + slot.string() + ": " + r.error());
  }
  (void)git.run(mirror, {"worktree", "prune"});
  fs::path parent = slot.parent_path();
  if (!parent.empty()) {
    if (auto e = config::own_dir(parent)) return std::unexpected("cannot create " + *e);
  }
  auto added =
      git.run(mirror, {"-c", "submodule.recurse=false", "worktree", "add", "-q", "-f", "--detach", slot.string(), c});
  if (!added) return std::unexpected(added.error());
  return verify_clean(git, slot, c);
}

}  // namespace kilnet::git
