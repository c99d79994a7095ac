// The requester's whole conversation with an agent for one build, and the
// receiving end of its artifacts.
#include "remote/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <ctime>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/owndir.hpp"
#include "platform/signals.hpp"
#include "util/errno.hpp"
#include "util/files.hpp"
#include "util/host.hpp"
#include "util/saturating.hpp"
#include "node/layout.hpp"
#include "util/fd.hpp"
#include "remote/probe.hpp"
#include "remote/secrets.hpp"
#include "remote/session.hpp"
#include "slots/client.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/worker.hpp"

namespace kilnet::remote {

namespace from_agent = proto::from_agent;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr util::Thrown kPushPanicked{.otherwise = "push thread panicked", .tell_what = false};

std::string short_commit(const std::string& c) { return c.substr(0, std::min<size_t>(12, c.size())); }

// Part files in progress, for a fatal signal to remove before kilnet dies:
// a fixed table that the handler reads without locks or allocation
// (unlinkat is async-signal-safe). Each entry: 0 free, 1 being changed,
// 2 live.
struct PartEntry {
  std::atomic<int> state{0};
  int dir = -1;
  char name[512] = {};
};
PartEntry g_parts[64];
constinit platform::SignalHandlers g_guard;

extern "C" void remove_parts_then_chain(int sig, siginfo_t* info, void* ctx) {
  const int saved = errno;
  for (auto& e : g_parts)
    if (e.state.load() == 2) ::unlinkat(e.dir, e.name, 0);
  platform::pass_on(g_guard.before(sig), sig, info, ctx);
  errno = saved;
}

// Once per process, in front of whatever handled these signals before; a
// signal that was ignored stays ignored (and kilnet lives on, so its part
// file must stay too).
void guard_parts_against_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_guard.keep();
    g_guard.take({SIGINT, SIGTERM, SIGHUP}, remove_parts_then_chain);
  });
}

int claim_part_entry(int dir, const std::string& name) {
  if (name.size() >= sizeof(PartEntry::name)) return -1;
  guard_parts_against_signals();
  for (size_t i = 0; i < std::size(g_parts); ++i) {
    int expected = 0;
    if (!g_parts[i].state.compare_exchange_strong(expected, 1)) continue;
    g_parts[i].dir = dir;
    std::memcpy(g_parts[i].name, name.c_str(), name.size() + 1);
    g_parts[i].state.store(2);
    return static_cast<int>(i);
  }
  return -1;
}

void release_part_entry(int& slot) {
  if (slot < 0) return;
  g_parts[slot].state.store(1);
  g_parts[slot].state.store(0);
  slot = -1;
}

// A part file created this recently may be one whose writer has not taken
// its lock yet.
constexpr int64_t kFreshPartS = 60;

}  // namespace

// ---------------------------------------------------------------------------
// Receiving artifacts

std::expected<void, std::string> Receiver::refuse(std::string_view name, std::string_view why) const {
  return std::unexpected(fmt::format("{}: refusing artifact {}: {}", node_, util::quoted(name), why));
}

