#include "git/index.hpp"

#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "git/git.hpp"

namespace kilnet::git {

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// git's variable-length offset of version-4 path compression; none on
// overflow or at the end of the bytes.
std::optional<uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
  if (p >= end) return std::nullopt;
  unsigned char c = *p++;
  uint64_t val = c & 127;
  while (c & 128) {
    val += 1;
    if (val == 0 || (val >> 57) != 0 || p >= end) return std::nullopt;
    c = *p++;
    val = (val << 7) + (c & 127);
  }
  return val;
}

// A path git writes: no empty component, none at either end, and not so
// deep that walking its folders would exhaust a stack.
bool sound_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos)
    return false;
  return std::count(path.begin(), path.end(), '/') <= 4096;
}

bool known_mode(uint32_t mode) { return mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == 0160000; }

constexpr uint16_t FLAG_EXTENDED = 0x4000;
constexpr uint16_t FLAG_STAGE = 0x3000;
constexpr uint16_t EXT_INTENT_TO_ADD = 0x2000;
constexpr uint16_t FLAG_ASSUME_VALID = 0x8000;
constexpr uint16_t EXT_SKIP_WORKTREE = 0x4000;
constexpr uint16_t NAME_LENGTH = 0x0FFF;  // the name's length, or this for any longer one
constexpr size_t STAT_BYTES = 40;  // ctime, mtime, dev, ino, mode, uid, gid, size

// A decimal count of the tree extension ("-1" for a folder git has to
// write again), up to `stop`.
std::optional<int64_t> decimal(const unsigned char*& p, const unsigned char* end, char stop) {
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  int64_t v = 0;
  const unsigned char* first = p;
  while (p < end && *p >= '0' && *p <= '9') {
    if (v > (int64_t{1} << 40)) return std::nullopt;
    v = v * 10 + (*p++ - '0');
  }
  if (p == first || p >= end || *p != stop) return std::nullopt;
  ++p;
  return negative ? -v : v;
}

// The tree extension: a folder's name, its entry count and number of
// subfolders, its id when still valid, then its subfolders the same way.
bool read_trees(const unsigned char*& p, const unsigned char* end, const std::string& parent, size_t oid_len,
                KnownTrees& out, int depth) {
  if (depth > 4096) return false;
  const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
  if (!nul) return false;
  std::string name(reinterpret_cast<const char*>(p), static_cast<size_t>(static_cast<const unsigned char*>(nul) - p));
  p = static_cast<const unsigned char*>(nul) + 1;
  const std::string folder = parent.empty() ? name : parent + "/" + name;
  auto count = decimal(p, end, ' ');
  auto subtrees = count ? decimal(p, end, '\n') : std::nullopt;
  if (!count || !subtrees || *subtrees < 0) return false;
  if (*count >= 0) {
    if (static_cast<size_t>(end - p) < oid_len) return false;
    out[folder] = KnownTree{Oid::of(std::string_view(reinterpret_cast<const char*>(p), oid_len)),
                            static_cast<uint64_t>(*count)};
    p += oid_len;
  }
  for (int64_t i = 0; i < *subtrees; ++i)
    if (!read_trees(p, end, folder, oid_len, out, depth + 1)) return false;
  return true;
}

}  // namespace

Oid Oid::of(std::string_view binary) {
  Oid o;
  o.size = static_cast<uint8_t>(std::min(binary.size(), o.bytes.size()));
  std::memcpy(o.bytes.data(), binary.data(), o.size);
  return o;
}

std::optional<ObjectFormat> format_of_hex(std::string_view hex) {
  if (hex.size() == 40) return ObjectFormat::Sha1;
  if (hex.size() == 64) return ObjectFormat::Sha256;
  return std::nullopt;
}

size_t oid_size(ObjectFormat format) { return format == ObjectFormat::Sha1 ? 20 : 32; }

