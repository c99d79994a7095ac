// The receiving end of a remote build's artifacts, its manifest, and the
// part files a fatal signal takes along.
#include "remote/receiver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/signals.hpp"
#include "util/errno.hpp"
#include "util/files.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace kilnet::remote {

namespace from_agent = proto::from_agent;
using json = nlohmann::json;

namespace {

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

}  // namespace kilnet::remote
