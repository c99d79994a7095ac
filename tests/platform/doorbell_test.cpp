#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/doorbell.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::platform;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

using kilnet::test::TmpDir;

int open_file(const fs::path& p, int flags) { return ::open(p.c_str(), flags | O_CLOEXEC, 0600); }

}  // namespace

// What rings and what stays quiet. The kernel records a ring before close()
// or unlink() returns, so "nothing rang" is read at once, without waiting.
TEST(Doorbell, RingsForWritersClosingAndFilesGoingButNotForLookers) {
  TmpDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  Doorbell bell = Doorbell::watch({tmp.path() / "a", tmp.path() / "b"});
  ASSERT_FALSE(bell.silent());

  const int w = open_file(tmp.path() / "b" / "slot", O_RDWR | O_CREAT);
  ASSERT_GE(w, 0);
  EXPECT_TRUE(bell.wait(milliseconds(0)).empty()) << "opening is quiet";
  ::close(w);
  EXPECT_EQ(bell.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 1, "slot"}}));

  const int r = open_file(tmp.path() / "b" / "slot", O_RDONLY);
  ASSERT_GE(r, 0);
  ::close(r);
  (void)fs::directory_iterator(tmp.path() / "b");
  EXPECT_TRUE(bell.wait(milliseconds(0)).empty()) << "reading and listing are quiet";

  ::close(open_file(tmp.path() / "a" / "t.tmp", O_WRONLY | O_CREAT));
  fs::rename(tmp.path() / "a" / "t.tmp", tmp.path() / "a" / "t.json");
  fs::remove(tmp.path() / "a" / "t.json");
  EXPECT_EQ(bell.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 0, "t.tmp"},
                                                           {Ring::Removed, 0, "t.tmp"},
                                                           {Ring::Removed, 0, "t.json"}}));
}

// A process killed while it has a file open for writing rings as it dies:
// nobody has to release anything for waiters to hear.
TEST(Doorbell, AKilledWriterRings) {
  TmpDir tmp;
  Doorbell bell = Doorbell::watch({tmp.path()});
  ASSERT_FALSE(bell.silent());
  int sync[2];
  ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((tmp.path() / "held").c_str(), O_RDWR | O_CREAT, 0600);
    (void)fd;
    ::close(sync[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(sync[1]);
  char b;
  ASSERT_EQ(::read(sync[0], &b, 1), 0);  // the child has the file open
  ::close(sync[0]);
  EXPECT_TRUE(bell.wait(milliseconds(0)).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(bell.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 0, "held"}}));
}

// A folder that cannot be watched gives a silent bell: waiting sleeps out
// the limit and reports nothing, and the caller polls.
TEST(Doorbell, AnUnwatchableFolderGivesASilentBell) {
  TmpDir tmp;
  Doorbell bell = Doorbell::watch({tmp.path(), tmp.path() / "missing"});
  EXPECT_TRUE(bell.silent());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(bell.wait(milliseconds(20)).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(20));
}

// When the watched folder itself goes, the bell says so once and falls silent.
TEST(Doorbell, AFolderThatGoesAwayEndsTheRinging) {
  TmpDir tmp;
  fs::create_directories(tmp.path() / "q");
  Doorbell bell = Doorbell::watch({tmp.path() / "q"});
  ASSERT_FALSE(bell.silent());
  fs::remove(tmp.path() / "q");
  const auto rings = bell.wait(milliseconds(1000));
  ASSERT_FALSE(rings.empty());
  EXPECT_EQ(rings.back().kind, Ring::Lost);
  EXPECT_TRUE(bell.silent());
}

// A folder can be left unheard for a while and heard again.
TEST(Doorbell, AFolderCanBeMutedAndHeardAgain) {
  TmpDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  Doorbell bell = Doorbell::watch({tmp.path() / "a", tmp.path() / "b"});
  bell.listen_to(0, false);
  ::close(open_file(tmp.path() / "a" / "x", O_WRONLY | O_CREAT));
  ::close(open_file(tmp.path() / "b" / "y", O_WRONLY | O_CREAT));
  EXPECT_EQ(bell.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 1, "y"}}));
  bell.listen_to(0, true);
  ::close(open_file(tmp.path() / "a" / "x", O_WRONLY));
  EXPECT_EQ(bell.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 0, "x"}}));
  EXPECT_FALSE(bell.silent());
}

// A bell that goes is kept for the next watch of the process: the next bell
// hears its own folders only, with nothing left over from the one before,
// and a bell replaced by assignment is kept the same way.
TEST(Doorbell, ABellUsedAgainHearsOnlyItsOwnFolders) {
  TmpDir tmp;
  for (const char* d : {"a", "b", "c"}) fs::create_directories(tmp.path() / d);
  {
    Doorbell first = Doorbell::watch({tmp.path() / "a"});
    ASSERT_FALSE(first.silent());
    ::close(open_file(tmp.path() / "a" / "unheard", O_WRONLY | O_CREAT));  // recorded, never read
  }
  Doorbell second = Doorbell::watch({tmp.path() / "b"});
  ASSERT_FALSE(second.silent());
  ::close(open_file(tmp.path() / "a" / "x", O_WRONLY | O_CREAT));
  ::close(open_file(tmp.path() / "b" / "y", O_WRONLY | O_CREAT));
  EXPECT_EQ(second.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 0, "y"}}));

  second = Doorbell::watch({tmp.path() / "c"});
  ::close(open_file(tmp.path() / "b" / "y", O_WRONLY));
  ::close(open_file(tmp.path() / "c" / "z", O_WRONLY | O_CREAT));
  EXPECT_EQ(second.wait(milliseconds(0)), (std::vector<Ring>{{Ring::Released, 0, "z"}}));
}
