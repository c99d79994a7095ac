#include "node/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/readahead.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "proto/json.hpp"

namespace kilnet::node::artifacts {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Invalid bytes become U+FFFD, one per byte.
std::u32string chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const auto st = util::decode_utf8(s, i); st.valid()) {
      out.push_back(static_cast<char32_t>(st.cp));
      i += st.len;
    } else {
      out.push_back(kReplacement);
      ++i;
    }
  }
  return out;
}

// The components of a relative path made of normal names only, the way path
// iteration sees them: empty pieces and inner "." pieces drop out. Nothing
// when the text is empty, absolute, starts with ".", holds ".." anywhere, or
// holds a NUL byte (which the system would silently cut the path at).
std::optional<std::vector<std::string_view>> normal_parts(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> parts;
  bool first = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    if (piece == "..") return std::nullopt;
    if (piece == ".") {
      if (first) return std::nullopt;
    } else if (!piece.empty()) {
      parts.push_back(piece);
    }
    first = false;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Whole-component containment: /t/tree2 does not lie under /t/tree.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string pat = chars(pattern_text);
  const std::u32string name = chars(name_text);
  size_t p = 0, n = 0;
  std::optional<size_t> star;
  size_t mark = 0;
  while (n < name.size()) {
    // A star is taken as a wildcard even against a literal "*" in the name,
    // so that "*" matches every name.
    if (p < pat.size() && pat[p] == U'*') {
      star = p;
      mark = n;
      ++p;
    } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (star) {
      p = *star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

std::expected<std::vector<Resolved>, std::string> resolve(const fs::path& tree,
                                                          const std::optional<fs::path>& target_dir,
                                                          std::string_view pattern) {
  using R = std::expected<std::vector<Resolved>, std::string>;
  const auto fail = [&](std::string_view what) -> R {
    return std::unexpected(fmt::format("{}: {}", pattern, what));
  };

  const auto parts = normal_parts(pattern);
  if (!parts) return fail("an artifact path must be relative, without '..'");

  fs::path base = tree;
  std::span<const std::string_view> rest(*parts);
  if (target_dir && pattern.starts_with("target/")) {
    base = *target_dir;
    rest = rest.subspan(1);
  }

  std::error_code ec;
  const fs::path canon_base = fs::canonical(base, ec);
  if (ec) return fail(fmt::format("{}: {}", base.string(), ec.message()));

  if (rest.empty() || !util::valid_utf8(rest.back())) return fail("no file name");
  const std::string_view name_pattern = rest.back();
  const auto dir_parts = rest.first(rest.size() - 1);

  const fs::path dir = fs::canonical(canon_base / util::join(dir_parts, "/"), ec);
  if (ec) return fail("not found");
  if (!lies_under(dir, canon_base)) return fail("resolves outside the job's tree");

  // Landing names keep the pattern's own folders, "target/" included.
  const std::string landing_dir = util::join(std::span(*parts).first(parts->size() - 1), "/");
  const auto landing = [&](std::string_view file) {
    return landing_dir.empty() ? std::string(file) : landing_dir + "/" + std::string(file);
  };

  const bool wild = name_pattern.find_first_of("*?") != std::string_view::npos;
  std::vector<std::string> candidates;
  if (wild) {
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string entry = it->path().filename().string();
      if (util::valid_utf8(entry) && glob_match(name_pattern, entry)) candidates.push_back(std::move(entry));
    }
    if (ec) return fail(ec.message());
    std::sort(candidates.begin(), candidates.end());
  } else {
    candidates.emplace_back(name_pattern);
  }

  std::vector<Resolved> out;
  for (const auto& cand : candidates) {
    const fs::path path = dir / cand;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (wild) continue;
      return fail("not found");
    }
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<uint64_t>(st.st_size);
      if (size > MAX_BYTES)
        return fail(fmt::format("{} bytes is over the {}-byte artifact limit", size, MAX_BYTES));
      out.push_back({landing(cand), path});
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          fmt::format("{}: is a symlink; artifacts must be regular files", landing(cand)));
    } else {
      if (wild) continue;
      return fail("not a regular file");
    }
  }
  if (out.empty()) return fail("nothing matched");
  return out;
}

