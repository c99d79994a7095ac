#pragma once
// What changed in a working copy, put in the index's place: the ids of
// the changed files as git stores them (hashed here where a file is stored
// as its bytes, else by git: a hasher started early beside status, or
// hash-object given the paths), and the tree of the index's entries with
// the changes in place.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "git/index.hpp"
#include "git/runner.hpp"
#include "git/scan.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

// Command lines stay well below the system's limit on argument bytes.
constexpr size_t ARG_BATCH_BYTES = 128 * 1024;

// What the working copy holds at a path that status listed: gone, or a
// mode and (once known) an id.
struct Change {
  std::string path;
  uint32_t mode = 0;  // 0: gone
  Oid oid;
  bool tracked = false;  // the index holds the path
};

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
  // Starts it in `dir` (once; not without a folder).
  void begin(const Git& git, Stop* token);
  void drop();
};

// The ids of files as `git add` would store them (with their filters),
// written nowhere, batched below the limit on argument bytes.
std::expected<void, std::string> hash_files(const Git& git, const fs::path& top, std::vector<Change*>& files,
                                            ObjectFormat format, Stop* stop);

// Whether any of these blobs (the index's, of changed files) holds a CR or
// is missing, read here from `objects` (the object folder) where they are
// plainly there, else asked of git cat-file, while `meanwhile` runs on a
// thread of its own (whatever it throws is dropped there). Under
// text=auto or core.autocrlf git turns a file's CR LF into LF only when
// the index's blob of it holds none, which hash-object does not look at.
// The blobs are read whole: the caller keeps them few and small. Read
// here by at most `threads` threads.
std::expected<bool, std::string> index_blobs_hold_cr(const Git& git, const fs::path& top, const fs::path& objects,
                                                     const std::vector<Oid>& blobs, Stop* stop,
                                                     const std::function<void()>& meanwhile, size_t threads = 4);

// The most bytes of blobs index_blobs_hold_cr is asked to read.
constexpr uint64_t CR_CHECK_BYTES = 64u << 20;

// The few paths that fit in a pipe's buffer at once go to the hash-object
// started beside status, when it runs at the top level; none of them
// blocks it or us. Nothing when it cannot take them.
std::optional<std::expected<void, std::string>> hash_early(EarlyHasher& early, const fs::path& top,
                                                           std::vector<Change*>& files, ObjectFormat format);

// The tree of the index's entries with the changes put in place; nothing
// when git has to write it (a provisional entry stays, a path is both a
// file and a folder).
std::optional<std::string> tree_with(std::vector<Change> changes, Index& index, ObjectFormat format);

// The ids of the paths the scan looked at (none for one that is gone), as
// git stores them; nothing when one cannot be read or changes meanwhile.
// Many files (as after a checkout, when every entry is as recent as the
// index and must be read again) are read by a few threads. Once `stop` is
// stopped, nothing, within one read.
std::optional<std::vector<Oid>> ids_of(const fs::path& top, const std::vector<Looked>& paths, bool refuse_cr,
                                       const Stop* stop = nullptr);

}  // namespace kilnet::git
