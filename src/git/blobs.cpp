/*
 * Tells whether any of a list of SHA-1 blobs holds a CR by reading the object folder directly, and
 * leaves every object it cannot read to git. Each worker thread owns a Reader. The Reader maps
 * once every pack whose version 2 index checks out, looks an id up in each pack's index in turn,
 * and otherwise inflates the loose object. A packed delta is resolved through its base
 * recursively, up to MAX_DEPTH, with results kept per (pack, offset). A delta is judged by the
 * bytes it inserts, plus its base's flag when it copies. blobs_cr_here spreads the ids over
 * threads by stride and gathers the unsure ones.
 */
#include "git/blobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/paths.hpp"
#include "git/git.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"

namespace kilnet::git {

namespace {

// Larger objects are left to git (the caller reads few and small ones).
constexpr uint64_t MAX_OBJECT_BYTES = 64u << 20;
// Longer chains of deltas than git writes by default (50) are left to git.
constexpr int MAX_DEPTH = 128;
constexpr size_t SHA1_BYTES = 20;

// What is learnt of a blob without keeping its bytes: its length and whether a CR occurs in it.
struct Told {
  bool cr = false;
  uint64_t size = 0;
};

// An inflater kept for one thread's many small objects: set up once.
class Inflater {
 public:
  // When inflateInit fails, every later call to all returns false, so the objects go to git.
  Inflater() { ready_ = inflateInit(&z_) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the zlib stream at the start of `in`, handing each piece of
  // output to `take`; false when the stream is damaged, ends early or
  // gives more than `limit` bytes.
  template <class F>
  bool all(std::string_view in, uint64_t limit, F&& take) {
    // inflateReset reuses the state set up once, instead of a new init for each object.
    if (!ready_ || inflateReset(&z_) != Z_OK) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // avail_in is a uInt, so at most UINT_MAX bytes are offered; a stream running past them ends
    // early and fails.
    z_.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
    char buf[16384];
    uint64_t total = 0;
    int rc = Z_OK;
    // Any result other than Z_OK or Z_STREAM_END ends the loop, and only Z_STREAM_END counts as a
    // whole stream.
    while (rc == Z_OK) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      const size_t got = sizeof buf - z_.avail_out;
      total += got;
      // The limit is checked before the piece is handed on, so take never sees more than limit
      // bytes: with limit 100, a second 64-byte piece brings total to 128 and fails.
      if (total > limit) {
        rc = Z_DATA_ERROR;
        break;
      }
      take(std::string_view(buf, got));
    }
    return rc == Z_STREAM_END;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

bool has_cr(std::string_view s) { return std::memchr(s.data(), '\r', s.size()) != nullptr; }

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A file mapped read-only; a pack git has named is never written again.
struct Mapped {
  const unsigned char* data = nullptr;
  size_t size = 0;
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data) ::munmap(const_cast<unsigned char*>(data), size);
  }
  bool map(const fs::path& path) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // An empty or non-regular file is refused; an index or pack is never empty.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<const unsigned char*>(p);
    size = static_cast<size_t>(st.st_size);
    return true;
  }
};

// A pack and its index (version 2, SHA-1).
struct Pack {
  Mapped idx, pack;
  uint32_t count = 0;

  bool open(const fs::path& idx_path, const fs::path& pack_path) {
    if (!idx.map(idx_path) || !pack.map(pack_path)) return false;
    // Index layout: 4-byte magic, 4-byte version, then 256 cumulative counts of 4 bytes each, the
    // fanout.
    constexpr size_t HEAD = 8 + 256 * 4;
    if (idx.size < HEAD + 2 * SHA1_BYTES || std::memcmp(idx.data, "\377tOc", 4) != 0 || be32(idx.data + 4) != 2)
      return false;
    // The last fanout entry counts every object in the pack.
    count = be32(idx.data + 8 + 255 * 4);
    // After the fanout come count ids of 20 bytes, count CRC32s and count 4-byte offsets, then two
    // checksums; what remains is the table of 8-byte large offsets. For count 10 that is 1032 +
    // 280 + 40 = 1352 bytes at least.
    const uint64_t least = HEAD + uint64_t(count) * (SHA1_BYTES + 8) + 2 * SHA1_BYTES;
    if (idx.size < least || (idx.size - least) % 8 != 0) return false;
    // The fanout must never decrease, so every bound offset_of reads from it stays within count.
    for (int b = 1; b < 256; ++b)
      if (be32(idx.data + 8 + (b - 1) * 4) > be32(idx.data + 8 + b * 4)) return false;
    // The pack needs "PACK", version 2 or 3, the same object count as its index, and room for its
    // trailing checksum.
    return pack.size >= 12 + SHA1_BYTES && std::memcmp(pack.data, "PACK", 4) == 0 &&
           (be32(pack.data + 4) == 2 || be32(pack.data + 4) == 3) && be32(pack.data + 8) == count;
  }

