/*
 * Tests the node's layout helpers: path builders under the data and state roots, repository-id and
 * cache-guard checks, tree sizing, lock files, usage stamps, cache pruning against a GiB budget,
 * running notes and the reaping of stale jobs, detached pruning and the job PATH. A fixture gives
 * each test a fresh temporary data/state pair and a process table. Two helper classes start real
 * child processes that hold flocks or lead their own session, so locking and reaping run against
 * live processes. Pruning tests build cache entries from sparse files with optional stamps, so
 * byte totals are exact without writing gigabytes.
 */
#include "node/layout.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <set>

#include "support/child.hpp"
#include "support/gitrepo.hpp"
#include "util/time.hpp"

using namespace kilnet::node;
using namespace kilnet::test;

namespace {

// 2^30 = 1073741824 bytes. Sparse sizes and the budget arithmetic below are written in it.
constexpr uint64_t GiB = uint64_t{1} << 30;

// A process of its own group holding a flock on path until destroyed.
class FlockHolder {
 public:
  // Returns once the lock is seen or eventually gives up; held_ records which, and tests assert it
  // before relying on the lock. The probe uses LOCK_EX, so it fails against a shared holder as
  // well as an exclusive one, and one check serves both modes.
  FlockHolder(const fs::path& path, bool shared = false) {
    fs::create_directories(path.parent_path());
    // With -o, flock closes the locked descriptor before running sleep, so the lock lives as long
    // as the flock process itself, up to the 300 seconds of sleep.
    proc_ = start_process({.argv = {"flock", shared ? "-s" : "-x", "-o", path, "sleep", "300"}, .own_group = true});
    // Held once our own exclusive try fails.
    held_ = eventually([&] {
      // A read-only descriptor is enough for flock. The probe closes it at once, so a successful
      // probe never leaves this test holding the lock.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      // Non-blocking, so a held lock shows up as a failure instead of a wait.
      bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      return busy;
    });
  }
  bool held() const { return held_; }

 private:
  Proc proc_;
  bool held_ = false;
};

// A `setsid sleep` process: the leader of a new session and process group.
class Sleeper {
 public:
  // Waits until field index 3 of the process's table entry equals its own pid, so no test sees it
  // before that holds; the size check keeps the index in range.
  Sleeper() : proc_(start_process({.argv = {"sleep", "300"}, .own_session = true})), pid_(proc_.pid) {
    eventually([&] { return ProcTable::fields(pid_).size() > 3 && ProcTable::fields(pid_)[3] == std::to_string(pid_); });
  }
  pid_t pid() const { return pid_; }
  // Dereferenced without a check, so the process must still be in the table. Notes use this value
  // as pgid_start, and this value plus one serves as a mismatch.
  uint64_t start() const { return *ProcTable().start_time(pid_); }

 private:
  Proc proc_;
  pid_t pid_ = -1;
};

class LayoutTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  // Data root first, state root second. Both live under the per-test temporary folder.
  Dirs dirs{tmp / "data", tmp / "state"};
  ProcTable procs;

  // A cache entry (relative to data/cache) holding one sparse file of
  // `bytes`, stamped with `stamp` unless none.
  fs::path entry(const std::string& rel, uint64_t bytes, std::optional<uint64_t> stamp = std::nullopt) {
    // ftruncate makes a sparse blob whose apparent size is exactly `bytes`. The stamp is written
    // as decimal with no newline, so it adds one byte per digit: stamp 5 adds 1 byte, stamp 30
    // adds 2.
    auto dir = dirs.cache() / rel;
    fs::create_directories(dir);
    auto f = dir / "blob";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
    if (stamp) write_file(dir / ".kilnet-used", std::to_string(*stamp));
    return dir;
  }

  // Keeps the pruner's removal order, with paths relative to the cache root, so expectations read
  // as short names.
  std::vector<std::string> removed_rel(const PruneOutcome& o) {
    std::vector<std::string> out;
    for (const auto& r : o.removed) out.push_back(r.path.lexically_relative(dirs.cache()).string());
    return out;
  }
};

}  // namespace

