/*
 * Tests the low-level folder helpers. DirReader lists entries from an open descriptor with their
 * kinds; open_dir_without_links refuses a path with a link in it; rename_no_replace refuses to
 * overwrite. The helper list opens a folder, drains a reader, records its failure flag and
 * collects names in a map, so duplicates are caught.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/dirops.hpp"
#include "util/fd.hpp"
#include "platform/listing.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::platform;
using kilnet::util::Fd;
namespace fs = std::filesystem;

namespace {

using kilnet::test::TmpDir;

std::map<std::string, EntryKind> list(const fs::path& dir, bool* failed = nullptr) {
  std::map<std::string, EntryKind> out;
  // A failed open is reported here, and the empty Fd is still passed to the reader.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << dir;
  // The reader borrows the descriptor, which Fd closes when list returns.
  DirReader reader(fd.get());
  while (const auto e = reader.next()) EXPECT_TRUE(out.emplace(std::string(e->name), e->kind).second) << e->name;
  // Read only after the listing is drained, so it reflects the whole listing.
  if (failed) *failed = reader.failed();
  return out;
}

}  // namespace

// Enough long names that the listing takes several reads of the reader's
// buffer: every name comes exactly once, "." and ".." never, each with its kind.
TEST(DirReader, ListsEveryEntryOnceAcrossManyReadsWithItsKind) {
  TmpDir tmp;
  std::map<std::string, EntryKind> want;
  for (int i = 0; i < 600; ++i) {
    // Names of about 103 characters, so 600 of them overflow one read. The letter rotates with i %
    // 26, and the number suffix keeps every name unique.
    const std::string name = std::string(100, 'a' + i % 26) + std::to_string(i);
    if (i % 3 == 0) {
      fs::create_directory(tmp.path() / name);
      want[name] = EntryKind::Directory;
    } else if (i % 3 == 1) {
      std::ofstream(tmp.path() / name) << i;
      want[name] = EntryKind::Regular;
    } else {
      // A dangling link is listed as Other; its target is never looked up.
      fs::create_symlink("nowhere", tmp.path() / name);
      want[name] = EntryKind::Other;
    }
  }
  // Starts as true, so the check below passes only if list sets it.
  bool failed = true;
  const auto got = list(tmp.path(), &failed);
  EXPECT_FALSE(failed);
  // A file system that does not tell kinds in its listings says Unknown.
  for (auto& [name, kind] : want)
    if (auto it = got.find(name); it != got.end() && it->second == EntryKind::Unknown) kind = EntryKind::Unknown;
  EXPECT_EQ(got, want);

  // Name index 0 is a folder (0 % 3 == 0) with nothing inside.
  EXPECT_TRUE(list(tmp.path() / (std::string(100, 'a') + "0")).empty()) << "an empty folder lists nothing";
}

TEST(DirReader, ADescriptorOfAFileIsAFailedListing) {
  TmpDir tmp;
  std::ofstream(tmp.path() / "f") << "x";
  Fd fd(::open((tmp.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  DirReader reader(fd.get());
  // A regular file cannot be listed, so next yields nothing and the failure is recorded.
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.failed());
}

// A link anywhere on the way is refused, whether or not the kernel can do
// it in one step; folders alone open.
TEST(DirOps, OpeningAFolderRefusesALinkAnywhereOnTheWay) {
  TmpDir tmp;
  fs::create_directories(tmp.path() / "real" / "inner");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // O_NOFOLLOW on its own checks only the last component; the helper must also refuse links
  // earlier in the path.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  EXPECT_TRUE(open_dir_without_links(tmp.path() / "real" / "inner", kFlags));
  // The link is in the middle of the path.
  EXPECT_FALSE(open_dir_without_links(tmp.path() / "link" / "inner", kFlags));
  // The link is the last component.
  EXPECT_FALSE(open_dir_without_links(tmp.path() / "link", kFlags));
  EXPECT_FALSE(open_dir_without_links(tmp.path() / "missing", kFlags));
}

TEST(DirOps, AMoveNeverReplacesWhatIsThere) {
  TmpDir tmp;
  fs::create_directories(tmp.path() / "from" / "a");
  fs::create_directories(tmp.path() / "to" / "taken");
  Fd from(::open((tmp.path() / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd to(::open((tmp.path() / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(from && to);

  // Cleared first, so the check below sees the value left by the call.
  errno = 0;
  EXPECT_EQ(rename_no_replace(from.get(), "a", to.get(), "taken"), -1);
  // Either code is accepted for the refusal, since the target is a folder.
  EXPECT_TRUE(errno == EEXIST || errno == ENOTEMPTY) << errno;
  EXPECT_TRUE(fs::exists(tmp.path() / "from" / "a"));

  // A free name moves, and the source name is gone afterwards.
  EXPECT_EQ(rename_no_replace(from.get(), "a", to.get(), "free"), 0);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "to" / "free"));
  EXPECT_FALSE(fs::exists(tmp.path() / "from" / "a"));
}