std::expected<void, std::string> Receiver::open_out() {
  if (out_) return {};
  std::error_code ec;
  fs::create_directories(out_dir_, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", out_dir_.string(), ec.message()));
  out_.reset(::open(out_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out_) return std::unexpected(fmt::format("{}: {}", out_dir_.string(), util::errno_text(errno)));
  return {};
}

void Receiver::sweep(const Incoming& in) {
  if (!swept_.insert(in.landing.parent_path().string()).second) return;
  const int copy = ::fcntl(in.dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (node::artifacts::is_part_name(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  for (const auto& n : names) {
    // A writer holds its part file locked for as long as it lives, so a
    // part file whose lock is free was left by a run that died.
    util::Fd f(::openat(in.dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0 && now - static_cast<int64_t>(st.st_ctime) < kFreshPartS) continue;
    ::unlinkat(in.dir.get(), n.c_str(), 0);
  }
}

// A temporary name beside the landing name that no artifact of this run and
// no file already there can own: opened exclusively, never through a link,
// and locked so that a later run can tell it from one left by a dead run.
std::expected<void, std::string> Receiver::open_part(Incoming& in, mode_t perms) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    const uint64_t tag = (uint64_t{rd()} << 32) ^ rd() ^ counter.fetch_add(1);
    std::string part = node::artifacts::part_name(in.leaf, tag);
    // The mode is given at creation only, where the umask applies to it.
    const int fd =
        ::openat(in.dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd >= 0) {
      in.file.reset(fd);
      in.part = std::move(part);
      ::flock(fd, LOCK_EX);
      in.part_slot = claim_part_entry(in.dir.get(), in.part);
      return {};
    }
    const int e = errno;
    if (e != EEXIST || attempt >= 16)
      return std::unexpected(fmt::format("{}: artifact {} could not be written in {}: {}", node_,
                                         util::escaped(in.name), util::escaped(in.landing.parent_path().string()),
                                         util::errno_text(e)));
  }
}

std::expected<void, std::string> Receiver::begin(const from_agent::ArtifactBegin& a) {
  give_up();
  auto landing = node::artifacts::landing_path(out_dir_, a.name);
  if (!landing) return std::unexpected(fmt::format("{}: {}", node_, landing.error()));
  if (!node::artifacts::requested(patterns_, a.name))
    return refuse(a.name, patterns_.empty() ? "no artifact was asked for"
                                            : "it matches no --artifact pattern that was asked for");
  if (a.bytes > node::artifacts::MAX_BYTES)
    return refuse(a.name, fmt::format("{} bytes is over the {}-byte artifact limit", a.bytes,
                                      node::artifacts::MAX_BYTES));
  if (auto o = open_out(); !o) return o;
  auto dir = node::artifacts::open_landing_dir(out_.get(), a.name);
  if (!dir) return refuse(a.name, dir.error());

  // Refused before a byte is written, keeping a twentieth of the free space
  // for everything else that writes to that disk.
  struct statvfs vfs {};
  if (::fstatvfs(dir->dir.get(), &vfs) == 0) {
    const uint64_t free_bytes = util::sat_mul(static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_frsize));
    if (a.bytes > free_bytes - free_bytes / 20)
      return refuse(a.name, fmt::format("its {} bytes do not fit in the {} bytes free where it would land", a.bytes,
                                        free_bytes));
  }

  auto inc = std::make_unique<Incoming>();
  Incoming& in = *inc;
  in.name = node::artifacts::landed_name(a.name);
  in.sha256 = a.sha256;
  in.blake3 = a.blake3;
  in.landing = *landing;
  in.dir = std::move(dir->dir);
  in.leaf = std::move(dir->leaf);
  in.bytes = a.bytes;
  in.duplicate = landed_.contains(in.name);
  if (!in.duplicate) {
    sweep(in);
    // The node's permissions without setuid, setgid, sticky and write for
    // others than the owner: a private file stays private.
    const mode_t perms = a.mode ? static_cast<mode_t>(*a.mode & 0755) : 0644;
    if (auto part = open_part(in, perms); !part) return part;
  }
  cur_ = std::move(inc);
  if (a.bytes == 0) complete();
  return {};
}

std::expected<void, std::string> Receiver::write(std::string_view bytes) {
  if (!cur_) return std::unexpected(fmt::format("{}: artifact bytes without an artifact", node_));
  Incoming& in = *cur_;
  if (bytes.size() > in.bytes - in.received) {
    std::string e = fmt::format("{}: {} is longer than announced", node_, util::escaped(in.name));
    drop();
    return std::unexpected(e);
  }
  if (in.file && !util::write_all(in.file.get(), bytes)) {
    const int err = errno;
    // Named as the user knows it (the node, the artifact, the folder), not
    // by the temporary file that is gone with the failure.
    std::string e = fmt::format("{}: artifact {} could not be written in {}: {}", node_, util::escaped(in.name),
                                util::escaped(in.landing.parent_path().string()), util::errno_text(err));
    drop();
    return std::unexpected(e);
  }
  in.received += bytes.size();
  return {};
}

std::expected<void, std::string> Receiver::data(std::string_view bytes) {
  if (auto w = write(bytes); !w) return w;
  cur_->hasher.update(bytes);
  if (cur_->received == cur_->bytes) complete();
  return {};
}

std::expected<void, std::string> Receiver::take_data(std::string&& bytes) {
  if (auto w = write(bytes); !w) return w;
  cur_->hasher.take(bytes);
  if (cur_->received == cur_->bytes) complete();
  return {};
}

std::optional<Receiver::Progress> Receiver::in_progress() const {
  if (!cur_) return std::nullopt;
  return Progress{util::escaped(cur_->name), cur_->received, cur_->bytes};
}

void Receiver::give_up() {
  if (!cur_) return;
  failures_.push_back(fmt::format("{}: transfer cut short", cur_->name));
  if (!cur_->duplicate) damage(cur_->name);
  drop();
}

void Receiver::damage(const std::string& name) {
  damaged_.push_back(failures_.back());
  damaged_names_.insert(name);
}

void Receiver::drop() {
  if (!cur_) return;
  if (cur_->file) {
    release_part_entry(cur_->part_slot);
    ::unlinkat(cur_->dir.get(), cur_->part.c_str(), 0);
    cur_->file.reset();
  }
  cur_.reset();
}

void Receiver::complete() {
  std::unique_ptr<Incoming> taken = std::move(cur_);
  Incoming& in = *taken;
  const bool had_file = static_cast<bool>(in.file);
  auto [sha, b3] = std::move(in.hasher).finish();
  if (in.duplicate) {
    failures_.push_back(fmt::format("{}: received twice in this run (second copy discarded)", in.name));
    return;
  }
  if (!had_file) return;
  release_part_entry(in.part_slot);
  if (in.received != in.bytes || sha != in.sha256 || b3 != in.blake3) {
    ::unlinkat(in.dir.get(), in.part.c_str(), 0);
    failures_.push_back(fmt::format("{}: hash mismatch after transfer (discarded)", in.name));
    damage(in.name);
    return;
  }
  if (::renameat(in.dir.get(), in.part.c_str(), in.dir.get(), in.leaf.c_str()) != 0) {
    int e = errno;
    ::unlinkat(in.dir.get(), in.part.c_str(), 0);
    failures_.push_back(fmt::format("{}: {}", in.landing.string(), util::errno_text(e)));
    damage(in.name);
    return;
  }
  in.file.reset();
  landed_.insert(in.name);
  received_.push_back(proto::ArtifactEntry{in.name, in.received, std::move(sha), std::move(b3)});
}

// ---------------------------------------------------------------------------

std::expected<void, std::string> Receiver::write_manifest(const proto::JobResult& result) {
  if (auto o = open_out(); !o) return o;
  return write_manifest_at(out_.get(), out_dir_, result);
}

std::expected<void, std::string> write_manifest(const fs::path& dir, const proto::JobResult& r) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  util::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("{}: {}", dir.string(), util::errno_text(errno)));
  return write_manifest_at(fd.get(), dir, r);
}

std::expected<void, std::string> write_manifest_at(int dir, const fs::path& shown, const proto::JobResult& r) {
  json arts = json::array();
  for (const auto& a : r.artifacts) {
    json e = json::object();
    e["blake3"] = a.blake3;
    e["bytes"] = a.bytes;
    e["name"] = a.name;
    e["sha256"] = a.sha256;
    arts.push_back(std::move(e));
  }
  json doc = json::object();
  doc["artifacts"] = std::move(arts);
  doc["code"] = r.code;
  doc["commit"] = r.commit;
  doc["job_id"] = r.job_id;
  doc["node"] = r.node;
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  const std::string name(node::artifacts::MANIFEST);
  const fs::path file = shown / name;
  // Beside the artifacts under a temporary name of their kind (a run that
  // dies leaves it for the next one's sweep), then renamed over the old one.
  std::random_device rd;
  std::string part;
  util::Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    part = node::artifacts::part_name(name, (uint64_t{rd()} << 32) ^ rd());
    fd.reset(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(fmt::format("{}: {}", file.string(), util::errno_text(errno)));
  ::flock(fd.get(), LOCK_EX);
  int slot = claim_part_entry(dir, part);
  const auto fail = [&](int e) -> std::expected<void, std::string> {
    ::unlinkat(dir, part.c_str(), 0);
    release_part_entry(slot);
    return std::unexpected(fmt::format("{}: {}", file.string(), util::errno_text(e)));
  };
  if (!util::write_all(fd.get(), text)) return fail(errno);
  // The bytes are on disk before the name points at them.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) return fail(errno);
  release_part_entry(slot);
  return {};
}

std::string damaged_text(std::string_view node, const RemoteResult& r) {
  std::string what;
  for (const auto& d : r.damaged) what += (what.empty() ? "" : "; ") + d;
  return util::escaped(fmt::format("{}: {} requested artifact(s) did not arrive intact ({}), so the run failed",
                                   node, r.damaged.size(), what));
}

bool slot_wait_timed_out(std::string_view error) {
  // The agent's text: "timed out after <n>s waiting for a slot on <node>…".
  const auto at = error.find(": timed out after ");
  return at != std::string_view::npos && error.find("s waiting for a slot on ", at) != std::string_view::npos;
}

std::string pushed_note(std::string_view node, const Source& src, uint64_t elapsed_ms) {
  bool dirty = src.dirty();
  std::string detail;
  if (!src.siblings.empty())
    detail = fmt::format(" and {} sibling repo(s){}", src.siblings.size(),
                         dirty ? ", with uncommitted changes snapshotted" : "");
  else if (dirty)
    detail = " (snapshot of uncommitted changes)";
  return fmt::format("{}: pushed {}{} in {}", node, short_commit(src.snapshot.commit), detail,
                     util::human_ms(elapsed_ms));
}

namespace {

struct Mirror {
  fs::path path;
  std::string id;
  std::string commit;
  std::string remote;  // the mirror's path on the node
};

// Called every second or so while pushes run, on the thread that waits
// for them.
using Waiting = std::function<void()>;

// Pushes every mirror, at most MAX_PUSHES at once. The errors, in entry
// order; empty when all went through.
std::vector<std::optional<std::string>> push_all(transport::Transport& t, const std::vector<Mirror>& mirrors,
                                                 const std::string& ref, const Waiting& waiting = {}) {
  std::vector<std::optional<std::string>> errs(mirrors.size());
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  size_t ended = 0;
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < mirrors.size();) {
      auto r = util::caught(
          [&]() -> std::optional<std::string> {
            auto pushed = t.push(mirrors[i].path, mirrors[i].remote, mirrors[i].commit, ref);
            if (!pushed) return fmt::format("{}: {}", util::tilde(mirrors[i].path), pushed.error());
            return std::nullopt;
          },
          kPushPanicked);
      errs[i] = r ? std::move(*r) : std::optional<std::string>(r.error());
    }
    std::lock_guard lk(m);
    ++ended;
    cv.notify_all();
  };
  std::vector<std::jthread> threads;
  const size_t n = std::min(MAX_PUSHES, mirrors.size());
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  {
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, std::chrono::seconds(1), [&] { return ended == n; })) {
      lk.unlock();
      if (waiting) waiting();
      lk.lock();
    }
  }
  threads.clear();
  return errs;
}

