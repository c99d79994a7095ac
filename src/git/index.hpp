#pragma once
// git's index file read in this process, and tree ids computed from a list
// of entries without running git: a working copy that differs from HEAD
// in a few files gets its tree id from the index, status's list and the
// ids of the changed files alone, instead of a scratch index that git
// copies, updates and writes trees from.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kilnet::git {
class Stop;
}

namespace kilnet::git {

enum class ObjectFormat { Sha1, Sha256 };

// The format whose ids have this many hex digits (40 or 64), or none.
std::optional<ObjectFormat> format_of_hex(std::string_view hex);
size_t oid_size(ObjectFormat format);

// An object id, binary, held in place (an index has one per file).
struct Oid {
  std::array<char, 32> bytes{};
  uint8_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
  static Oid of(std::string_view binary);  // at most 32 bytes
  bool operator==(const Oid& o) const { return view() == o.view(); }
};

// A file's state as git noted it when it last looked (each field cut to
// 32 bits): the same state on disk later means the same content, unless
// the file changed within the moment the index was written.
struct StatData {
  uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
  uint32_t dev = 0, ino = 0, uid = 0, gid = 0, size = 0;
};

struct IndexEntry {
  std::string path;  // git's bytes, "/"-separated, relative to the top level
  uint32_t mode = 0;  // 0100644, 0100755, 0120000 or 0160000
  Oid oid;
  // Unmerged (any stage but 0) or only intended to be added: what the
  // entry holds is not the content, and status lists it as changed.
  bool provisional = false;
  // Marked so that git does not look at the file (assumed unchanged, or
  // outside a sparse checkout): only git knows what it then compares.
  bool unlooked = false;
  StatData stat{};
};

// A folder's tree as git last wrote it for the index: the id and how many
// index entries lie under the folder.
struct KnownTree {
  Oid oid;
  uint64_t entries = 0;
};
// Folder ("" for the top, else "a/b") -> its tree, for the folders whose
// tree git still holds valid.
using KnownTrees = std::unordered_map<std::string, KnownTree>;

struct Index {
  std::vector<IndexEntry> entries;  // in the index's order (path bytes), an unmerged path once
  KnownTrees trees;
};

// An index file (versions 2 to 4). Nothing for what is read only by git
// itself: a split or sparse index, another version, a mode or a record
// that git does not write (the caller then lets git do the work).
std::optional<Index> read_index(std::string_view bytes, ObjectFormat format);

// The id git gives an object of this type ("blob", "tree") and body.
Oid object_id(ObjectFormat format, std::string_view type, std::string_view body);

// The id of a blob whose body is the rest of the file open at fd, which
// must hold exactly `size` bytes more (none otherwise: it changed), and
// with `refuse_cr` no CR byte. Once `stop` is stopped, none: a file of
// many gigabytes is given up within one read.
std::optional<Oid> blob_id_of(ObjectFormat format, int fd, uint64_t size, bool refuse_cr = false,
                              const Stop* stop = nullptr);

// The id of the tree made of these entries (sorted by path bytes, no path
// twice, none a folder of another). A folder found in `known` with as many
// entries is taken from there instead of being hashed again: the caller
// leaves there only folders whose entries are still the index's.
Oid tree_of(const std::vector<IndexEntry>& sorted, ObjectFormat format, const KnownTrees& known = {});

std::string hex_of(std::string_view binary);
// Lowercase or uppercase hex of exactly `bytes` bytes, or none.
std::optional<std::string> binary_of_hex(std::string_view hex, size_t bytes);

}  // namespace kilnet::git
