#pragma once
// Reading a folder's entries through a descriptor the caller opened, into a
// buffer of the reader's own, without a directory stream: the slot folders
// are listed by every build, and a stream costs several more calls. On
// Linux this is getdents64 (listing_linux.cpp); a macOS file
// (listing_macos.cpp) provides DirReader::next() with its own call, or a
// stream over a duplicate of the descriptor.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kilnet::platform {

// The kind of an entry as the listing tells it, without a look at the entry.
enum class EntryKind : uint8_t { Unknown, Directory, Regular, Other };

struct DirEntry {
  std::string_view name;  // valid until the reader's next call
  EntryKind kind = EntryKind::Unknown;
};

class DirReader {
 public:
  // Reads the open folder `fd` from its current position; never closes it.
  explicit DirReader(int fd) noexcept : fd_(fd) {}
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // The next entry ("." and ".." left out), in listing order; none at the
  // end, or when a read fails (failed() tells which).
  std::optional<DirEntry> next();
  bool failed() const noexcept { return failed_; }

 private:
  int fd_;
  long size_ = 0;  // bytes in buf_
  long off_ = 0;   // the next entry's offset in buf_
  bool ended_ = false;
  bool failed_ = false;
  alignas(8) char buf_[8192];
};

}  // namespace kilnet::platform
