#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "slots/legacy.hpp"
#include "support/gitrepo.hpp"
#include "support/child.hpp"
#include "support/nobody.hpp"

using namespace kilnet::slots;
using namespace kilnet::slots::legacy;
namespace fs = std::filesystem;

namespace {

using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;

// An entry of the older tool: <root>/kilnet-<name>.holders.d/<entry>/info.
void entry(const fs::path& root, const std::string& name, const std::string& folder, const std::string& info) {
  write_file(holders_dir(root, name) / folder / "info", info);
}

uint32_t reaped_pid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<uint32_t>(p);
}

const uint32_t me = static_cast<uint32_t>(::getpid());

}  // namespace

TEST(Legacy, NamesOfKeys) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"cpu", "build"},
      {"lock:db", "db"},
      {"lock:", ""},
      {"lock:...", "..."},
      {"lock:a b", "a b"},
      {"xcode", std::nullopt},
      {"cargo-target:/home/u/t", std::nullopt},
      {"cpu2", std::nullopt},
      {"Lock:db", std::nullopt},
      // Names that would lead out of the holders folder get no legacy presence.
      {"lock:/../../x", std::nullopt},
      {"lock:a/b", std::nullopt},
      {"lock:.", std::nullopt},
      {"lock:..", std::nullopt},
      {std::string("lock:a\0b", 8), std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(legacy_name(key), want) << key;
  EXPECT_EQ(holders_dir("/r", ""), fs::path("/r/kilnet-.holders.d"));
  EXPECT_EQ(holders_dir("/r", "build"), fs::path("/r/kilnet-build.holders.d"));
}

TEST(Legacy, LiveHoldersReadTheInfoLine) {
  TmpDir t;
  const std::string live = std::to_string(me);
  // Times at or after this process started: a holder's entry is written
  // once it runs (an earlier one names a pid taken since, tested below).
  const uint64_t t0 = static_cast<uint64_t>(::time(nullptr));
  entry(t.path(), "build", "a", live + "|hello world|" + std::to_string(t0) + "\n");
  entry(t.path(), "build", "b", live + "|x|y|z");                 // the third piece runs to the end
  entry(t.path(), "build", "c", "  " + live + "|spaced| " + std::to_string(t0 + 42) + " \n\n");  // trimmed
  entry(t.path(), "build", "d", live);                             // pid alone
  entry(t.path(), "build", "e", "+" + live + "|plus|+" + std::to_string(t0 + 7));
  entry(t.path(), "build", "f", std::to_string(reaped_pid()) + "|dead|1");
  entry(t.path(), "build", "g", "0|zero|1");
  entry(t.path(), "build", "h", "abc|word|1");
  entry(t.path(), "build", "i", "4294967295|negative as i32|1");
  entry(t.path(), "build", "j", " |blank|1");
  entry(t.path(), "build", "kn." + live, live + "|ours|1");  // our own, never counted
  entry(t.path(), "build", "kn.1", "1|ours too|1");
  fs::create_directories(holders_dir(t.path(), "build") / "no-info");
  std::ofstream(holders_dir(t.path(), "build") / "plain-file") << live + "|file|1";

  auto got = live_holders(t.path(), "build");
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.text < b.text; });
  EXPECT_EQ(got, (std::vector<LiveHolder>{{"", me, 0},
                                          {"hello world", me, t0},
                                          {"plus", me, t0 + 7},
                                          {"spaced", me, t0 + 42},
                                          {"x", me, 0}}));
  EXPECT_TRUE(live_holders(t.path(), "other").empty());
  EXPECT_TRUE(live_holders(t.path() / "missing", "build").empty());
}

TEST(Legacy, ForeignCountsConsultOnlyTheKeysLegacyNames) {
  TmpDir t;
  const std::string live = std::to_string(me);
  entry(t.path(), "build", "1", live + "|a|0");
  entry(t.path(), "build", "2", "1|init|0");  // pid 1 lives
  entry(t.path(), "db", "1", live + "|b|0");
  entry(t.path(), "xcode", "1", live + "|never|0");
  entry(t.path(), "", "1", live + "|empty name|0");
  entry(t.path(), "idle", "1", std::to_string(reaped_pid()) + "|gone|1");
  const std::vector<std::string> keys = {"cpu", "xcode", "lock:db", "lock:idle", "lock:db", "lock:", "lock:build"};
  EXPECT_EQ(foreign_counts(t.path(), keys),
            (Counts{{"cpu", 2}, {"lock:db", 1}, {"lock:", 1}, {"lock:build", 2}}));
  EXPECT_TRUE(foreign_counts(t.path() / "missing", keys).empty());
}