// Registration with this machine's daemon, so its status lists the job.
std::optional<slots::DaemonConn> announce(const config::Config& cfg, const RemoteJob& job, const std::string& node,
                                          const config::EnvLookup& env) {
  if (!cfg.use_daemon(env)) return std::nullopt;
  auto conn = slots::DaemonConn::connect(cfg, std::chrono::milliseconds(200));
  if (!conn) return std::nullopt;
  proto::AcquireReq req;
  req.pid = static_cast<uint32_t>(::getpid());
  req.label = job.origin;
  req.command = util::clip(util::join(job.command, " "), 200);
  req.enqueued_at_ms = util::now_ms();
  req.running = false;
  req.remote = node;
  if (!conn->send(proto::to_daemon::Acquire{std::move(req)})) return std::nullopt;
  return std::move(*conn);
}

// Asks for every mirror at once (the agent answers them in order after its
// welcome): one round trip to the node instead of one per repository, and
// the agent knows which mirrors this session may push to before any push
// starts, even if this process dies right after.
std::expected<void, std::string> ask_for_mirrors(Session& session, const std::vector<Mirror>& mirrors) {
  for (const auto& m : mirrors)
    if (auto sent = session.send(proto::to_agent::PrepareMirror{m.id}); !sent) return std::unexpected(sent.error());
  return {};
}

