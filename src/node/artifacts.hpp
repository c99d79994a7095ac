#pragma once
// Artifacts a remote build brings back: on the node, patterns resolve to
// regular files inside the job's tree and every file is hashed; on the
// requester, received names are vetted before they become paths and the
// bytes are hashed as they arrive.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "proto/hash.hpp"

namespace kilnet::node::artifacts {

namespace fs = std::filesystem;

// Files of exactly this size are still accepted.
inline constexpr uint64_t MAX_BYTES = 2147483648ULL;
// Hashing reads through one buffer of this size.
inline constexpr size_t CHUNK = 262144;

// The most bytes one component of a path may have on the file systems
// kilnet lands artifacts on.
inline constexpr size_t MAX_COMPONENT = 255;

// The requester writes its own record of a job's artifacts under this name at
// the top of the output folder, so no artifact may land there.
inline constexpr std::string_view MANIFEST = "manifest.json";

struct Resolved {
  std::string name;  // landing name: the pattern's folders and the file's name
  fs::path path;     // the file on disk
  bool operator==(const Resolved&) const = default;
};

// Resolves one requested pattern inside `tree` (or, for "target/…", inside the
// cargo target directory when there is one). Wildcards "*" and "?" act in the
// last component only. The first problem fails the whole pattern.
std::expected<std::vector<Resolved>, std::string> resolve(const fs::path& tree,
                                                          const std::optional<fs::path>& target_dir,
                                                          std::string_view pattern);

// "*" (any run, also none) and "?" (one character), compared by Unicode
// scalar values, case-sensitively; no classes, no escapes.
bool glob_match(std::string_view pattern, std::string_view name);

// The path a received artifact is written to, or why its name is refused
// (also for a name holding a control character or a bidirectional control,
// which no file name of a build needs and which could drive or reorder a
// terminal that lists the folder, and for a component longer than any file
// system takes).
std::expected<fs::path, std::string> landing_path(const fs::path& out_dir, std::string_view name);

// A name that passed landing_path as the file it lands as: empty pieces,
// inner "." pieces and a trailing slash drop out ("dist/./x", "dist//x"
// and "dist/x/" all land as "dist/x").
std::string landed_name(std::string_view name);

// True when resolving one of the patterns could give this landing name: the
// same folders, written the same way, and a file name the last component
// matches. No pattern: nothing is requested.
bool requested(const std::vector<std::string>& patterns, std::string_view name);

// The folder a landing name goes into, walked from `out` one component at a
// time and made where missing, never through a link: a link or a file on
// the way is an error. `name` must have passed landing_path.
struct LandingDir {
  util::Fd dir;
  std::string leaf;  // the file name inside it
};
std::expected<LandingDir, std::string> open_landing_dir(int out, std::string_view name);

// The hidden temporary name that receiving `leaf` uses with this tag:
// ".<leaf>.<16 hex digits>.part", the leaf cut short (at a character
// boundary) where the whole would pass MAX_COMPONENT bytes.
std::string part_name(std::string_view leaf, uint64_t tag);
// Whether a file name is one of the temporary names part_name gives for
// `leaf`; for any leaf when empty.
bool is_part_name(std::string_view file, std::string_view leaf = {});

struct Digests {
  uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string blake3;  // 64 lower-case hex digits
  bool operator==(const Digests&) const = default;
};

// Both digests of a file in one pass with constant memory. The error is the
// system's text for the failed open or read (callers put the name in front).
std::expected<Digests, std::string> hash_file(const fs::path& path);

// SHA-256 and BLAKE3 of the same bytes, each on a thread of its own, so
// that both cost the time of the slower one alone. The bytes travel in
// chunks through a ring of DEPTH slots: the caller waits while the slower
// digest is that far behind, so memory stays bounded however large the
// input. Input under one chunk in all is hashed on the caller's thread.
class Hasher {
 public:
  static constexpr size_t DEPTH = 8;

  Hasher();
  ~Hasher();  // stops and joins the digest threads, finished or not
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Copies the bytes (gathered into chunks of CHUNK bytes).
  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Hands the bytes over without a copy; `chunk` comes back holding the
  // storage of an earlier chunk (emptied), ready to be filled again.
  void take(std::string& chunk);
  // SHA-256 hex, then BLAKE3 hex.
  std::pair<std::string, std::string> finish() &&;

 private:
  struct Lanes;
  // Puts one chunk in the ring (or hashes it here when no thread runs).
  void hand(std::string& chunk);
  std::string pending_;  // copied bytes not yet handed over
  std::unique_ptr<Lanes> lanes_;
};

}  // namespace kilnet::node::artifacts