  // Where the object starts in the pack, when the pack holds it.
  std::optional<uint64_t> offset_of(std::string_view id) const {
    constexpr size_t HEAD = 8 + 256 * 4;
    const auto first = static_cast<unsigned char>(id[0]);
    // The fanout gives the rows whose id starts with this byte: for a first byte of 0x3a they are
    // rows fanout[0x39] up to fanout[0x3a].
    uint32_t lo = first == 0 ? 0 : be32(idx.data + 8 + (first - 1) * 4);
    uint32_t hi = be32(idx.data + 8 + first * 4);
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = std::memcmp(idx.data + HEAD + size_t(mid) * SHA1_BYTES, id.data(), SHA1_BYTES);
      if (c == 0) {
        // The offset table follows the ids and the CRC32 table, 4 bytes per row.
        const size_t small = HEAD + size_t(count) * (SHA1_BYTES + 4) + size_t(mid) * 4;
        uint64_t off = be32(idx.data + small);
        // A set top bit makes the rest an index into the large offset table.
        if (off & 0x80000000u) {
          const size_t large = HEAD + size_t(count) * (SHA1_BYTES + 8) + size_t(off & 0x7fffffffu) * 8;
          if (large + 8 > idx.size - 2 * SHA1_BYTES) return std::nullopt;
          off = uint64_t(be32(idx.data + large)) << 32 | be32(idx.data + large + 4);
        }
        // An offset must lie after the 12-byte pack header and before the trailing checksum.
        if (off < 12 || off >= pack.size - SHA1_BYTES) return std::nullopt;
        return off;
      }
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    return std::nullopt;
  }
};

// One thread's reader: the packs mapped once, each pack entry told once.
class Reader {
 public:
  explicit Reader(const fs::path& objects) : objects_(objects) {}

  std::optional<Told> object(std::string_view id, int depth) {
    // The packs are read on the first lookup and reused after it. The first pack holding the id
    // wins, and an id in no pack is tried loose.
    if (!packs_read) read_packs();
    for (size_t p = 0; p < packs_.size(); ++p)
      if (auto off = packs_[p]->offset_of(id)) return entry(p, *off, depth);
    return loose(id);
  }

 private:
  fs::path objects_;
  std::vector<std::unique_ptr<Pack>> packs_;
  bool packs_read = false;
  // Kept by pack number and entry offset, failures included, so a base shared by many deltas is
  // inflated once.
  std::map<std::pair<size_t, uint64_t>, std::optional<Told>> told_;
  Inflater inflater_;

  void read_packs() {
    packs_read = true;
    std::error_code ec;
    // The error_code overloads turn a missing or unreadable pack folder into an empty list instead
    // of an exception.
    for (fs::directory_iterator it(objects_ / "pack", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".idx") continue;
      auto pack = std::make_unique<Pack>();
      fs::path pack_path = path;
      pack_path.replace_extension(".pack");
      // A pack that fails its checks is skipped; its objects may still be found loose, or else go
      // to git.
      if (pack->open(path, pack_path)) packs_.push_back(std::move(pack));
    }
  }

  std::optional<Told> loose(std::string_view id) {
    const std::string hex = hex_of(id);
    // A loose object is a zlib stream of "blob <size>", a NUL and the content; the compressed file
    // is read up to twice the object limit.
    auto bytes = util::read_file(objects_ / hex.substr(0, 2) / hex.substr(2), 2 * MAX_OBJECT_BYTES);
    if (!bytes) return std::nullopt;
    std::string head;
    bool in_head = true;
    Told told;
    // The limit leaves 64 bytes beyond the content for the header.
    const bool whole = inflater_.all(*bytes, MAX_OBJECT_BYTES + 64, [&](std::string_view piece) {
      // The header may span pieces: bytes up to the first NUL go into head, and the rest count as
      // content.
      if (in_head) {
        const size_t nul = piece.find('\0');
        head.append(piece.substr(0, nul));
        if (nul == std::string_view::npos) return;
        in_head = false;
        piece.remove_prefix(nul + 1);
      }
      told.size += piece.size();
      told.cr = told.cr || has_cr(piece);
    });
    if (!whole || in_head || !head.starts_with("blob ")) return std::nullopt;
    const std::string_view digits = std::string_view(head).substr(5);
    uint64_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // The size must be plain decimal digits equal to the bytes counted: "blob 12" needs exactly 12
    // content bytes.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || size != told.size)
      return std::nullopt;
    return told;
  }