std::optional<Index> read_index(std::string_view bytes, ObjectFormat format) {
  const size_t oid_len = oid_size(format);
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 + oid_len || std::memcmp(base, "DIRC", 4) != 0) return std::nullopt;
  const uint32_t version = be32(base + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t count = be32(base + 8);
  const unsigned char* p = base + 12;
  const unsigned char* const end = base + bytes.size() - oid_len;  // the checksum closes the file
  // Each entry takes at least its fixed part and one byte of name.
  if (count > (bytes.size() - 12) / (STAT_BYTES + oid_len + 2)) return std::nullopt;

  Index index;
  std::vector<IndexEntry>& out = index.entries;
  out.reserve(count);
  std::string previous;  // version 4 names are compressed against it
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* const start = p;
    if (static_cast<size_t>(end - p) < STAT_BYTES + oid_len + 2) return std::nullopt;
    const uint32_t mode = be32(p + 24);
    const StatData stat{be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16),
                        be32(p + 20), be32(p + 28), be32(p + 32), be32(p + 36)};
    const Oid oid = Oid::of(std::string_view(reinterpret_cast<const char*>(p + STAT_BYTES), oid_len));
    const uint16_t flags = be16(p + STAT_BYTES + oid_len);
    p += STAT_BYTES + oid_len + 2;
    uint16_t extended = 0;
    if (flags & FLAG_EXTENDED) {
      if (version < 3 || end - p < 2) return std::nullopt;
      extended = be16(p);
      p += 2;
    }
    std::string path;
    if (version == 4) {
      auto strip = varint(p, end);
      if (!strip || *strip > previous.size()) return std::nullopt;
      const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
      if (!nul) return std::nullopt;
      const auto* suffix_end = static_cast<const unsigned char*>(nul);
      path = previous.substr(0, previous.size() - *strip);
      path.append(reinterpret_cast<const char*>(p), static_cast<size_t>(suffix_end - p));
      p = suffix_end + 1;
    } else {
      const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
      if (!nul) return std::nullopt;
      const auto* name_end = static_cast<const unsigned char*>(nul);
      path.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(name_end - p));
      // 1 to 8 NULs pad the entry to a multiple of eight bytes.
      const size_t used = static_cast<size_t>(name_end - start);
      const size_t padded = (used + 8) & ~size_t{7};
      if (padded > static_cast<size_t>(end - start)) return std::nullopt;
      p = start + padded;
    }
    if (!sound_path(path) || !known_mode(mode)) return std::nullopt;  // a sparse index's folders, or not git's
    // git takes the stored length over the terminating NUL (and finds the
    // next entry by it): where they disagree, what git reads is not what
    // is read here.
    const size_t stored = flags & NAME_LENGTH;
    if (stored == NAME_LENGTH ? path.size() < NAME_LENGTH : path.size() != stored) return std::nullopt;
    const bool provisional = (flags & FLAG_STAGE) != 0 || (extended & EXT_INTENT_TO_ADD) != 0;
    if (!out.empty() && out.back().path == path) {
      // Stages of one unmerged path follow each other.
      if (!provisional || !out.back().provisional) return std::nullopt;
    } else {
      if (!out.empty() && out.back().path > path) return std::nullopt;
      const bool unlooked = (flags & FLAG_ASSUME_VALID) != 0 || (extended & EXT_SKIP_WORKTREE) != 0;
      out.push_back(IndexEntry{path, mode, oid, provisional, unlooked, stat});
    }
    previous = std::move(path);
  }
  // Extensions: one whose name starts with an upper-case letter is an
  // optional saving that a reader may pass over; any other is required
  // (a split index keeps its entries in another file, a sparse one holds
  // folders, an unknown one makes git stop): git's alone to read.
  while (end - p >= 8) {
    if (p[0] < 'A' || p[0] > 'Z') return std::nullopt;
    const uint32_t size = be32(p + 4);
    if (size > static_cast<size_t>(end - p) - 8) return std::nullopt;
    if (std::memcmp(p, "TREE", 4) == 0) {
      // Trees git wrote are a saving, never a need: a record it cannot
      // read leaves every tree to be hashed here.
      const unsigned char* t = p + 8;
      if (size == 0 || !read_trees(t, p + 8 + size, "", oid_len, index.trees, 0) || t != p + 8 + size)
        index.trees.clear();
    }
    p += 8 + size;
  }
  if (p != end) return std::nullopt;
  return index;
}