// The answers, in order: each mirror's place on the node.
std::expected<void, std::string> mirrors_ready(Session& session, std::vector<Mirror>& mirrors) {
  const std::string& node = session.node();
  for (auto& m : mirrors) {
    auto answer = session.recv_msg(std::chrono::seconds(60));
    if (!answer) return std::unexpected(answer.error());
    if (auto* ready = std::get_if<from_agent::MirrorReady>(&*answer))
      m.remote = ready->path;
    else if (auto* e = std::get_if<from_agent::Error>(&*answer))
      return std::unexpected(fmt::format("{}: {}", node, util::escaped_clip(e->message)));
    else
      return std::unexpected(fmt::format("{}: unexpected {}", node, proto::debug(*answer)));
  }
  return {};
}

// Where the node said a repository's mirror is, remembered per node so
// that the next build's push can start beside the greeting.
fs::path mirror_memory(const config::Config& cfg, const config::EnvLookup& env, std::string_view node,
                       std::string_view repo) {
  return cfg.state_dir(env) / "mirrors" / util::sanitize_id(node) / repo;
}

// A remembered place: one line of UTF-8 text without control characters;
// nothing for anything else (the next answer is written over it).
std::optional<std::string> remembered_mirror(const fs::path& file) {
  // Only what this user remembered: a place planted by another user (in a
  // state folder others can write to) would get the first push.
  if (config::foreign_dir(file.parent_path()) || config::foreign_dir(file.parent_path().parent_path()))
    return std::nullopt;
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size <= 0 ||
      st.st_size > 4096)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  if (!util::valid_utf8(text)) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return text;
}