TEST_F(LayoutTest, PathsOfANode) {
  struct Case {
    fs::path got;
    fs::path want;
  };
  const fs::path d = dirs.data, s = dirs.state;
  // The largest slot, 4294967295 (UINT32_MAX), is printed in plain decimal. Lock files sit beside
  // their slot folders under work/<repo>.
  const Case cases[] = {
      {dirs.mirror("app-1a2b"), d / "mirrors/app-1a2b.git"},
      {dirs.slot_lock("app", 15), d / "work/app/s15.lock"},
      {dirs.slot("app", 0), d / "work/app/s0"},
      {dirs.target("app", 4294967295u), d / "cache/app/target-w4294967295"},
      {dirs.derived_data("app", 2), d / "cache/app/dd-s2"},
      {dirs.packages(), d / "cache/spm"},
      {dirs.packages_lock(), d / "cache/spm.lock"},
      {dirs.cargo_home(), d / "cache/cargo-home"},
      {dirs.running_note("k1-2-abcd"), s / "agent/k1-2-abcd.json"},
      {dirs.prune_log(), s / "prune.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The job's TMPDIR: kn- and 10 hex digits of the job id's BLAKE3 digest.
  auto digest = must("printf %s k1a2b3c-42-0a1b | b3sum --no-names");
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // A set TMPDIR is used as the parent of the job's folder.
  EXPECT_EQ(dirs.tmp("k1a2b3c-42-0a1b"), fs::path("/var/tmp/x") / ("kn-" + digest.substr(0, 10)));
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset and falls back to /tmp.
  EXPECT_EQ(dirs.tmp("k1a2b3c-42-0a1b"), fs::path("/tmp") / ("kn-" + digest.substr(0, 10)));
  ::unsetenv("TMPDIR");
}

TEST(Layout, RepositoryIdsNeverNameTheCacheFolderOwnEntries) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Only exact reserved names are refused, so "spm2" and "cargo-home2" pass. Names starting with a
  // dot, empty names, names with a slash and non-ASCII names are refused.
  const Case cases[] = {
      {"app-0123456789", true}, {"A_b.c", true},    {"spm2", true},      {"cargo-home2", true},
      {".trash", false},        {".prune.lock", false}, {"...", false},  {"spm", false},
      {"spm.lock", false},      {"cargo-home", false}, {"", false},     {"a/b", false},
      {"..", false},            {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_repo_id(c.id), c.ok) << c.id;
}

TEST(Layout, CacheGuards) {
  const fs::path data = "/d";
  struct Case {
    std::string entry;  // under /d/cache
    std::optional<std::string> guard;
  };
  // spm maps to the packages lock at the top level or under a repository. target-wN and dd-sN map
  // to slot lock N, where N is decimal, may have one leading '+' and must fit 32 bits, so
  // 4294967296 gets no guard. Entries under reserved or invalid folder names get none.
  const Case cases[] = {
      {"spm", "/d/cache/spm.lock"},
      {"r1/spm", "/d/cache/spm.lock"},
      {"r1/target-w3", "/d/work/r1/s3.lock"},
      {"r1/target-w+3", "/d/work/r1/s3.lock"},
      {"r1/dd-s0", "/d/work/r1/s0.lock"},
      {"r1/target-w4294967295", "/d/work/r1/s4294967295.lock"},
      {"r1/target-w4294967296", std::nullopt},
      {"r1/target-w", std::nullopt},
      {"r1/target-w+", std::nullopt},
      {"r1/target-w-1", std::nullopt},
      {"r1/target-x1", std::nullopt},
      {"r1/w7", std::nullopt},
      {"r1/dd-s", std::nullopt},
      {"r1/dd-s1a", std::nullopt},
      {".trash/target-w1", std::nullopt},
      {"cargo-home/target-w1", std::nullopt},
      {"spm/target-w1", std::nullopt},
      {"bad id/target-w1", std::nullopt},
      {"r1/target-w\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    // The guard is derived from the data root and the entry's absolute path.
    auto g = cache_guard(data, data / "cache" / c.entry);
    EXPECT_EQ(g ? std::optional<std::string>(g->string()) : std::nullopt, c.guard) << c.entry;
  }
}

TEST_F(LayoutTest, TreeSizeCountsApparentBytesAndNeverFollowsLinks) {
  auto root = tmp / "t";
  write_file(root / "a", std::string(100, 'a'));
  write_file(root / "x/y/z/b", std::string(23, 'b'));
  auto outside = tmp / "outside";
  write_file(outside / "big", std::string(100000, 'o'));
  fs::create_symlink(outside, root / "link");
  int fd = ::open((root / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::ftruncate(fd, 5 * GiB), 0);
  ::close(fd);
  // A symlink's own size is the length of its target string.
  uint64_t link_size = fs::read_symlink(root / "link").string().size();
  // Apparent sizes are counted: the 5 GiB sparse file adds 5 GiB. The link adds only its own
  // length, not the 100000 bytes behind it.
  EXPECT_EQ(tree_size(root), 100 + 23 + link_size + 5 * GiB);
  // Only a folder root is measured; a file root or a link root gives 0, as does a missing path.
  EXPECT_EQ(tree_size(root / "a"), 0u);
  EXPECT_EQ(tree_size(root / "link"), 0u);
  EXPECT_EQ(tree_size(tmp / "missing"), 0u);
}

TEST_F(LayoutTest, LockFilesAreCreatedWithParentsAndNeverTruncated) {
  auto path = tmp / "a/b/s3.lock";
  {
    auto lf = lock_file(path);
    ASSERT_TRUE(lf) << lf.error();
    // With no other holder, the non-blocking exclusive attempt succeeds. It is released when lf
    // leaves the block.
    EXPECT_TRUE(lf->try_exclusive());
  }
  // Written after the first lock is gone, to show that reopening the lock file keeps its contents.
  write_file(path, "content");
  {
    auto lf = lock_file(path);
    ASSERT_TRUE(lf);
    EXPECT_EQ(read_file(path), "content");
    FlockHolder other(path);
    ASSERT_TRUE(other.held());
    // Another process holds it exclusively, so try_exclusive fails instead of blocking.
    EXPECT_FALSE(lf->try_exclusive());
  }
  write_file(tmp / "file", "x");
  // The parent is a regular file, so creating parents fails and the error carries the system's
  // message.
  auto bad = lock_file(tmp / "file/s0.lock");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Not a directory"), std::string::npos) << bad.error();
}

TEST_F(LayoutTest, StampsReadBackAndMalformedOnesCountAsOldest) {
  auto e = tmp / "entry";
  fs::create_directories(e);
  // A missing stamp reads as 0, the oldest possible value.
  EXPECT_EQ(read_stamp(e), 0u);
  write_stamp(e);
  uint64_t now = kilnet::util::now_ms();
  // write_stamp stores now_ms; the 60 s window allows for a slow run.
  EXPECT_LE(now - read_stamp(e), 60000u);
  EXPECT_EQ(read_file(e / ".kilnet-used").find('\n'), std::string::npos);
  struct Case {
    std::string text;
    uint64_t want;
  };
  // Surrounding whitespace and one leading '+' are accepted. Anything out of range, negative, with
  // trailing junk, empty, a lone '+' or a double '+' reads as 0, so such entries are pruned first.
  const Case cases[] = {{"42", 42},          {" +42 \n", 42},  {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 0}, {"-1", 0}, {"4x", 0}, {"", 0}, {"+", 0}, {"++1", 0}};
  for (const auto& c : cases) {
    write_file(e / ".kilnet-used", c.text);
    EXPECT_EQ(read_stamp(e), c.want) << c.text;
  }
}

TEST_F(LayoutTest, WithoutABudgetPruningTouchesNothing) {
  entry("r1/target-w0", 1000);
  // With no budget, no lock file, log or removal is made.
  auto out = prune_cache(dirs, std::nullopt);
  EXPECT_EQ(out.what, PruneOutcome::Case::NoBudget);
  EXPECT_TRUE(out.removed.empty());
  EXPECT_FALSE(fs::exists(dirs.cache() / ".prune.lock"));
  EXPECT_TRUE(fs::exists(dirs.cache() / "r1/target-w0"));
  EXPECT_FALSE(fs::exists(dirs.prune_log()));
  // No cache folder at all: within budget, and still nothing created.
  Dirs empty{tmp / "nodata", tmp / "nostate"};
  // A missing cache folder is within even a zero budget, and pruning creates neither root.
  EXPECT_EQ(prune_cache(empty, 0).what, PruneOutcome::Case::WithinBudget);
  EXPECT_FALSE(fs::exists(tmp / "nodata"));
}

TEST_F(LayoutTest, BudgetZeroRemovesEveryFreeEntryOldestFirstAndKeepsTheRest) {
  entry("r2/target-w3", 10, 5);
  entry("r1/dd-s1", 10, 5);       // same stamp: path decides
  entry("spm", 10, 7);
  entry("r1/target-w0", 10);      // no stamp: before every stamped one
  entry("cargo-home/registry", 10);
  entry("r1/w7", 10);
  entry("r1/target-x1", 10);
  entry("r1/target-w", 10);
  entry(".hidden/target-w1", 10);
  write_file(dirs.cache() / "r1/target-w9", "a file, not a folder");
  fs::create_directories(dirs.cache() / ".trash/leftover");

  // Candidates are folders named target-wN or dd-sN under valid repository folders, plus a
  // top-level spm. Other names, files, hidden folders and cargo-home stay, and .trash is emptied
  // away.
  auto out = prune_cache(dirs, 0);
  EXPECT_EQ(out.what, PruneOutcome::Case::Removed);
  // r1/target-w0 has no stamp, so it reads as 0 and goes first. r1/dd-s1 and r2/target-w3 tie at 5
  // and are ordered by path. spm at 7 goes last.
  EXPECT_EQ(removed_rel(out), (std::vector<std::string>{"r1/target-w0", "r1/dd-s1", "r2/target-w3", "spm"}));
  for (auto keep : {"cargo-home/registry", "r1/w7", "r1/target-x1", "r1/target-w", ".hidden/target-w1", "r1/target-w9"})
    EXPECT_TRUE(fs::exists(dirs.cache() / keep)) << keep;
  EXPECT_FALSE(fs::exists(dirs.cache() / ".trash"));
  EXPECT_EQ(out.after, 10u) << "cargo-home counts and stays";
  // The three stamped candidates are 11 bytes each and the unstamped one is 10, plus cargo-home's
  // 10: 33 + 10 + 10 = 53. The non-candidate entries are not counted.
  EXPECT_EQ(out.before, 53u) << "entries, their one-byte stamps and cargo-home";
}

TEST_F(LayoutTest, PruningStopsAtTheBudgetWithSparseGigabytes) {
  // Two-byte stamps: every entry is exactly 1 GiB.
  entry("r/target-w0", GiB - 2, 30);
  entry("r/target-w1", GiB - 2, 10);
  entry("r/target-w2", GiB - 2, 20);
  // Total 3 GiB against a 1 GiB budget. Stamp 10 (w1) goes first and stamp 20 (w2) second, leaving
  // exactly 1 GiB. Pruning stops once the total is at most the budget, so w0 stays.
  auto out = prune_cache(dirs, 1);
  EXPECT_EQ(removed_rel(out), (std::vector<std::string>{"r/target-w1", "r/target-w2"}));
  EXPECT_EQ(out.before, 3 * GiB);
  EXPECT_EQ(out.after, GiB);
  EXPECT_TRUE(fs::exists(dirs.cache() / "r/target-w0"));

  // A budget too large to multiply out saturates instead of wrapping to ~0.
  auto huge = prune_cache(dirs, UINT64_MAX);
  EXPECT_EQ(huge.what, PruneOutcome::Case::WithinBudget);
  // (2^64 - 1) >> 30, plus 1, is 2^34; that many GiB is 2^64 bytes.
  auto wrap = prune_cache(dirs, (UINT64_MAX >> 30) + 1);  // 2^34 GiB is 2^64 bytes: 0 when wrapped
  EXPECT_EQ(wrap.what, PruneOutcome::Case::WithinBudget);
  EXPECT_TRUE(fs::exists(dirs.cache() / "r/target-w0"));
}

TEST_F(LayoutTest, EntriesInUseSurviveAndTheNextCandidateIsTried) {
  entry("r1/target-w3", 100, 1);
  entry("r1/target-w4", 100, 2);
  entry("spm", 100, 3);
  // Holding slot 3's lock protects r1/target-w3, which is the oldest candidate.
  FlockHolder slot(dirs.slot_lock("r1", 3));
  // Even a shared hold on the packages lock keeps spm, so removal needs the guard exclusively.
  FlockHolder xcode(dirs.packages_lock(), /*shared=*/true);
  ASSERT_TRUE(slot.held() && xcode.held());
  auto out = prune_cache(dirs, 0);
  // w3 is skipped and w4 removed though it is newer, so pruning moves on to the next candidate
  // instead of stopping.
  EXPECT_EQ(removed_rel(out), std::vector<std::string>{"r1/target-w4"});
  EXPECT_TRUE(fs::exists(dirs.cache() / "r1/target-w3/blob"));
  EXPECT_TRUE(fs::exists(dirs.cache() / "spm/blob"));

  auto again = prune_cache(dirs, 0);
  // Only guarded entries are left, so the run is over budget and removes nothing.
  EXPECT_EQ(again.what, PruneOutcome::Case::InUse);
  EXPECT_EQ(prune_report(again),
            std::vector<std::string>{"cache " + dirs.cache().string() +
                                     " is over budget (0.00 GiB), but nothing was pruned: every entry that could go "
                                     "is in use"});
}

TEST_F(LayoutTest, PruningNeverFollowsSymbolicLinks) {
  auto outside = tmp / "outside";
  write_file(outside / "precious", std::string(1000, 'p'));
  fs::create_directories(dirs.cache() / "r1");
  // Links to the outside folder at candidate names are not removed.
  fs::create_symlink(outside, dirs.cache() / "r1/target-w5");  // a link is never a candidate
  fs::create_symlink(outside, dirs.cache() / "spm");
  // A link in place of a repository folder is not descended into.
  fs::create_symlink(outside, dirs.cache() / "r2");            // nor a link to a repository folder
  auto inside = entry("r1/target-w6", 10, 1);
  // A link inside a real candidate is removed as a link; its target is untouched.
  fs::create_symlink(outside, inside / "out");                 // a link inside a candidate

  auto out = prune_cache(dirs, 0);
  EXPECT_EQ(removed_rel(out), std::vector<std::string>{"r1/target-w6"});
  // 10 bytes of blob, 1 of stamp, and the link's own length, which is its target path string.
  EXPECT_EQ(out.removed[0].bytes, 10 + 1 + outside.string().size());
  EXPECT_EQ(read_file(outside / "precious"), std::string(1000, 'p'));
  EXPECT_TRUE(fs::is_symlink(dirs.cache() / "r1/target-w5"));
  EXPECT_TRUE(fs::is_symlink(dirs.cache() / "spm"));
}

TEST_F(LayoutTest, PruneLogNamesWhatWentRelativeToTheCache) {
  // The stamp "1" adds one byte.
  entry("r1/target-w0", 5000000 - 1, 1);  // plus the one-byte stamp: 5,000,000 bytes
  auto out = prune_cache(dirs, 0);
  ASSERT_EQ(out.removed.size(), 1u);
  EXPECT_EQ(out.removed[0].bytes, 5000000u);
  auto log = read_file(dirs.prune_log());
  // The budget is printed in whole GiB and the totals in GiB with two decimals. Sizes use decimal
  // megabytes: 5,000,000 bytes is 5 MB.
  EXPECT_TRUE(log.ends_with(" budget 0 GiB: 0.00 GiB -> 0.00 GiB, removed r1/target-w0 (5 MB)\n")) << log;
  // One log line per run that removed something.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The report gives the removed folder's absolute path, while the log gives it relative to the
  // cache.
  EXPECT_EQ(prune_report(out),
            std::vector<std::string>{"removed " + (dirs.cache() / "r1/target-w0").string() + " (5 MB)"});

  // Nothing removed: no new line.
  EXPECT_EQ(prune_cache(dirs, 0).what, PruneOutcome::Case::WithinBudget);
  // A run that removes nothing leaves the log byte for byte as it was.
  EXPECT_EQ(read_file(dirs.prune_log()), log);
}

TEST_F(LayoutTest, OnePrunerAtATimeAndEveryCaseHasItsOwnLine) {
  entry("r1/target-w0", 10, 1);
  {
    // Another process holding the pruning lock makes this run report Busy and touch nothing.
    FlockHolder other(dirs.cache() / ".prune.lock");
    ASSERT_TRUE(other.held());
    auto busy = prune_cache(dirs, 0);
    EXPECT_EQ(busy.what, PruneOutcome::Case::Busy);
    EXPECT_TRUE(busy.removed.empty());
    EXPECT_TRUE(fs::exists(dirs.cache() / "r1/target-w0"));
  }
  std::string cache = dirs.cache().string();
  // A hand-built outcome gives each case its report line without setting up a real run.
  PruneOutcome o;
  o.cache = dirs.cache();
  std::set<std::string> lines;
  for (auto what : {PruneOutcome::Case::NoBudget, PruneOutcome::Case::Busy, PruneOutcome::Case::Failed,
                    PruneOutcome::Case::InUse, PruneOutcome::Case::WithinBudget}) {
    o.what = what;
    o.error = "cannot open x: Is a directory";
    auto l = prune_report(o);
    ASSERT_EQ(l.size(), 1u);
    lines.insert(l[0]);
  }
  // The five cases give five distinct lines.
  EXPECT_EQ(lines.size(), 5u) << "each case says what happened";
  EXPECT_TRUE(lines.count("cache within budget (" + cache + ")"));
  EXPECT_TRUE(lines.count("another pruning of " + cache + " is running; nothing was pruned"));

  // A directory in place of the lock file makes opening it fail, and the run reports Failed with
  // the system's error text.
  fs::remove(dirs.cache() / ".prune.lock");
  fs::create_directories(dirs.cache() / ".prune.lock");
  auto failed = prune_cache(dirs, 0);
  EXPECT_EQ(failed.what, PruneOutcome::Case::Failed);
  EXPECT_EQ(prune_report(failed),
            std::vector<std::string>{"cannot open " + cache + "/.prune.lock: Is a directory; nothing was pruned"});
}

TEST_F(LayoutTest, RunningNotesAreCompactWithSortedKeys) {
  // Fields in order: agent_pid, agent_start, job, pgid, pgid_start, tmp.
  RunningNote n{7, 123, "k1-2-abcd", 9, 456, "/tmp/kn-x"};
  // Keys come out alphabetically, with no whitespace.
  EXPECT_EQ(note_json(n),
            R"({"agent_pid":7,"agent_start":123,"job":"k1-2-abcd","pgid":9,"pgid_start":456,"tmp":"/tmp/kn-x"})");
  RunningNote bare{7, std::nullopt, "j", std::nullopt, std::nullopt, "/t"};
  // Absent optional fields are left out, not written as null.
  EXPECT_EQ(note_json(bare), R"({"agent_pid":7,"job":"j","tmp":"/t"})");

  // For this process, the agent and the group leader are the same, so both start times are its
  // own.
  auto mine = running_note("k1-2-abcd", "/tmp/kn-x", ::getpid(), procs);
  EXPECT_EQ(mine.agent_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(mine.agent_start, procs.start_time(::getpid()));
  EXPECT_EQ(mine.pgid_start, procs.start_time(::getpid()));
  write_running_note(dirs, mine);
  EXPECT_EQ(read_file(dirs.running_note("k1-2-abcd")), note_json(mine));
  // The agent is alive and its start time matches, so the job counts as running.
  EXPECT_TRUE(job_running(dirs.state, "k1-2-abcd", procs));
  remove_running_note(dirs, "k1-2-abcd");
  EXPECT_FALSE(fs::exists(dirs.running_note("k1-2-abcd")));
}

TEST_F(LayoutTest, JobRunningAsksTheNotesAgent) {
  fs::create_directories(dirs.notes());
  auto me = std::to_string(::getpid());
  auto start = std::to_string(*procs.start_time(::getpid()));
  struct Case {
    std::string job;
    std::string note;  // empty: no note
    bool running;
  };
  // A note counts only if agent_pid is a positive JSON number in pid range, that process is alive,
  // and any agent_start matches it. "reused" appends a digit to the real start time. "wraps" adds
  // 2^32 to this pid, so truncating to 32 bits would wrongly match.
  const Case cases[] = {
      {"live", R"({"agent_pid":)" + me + R"(,"job":"live"})", true},
      {"live-start", R"({"agent_pid":)" + me + R"(,"agent_start":)" + start + "}", true},
      {"reused", R"({"agent_pid":)" + me + R"(,"agent_start":)" + start + "1}", false},
      {"dead", R"({"agent_pid":)" + std::to_string(dead_pid()) + "}", false},
      {"zero", R"({"agent_pid":0})", false},
      {"negative", R"({"agent_pid":-5})", false},
      {"wraps", R"({"agent_pid":)" + std::to_string((uint64_t{1} << 32) + ::getpid()) + "}", false},
      {"text", R"({"agent_pid":")" + me + R"("})", false},
      {"broken", "{", false},
      {"none", "", false},
  };
  // The case with an empty note writes no file, to cover a missing note.
  for (const auto& c : cases)
    if (!c.note.empty()) write_file(dirs.running_note(c.job), c.note);
  for (const auto& c : cases) EXPECT_EQ(job_running(dirs.state, c.job, procs), c.running) << c.job;
  // An id that is not an id never reaches the file system.
  write_file(dirs.notes() / "x" / ".." / "esc.json", R"({"agent_pid":)" + me + "}");
  // Joined as a path, this id could reach that same file; it is refused as an id first.
  EXPECT_FALSE(job_running(dirs.state, "../agent/esc", procs));
}

TEST_F(LayoutTest, ReapingKillsOnlyTheRecordedGroupAndRemovesOnlyTheJobsOwnFolder) {
  // Three session leaders: one recorded correctly, one recorded with a wrong start time, one
  // recorded without a start time.
  Sleeper same, reused, unrecorded;
  ASSERT_GT(same.pid(), 0);
  auto gone_agent = std::to_string(dead_pid());
  fs::create_directories(dirs.notes());
  // Computes the job's folder name the way dirs.tmp does, but under the test's folder; the notes
  // name these paths explicitly.
  auto tmp_of = [&](const std::string& job) {
    return tmp / ("kn-" + must("printf %s " + job + " | b3sum --no-names").substr(0, 10));
  };
  auto note = [&](const std::string& job, const std::string& body) { write_file(dirs.running_note(job), body); };

  // Dead agent, group leader still the recorded process: killed, folder and note gone.
  write_file(tmp_of("ka-1-0001") / "f", "x");
  // The recorded start time matches the live leader, so the group is proven and killed.
  note("ka-1-0001", R"({"agent_pid":)" + gone_agent + R"(,"job":"ka-1-0001","pgid":)" + std::to_string(same.pid()) +
                        R"(,"pgid_start":)" + std::to_string(same.start()) + R"(,"tmp":")" +
                        tmp_of("ka-1-0001").string() + R"("})");
  // Dead agent, the group id now belongs to another process: not killed.
  note("kb-1-0001", R"({"agent_pid":)" + gone_agent + R"(,"job":"kb-1-0001","pgid":)" + std::to_string(reused.pid()) +
                        R"(,"pgid_start":)" + std::to_string(reused.start() + 1) + R"(,"tmp":")" +
                        (tmp / "precious").string() + R"("})");
  write_file(tmp / "precious/keep", "k");
  // A note without a start time: its group cannot be proven, so it lives.
  note("kc-1-0001", R"({"agent_pid":)" + gone_agent + R"(,"pgid":)" + std::to_string(unrecorded.pid()) + "}");
  // The job's folder name, but a link: removed neither it nor what it points to.
  fs::create_symlink(tmp / "precious", tmp_of("kd-1-0001"));
  // With no agent_pid, the note is stale, yet the link at the folder's name is neither followed
  // nor removed.
  note("kd-1-0001", R"({"job":"kd-1-0001","tmp":")" + tmp_of("kd-1-0001").string() + R"("})");
  // A live agent (this process) keeps everything; so does a note that does not parse.
  write_file(tmp_of("ke-1-0001") / "f", "x");
  note("ke-1-0001", R"({"agent_pid":)" + std::to_string(::getpid()) + R"(,"job":"ke-1-0001","tmp":")" +
                        tmp_of("ke-1-0001").string() + R"("})");
  note("kf-1-0001", "{not json");
  // A live pid that is no longer the recorded agent counts as gone.
  note("kg-1-0001", R"({"agent_pid":)" + std::to_string(::getpid()) + R"(,"agent_start":1})");
  // The spare name a job took when its own was planted is the job's too; a
  // folder of that form that another user owns is not.
  const fs::path spare = tmp / "kn-0123abcdef", theirs = tmp / "kn-fedcba3210";
  // kn- plus ten hex digits, not the digest of kh's id, yet owned by this user and named in kh's
  // note, so it is removed.
  write_file(spare / "f", "x");
  note("kh-1-0001", R"({"agent_pid":)" + gone_agent + R"(,"job":"kh-1-0001","tmp":")" + spare.string() + R"("})");
  write_file(theirs / "f", "x");
  // A different owner and group, which needs privileges to set; the folder survives though its
  // note goes.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  note("ki-1-0001", R"({"agent_pid":)" + gone_agent + R"(,"job":"ki-1-0001","tmp":")" + theirs.string() + R"("})");

  reap_stale(dirs, procs);

  // Signal delivery is asynchronous, so the death is polled for.
  EXPECT_TRUE(eventually([&] { return gone(same.pid()); })) << "the recorded group must be killed";
  EXPECT_FALSE(gone(reused.pid()));
  EXPECT_FALSE(gone(unrecorded.pid()));
  EXPECT_FALSE(fs::exists(tmp_of("ka-1-0001")));
  EXPECT_EQ(read_file(tmp / "precious/keep"), "k");
  EXPECT_TRUE(fs::is_symlink(tmp_of("kd-1-0001")));
  EXPECT_TRUE(fs::exists(tmp_of("ke-1-0001") / "f"));
  EXPECT_FALSE(fs::exists(spare));
  EXPECT_TRUE(fs::exists(theirs / "f"));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dirs.notes())) left.insert(e.path().filename().string());
  // Only the note with a live agent and the note that does not parse remain; every other note is
  // removed.
  EXPECT_EQ(left, (std::set<std::string>{"ke-1-0001.json", "kf-1-0001.json"}));

  // No notes folder at all: nothing happens.
  reap_stale(Dirs{tmp / "x", tmp / "y"}, procs);
}