namespace {

// Control characters and bidirectional controls, as kilnet's texts escape them.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto st = util::decode_utf8(text, i);
    if (st.valid() && util::escaped_char(static_cast<uint32_t>(st.cp))) return true;
    i += st.len;
  }
  return false;
}

}  // namespace

std::expected<fs::path, std::string> landing_path(const fs::path& out_dir, std::string_view name) {
  // A name of any length may arrive; it is shown cut to a line's worth.
  const auto shown = [&] { return kilnet::util::quoted(kilnet::util::clip(name, 300)); };
  const auto parts = has_control(name) ? std::nullopt : normal_parts(name);
  // The folder's own manifest is written after the artifacts; an artifact of
  // that name would be overwritten and its recorded digests would lie. The
  // comparison ignores ASCII case because macOS volumes usually do.
  if (!parts || (parts->size() == 1 && ascii_iequal(parts->front(), MANIFEST)))
    return std::unexpected("refusing artifact name " + shown());
  // Refused as a name before anything is made on the way to it.
  for (auto p : *parts)
    if (p.size() > MAX_COMPONENT)
      return std::unexpected(fmt::format("refusing artifact name {}: a part of it is {} bytes long, over the "
                                         "{}-byte limit of file names",
                                         shown(), p.size(), MAX_COMPONENT));
  fs::path out = out_dir;
  for (auto p : *parts) out /= fs::path(std::string(p));
  return out;
}

bool requested(const std::vector<std::string>& patterns, std::string_view name) {
  const auto got = normal_parts(name);
  if (!got) return false;
  for (const auto& pattern : patterns) {
    const auto want = normal_parts(pattern);
    if (!want || want->size() != got->size()) continue;
    if (std::equal(want->begin(), want->end() - 1, got->begin()) && glob_match(want->back(), got->back()))
      return true;
  }
  return false;
}

std::expected<LandingDir, std::string> open_landing_dir(int out, std::string_view name) {
  const auto parts = normal_parts(name);
  if (!parts) return std::unexpected("refusing artifact name " + kilnet::util::quoted(name));
  // Each component is opened below the one before it and never followed:
  // a link planted anywhere on the way (by an earlier artifact, a build or
  // another account) must not carry the write out of the folder.
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  util::Fd dir(::fcntl(out, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(std::string(util::errno_text(errno)));
  std::string walked;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string part((*parts)[i]);
    walked += (walked.empty() ? "" : "/") + part;
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot make the folder {}: {}", walked, util::errno_text(errno)));
    util::Fd next(::openat(dir.get(), part.c_str(), kDir));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(fmt::format("{} is a link or not a folder", kilnet::util::quoted(walked)));
      return std::unexpected(fmt::format("{}: {}", walked, util::errno_text(errno)));
    }
    dir = std::move(next);
  }
  return LandingDir{std::move(dir), std::string(parts->back())};
}

std::string landed_name(std::string_view name) {
  const auto parts = normal_parts(name);
  return parts ? util::join(*parts, "/") : std::string(name);
}

namespace {

// ".", 16 hex digits and ".part" after the leaf, and the "." before it.
constexpr size_t kPartExtra = 1 + 1 + 16 + 5;

// The leaf as a temporary name holds it: cut before a character that
// would pass the file system's limit.
std::string_view part_leaf(std::string_view leaf) {
  constexpr size_t room = MAX_COMPONENT - kPartExtra;
  if (leaf.size() <= room) return leaf;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(leaf[cut]) & 0xC0) == 0x80) --cut;
  return leaf.substr(0, cut);
}

}  // namespace

std::string part_name(std::string_view leaf, uint64_t tag) {
  return fmt::format(".{}.{:016x}.part", part_leaf(leaf), tag);
}

bool is_part_name(std::string_view file, std::string_view leaf) {
  constexpr std::string_view kEnd = ".part";
  constexpr size_t kHex = 16;
  if (file.size() < 1 + 1 + kHex + kEnd.size() || file.front() != '.' || !file.ends_with(kEnd)) return false;
  const std::string_view middle = file.substr(1, file.size() - 1 - kEnd.size());
  const std::string_view hex = middle.substr(middle.size() - kHex);
  if (middle[middle.size() - kHex - 1] != '.') return false;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  const std::string_view own = middle.substr(0, middle.size() - kHex - 1);
  return !own.empty() && (leaf.empty() || own == part_leaf(leaf));
}