  std::optional<Told> entry(size_t p, uint64_t off, int depth) {
    // depth counts the bases followed from the entry first asked for; a longer chain fails and
    // goes to git.
    if (depth > MAX_DEPTH) return std::nullopt;
    const auto key = std::make_pair(p, off);
    if (auto known = told_.find(key); known != told_.end()) return known->second;
    auto told = read_entry(p, off, depth);
    told_.emplace(key, told);
    return told;
  }

  std::optional<Told> read_entry(size_t p, uint64_t off, int depth) {
    const Mapped& pack = packs_[p]->pack;
    const size_t end = pack.size - SHA1_BYTES;
    size_t pos = off;
    // Entry header: the type sits in bits 4-6 of the first byte, and the size in its low 4 bits
    // and then 7 bits per byte while the top bit is set. Bytes 0x95 0x0a give type 1 and size 5 |
    // 10 << 4 = 165.
    unsigned char c = pack.data[pos++];
    const int type = (c >> 4) & 7;
    uint64_t size = c & 15;
    for (int shift = 4; c & 0x80; shift += 7) {
      // A shift past 56 would carry size beyond 64 bits.
      if (pos >= end || shift > 56) return std::nullopt;
      c = pack.data[pos++];
      size |= uint64_t(c & 0x7f) << shift;
    }
    // For a delta this is the size of the delta data, not of the object it makes.
    if (size > MAX_OBJECT_BYTES) return std::nullopt;
    std::optional<Told> base;
    if (type == 3) {  // a blob whole
      Told told;
      const std::string_view rest(reinterpret_cast<const char*>(pack.data + pos), end - pos);
      if (!inflater_.all(rest, size, [&](std::string_view piece) {
            told.size += piece.size();
            told.cr = told.cr || has_cr(piece);
          }) ||
          told.size != size)
        return std::nullopt;
      return told;
    }
    if (type == 6) {  // a delta on an entry earlier in this pack
      if (pos >= end) return std::nullopt;
      c = pack.data[pos++];
      // The backward distance adds one before each shift: bytes 0x81 0x00 give ((1 + 1) << 7) | 0
      // = 256.
      uint64_t back = c & 0x7f;
      while (c & 0x80) {
        if (pos >= end || back > (uint64_t(1) << 48)) return std::nullopt;
        c = pack.data[pos++];
        back = ((back + 1) << 7) | (c & 0x7f);
      }
      // The base must start earlier in the pack; a zero distance would name this entry itself.
      if (back == 0 || back > off) return std::nullopt;
      base = entry(p, off - back, depth + 1);
    } else if (type == 7) {  // a delta on an object named by its id
      if (end - pos < SHA1_BYTES) return std::nullopt;
      const std::string_view id(reinterpret_cast<const char*>(pack.data + pos), SHA1_BYTES);
      pos += SHA1_BYTES;
      // A base named by id may lie in any pack or loose, and is looked up like any object, one
      // level deeper.
      base = object(id, depth + 1);
    } else {
      return std::nullopt;  // not a blob
    }
    // The delta is inflated only once its base is known to be a blob.
    if (!base) return std::nullopt;
    std::string delta;
    const std::string_view rest(reinterpret_cast<const char*>(pack.data + pos), end - pos);
    if (!inflater_.all(rest, size, [&](std::string_view piece) { delta.append(piece); }) || delta.size() != size)
      return std::nullopt;
    return apply(delta, *base);
  }