void remember_mirror(const fs::path& file, const std::string& path) {
  if (remembered_mirror(file) == path) return;
  if (config::foreign_dir(file.parent_path().parent_path()) || config::own_dir(file.parent_path())) return;
  // A failure only costs the next build its early push.
  (void)util::write_atomic(file, path);
}

// Every mirror with its remembered place; nothing unless all are known.
std::optional<std::vector<Mirror>> remembered_mirrors(const config::Config& cfg, const config::EnvLookup& env,
                                                      const std::string& node, std::vector<Mirror> mirrors) {
  for (auto& m : mirrors) {
    if (!node::valid_repo_id(m.id)) return std::nullopt;
    auto place = remembered_mirror(mirror_memory(cfg, env, node, m.id));
    if (!place) return std::nullopt;
    m.remote = std::move(*place);
  }
  return mirrors;
}

// Pushes started before the node has said where its mirrors are, on a
// thread of their own; their results are read only after wait().
class EarlyPush {
 public:
  EarlyPush(transport::Transport& t, std::vector<Mirror> guessed, const std::string& ref)
      : mirrors_(std::move(guessed)), errs_(mirrors_.size()) {
    thread_ = std::jthread([this, &t, ref] {
      // Nothing thrown leaves the thread: it becomes every push's error.
      auto pushed = util::caught([&] { return push_all(t, mirrors_, ref); }, kPushPanicked);
      std::vector<std::optional<std::string>> errs =
          pushed ? std::move(*pushed) : std::vector<std::optional<std::string>>(mirrors_.size(), pushed.error());
      std::lock_guard lk(m_);
      errs_ = std::move(errs);
      ended_ = true;
      cv_.notify_all();
    });
  }
  EarlyPush(const EarlyPush&) = delete;
  EarlyPush& operator=(const EarlyPush&) = delete;

  // The errors, in mirror order, once every push has ended; `waiting` as
  // for push_all meanwhile.
  const std::vector<std::optional<std::string>>& wait(const Waiting& waiting = {}) {
    {
      std::unique_lock lk(m_);
      while (!cv_.wait_for(lk, std::chrono::seconds(1), [&] { return ended_; })) {
        lk.unlock();
        if (waiting) waiting();
        lk.lock();
      }
    }
    if (thread_.joinable()) thread_.join();
    return errs_;
  }
  const std::vector<Mirror>& mirrors() const { return mirrors_; }
  // The job will not run: the refs that arrived are deleted again, as far
  // as that works.
  void undo(transport::Transport& t, const std::string& ref) {
    wait();
    for (size_t i = 0; i < mirrors_.size(); ++i)
      if (!errs_[i]) (void)t.push(mirrors_[i].path, mirrors_[i].remote, "", ref);
  }

 private:
  std::vector<Mirror> mirrors_;
  std::vector<std::optional<std::string>> errs_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::jthread thread_;
};

// The node's result completed with what arrived here: the artifacts as they
// landed, what did not arrive intact, and this requester's own job id and
// commit (a node that names others is noted, not believed).
void settle(RemoteResult& result, const Receiver& receiver, const RemoteJob& job, const std::string& commit) {
  std::vector<std::string> failures = receiver.failures();
  result.damaged = receiver.damaged();
  const auto key = [](std::string_view name, const proto::ArtifactEntry& e) {
    return fmt::format("{}\n{}\n{}\n{}", name, e.bytes, e.sha256, e.blake3);
  };
  std::set<std::string> got;
  std::set<std::string> damaged_names = receiver.damaged_names();
  for (const auto& e : receiver.received()) got.insert(key(e.name, e));
  for (const auto& listed : result.artifacts) {
    const std::string name = node::artifacts::landed_name(listed.name);
    if (got.contains(key(name, listed))) continue;
    failures.push_back(fmt::format("{}: not received intact", name));
    // Listed as sent but never here: damage too, said once per name.
    if (damaged_names.insert(name).second) result.damaged.push_back(failures.back());
  }
  result.artifacts = receiver.received();
  // The node's own texts are shown to people wherever a result goes.
  for (auto& m : result.missing) m = util::escaped(m);
  for (auto& n : result.notes) n = util::escaped(n);
  result.missing.insert(result.missing.end(), failures.begin(), failures.end());
  if (result.job_id != job.job_id) {
    result.notes.push_back(fmt::format("the node reported the job id {} for {}", util::quoted(result.job_id),
                                       util::quoted(job.job_id)));
    result.job_id = job.job_id;
  }
  if (result.commit != commit) {
    result.notes.push_back(
        fmt::format("the node reported the commit {} for {}", util::quoted(result.commit), util::quoted(commit)));
    result.commit = commit;
  }
}