struct Hasher::Lanes {
  std::mutex m;
  std::condition_variable more;  // a chunk was handed over, or the end came
  std::condition_variable room;  // a digest is through with a chunk
  std::array<std::string, DEPTH> ring;
  uint64_t handed = 0;        // chunks handed over
  uint64_t done[2] = {0, 0};  // chunks each digest is through with
  bool ending = false;        // nothing more comes: drain, then stop
  bool abandon = false;       // stop now
  bool started = false;
  bool unthreaded = false;  // the threads could not be started
  proto::Sha256 sha;
  proto::Blake3 b3;
  std::thread threads[2];

  void hash(int lane, std::string_view bytes) {
    if (lane == 0)
      sha.update(bytes);
    else
      b3.update(bytes);
  }

  void run(int lane) {
    for (;;) {
      const std::string* chunk = nullptr;
      {
        std::unique_lock lk(m);
        more.wait(lk, [&] { return abandon || ending || done[lane] < handed; });
        if (abandon || done[lane] == handed) return;
        // The slot stays ours until `done` moves past it: the caller only
        // refills slots both digests are through with.
        chunk = &ring[done[lane] % DEPTH];
      }
      hash(lane, *chunk);
      {
        std::lock_guard lk(m);
        ++done[lane];
      }
      room.notify_one();
    }
  }

  bool start() {
    if (started || unthreaded) return started;
    try {
      threads[0] = std::thread([this] { run(0); });
      threads[1] = std::thread([this] { run(1); });
      started = true;
    } catch (const std::system_error&) {
      // No thread to be had: a lane that did start is stopped again and
      // both digests are taken on the caller's thread.
      stop(false);
      unthreaded = true;
    }
    return started;
  }

  void stop(bool drain) {
    {
      std::lock_guard lk(m);
      (drain ? ending : abandon) = true;
    }
    more.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

Hasher::Hasher() : lanes_(std::make_unique<Lanes>()) {}

Hasher::~Hasher() {
  if (lanes_ && lanes_->started) lanes_->stop(false);
}

void Hasher::take(std::string& chunk) {
  // Bytes copied in before go first.
  if (!pending_.empty()) hand(pending_);
  hand(chunk);
}

void Hasher::hand(std::string& chunk) {
  if (chunk.empty()) return;
  Lanes& l = *lanes_;
  if (!l.start()) {
    l.hash(0, chunk);
    l.hash(1, chunk);
    chunk.clear();
    return;
  }
  {
    std::unique_lock lk(l.m);
    l.room.wait(lk, [&] { return l.handed - std::min(l.done[0], l.done[1]) < DEPTH; });
    std::swap(l.ring[l.handed % DEPTH], chunk);
    ++l.handed;
  }
  l.more.notify_all();
  chunk.clear();
}

void Hasher::update(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    if (pending_.capacity() < CHUNK) pending_.reserve(CHUNK);
    const size_t n = std::min(len, CHUNK - pending_.size());
    pending_.append(p, n);
    p += n;
    len -= n;
    if (pending_.size() == CHUNK) hand(pending_);
  }
}

std::pair<std::string, std::string> Hasher::finish() && {
  Lanes& l = *lanes_;
  if (l.started) {
    hand(pending_);
    l.stop(true);
  } else {
    l.hash(0, pending_);
    l.hash(1, pending_);
  }
  pending_.clear();
  return {l.sha.hex(), l.b3.hex()};
}

std::expected<Digests, std::string> hash_file(const fs::path& path) {
  const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(util::errno_text(errno)));
  platform::will_read_through(fd.get());
  Hasher h;
  std::string buf;
  uint64_t total = 0;
  for (;;) {
    int err = 0;
    // libstdc++ 12 hands the callback the grown capacity instead of the
    // size asked for: the size used is our own.
    buf.resize_and_overwrite(CHUNK, [&](char* p, size_t) {
      for (;;) {
        const ssize_t n = ::read(fd.get(), p, CHUNK);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) {
          err = errno;
          return size_t{0};
        }
      }
    });
    if (err != 0) return std::unexpected(std::string(util::errno_text(err)));
    if (buf.empty()) break;
    total += buf.size();
    h.take(buf);
  }
  auto [sha, b3] = std::move(h).finish();
  return Digests{total, std::move(sha), std::move(b3)};
}

}  // namespace kilnet::node::artifacts