  // What a delta makes of its base: the bytes it inserts, and those it
  // copies from the base (which may hold a CR only where the base does).
  static std::optional<Told> apply(std::string_view delta, const Told& base) {
    size_t pos = 0;
    // Delta sizes are 7-bit groups, lowest first.
    auto number = [&]() -> std::optional<uint64_t> {
      uint64_t n = 0;
      for (int shift = 0;; shift += 7) {
        if (pos >= delta.size() || shift > 56) return std::nullopt;
        const auto c = static_cast<unsigned char>(delta[pos++]);
        n |= uint64_t(c & 0x7f) << shift;
        if (!(c & 0x80)) return n;
      }
    };
    const auto from = number(), to = number();
    // The base size written in the delta must match the base's, or the delta was made against
    // another object.
    if (!from || !to || *from != base.size || *to > MAX_OBJECT_BYTES) return std::nullopt;
    Told told;
    bool copied = false;
    while (pos < delta.size()) {
      const auto cmd = static_cast<unsigned char>(delta[pos++]);
      // A copy: bits 0-3 of cmd say which offset bytes follow and bits 4-6 which size bytes,
      // lowest first. cmd 0x91 with bytes 0x10 0x20 copies 0x20 bytes from offset 0x10.
      if (cmd & 0x80) {
        uint64_t at = 0, n = 0;
        for (int b = 0; b < 7; ++b) {
          if (!(cmd & (1 << b))) continue;
          if (pos >= delta.size()) return std::nullopt;
          const uint64_t byte = static_cast<unsigned char>(delta[pos++]);
          if (b < 4) at |= byte << (8 * b);
          else n |= byte << (8 * (b - 4));
        }
        // A size of zero stands for 0x10000.
        if (n == 0) n = 0x10000;
        // The copied range must lie inside the base; the test is written so that at + n cannot
        // overflow.
        if (at > base.size || n > base.size - at) return std::nullopt;
        told.size += n;
        copied = true;
      } else if (cmd != 0) {
        // An insert: cmd literal bytes follow, and only these are scanned for a CR.
        if (delta.size() - pos < cmd) return std::nullopt;
        told.cr = told.cr || has_cr(delta.substr(pos, cmd));
        told.size += cmd;
        pos += cmd;
      } else {
        // Command 0 is not a delta command, so the delta fails.
        return std::nullopt;
      }
    }
    if (told.size != *to) return std::nullopt;
    // Copies are not followed by range, so any copy from a base holding a CR counts as holding
    // one.
    told.cr = told.cr || (copied && base.cr);
    return told;
  }
};

// A replacement of an object (refs/replace/) is what git reads instead.
bool replacements_may_count(const fs::path& objects) {
  // A replace base in the environment, a missing refs folder, a refs/replace entry or an error
  // looking for it, or a packed-refs that mentions refs/replace/ each count. Only a packed-refs
  // that is absent, or that lacks that text, counts as none.
  if (config::process_env()("GIT_REPLACE_REF_BASE")) return true;
  // The object folder's parent is taken as the folder that holds refs and packed-refs.
  const fs::path common = objects.parent_path();
  std::error_code ec;
  if (!fs::is_directory(common / "refs", ec)) return true;
  if (fs::exists(common / "refs" / "replace", ec) || ec) return true;
  auto packed = util::read_file(common / "packed-refs", 64u << 20);
  if (packed) return packed->find("refs/replace/") != std::string::npos;
  return packed.error() != ENOENT;
}

}  // namespace

CrHere blobs_cr_here(const fs::path& objects, const std::vector<Oid>& ids, const Stop* stop, size_t most_threads) {
  CrHere out;
  if (ids.empty()) return out;
  if (replacements_may_count(objects)) {
    out.unsure = ids;
    return out;
  }
  constexpr size_t PER_THREAD = 64;
  // At most most_threads, at most the hardware threads, and one per 64 ids, never fewer than one:
  // 200 ids with 4 allowed on 8 cores give min(4, 8, 4) = 4.
  const size_t threads =
      std::min({std::max<size_t>(1, most_threads), static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())),
                (ids.size() + PER_THREAD - 1) / PER_THREAD});
  std::atomic<bool> cr{false};
  std::vector<std::vector<Oid>> unsure(threads);
  // Thread `from` takes ids from, from + threads, and so on. Each writes only its own unsure list,
  // so no lock is needed.
  auto work = [&](size_t from) noexcept {
    std::vector<Oid>& left = unsure[from];
    size_t k = from;
    try {
      Reader reader(objects);
      for (; k < ids.size(); k += threads) {
        // Once any thread finds a CR or stop is set, the remaining ids are only passed on as
        // unsure; an id that is not 20 bytes long is left to git.
        if (cr || (stop && stop->stopped()) || ids[k].size != SHA1_BYTES) {
          left.push_back(ids[k]);
          continue;
        }
        const auto told = reader.object(ids[k].view(), 0);
        if (!told) left.push_back(ids[k]);
        else if (told->cr) cr = true;
      }
    } catch (...) {
      // On an exception, the ids this thread has not finished go to unsure, the one in hand
      // included.
      for (; k < ids.size(); k += threads) left.push_back(ids[k]);
    }
  };
  std::vector<std::thread> helpers;
  // started ends one past the last helper made, since a failed creation stops the loop there.
  size_t started = 1;
  for (; started < threads; ++started) {
    try {
      helpers.emplace_back(work, started);
    } catch (...) {
      break;
    }
  }
  // Stride 0 runs on the calling thread.
  work(0);
  for (auto& h : helpers) h.join();
  for (size_t t = started; t < threads; ++t) work(t);  // no thread to be had: here
  out.cr = cr;
  // The unsure ids come out grouped by thread, not in input order.
  for (auto& left : unsure) out.unsure.insert(out.unsure.end(), left.begin(), left.end());
  return out;
}

}  // namespace kilnet::git