// The digest routines themselves, not the EVP interface: its first use in
// a process loads OpenSSL's configuration and algorithm tables, which cost
// more than every tree of a key together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Oid object_id(ObjectFormat format, std::string_view type, std::string_view body) {
  const std::string header = std::string(type) + " " + std::to_string(body.size()) + std::string(1, '\0');
  unsigned char out[SHA256_DIGEST_LENGTH];
  if (format == ObjectFormat::Sha1) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, header.data(), header.size());
    SHA1_Update(&ctx, body.data(), body.size());
    SHA1_Final(out, &ctx);
    return Oid::of(std::string_view(reinterpret_cast<const char*>(out), SHA_DIGEST_LENGTH));
  }
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, header.data(), header.size());
  SHA256_Update(&ctx, body.data(), body.size());
  SHA256_Final(out, &ctx);
  return Oid::of(std::string_view(reinterpret_cast<const char*>(out), SHA256_DIGEST_LENGTH));
}

std::optional<Oid> blob_id_of(ObjectFormat format, int fd, uint64_t size, bool refuse_cr, const Stop* stop) {
  const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
  SHA_CTX sha1;
  SHA256_CTX sha256;
  const bool one = format == ObjectFormat::Sha1;
  if (one) {
    SHA1_Init(&sha1);
    SHA1_Update(&sha1, header.data(), header.size());
  } else {
    SHA256_Init(&sha256);
    SHA256_Update(&sha256, header.data(), header.size());
  }
  char buf[1 << 16];
  uint64_t got = 0;
  for (;;) {
    if (stop && stop->stopped()) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    // A file that grows while it is read is not the one that was sized.
    if (got > size) return std::nullopt;
    if (refuse_cr && std::memchr(buf, '\r', static_cast<size_t>(n))) return std::nullopt;
    if (one) SHA1_Update(&sha1, buf, static_cast<size_t>(n));
    else SHA256_Update(&sha256, buf, static_cast<size_t>(n));
  }
  if (got != size) return std::nullopt;
  unsigned char out[SHA256_DIGEST_LENGTH];
  if (one) {
    SHA1_Final(out, &sha1);
    return Oid::of(std::string_view(reinterpret_cast<const char*>(out), SHA_DIGEST_LENGTH));
  }
  SHA256_Final(out, &sha256);
  return Oid::of(std::string_view(reinterpret_cast<const char*>(out), SHA256_DIGEST_LENGTH));
}
#pragma GCC diagnostic pop

namespace {

std::string_view mode_text(uint32_t mode) {
  switch (mode) {
    case 0100644: return "100644";
    case 0100755: return "100755";
    case 0120000: return "120000";
    case 0160000: return "160000";
    default: return "0";  // read_index and its callers let no other mode through
  }
}

// The tree of entries [lo, hi), which all lie under the same folder whose
// name (with its "/") takes the first `skip` bytes of their paths.
Oid subtree(const std::vector<IndexEntry>& v, size_t lo, size_t hi, size_t skip, ObjectFormat format,
            const KnownTrees& known) {
  std::string body;
  body.reserve((hi - lo) * 48);
  for (size_t i = lo; i < hi;) {
    const std::string_view rest = std::string_view(v[i].path).substr(skip);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      body += mode_text(v[i].mode);
      body += ' ';
      body += rest;
      body += '\0';
      body += v[i].oid.view();
      ++i;
      continue;
    }
    // Sorted by path bytes, a folder's entries follow each other, and in
    // the order git gives folders ("name/") among files.
    const std::string_view folder = rest.substr(0, slash + 1);
    size_t j = i + 1;
    while (j < hi && std::string_view(v[j].path).substr(skip).starts_with(folder)) ++j;
    const std::string full(std::string_view(v[i].path).substr(0, skip + slash));
    auto it = known.find(full);
    const Oid id = it != known.end() && it->second.entries == j - i ? it->second.oid
                                                                     : subtree(v, i, j, skip + folder.size(), format, known);
    body += "40000 ";
    body += folder.substr(0, slash);
    body += '\0';
    body += id.view();
    i = j;
  }
  return object_id(format, "tree", body);
}

}  // namespace

Oid tree_of(const std::vector<IndexEntry>& sorted, ObjectFormat format, const KnownTrees& known) {
  auto top = known.find("");
  if (top != known.end() && top->second.entries == sorted.size()) return top->second.oid;
  return subtree(sorted, 0, sorted.size(), 0, format, known);
}

std::string hex_of(std::string_view binary) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(binary.size() * 2);
  for (unsigned char c : binary) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> binary_of_hex(std::string_view hex, size_t bytes) {
  if (hex.size() != bytes * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace kilnet::git
