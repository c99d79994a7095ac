/*
 * Fills the reader's buffer with one getdents64 call at a time and walks its records; a zero
 * return ends the listing, a negative one ends it and marks it failed, and neither call is
 * retried.
 */
#include "platform/listing.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kilnet::platform {

std::optional<DirEntry> DirReader::next() {
  for (;;) {
    if (off_ >= size_) {
      if (ended_) return std::nullopt;
      const long n = ::syscall(SYS_getdents64, fd_, buf_, sizeof buf_);
      if (n <= 0) {
        ended_ = true;
        failed_ = n < 0;
        return std::nullopt;
      }
      size_ = n;
      off_ = 0;
    }
    const auto* e = reinterpret_cast<const dirent64*>(buf_ + off_);
    // Records vary in length with their names, so the step is the record's own length.
    off_ += e->d_reclen;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Other;
    // DT_UNKNOWN means the listing did not tell the kind; the caller must look at the entry
    // itself.
    if (e->d_type == DT_UNKNOWN) kind = EntryKind::Unknown;
    if (e->d_type == DT_DIR) kind = EntryKind::Directory;
    if (e->d_type == DT_REG) kind = EntryKind::Regular;
    return DirEntry{name, kind};
  }
}

}  // namespace kilnet::platform
