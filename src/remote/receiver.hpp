#pragma once
// The receiving end of a remote build's artifacts: each lands under its
// own name only once its size and both digests match what the node
// announced, and manifest.json records what landed.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/artifacts.hpp"
#include "proto/msg.hpp"
#include "proto/types.hpp"
#include "util/fd.hpp"

namespace kilnet::remote {

namespace fs = std::filesystem;

// The artifacts of one run as they arrive, one at a time. Each goes to a
// temporary file of its own in its landing folder and takes its name only
// when its size and both digests match what the node announced. The node is
// not trusted: only names the requested patterns can give are taken, the
// folders on the way are walked without following links, its mode loses
// setuid, setgid, sticky and group and other write (and the umask applies)
// but never gains a permission, and a size the landing disk cannot hold is
// refused before a byte is written. Entries and texts name each artifact
// by the path it landed as.
class Receiver {
 public:
  Receiver(std::string node, fs::path out_dir, std::vector<std::string> patterns)
      : node_(std::move(node)), out_dir_(std::move(out_dir)), patterns_(std::move(patterns)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // An artifact announced; one still in progress is given up first.
  std::expected<void, std::string> begin(const proto::from_agent::ArtifactBegin& a);
  // Bytes of the artifact in progress. The digests are taken on threads of
  // their own, so the caller is back for the next bytes while they hash;
  // take_data hands them over without a copy.
  std::expected<void, std::string> data(std::string_view bytes);
  std::expected<void, std::string> take_data(std::string&& bytes);
  // The artifact in progress (if any) ends here as "transfer cut short".
  void give_up();

  // The artifact in progress: its name as announced (escaped), the bytes
  // so far and the announced size.
  struct Progress {
    std::string name;
    uint64_t received = 0, bytes = 0;
  };
  std::optional<Progress> in_progress() const;
  bool busy() const { return cur_ != nullptr; }

  const std::vector<proto::ArtifactEntry>& received() const { return received_; }
  const std::vector<std::string>& failures() const { return failures_; }
  // The failures that are damage to an artifact that arrived (also among
  // failures()), as opposed to a copy sent twice.
  const std::vector<std::string>& damaged() const { return damaged_; }
  const std::set<std::string>& damaged_names() const { return damaged_names_; }

  // Writes (replaces) manifest.json in the output folder this receiver
  // holds open, so that it lands beside the artifacts even when the folder's
  // path names another folder by now.
  std::expected<void, std::string> write_manifest(const proto::JobResult& result);

 private:
  struct Incoming {
    std::string name, sha256, blake3;
    fs::path landing;
    util::Fd dir;  // the landing folder
    std::string leaf, part;
    node::artifacts::Hasher hasher;
    uint64_t received = 0;
    uint64_t bytes = 0;
    util::Fd file;
    int part_slot = -1;      // its entry in the list a fatal signal clears
    bool duplicate = false;  // its landing name already arrived in this run: counted, never kept
  };
  std::expected<void, std::string> refuse(std::string_view name, std::string_view why) const;
  std::expected<void, std::string> open_out();
  std::expected<void, std::string> open_part(Incoming& in, mode_t perms);
  // Checks and writes bytes of the artifact in progress (not yet hashed).
  std::expected<void, std::string> write(std::string_view bytes);
  // Part files of runs that died in a landing folder, found by their lock.
  void sweep(const Incoming& in);
  void complete();
  // The failure just added is damage to this artifact.
  void damage(const std::string& name);
  // Ends the artifact in progress without a word: its part file is removed.
  void drop();

  std::string node_;
  fs::path out_dir_;
  std::vector<std::string> patterns_;
  util::Fd out_;
  std::unique_ptr<Incoming> cur_;
  std::vector<proto::ArtifactEntry> received_;
  std::set<std::string> landed_;  // landed names
  std::set<std::string> swept_;   // landing folders
  std::vector<std::string> failures_;
  std::vector<std::string> damaged_;
  std::set<std::string> damaged_names_;
};

// Writes (replaces) manifest.json in dir, creating dir first.
std::expected<void, std::string> write_manifest(const fs::path& dir, const proto::JobResult& result);
// The same into a folder held open; `shown` names it in errors.
std::expected<void, std::string> write_manifest_at(int dir, const fs::path& shown, const proto::JobResult& result);

}  // namespace kilnet::remote