TEST(Legacy, PublishWritesAnEntryThatLeavesWithItsOwner) {
  TmpDir t;
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  auto p = publish(t.path(), "cpu", 4321, "my build");
  ASSERT_TRUE(p);
  const fs::path dir = t.path() / "kilnet-build.holders.d" / "kn.4321";
  EXPECT_EQ(p->path(), dir);
  const std::string info = read_file(dir / "info");
  ASSERT_TRUE(info.starts_with("4321|my build|")) << info;
  ASSERT_TRUE(info.ends_with("\n"));
  const uint64_t secs = std::stoull(info.substr(14));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 60);
  // Our own entries are never counted as foreign holders.
  EXPECT_TRUE(live_holders(t.path(), "build").empty());

  // Moving hands the entry over; only the last owner removes it.
  std::optional<Published> moved(std::move(*p));
  p.reset();
  EXPECT_TRUE(fs::exists(dir));
  moved.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(t.path() / "kilnet-build.holders.d"));

  // Publishing again for the same process and name, and replacing the old
  // entry with the new one, keeps the entry.
  std::optional<Published> first = publish(t.path(), "cpu", 4321, "one, with a longer label");
  ASSERT_TRUE(first);
  auto second = publish(t.path(), "cpu", 4321, "two");
  ASSERT_TRUE(second);
  *first = std::move(*second);
  EXPECT_TRUE(read_file(dir / "info").starts_with("4321|two|"));
  EXPECT_EQ(read_file(dir / "info").find('\n'), read_file(dir / "info").size() - 1);
  second.reset();
  EXPECT_TRUE(fs::exists(dir));
  // Replacing an entry with another one removes the old.
  *first = *publish(t.path(), "lock:db", 4321, "three");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(t.path() / "kilnet-db.holders.d" / "kn.4321"));
  first.reset();
  EXPECT_FALSE(fs::exists(t.path() / "kilnet-db.holders.d" / "kn.4321"));

  auto l = publish(t.path(), "lock:", 5, "x");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->path(), t.path() / "kilnet-.holders.d" / "kn.5");
}

TEST(Legacy, PublishGivesNothingWhereItMustNotWrite) {
  TmpDir t;
  // The root is never created.
  EXPECT_FALSE(publish(t.path() / "missing", "cpu", 1, "x"));
  EXPECT_FALSE(fs::exists(t.path() / "missing"));
  std::ofstream(t.path() / "file") << "";
  EXPECT_FALSE(publish(t.path() / "file", "cpu", 1, "x"));
  // Keys without a legacy name.
  EXPECT_FALSE(publish(t.path(), "xcode", 1, "x"));
  EXPECT_FALSE(publish(t.path(), "", 1, "x"));
  // A lock name that climbs out of the root creates nothing outside it.
  const fs::path root = t.path() / "a" / "b" / "root";
  fs::create_directories(root);
  EXPECT_FALSE(publish(root, "lock:/../../x", 1, "x"));
  EXPECT_FALSE(publish(root, "lock:..", 1, "x"));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(t.path() / "a" / "x"));
  EXPECT_FALSE(fs::exists(t.path() / "a" / "b" / "kilnet-"));
}

TEST(Legacy, AFailedPublishRemovesWhatItMade) {
  TmpDir t;
  // "info" is a folder, so the entry cannot be written: nothing may stay
  // behind. (A live pid: an entry of a dead one would be cleared first.)
  const fs::path dir = holders_dir(t.path(), "db") / ("kn." + std::to_string(me));
  fs::create_directories(dir / "info");
  EXPECT_FALSE(publish(t.path(), "lock:db", me, "x"));
  EXPECT_FALSE(fs::exists(dir));
  // A holders path blocked by a file gives nothing.
  std::ofstream(holders_dir(t.path(), "q")) << "";
  EXPECT_FALSE(publish(t.path(), "lock:q", 77, "x"));
}