// Notes of older agents name the group without its leader's start time.
// The group is stopped only while its leader is still the agent's child;
// otherwise it is left running and the agent log says why, and the job's
// folder and note go either way.
TEST_F(LayoutTest, OlderNotesStopTheGroupOnlyWhenItsLeaderIsTheAgentsChild) {
  Sleeper leader;
  ASSERT_GT(leader.pid(), 0);
  // An agent pid that is no longer alive makes the note stale.
  const pid_t agent = dead_pid();
  const std::string job = "kh-1-0001";
  const fs::path job_tmp = tmp / ("kn-" + must("printf %s " + job + " | b3sum --no-names").substr(0, 10));
  auto write_note = [&] {
    write_file(job_tmp / "f", "x");
    write_file(dirs.running_note(job), R"({"agent_pid":)" + std::to_string(agent) + R"(,"job":")" + job +
                                           R"(","pgid":)" + std::to_string(leader.pid()) + R"(,"tmp":")" +
                                           job_tmp.string() + R"("})");
  };

  // Its real parent is this test, not the agent: left running, and said so.
  write_note();
  // In the real table, the leader's parent is this test, not the agent, so the group is left
  // running, while note and folder still go.
  reap_stale(dirs, procs);
  EXPECT_FALSE(gone(leader.pid()));
  EXPECT_FALSE(fs::exists(dirs.running_note(job)));
  EXPECT_FALSE(fs::exists(job_tmp));
  const std::string log = read_file(dirs.agent_log());
  EXPECT_NE(log.find("job \"" + job + "\": process group " + std::to_string(leader.pid()) + " left running"),
            std::string::npos)
      << log;
  // The log line also names the recorded agent pid.
  EXPECT_NE(log.find("(pid " + std::to_string(agent) + ")"), std::string::npos) << log;

  // A table in which the leader is still the agent's child: stopped.
  kilnet::platform::FakeProcessTable fake;
  // The fake table records the agent as the leader's parent, making it the agent's child.
  fake.set(leader.pid(), agent, "sleep");
  write_note();
  reap_stale(dirs, fake);
  EXPECT_TRUE(eventually([&] { return gone(leader.pid()); }));
  EXPECT_FALSE(fs::exists(dirs.running_note(job)));
  // A stopped group adds no log line.
  EXPECT_EQ(read_file(dirs.agent_log()), log) << "nothing more to say";
}