// Whether a node that leaves the machine answered goes into the memory of
// unreachable nodes, so that the roads which skip a node that failed within
// the last minute (fan-out, node choice, offload) skip it after a failed
// build too, and a node that answers again is asked again at once.
void remember_reach(const config::Config& cfg, const transport::Transport& transport,
                    const std::optional<std::string>& error) {
  if (!transport.leaves_machine()) return;
  const config::NodeCfg* node = cfg.find_node(transport.node());
  if (!node) return;
  if (error || recently_unreachable(cfg, *node)) mark_reachable(cfg, *node, error);
}

// The repositories to push: the main one and each sibling repository once.
std::vector<Mirror> mirrors_of(const Source& src) {
  std::vector<Mirror> mirrors{{src.path, src.repo_id, src.snapshot.commit, {}}};
  for (const auto& s : src.siblings)
    if (std::none_of(mirrors.begin(), mirrors.end(), [&](const Mirror& m) { return m.id == s.repo_id; }))
      mirrors.push_back({s.path, s.repo_id, s.snapshot.commit, {}});
  return mirrors;
}

// Every mirror's push once the node has said where the mirrors are: the
// early ones that went to the right place count, the rest go now. When one
// fails, the node keeps nothing of a job that never ran: the refs that did
// arrive are deleted again, as far as that works.
std::expected<void, std::string> push_sources(const config::Config& cfg, const config::EnvLookup& env,
                                              transport::Transport& transport, std::optional<EarlyPush>& early,
                                              const std::vector<Mirror>& mirrors, const std::string& ref,
                                              const Waiting& waiting) {
  const std::string node = transport.node();
  std::vector<bool> pushed(mirrors.size(), false);
  if (early) {
    const auto& got = early->wait(waiting);
    for (size_t i = 0; i < mirrors.size(); ++i) {
      if (!got[i] && early->mirrors()[i].remote == mirrors[i].remote) {
        pushed[i] = true;
        continue;
      }
      // The node keeps its mirror elsewhere now: whatever arrived at the
      // old place is taken back.
      if (!got[i]) (void)transport.push(mirrors[i].path, early->mirrors()[i].remote, "", ref);
    }
  }
  for (const auto& m : mirrors) remember_mirror(mirror_memory(cfg, env, node, m.id), m.remote);
  std::vector<Mirror> rest;
  std::vector<size_t> rest_at;
  for (size_t i = 0; i < mirrors.size(); ++i)
    if (!pushed[i]) {
      rest.push_back(mirrors[i]);
      rest_at.push_back(i);
    }
  std::optional<std::string> failed;
  auto errs = push_all(transport, rest, ref, waiting);
  for (size_t k = 0; k < rest.size(); ++k) {
    if (errs[k] && !failed) failed = errs[k];
    if (!errs[k]) pushed[rest_at[k]] = true;
  }
  if (!failed) return {};
  for (size_t i = 0; i < mirrors.size(); ++i)
    if (pushed[i]) (void)transport.push(mirrors[i].path, mirrors[i].remote, "", ref);
  return std::unexpected(fmt::format("{}: {}", node, *failed));
}

// The order the node runs.
proto::RunSpec run_spec(const Source& src, const RemoteJob& job, const std::string& ref) {
  proto::RunSpec spec;
  spec.job_id = job.job_id;
  spec.repo = src.repo_id;
  spec.commit = src.snapshot.commit;
  spec.refname = ref;
  spec.main_path = src.main_path;
  spec.subdir = src.subdir;
  for (const auto& s : src.siblings) spec.siblings.push_back({s.repo_id, s.snapshot.commit, s.rel});
  spec.argv = job.command;
  spec.env = job.env;
  spec.artifacts = job.artifacts;
  spec.wait_s = job.wait_s;
  spec.timeout_s = job.timeout_s;
  spec.lock = job.lock;
  spec.requester = job.origin;
  return spec;
}