// The holders folders may be shared with other accounts: a symbolic link
// planted anywhere on the way must never be followed, neither to create or
// write an entry nor to remove one.
TEST(Legacy, PublishNeverFollowsASymbolicLink) {
  TmpDir t;
  const fs::path root = t.path() / "root", elsewhere = t.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    fs::path link;  // made a link to `elsewhere`
    std::string key;
  } cases[] = {
      {"the holders folder", holders_dir(root, "a"), "lock:a"},
      {"the entry folder", holders_dir(root, "b") / ("kn." + std::to_string(me)), "lock:b"},
      {"the info file", holders_dir(root, "c") / ("kn." + std::to_string(me)) / "info", "lock:c"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere, c.link);
    EXPECT_FALSE(publish(root, c.key, me, "x")) << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
  }
  // A root reached through a link gets nothing either.
  fs::create_directory_symlink(root, t.path() / "via");
  EXPECT_FALSE(publish(t.path() / "via", "cpu", me, "x"));
  EXPECT_FALSE(fs::exists(holders_dir(root, "build")));

  // Removing an entry whose holders folder was swapped for a link leaves
  // the link's target alone.
  auto p = publish(root, "lock:d", me, "x");
  ASSERT_TRUE(p);
  const fs::path victim = elsewhere / ("kn." + std::to_string(me));
  fs::create_directories(victim);
  std::ofstream(victim / "info") << "keep";
  fs::rename(holders_dir(root, "d"), t.path() / "moved");
  fs::create_directory_symlink(elsewhere, holders_dir(root, "d"));
  p.reset();
  EXPECT_EQ(read_file(victim / "info"), "keep");
}

// Our own entries of processes that are gone are cleared by the next
// tidying; live ones (a holder published meanwhile), the older tool's and
// names that are not ours stay.
TEST(Legacy, TidyClearsOurOwnEntriesOfProcessesThatAreGone) {
  TmpDir t;
  const uint32_t dead = reaped_pid();
  const std::string kept[] = {"kn.1", "kn.x" + std::to_string(dead), "kn.", std::to_string(dead)};
  for (const auto& name : kept) entry(t.path(), "build", name, std::to_string(dead) + "|x|0\n");
  entry(t.path(), "build", "kn." + std::to_string(dead), std::to_string(dead) + "|x|0\n");
  fs::create_directories(holders_dir(t.path(), "build") / ("kn." + std::to_string(dead)) / "sub" / "deeper");
  auto p = publish(t.path(), "cpu", me, "mine");
  ASSERT_TRUE(p);
  TidySeen seen;
  tidy(t.path(), std::chrono::seconds(3600), 100, seen);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(holders_dir(t.path(), "build"))) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  want.push_back("kn." + std::to_string(me));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

namespace {

// This process's open descriptors, and how many of them would leak into a
// program it starts (no close-on-exec).
std::pair<size_t, size_t> open_descriptors() {
  size_t open = 0, inherited = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    std::string key, flags;
    while (f >> key >> flags)
      if (key == "flags:") break;
    if (flags.empty()) continue;  // the listing's own descriptor, gone meanwhile
    ++open;
    if ((std::stoul(flags, nullptr, 8) & 02000000) == 0) ++inherited;
  }
  return {open, inherited};
}

}  // namespace

// A published entry is removed from the folder it was made in, whole, even
// when something was added to it or the root was moved away meanwhile; the
// folder descriptor kept for that is never inherited and is closed with it.
TEST(Legacy, AnEntryLeavesWholeFromTheFolderItWasMadeIn) {
  const std::string cases[] = {"something added to it", "root moved away"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    TmpDir t;
    const fs::path root = t.path() / "root";
    fs::create_directories(root);
    const auto before = open_descriptors();
    auto p = publish(root, "cpu", 4321, "my build");
    ASSERT_TRUE(p);
    EXPECT_EQ(open_descriptors().second, before.second);
    fs::path entry = root / "kilnet-build.holders.d" / "kn.4321";
    if (c == "something added to it") {
      fs::create_directories(entry / "sub");
      std::ofstream(entry / "sub" / "f") << "x";
    } else {
      fs::rename(root, t.path() / "moved");
      entry = t.path() / "moved" / "kilnet-build.holders.d" / "kn.4321";
    }
    ASSERT_TRUE(fs::exists(entry / "info"));
    p.reset();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(entry.parent_path()));
    EXPECT_EQ(open_descriptors(), before);
  }
}

namespace {

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

fs::path spares_of(const fs::path& root) { return root / (".kilnet-spare." + std::to_string(::geteuid())); }

}  // namespace