TEST_F(LayoutTest, PruneLaterStartsADetachedPrunerOnlyWithABudget) {
  auto record = tmp / "record";
  auto exe = tmp / "fake-kilnet";
  // The script logs its arguments, pid, process group (the fifth field of /proc stat), stdin and
  // stdout to a .part file and then renames it. The test polls for the final name, so it never
  // reads a partial record.
  write_script(exe,
               "#!/bin/bash\n"
               "read -r -a st < /proc/$$/stat\n"
               "echo \"args=$* pid=$$ pgid=${st[4]} in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" > " +
                   record.string() + ".part\n"
                   "mv " + record.string() + ".part " + record.string() + "\n");
  // Without a budget, prune_later is expected to start nothing.
  prune_later(std::nullopt, exe);
  prune_later(3, exe);
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  auto line = read_file(record);
  // The value is the text between "k=" and the next space or newline.
  auto field = [&](const std::string& k) {
    auto p = line.find(k + "=");
    return line.substr(p + k.size() + 1, line.find_first_of(" \n", p) - p - k.size() - 1);
  };
  EXPECT_EQ(field("args"), "--cache-prune");
  // A pgid equal to the pid means the pruner leads its own process group.
  EXPECT_EQ(field("pgid"), field("pid")) << line;
  // Both standard streams point to /dev/null, so the pruner holds none of the caller's.
  EXPECT_EQ(field("in"), "/dev/null");
  EXPECT_EQ(field("out"), "/dev/null");
}

TEST_F(LayoutTest, JobPathPutsConfiguredFoldersFirstWithoutDuplicates) {
  const char* old = std::getenv("HOME");
  // HOME is saved and restored afterwards so other tests see the original.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/u", 1);
  // "~/" expands from HOME, while "~other" stays literal. Repeats are dropped, keeping the first.
  // The default folders follow, minus any already given, so /usr/bin moves up.
  EXPECT_EQ(job_path({"~/bin", "/usr/bin", "/x", "/x", "~other"}),
            "/home/u/bin:/usr/bin:/x:~other:/home/u/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(job_path({}), "/home/u/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}