// The node's words about its progress, as notes; repeated queue positions
// are said again only every ten seconds.
class ProgressNotes {
 public:
  ProgressNotes(std::string node, const RemoteJob& job, exec::Sink& sink)
      : node_(std::move(node)), job_(job), sink_(sink) {}
  // False for a message that is not about progress.
  bool take(const proto::FromAgent& msg) {
    if (auto* p = std::get_if<from_agent::Phase>(&msg)) {
      if (p->phase != "queued")
        sink_.note(util::escaped_clip(
            fmt::format("{}: {}{}", node_, p->phase, p->detail.empty() ? "" : " " + p->detail)));
    } else if (auto* q = std::get_if<from_agent::Queued>(&msg)) {
      const auto now = Clock::now();
      if (!queued_ || queued_->position != q->position || queued_->total != q->total ||
          now - queued_->at >= std::chrono::seconds(10)) {
        sink_.note(util::escaped_clip(fmt::format("{}: queued #{} of {} \u2014 waiting for {}", node_, q->position,
                                                  q->total, util::join(q->waiting_for, ", "))));
        queued_ = Noted{q->position, q->total, now};
      }
    } else if (std::holds_alternative<from_agent::Started>(msg)) {
      sink_.note(fmt::format("{}: running {}", node_, util::join(job_.command, " ")));
    } else if (auto* x = std::get_if<from_agent::Exited>(&msg)) {
      sink_.note(fmt::format("{}: exited {} after {}", node_, x->code, util::human_ms(x->duration_ms)));
    } else {
      return false;
    }
    return true;
  }

 private:
  struct Noted {
    uint32_t position, total;
    Clock::time_point at;
  };
  std::string node_;
  const RemoteJob& job_;
  exec::Sink& sink_;
  std::optional<Noted> queued_;
};

// A transfer that takes long says how far it got, every so often; a short
// one says nothing.
class TransferNotes {
 public:
  TransferNotes(std::chrono::milliseconds every) : every_(every) {}
  // Called now and then while the transfer runs: true when a line is due.
  bool due(Clock::time_point now) {
    if (now - last_ < every_) return false;
    last_ = now;
    return true;
  }
  void begin(Clock::time_point now) { last_ = now; }

 private:
  std::chrono::milliseconds every_;
  Clock::time_point last_ = Clock::now();
};

// The run's frames until `done`: output into the sink, artifacts into the
// receiver, progress as notes. Each part of the job is bounded by what it
// was given (RunBounds); the bytes heard count, whole frames or not.
std::expected<proto::JobResult, std::string> follow_run(Session& session, Receiver& receiver, const RemoteJob& job,
                                                        exec::Sink& sink) {
  const std::string node = session.node();
  ProgressNotes progress(node, job, sink);
  RunBounds bounds(node, job.wait_s, job.timeout_s, job.patience, Clock::now(), session.bytes_heard());
  TransferNotes transfer(job.patience.progress_every);
  const auto say = [&sink](const std::string& line) { sink.note(line); };
  // Often enough for the silence line and the bounds to come on time
  // without a frame; frames that wait are taken at once.
  const auto tick = std::clamp<std::chrono::milliseconds>(job.patience.quiet / 4, std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(1000));
  for (;;) {
    auto got = session.recv(tick);
    if (!got) return std::unexpected(got.error());
    const auto now = Clock::now();
    if (auto late = bounds.check(now, session.bytes_heard(), say)) return std::unexpected(*late);
    if (receiver.busy() && transfer.due(now)) {
      const auto p = receiver.in_progress();
      sink.note(fmt::format("{}: receiving {}: {} of {}", node, p->name, util::human_bytes(p->received),
                            util::human_bytes(p->bytes)));
    }
    if (!*got) continue;
    proto::Frame& f = **got;
    if (!f.is_msg()) {
      if (f.stream == 1)
        sink.out(f.bytes);
      else if (f.stream == 3) {
        if (auto r = receiver.take_data(std::move(f.bytes)); !r) return std::unexpected(r.error());
      } else
        sink.err(f.bytes);
      continue;
    }
    auto msg = f.decode<proto::FromAgent>();
    if (!msg) return std::unexpected(fmt::format("{}: {}", node, util::escaped_clip(msg.error().message)));
    if (std::holds_alternative<from_agent::Started>(*msg)) bounds.started(now, session.bytes_heard());
    if (std::holds_alternative<from_agent::Exited>(*msg)) bounds.exited(now, session.bytes_heard());
    if (progress.take(*msg)) continue;
    if (auto* a = std::get_if<from_agent::ArtifactBegin>(&*msg)) {
      if (auto r = receiver.begin(*a); !r) return std::unexpected(r.error());
      transfer.begin(now);
    } else if (auto* e = std::get_if<from_agent::Error>(&*msg)) {
      return std::unexpected(fmt::format("{}: {}", node, util::escaped_clip(e->message)));
    } else if (auto* d = std::get_if<from_agent::Done>(&*msg)) {
      return std::move(d->result);
    }
  }
}