// An entry that leaves goes, emptied, into this account's private spare
// folder outside every holders folder, and the next publish takes it back
// under its own name; the spares are bounded, and what does not fit is
// removed as before.
TEST(Legacy, ALeavingEntryIsKeptAsASpareAndTakenByTheNextPublish) {
  TmpDir t;
  const std::string long_label(300, 'x');
  auto p = publish(t.path(), "cpu", 4321, long_label);
  ASSERT_TRUE(p);
  const ino_t made = inode_of(p->path());
  p.reset();
  EXPECT_TRUE(fs::is_empty(holders_dir(t.path(), "build")));
  struct stat st {};
  ASSERT_EQ(::lstat(spares_of(t.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto again = publish(t.path(), "cpu", 4322, "two");
  ASSERT_TRUE(again);
  EXPECT_EQ(inode_of(again->path()), made);
  // The new line replaces the longer old one whole.
  const std::string info = read_file(again->path() / "info");
  EXPECT_TRUE(info.starts_with("4322|two|")) << info;
  EXPECT_EQ(info.find('\n'), info.size() - 1) << info;
  EXPECT_EQ(info.find('x'), std::string::npos) << info;
  // Nothing of the first holder is in it.
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(again->path())) inside.push_back(e.path().filename());
  EXPECT_EQ(inside, std::vector<std::string>{"info"});
  EXPECT_TRUE(fs::is_empty(spares_of(t.path())));
  again.reset();

  // Many leaving at once keep a few spares; the rest go.
  std::vector<Published> many;
  for (int i = 0; i < 20; ++i) {
    auto one = publish(t.path(), "lock:n" + std::to_string(i), me, "x");
    ASSERT_TRUE(one);
    many.push_back(std::move(*one));
  }
  many.clear();
  // The folders made for those names go with their last entries.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(fs::exists(holders_dir(t.path(), "n" + std::to_string(i))));
  const auto spares = std::distance(fs::directory_iterator(spares_of(t.path())), fs::directory_iterator());
  EXPECT_GE(spares, 1);
  EXPECT_LE(spares, 8);
}

// Spares come only from a folder of this account's that nobody else can
// enter, reached without a link; anything else leaves entries to be made
// and removed as before, and is never written into.
TEST(Legacy, SparesComeOnlyFromAPrivateFolderOfOurOwn) {
  const char* cases[] = {"a link to a folder elsewhere", "a folder others can enter"};
  for (const std::string c : cases) {
    SCOPED_TRACE(c);
    TmpDir t;
    const fs::path root = t.path() / "root", elsewhere = t.path() / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere / "0");
    if (c == "a link to a folder elsewhere") {
      fs::create_directory_symlink(elsewhere, spares_of(root));
    } else {
      fs::create_directories(spares_of(root) / "0");
      fs::permissions(spares_of(root), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    }
    const fs::path offered = c == "a link to a folder elsewhere" ? elsewhere / "0" : spares_of(root) / "0";
    const ino_t spare = inode_of(offered);
    auto p = publish(root, "cpu", 4321, "x");
    ASSERT_TRUE(p);
    EXPECT_NE(inode_of(p->path()), spare);
    EXPECT_TRUE(fs::exists(offered));
    p.reset();
    EXPECT_TRUE(fs::is_empty(holders_dir(root, "build")));
    EXPECT_TRUE(fs::is_empty(offered));
    EXPECT_EQ(std::distance(fs::directory_iterator(offered.parent_path()), fs::directory_iterator()), 1);
  }
}

// Processes publishing and leaving at once never take or return the same
// spare twice: every entry is there whole while its owner holds it, and
// none is left behind.
TEST(Legacy, SparesHoldUpUnderProcessesPublishingAtOnce) {
  // The main folder stays; a named lock's folder comes and goes with its
  // entries while others publish into it.
  for (const std::string key : {"cpu", "lock:busy"}) {
    SCOPED_TRACE(key);
    TmpDir t;
    constexpr int kProcs = 6, kRounds = 40;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t k = ::fork();
      if (k == 0) {
        int bad = 0;
        const uint32_t self = static_cast<uint32_t>(::getpid());
        for (int r = 0; r < kRounds; ++r) {
          auto p = publish(t.path(), key, self, "round " + std::to_string(r));
          if (!p) {
            ++bad;
            continue;
          }
          const std::string info = read_file(p->path() / "info");
          if (!info.starts_with(std::to_string(self) + "|round " + std::to_string(r) + "|") ||
              info.find('\n') != info.size() - 1)
            ++bad;
        }
        ::_exit(bad == 0 ? 0 : 1);
      }
      kids.push_back(k);
    }
    for (pid_t k : kids) {
      int st = 0;
      ASSERT_EQ(::waitpid(k, &st, 0), k);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const fs::path holders = holders_dir(t.path(), key == "cpu" ? "build" : "busy");
    if (key == "cpu")
      EXPECT_TRUE(fs::is_empty(holders));
    else
      EXPECT_FALSE(fs::exists(holders));
    EXPECT_LE(std::distance(fs::directory_iterator(spares_of(t.path())), fs::directory_iterator()), 8);
  }
}

// ---------------------------------------------------------------------------
// A lock root shared with other users
//
// The older tool's roots are often world-writable. Whatever another user
// puts there (named pipes in place of info files, entries naming live
// processes, our own entry's name taken first) neither hangs this user's
// builds nor counts as a holder of this user's slots.

namespace {

bool put(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// <holders>/<name>/info with that content, or a named pipe when empty.
bool plant(const fs::path& holders, const std::string& name, const std::string& info) {
  const fs::path d = holders / name;
  if (::mkdir(d.c_str(), 0755) != 0) return false;
  return info.empty() ? ::mkfifo((d / "info").c_str(), 0666) == 0 : put(d / "info", info);
}

// A root every user may write to, as shared roots are.
fs::path shared_root(const TmpDir& t) {
  ::chmod(t.path().c_str(), 0755);
  const fs::path root = t.path() / "root";
  fs::create_directories(root);
  ::chmod(root.c_str(), 01777);
  return root;
}

}  // namespace

TEST(LegacyShared, AnotherUsersEntriesNeitherHangNorCount) {
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  TmpDir t;
  const fs::path root = shared_root(t);
  const fs::path holders = holders_dir(root, "build");
  const std::string live = std::to_string(me);
  // nobody makes the shared holders folder first and fills it.
  ASSERT_TRUE(kilnet::test::as_nobody([&] {
    return ::mkdir(holders.c_str(), 0777) == 0 && ::chmod(holders.c_str(), 01777) == 0 &&
           plant(holders, "theirs", live + "|naming a live process of ours|1") &&
           plant(holders, "init", "1|pid 1|1") && plant(holders, "pipe", "") &&
           plant(holders, "kn." + live, "") && ::mkfifo((holders / "fifo").c_str(), 0666) == 0 &&
           ::symlink((holders / "theirs").c_str(), (holders / "link").c_str()) == 0;
  }));
  // Entries of this user: one that counts, one whose info is a named pipe,
  // one whose info is a link to another user's, and one naming a process
  // of another user's (which root may signal).
  ASSERT_TRUE(plant(holders, "mine", live + "|mine|0"));
  ASSERT_TRUE(plant(holders, "my-pipe", ""));
  ASSERT_TRUE(::mkdir((holders / "my-link").c_str(), 0755) == 0);
  ASSERT_EQ(::symlink((holders / "theirs" / "info").c_str(), (holders / "my-link" / "info").c_str()), 0);
  kilnet::test::NobodyProc sleeper([](int ready) {
    (void)::write(ready, "r", 1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(sleeper.ready());
  ASSERT_TRUE(plant(holders, "nobodys-process", std::to_string(sleeper.pid()) + "|theirs|1"));

  EXPECT_EQ(live_holders(root, "build"), (std::vector<LiveHolder>{{"mine", me, 0}}));
  EXPECT_EQ(foreign_counts(root, std::vector<std::string>{"cpu"}), (Counts{{"cpu", 1}}));
  EXPECT_TRUE(holders_readable(root, "build"));

  // Our own entry's name, taken first by another user, is never written in
  // (its info is a named pipe that would block the writer): nothing is
  // published, at once, and their entry stays as it is.
  EXPECT_FALSE(publish(root, "cpu", me, "x"));
  EXPECT_TRUE(fs::is_fifo(holders / ("kn." + live) / "info"));
  // Other processes of ours publish beside it as always.
  auto other = publish(root, "cpu", 4321, "y");
  ASSERT_TRUE(other);
  EXPECT_TRUE(read_file(other->path() / "info").starts_with("4321|y|"));
}

// Another user's holders folder, or something else in the place of one,
// holds nobody of ours and is no failure to count.
TEST(LegacyShared, WhatStandsInPlaceOfAHoldersFolderHoldsNobody) {
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  TmpDir t;
  const fs::path root = shared_root(t);
  ASSERT_TRUE(kilnet::test::as_nobody([&] {
    return ::mkfifo(holders_dir(root, "pipe").c_str(), 0666) == 0 &&
           ::symlink("/etc", holders_dir(root, "link").c_str()) == 0 &&
           ::mkdir(holders_dir(root, "theirs").c_str(), 0777) == 0 &&
           plant(holders_dir(root, "theirs"), "e", std::to_string(me) + "|x|1");
  }));
  for (const char* name : {"pipe", "link", "theirs", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(holders_readable(root, name));
    EXPECT_TRUE(live_holders(root, name).empty());
  }
  // Nothing is published into a pipe or through a link.
  EXPECT_FALSE(publish(root, "lock:pipe", me, "x"));
  EXPECT_FALSE(publish(root, "lock:link", me, "x"));
}

// Every live holder counts, however many stale entries the folder holds;
// a build of ours found under another name counts once, as that build (it
// is counted where the caller counts its own); a pid that went to a
// process which started after the entry was written holds nothing.
TEST(Legacy, EveryLiveHolderCountsOnceAndAReusedPidNone) {
  std::vector<kilnet::test::Proc> live;
  for (int i = 0; i < 10; ++i) live.push_back(kilnet::test::start_process({.argv = {"sleep", "300"}}));
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  auto line = [](pid_t pid, uint64_t at) { return std::to_string(pid) + "|older tool|" + std::to_string(at) + "\n"; };
  const uint32_t dead = reaped_pid();
  struct Case {
    std::string what;
    size_t stale;             // entries of processes that are gone
    std::vector<size_t> held;  // indices into `live`: entries written now
    std::vector<std::pair<std::string, std::string>> more;  // further entries (name, info)
    std::set<uint32_t> counted;
    size_t want;
  };
  const std::string own = std::to_string(live[8].pid);
  const std::vector<Case> cases = {
      {"3,000 stale and 8 live", 3000, {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}, 8},
      {"a renamed entry of a build counted already", 0, {0}, {{"renamed", line(live[8].pid, now)}},
       {static_cast<uint32_t>(live[8].pid)}, 1},
      {"the same entry when that build is not counted", 0, {0}, {{"renamed", line(live[8].pid, now)}}, {}, 2},
      {"a pid taken by a process that started an hour after the entry", 0, {0},
       {{"reused", line(live[9].pid, now - 3600)}}, {}, 1},
      {"our own entries and what is no folder", 10, {},
       {{"kn." + own, line(live[8].pid, now)}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmpDir t;
    const fs::path holders = holders_dir(t.path(), "build");
    fs::create_directories(holders);
    for (size_t i = 0; i < c.stale; ++i)
      ASSERT_TRUE(plant(holders, "s" + std::to_string(i), line(i % 2 ? static_cast<pid_t>(dead) : 4194304 + static_cast<pid_t>(i), now)));
    for (size_t i : c.held) ASSERT_TRUE(plant(holders, "h" + std::to_string(i), line(live[i].pid, now)));
    for (const auto& [name, info] : c.more) ASSERT_TRUE(plant(holders, name, info));
    for (size_t i = 0; i < c.stale; ++i) ASSERT_TRUE(put(holders / ("f" + std::to_string(i)), line(live[0].pid, now)));
    EXPECT_EQ(live_holders(t.path(), "build", c.counted).size(), c.want);
    const Counts counts = foreign_counts(t.path(), std::vector<std::string>{"cpu"}, c.counted);
    EXPECT_EQ(counts.contains("cpu") ? counts.at("cpu") : 0u, c.want);
  }
}

// Tidying clears our own entries whose build has ended: its process is
// gone, or its pid went to a process that started after the entry was
// written (a client killed with kill -9 long ago). An entry of a live
// build of ours stays.
TEST(Legacy, TidyClearsOurOwnEntriesWhosePidWasTakenSince) {
  TmpDir t;
  kilnet::test::Proc later = kilnet::test::start_process({.argv = {"sleep", "300"}});
  kilnet::test::Proc running = kilnet::test::start_process({.argv = {"sleep", "300"}});
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  const std::string reused = "kn." + std::to_string(later.pid), alive = "kn." + std::to_string(running.pid);
  entry(t.path(), "build", reused, std::to_string(later.pid) + "|killed|" + std::to_string(now - 3600) + "\n");
  entry(t.path(), "build", alive, std::to_string(running.pid) + "|building|" + std::to_string(now) + "\n");
  TidySeen seen;
  tidy(t.path(), std::chrono::seconds(3600), 100, seen);
  EXPECT_FALSE(fs::exists(holders_dir(t.path(), "build") / reused));
  EXPECT_TRUE(fs::exists(holders_dir(t.path(), "build") / alive));
}

// A holders folder kilnet made for a name goes with the last entry that
// leaves it; one the older tool made, and the main one, stay.
TEST(Legacy, AFolderMadeForANameGoesWithItsLastEntry) {
  TmpDir t;
  fs::create_directories(holders_dir(t.path(), "theirs"));
  struct Case {
    std::string key, name;
    bool stays;
  };
  for (const Case& c : std::vector<Case>{{"lock:ours", "ours", false}, {"lock:theirs", "theirs", true}, {"cpu", "build", true}}) {
    SCOPED_TRACE(c.key);
    auto first = publish(t.path(), c.key, me, "one");
    auto second = publish(t.path(), c.key, 4321, "two");
    ASSERT_TRUE(first && second);
    first.reset();
    EXPECT_TRUE(fs::exists(holders_dir(t.path(), c.name)));
    second.reset();
    EXPECT_EQ(fs::exists(holders_dir(t.path(), c.name)), c.stays);
    // Published again, it is made again.
    auto again = publish(t.path(), c.key, me, "three");
    ASSERT_TRUE(again);
    EXPECT_TRUE(fs::exists(again->path() / "info"));
  }
}

// What kilnet left under the root is tidied: entries of ours whose client
// was killed (with kill -9, so nothing of it ran on the way out), and the
// folders kilnet made once they have stood empty long enough. The older
// tool's folders, live entries and young empty folders stay.
TEST(Legacy, TidyClearsEndedEntriesAndTheEmptyFoldersKilnetMade) {
  TmpDir t;
  auto killed_holder = [&](const std::string& key) {
    const pid_t k = ::fork();
    if (k == 0) {
      auto p = publish(t.path(), key, static_cast<uint32_t>(::getpid()), "killed");
      ::_exit(p ? 0 : 1);  // no destructor runs: the entry stays, as after kill -9
    }
    int st = 0;
    ::waitpid(k, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? k : -1;
  };
  const pid_t gone = killed_holder("lock:once");
  ASSERT_GT(gone, 0);
  fs::create_directories(holders_dir(t.path(), "theirs"));
  const pid_t gone_too = killed_holder("lock:theirs");
  ASSERT_GT(gone_too, 0);
  auto live = publish(t.path(), "lock:busy", me, "running");
  ASSERT_TRUE(live);
  const pid_t young = killed_holder("lock:young");
  ASSERT_GT(young, 0);

  TidySeen seen;
  tidy(t.path(), std::chrono::seconds(3600), 100, seen);
  // Ended entries are gone at once; the folders they leave empty wait.
  EXPECT_FALSE(fs::exists(holders_dir(t.path(), "once") / ("kn." + std::to_string(gone))));
  EXPECT_FALSE(fs::exists(holders_dir(t.path(), "theirs") / ("kn." + std::to_string(gone_too))));
  EXPECT_TRUE(fs::exists(holders_dir(t.path(), "young")));
  tidy(t.path(), std::chrono::seconds(0), 100, seen);
  EXPECT_FALSE(fs::exists(holders_dir(t.path(), "once")));
  EXPECT_FALSE(fs::exists(holders_dir(t.path(), "young")));
  EXPECT_TRUE(fs::exists(holders_dir(t.path(), "theirs")));
  EXPECT_TRUE(fs::exists(live->path() / "info"));
  // A folder of ours that holds an entry is kept however long it stands.
  tidy(t.path(), std::chrono::seconds(0), 100, seen);
  tidy(t.path(), std::chrono::seconds(0), 100, seen);
  EXPECT_TRUE(fs::exists(live->path() / "info"));
  // A share at a time: every folder is reached in turn.
  for (int i = 0; i < 5; ++i) ASSERT_GT(killed_holder("lock:n" + std::to_string(i)), 0);
  TidySeen turns;
  for (int i = 0; i < 6; ++i) tidy(t.path(), std::chrono::seconds(0), 2, turns);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(holders_dir(t.path(), "n" + std::to_string(i)))) << i;
}
