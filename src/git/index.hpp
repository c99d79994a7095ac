#pragma once
// git's index file read in this process, and tree ids computed from a list
// of entries without running git: a working copy that differs from HEAD
// in a few files gets its tree id from the index, status's list and the
// ids of the changed files alone, instead of a scratch index that git
// copies, updates and writes trees from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::git {

enum class ObjectFormat { Sha1, Sha256 };

// The format whose ids have this many hex digits (40 or 64), or none.
std::optional<ObjectFormat> format_of_hex(std::string_view hex);
size_t oid_size(ObjectFormat format);

struct IndexEntry {
  std::string path;  // git's bytes, "/"-separated, relative to the top level
  uint32_t mode = 0;  // 0100644, 0100755, 0120000 or 0160000
  std::string oid;    // binary
  // Unmerged (any stage but 0) or only intended to be added: what the
  // entry holds is not the content, and status lists it as changed.
  bool provisional = false;
};

// The entries of an index file (versions 2 to 4), in the index's order
// (path bytes), an unmerged path once. Nothing for what is read only by
// git itself: a split or sparse index, another version, a mode or a
// record that git does not write (the caller then lets git do the work).
std::optional<std::vector<IndexEntry>> read_index(std::string_view bytes, ObjectFormat format);

// The id git gives an object of this type ("blob", "tree") and body, binary.
std::string object_id(ObjectFormat format, std::string_view type, std::string_view body);

// The id of the tree made of these entries (sorted by path bytes, no path
// twice, none a folder of another), with every subtree; binary.
std::string tree_of(const std::vector<IndexEntry>& sorted, ObjectFormat format);

std::string hex_of(std::string_view binary);
// Lowercase or uppercase hex of exactly `bytes` bytes, or none.
std::optional<std::string> binary_of_hex(std::string_view hex, size_t bytes);

}  // namespace kilnet::git