// The result once `done` came: the session closed, the artifacts settled
// and recorded beside them in manifest.json.
std::expected<RemoteResult, std::string> complete(proto::JobResult done, Session& session, Receiver& receiver,
                                                  const RemoteJob& job, const std::string& commit) {
  RemoteResult result;
  static_cast<proto::JobResult&>(result) = std::move(done);
  std::move(session).close();
  receiver.give_up();
  settle(result, receiver, job, commit);
  if (!result.artifacts.empty()) {
    result.out_dir = job.out_dir.string();
    if (auto w = receiver.write_manifest(result); !w) return std::unexpected(w.error());
  }
  return result;
}

}  // namespace

std::expected<RemoteResult, std::string> run_remote(const config::Config& cfg, transport::Transport& transport,
                                                    const Source& src, const RemoteJob& job, exec::Sink& sink,
                                                    const config::EnvLookup& env) {
  // Here the scan comes first and only then the connection. The one-node
  // road opens the session beside the scan instead; see below for what it
  // carries until then.
  if (transport.leaves_machine())
    if (auto why = refuse_committed_secrets(cfg, src, transport.node(), env)) return std::unexpected(*why);
  auto session = Session::start(transport);
  if (!session) return std::unexpected(session.error());
  return run_remote(cfg, transport, std::move(*session), src, job, sink, env);
}

std::expected<RemoteResult, std::string> run_remote(const config::Config& cfg, transport::Transport& transport,
                                                    Session started, const Source& src, const RemoteJob& job,
                                                    exec::Sink& sink, const config::EnvLookup& env) {
  const std::string node = transport.node();
  std::optional<slots::DaemonConn> daemon = announce(cfg, job, node, env);

  // The session may already be open, but so far it has carried only the
  // greeting (protocol and version): nothing that names the source (mirror
  // ids, commits, refs) goes out before this check has passed. Answered
  // from the scan memory when the caller has just checked.
  if (transport.leaves_machine())
    if (auto why = refuse_committed_secrets(cfg, src, node, env)) return std::unexpected(*why);

  std::vector<Mirror> mirrors = mirrors_of(src);
  Session& session = started;
  // Sent behind the greeting without waiting for the welcome; a send error
  // is the agent gone, which the welcome's wait words better.
  auto asked = ask_for_mirrors(session, mirrors);

  // The pushes need only the mirrors' places on the node: when the node
  // told them before, they start now, beside the greeting, on a second
  // connection. The node's answers below decide; a push that went to a
  // place the node no longer uses is taken back and made again.
  const std::string ref = "refs/kilnet/" + job.job_id;
  const auto push_start = Clock::now();
  const uint64_t sent_before = transport.push_sent.load();
  std::optional<EarlyPush> early;
  if (auto guessed = remembered_mirrors(cfg, env, node, mirrors); guessed && asked)
    early.emplace(transport, std::move(*guessed), ref);
  auto give_up = [&](std::string why) -> std::unexpected<std::string> {
    if (early) early->undo(transport, ref);
    return std::unexpected(std::move(why));
  };

  auto w = session.welcomed(std::chrono::seconds(60), [&sink](const std::string& t) { sink.note(t); });
  remember_reach(cfg, transport, w ? std::nullopt : std::optional<std::string>(w.error()));
  if (!w) return give_up(w.error());
  if (!asked) return give_up(asked.error());
  for (const auto& n : src.notes) sink.note(fmt::format("{}: {}", node, n));
  if (auto ready = mirrors_ready(session, mirrors); !ready) return give_up(ready.error());

  // A push that takes long says how much it has sent.
  TransferNotes pushing(job.patience.progress_every);
  pushing.begin(push_start);
  const Waiting waiting = [&] {
    if (pushing.due(Clock::now()))
      sink.note(fmt::format("{}: pushing, {} sent so far", node,
                            util::human_bytes(transport.push_sent.load() - sent_before)));
  };
  if (auto pushed = push_sources(cfg, env, transport, early, mirrors, ref, waiting); !pushed)
    return std::unexpected(pushed.error());
  const auto push_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - push_start).count());
  sink.note(pushed_note(node, src, push_ms));

  if (auto sent = session.send(proto::to_agent::Run{run_spec(src, job, ref)}); !sent)
    return std::unexpected(sent.error());
  Receiver receiver(node, job.out_dir, job.artifacts);
  auto done = follow_run(session, receiver, job, sink);
  if (!done) return std::unexpected(done.error());
  return complete(std::move(*done), session, receiver, job, src.snapshot.commit);
}

}  // namespace kilnet::remote
