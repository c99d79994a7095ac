#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "proto/hash.hpp"
#include "proto/msg.hpp"
#include "exec/group.hpp"
#include "platform/procs.hpp"
#include "slots/fsslots.hpp"
#include "support/gitrepo.hpp"
#include "support/nobody.hpp"
#include "util/fd.hpp"

using namespace kilnet::slots;
using kilnet::proto::AcquireReq;
using kilnet::proto::ResourceReq;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

AcquireReq request(std::vector<std::string> keys, uint64_t enq = 1000, uint32_t pid = 0) {
  AcquireReq r;
  r.pid = pid ? pid : static_cast<uint32_t>(::getpid());
  r.label = "test";
  r.cwd = "/work/p";
  r.command = "make all";
  for (auto& k : keys) r.resources.push_back(ResourceReq{k, std::nullopt});
  r.enqueued_at_ms = enq;
  return r;
}

// Capacity: the line's own cap, else `cap`.
CapacityFn cap_fn(uint32_t cap) {
  return [cap](const ResourceReq& l) { return std::max<uint32_t>(l.cap.value_or(cap), 1); };
}
ForeignFn foreign_fn(uint32_t n) {
  return [n](const std::string&) { return n; };
}

// One acquire that makes a single attempt.
std::expected<FsGrant, FsFailure> try_once(const FsSlots& s, const AcquireReq& r, uint32_t cap = 1,
                                           uint32_t foreign = 0) {
  return s.acquire(r, cap_fn(cap), foreign_fn(foreign), milliseconds(0), nullptr);
}

size_t json_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A ticket file that the test process itself keeps locked, as a live waiter does.
struct LiveTicket {
  fs::path path;
  int fd = -1;
  LiveTicket(const fs::path& queue, const AcquireReq& r, const std::string& tag = "abcdef") {
    char name[64];
    std::snprintf(name, sizeof name, "%013llu-%010u-%s.json", static_cast<unsigned long long>(r.enqueued_at_ms),
                  r.pid, tag.c_str());
    path = queue / name;
    fs::create_directories(queue);
    write_file(path, kilnet::proto::encode(r));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~LiveTicket() {
    ::unlink(path.c_str());
    ::close(fd);
  }
};

pid_t reaped_pid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

// A running slots_helper with its standard input and output on pipes.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), SLOTS_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Helper(const Helper&) = delete;
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // The next line of output, or nothing at end of output or after `limit`.
  std::optional<std::string> line(milliseconds limit = milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Skips progress lines up to the first other line; announcements are
  // kept in `notes`.
  std::optional<std::string> event(milliseconds limit = milliseconds(20000)) {
    for (;;) {
      auto l = line(limit);
      if (l && l->starts_with("note ")) {
        notes.push_back(l->substr(5));
        continue;
      }
      if (!l || !l->starts_with("wait ")) return l;
    }
  }
  std::vector<std::string> notes;
  void release() {
    EXPECT_EQ(::write(in_, "\n", 1), 1);
  }
  // Exit status, or 128 + signal.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

class FsSlotsTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path state = tmp.path() / "st";
  FsSlots slots = FsSlots::in(state);
};

}  // namespace

TEST(FsSlotsSlug, KeepsSafeCharactersAndAddsADigest) {
  auto h8 = [](const std::string& k) { return kilnet::proto::blake3_hex(k).substr(0, 8); };
  const std::string long_key = "lock:" + std::string(50, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"cpu", "cpu-" + h8("cpu")},
      {"lock:my-db", "lock_my-db-" + h8("lock:my-db")},
      {"cargo-target:/home/ü/t", "cargo-target__home___t-" + h8("cargo-target:/home/ü/t")},
      {"x€y🦀", "x_y_-" + h8("x€y🦀")},
      {long_key, "lock_" + std::string(35, 'a') + "-" + h8(long_key)},
      {"", "-" + h8("")},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(fsslots::slug(key), want) << key;
}

TEST_F(FsSlotsTest, GrantWritesPrivateFilesAndLeavesNoTicket) {
  auto r = request({"xcode", "cpu"});
  auto g = try_once(slots, r);
  ASSERT_TRUE(g) << g.error().error;
  // Keys are taken in sorted order, whatever the request order.
  EXPECT_EQ(g->keys, (std::vector<std::string>{"cpu", "xcode"}));
  EXPECT_EQ(g->files.size(), 2u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(slots.locks), 0700u);
  EXPECT_EQ(mode_of(slots.queue), 0700u);
  const fs::path cpu_file = slots.locks / ("0." + fsslots::slug("cpu") + ".lock");
  EXPECT_EQ(mode_of(cpu_file), 0600u);
  const std::string note = read_file(cpu_file);
  const std::string prefix = "{\"key\":\"cpu\",\"pid\":" + std::to_string(::getpid()) +
                             ",\"label\":\"test\",\"cwd\":\"/work/p\",\"command\":\"make all\",\"since_ms\":";
  EXPECT_TRUE(note.starts_with(prefix)) << note;
  EXPECT_TRUE(note.ends_with("}")) << note;
  EXPECT_EQ(json_files(slots.queue), 0u);

  // Another attempt finds both keys busy until the grant is dropped; the
  // slot files stay on disk.
  auto again = try_once(slots, request({"cpu"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FsFailure::TimedOut);
  g->files.clear();
  EXPECT_TRUE(try_once(slots, request({"cpu"})));
  EXPECT_TRUE(fs::exists(cpu_file));
}

TEST_F(FsSlotsTest, ExistingFoldersKeepTheirMode) {
  fs::create_directories(slots.locks);
  ::chmod(state.c_str(), 0755);
  ::chmod(slots.locks.c_str(), 0750);
  ASSERT_TRUE(try_once(slots, request({"cpu"})));
  EXPECT_EQ(mode_of(state), 0755u);
  EXPECT_EQ(mode_of(slots.locks), 0750u);
  EXPECT_EQ(mode_of(slots.queue), 0700u);
}

// The state folder may be one that others can write to: a slot folder
// another user made first, holding its slot files, is never used (the
// build is told why), and its holders are nobody's of ours; a folder of
// this user's that others may write to is closed to them before use.
TEST_F(FsSlotsTest, FoldersOfAnotherUserAreNeverUsed) {
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(tmp.path().c_str(), 0755);
  fs::create_directories(state);
  ::chmod(state.c_str(), 01777);
  const fs::path cpu_file = slots.locks / ("0." + fsslots::slug("cpu") + ".lock");
  kilnet::test::NobodyProc squatter([&](int ready) {
    const int fd = ::mkdir(slots.locks.c_str(), 0777) == 0 && ::chmod(slots.locks.c_str(), 0777) == 0
                       ? ::open(cpu_file.c_str(), O_RDWR | O_CREAT, 0666)
                       : -1;
    const std::string note = fsslots::holder_note("cpu", request({"cpu"}, 1, 1), 1);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, note.data(), note.size()) < 0) ::_exit(1);
    (void)::write(ready, "r", 1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(squatter.ready());

  auto r = request({"cpu"});
  auto got = slots.acquire(r, cap_fn(1), foreign_fn(0), milliseconds(0), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FsFailure::Failed);
  EXPECT_EQ(got.error().error, slots.locks.string() + ": it belongs to another user (uid 65534), so it is not used");
  auto taken = slots.take(r, cap_fn(1), foreign_fn(0));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), got.error().error);
  EXPECT_TRUE(slots.holders().empty());

  // This user's own folder that everyone may write to is closed first.
  squatter.stop();
  fs::remove_all(slots.locks);
  fs::create_directories(slots.locks);
  ::chmod(slots.locks.c_str(), 0777);
  ASSERT_TRUE(try_once(slots, request({"cpu"})));
  EXPECT_EQ(mode_of(slots.locks), 0755u);
}

TEST_F(FsSlotsTest, OneAttemptAtLimitZeroReportsWhatIsBusy) {
  auto holder = try_once(slots, request({"xcode"}));
  ASSERT_TRUE(holder);
  int calls = 0;
  auto r = slots.acquire(request({"xcode", "cpu"}), cap_fn(1), foreign_fn(0), milliseconds(0),
                         [&](const WaitState&) { return ++calls, true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsFailure::TimedOut);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.error().last, (WaitState{{"xcode 1/1 busy"}, "1/1", 1, 1}));
  // The cpu slot taken before xcode was found busy was given back.
  EXPECT_EQ(slots.held("cpu"), 0u);
  EXPECT_EQ(json_files(slots.queue), 0u);
}

TEST_F(FsSlotsTest, ARepeatedKeyTakesOneSlotWithItsFirstCapacity) {
  auto other = try_once(slots, request({"lock:a"}), 2);
  ASSERT_TRUE(other);
  auto r = request({});
  r.resources = {{"lock:a", 2}, {"lock:a", 1}};
  auto g = try_once(slots, r, 1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->keys, std::vector<std::string>{"lock:a"});
  EXPECT_EQ(slots.held("lock:a"), 2u);
}

TEST_F(FsSlotsTest, CapacityZeroCountsAsOne) {
  auto zero = [](const ResourceReq&) { return 0u; };
  auto g = slots.acquire(request({"cpu"}), zero, foreign_fn(0), milliseconds(0), nullptr);
  ASSERT_TRUE(g);
  auto h = slots.acquire(request({"cpu"}), zero, foreign_fn(0), milliseconds(0), nullptr);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().last.waiting_for, std::vector<std::string>{"cpu 1/1 busy"});
}

TEST_F(FsSlotsTest, NoLinesIsGrantedAtOnceWithNoFiles) {
  auto g = try_once(slots, request({}));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->files.empty());
  EXPECT_TRUE(g->keys.empty());
}

TEST_F(FsSlotsTest, EveryWayOutRemovesTheTicket) {
  auto holder = try_once(slots, request({"cpu"}));
  ASSERT_TRUE(holder);

  std::vector<WaitState> seen;
  auto stopped = slots.acquire(request({"cpu"}), cap_fn(1), foreign_fn(0), milliseconds(60000),
                               [&](const WaitState& st) {
                                 seen.push_back(st);
                                 // While it waits, the queue holds its whole ticket and nothing else.
                                 std::vector<fs::path> files;
                                 for (auto& e : fs::directory_iterator(slots.queue)) files.push_back(e.path());
                                 EXPECT_EQ(files.size(), 1u);
                                 if (files.size() == 1) {
                                   EXPECT_TRUE(files[0].filename().string().ends_with(".json"));
                                   EXPECT_TRUE(kilnet::proto::decode<AcquireReq>(read_file(files[0])));
                                 }
                                 return false;
                               });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FsFailure::Stopped);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (WaitState{{"cpu 1/1 busy"}, "1/1", 1, 1}));
  EXPECT_EQ(json_files(slots.queue), 0u);

  EXPECT_THROW(slots.acquire(request({"cpu"}), cap_fn(1), foreign_fn(0), milliseconds(60000),
                             [](const WaitState&) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(json_files(slots.queue), 0u);

  // A planted symbolic link is never followed: the slot file cannot be opened.
  holder->files.clear();
  const fs::path victim = tmp.path() / "victim";
  write_file(victim, "keep");
  fs::remove(slots.locks / ("0." + fsslots::slug("cpu") + ".lock"));
  fs::create_symlink(victim, slots.locks / ("0." + fsslots::slug("cpu") + ".lock"));
  auto failed = try_once(slots, request({"cpu"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FsFailure::Failed);
  EXPECT_EQ(failed.error().error,
            (slots.locks / ("0." + fsslots::slug("cpu") + ".lock")).string() + ": Too many levels of symbolic links");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(json_files(slots.queue), 0u);
}

TEST_F(FsSlotsTest, UnusableFoldersFailWithThePath) {
  write_file(tmp.path() / "file", "");
  const FsSlots bad = FsSlots::in(tmp.path() / "file" / "st");
  auto r = try_once(bad, request({"cpu"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsFailure::Failed);
  EXPECT_EQ(r.error().error, bad.locks.string() + ": Not a directory");

  fs::create_directories(state);
  write_file(slots.queue, "");  // a file where the queue folder belongs
  auto q = try_once(slots, request({"cpu"}));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().error, slots.queue.string() + ": Not a directory");
}

TEST_F(FsSlotsTest, AnEarlierWaiterSharingAKeyGoesFirstEvenWithAFreeSlot) {
  fs::create_directories(slots.queue);
  LiveTicket earlier(slots.queue, request({"xcode", "cpu"}, 500));
  auto r = try_once(slots, request({"cpu"}, 600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().last, (WaitState{{"behind 1 earlier request(s)"}, "0/1", 2, 2}));
  EXPECT_EQ(slots.held("cpu"), 0u);  // no slot file was touched

  // A later ticket sharing the key does not delay it; an earlier one sharing
  // no key counts in the total only.
  LiveTicket later(slots.queue, request({"cpu"}, 900));
  LiveTicket unrelated(slots.queue, request({"lock:z"}, 100));
  auto hold = try_once(slots, request({"lock:q"}, 50));
  ASSERT_TRUE(hold);
  auto s = try_once(slots, request({"lock:q"}, 400));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().last, (WaitState{{"lock:q 1/1 busy"}, "1/1", 1, 4}));
  EXPECT_TRUE(try_once(slots, request({"lock:y"}, 400)));
}

TEST_F(FsSlotsTest, WithItsOwnTicketGoneEveryCompetingTicketIsEarlier) {
  auto holder = try_once(slots, request({"cpu"}, 1));
  ASSERT_TRUE(holder);
  LiveTicket later(slots.queue, request({"cpu"}, 900));
  std::vector<WaitState> seen;
  auto r = slots.acquire(request({"cpu"}, 600), cap_fn(1), foreign_fn(0), milliseconds(600),
                         [&](const WaitState& st) {
                           seen.push_back(st);
                           for (auto& e : fs::directory_iterator(slots.queue)) {
                             if (e.path() != later.path) fs::remove(e.path());
                           }
                           return true;
                         });
  ASSERT_FALSE(r);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].waiting_for, std::vector<std::string>{"cpu 1/1 busy"});  // first in line
  // It still counts itself among those waiting: never "#2 of 1".
  EXPECT_EQ(r.error().last, (WaitState{{"behind 1 earlier request(s)"}, "1/1", 2, 2}));
}

TEST_F(FsSlotsTest, TicketsOfGoneOwnersAreRemovedLiveOnesKept) {
  fs::create_directories(slots.queue);
  // Hand-made tickets nobody holds: a reaped pid, pid 1 (alive, but not a
  // waiter: once its number is reused nothing else would ever pass it) and pid 0.
  const auto dead = request({"cpu"}, 100, static_cast<uint32_t>(reaped_pid()));
  write_file(slots.queue / "0000000000100-0000000001-aaaaaa.json", kilnet::proto::encode(dead));
  write_file(slots.queue / "0000000000200-0000000001-bbbbbb.json", kilnet::proto::encode(request({"cpu"}, 200, 1)));
  auto zero = request({"cpu"}, 300);
  zero.pid = 0;
  write_file(slots.queue / "0000000000300-0000000000-cccccc.json", kilnet::proto::encode(zero));
  write_file(slots.queue / "0000000000050-0000000002-dddddd.json", "{not json");
  write_file(slots.queue / ".0000000000060-0000000002-eeeeee.json.tmp", kilnet::proto::encode(request({"cpu"}, 60)));
  LiveTicket live_zero(slots.queue, zero, "ffffff");
  LiveTicket live(slots.queue, request({"xcode"}, 250));

  const auto t = slots.tickets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].first, live.path);  // 250 sorts before 300
  EXPECT_EQ(t[1].first, live_zero.path);
  EXPECT_EQ(t[1].second, zero);
  EXPECT_EQ(slots.queued(), (std::vector<AcquireReq>{request({"xcode"}, 250), zero}));
  EXPECT_FALSE(fs::exists(slots.queue / "0000000000100-0000000001-aaaaaa.json"));
  EXPECT_FALSE(fs::exists(slots.queue / "0000000000200-0000000001-bbbbbb.json"));
  EXPECT_FALSE(fs::exists(slots.queue / "0000000000300-0000000000-cccccc.json"));
  EXPECT_TRUE(fs::exists(slots.queue / "0000000000050-0000000002-dddddd.json"));  // unreadable: left alone
  EXPECT_TRUE(fs::exists(slots.queue / ".0000000000060-0000000002-eeeeee.json.tmp"));
}

TEST_F(FsSlotsTest, StaleTicketsDoNotHoldUpARequest) {
  fs::create_directories(slots.queue);
  write_file(slots.queue / "0000000000100-0000000001-aaaaaa.json",
       kilnet::proto::encode(request({"cpu"}, 100, static_cast<uint32_t>(reaped_pid()))));
  write_file(slots.queue / "0000000000200-0000000001-bbbbbb.json", kilnet::proto::encode(request({"cpu"}, 200, 1)));
  EXPECT_TRUE(try_once(slots, request({"cpu"}, 900)));
  EXPECT_EQ(json_files(slots.queue), 0u);
}

TEST_F(FsSlotsTest, HoldersListHeldSlotsOnly) {
  auto r = request({"cargo-target:/nowhere/t", "cpu"});
  r.label = "lbl";
  auto g = try_once(slots, r, 2);
  ASSERT_TRUE(g);
  auto h = slots.holders();
  ASSERT_EQ(h.size(), 2u);
  std::sort(h.begin(), h.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(h[0].first, "cargo-target:/nowhere/t");
  EXPECT_EQ(h[1].first, "cpu");
  EXPECT_EQ(h[1].second.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(h[1].second.label, "lbl");
  EXPECT_EQ(h[1].second.cwd, "/work/p");
  EXPECT_EQ(h[1].second.command, "make all");
  EXPECT_EQ(h[1].second.resources, std::vector<std::string>{"cpu"});
  EXPECT_EQ(h[1].second.id, 0u);
  EXPECT_LT(h[1].second.age_ms, 60000u);
  EXPECT_EQ(slots.held("cpu"), 1u);

  // A held file with a note that does not parse, and a file that is no slot.
  const fs::path junk = slots.locks / "7.junk.lock";
  write_file(junk, "garbage");
  const int fd = ::open(junk.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  write_file(slots.locks / "notes.txt", "x");
  EXPECT_EQ(slots.holders().size(), 2u);
  ::close(fd);

  g->files.clear();
  EXPECT_TRUE(slots.holders().empty());  // stale notes are not reported
  EXPECT_EQ(slots.held("cpu"), 0u);
  EXPECT_TRUE(FsSlots::in(tmp.path() / "none").holders().empty());
  EXPECT_TRUE(FsSlots::in(tmp.path() / "none").tickets().empty());
}

// Another process that looks at a slot file (a daemon's count, `--status`)
// holds its flock shared for an instant: a slot only lookers hold is taken
// once they let go, not reported busy, since their going rings no doorbell.
// A looker that never lets go (stopped mid-look) leaves the slot busy.
TEST_F(FsSlotsTest, ASlotOnlyALookerHoldsIsTakenOnceItLetsGo) {
  { ASSERT_TRUE(try_once(slots, request({"cpu"}))); }
  const fs::path file = slots.locks / ("0." + fsslots::slug("cpu") + ".lock");
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "lets go" : "keeps looking");
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t looker = ::fork();
    if (looker == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    std::thread letting_go([&] {
      if (!lets_go) return;
      std::this_thread::sleep_for(milliseconds(20));
      ::close(go[1]);
    });
    auto got = slots.take(request({"cpu"}), cap_fn(1), foreign_fn(0));
    letting_go.join();
    ASSERT_TRUE(got) << got.error();
    if (lets_go) {
      EXPECT_TRUE(std::holds_alternative<FsGrant>(*got));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(*got));
      EXPECT_EQ(std::get<std::string>(*got), "cpu 0/1 busy");
      ::close(go[1]);
    }
    ::close(ready[0]);
    int st = 0;
    ::waitpid(looker, &st, 0);
  }
}

TEST_F(FsSlotsTest, ForeignHoldersShrinkTheSlotsTried) {
  // Capacity 2, one foreign holder: only index 0 is tried.
  auto first = try_once(slots, request({"cpu"}), 2);
  ASSERT_TRUE(first);
  auto r = try_once(slots, request({"cpu"}), 2, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().last, (WaitState{{"cpu 2/2 busy"}, "2/2", 1, 1}));
  // Foreign holders at capacity: no index at all.
  first->files.clear();
  auto full = try_once(slots, request({"cpu"}), 2, 2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().last.waiting_for, std::vector<std::string>{"cpu 2/2 busy"});
  EXPECT_EQ(slots.held("cpu"), 0u);
}

TEST_F(FsSlotsTest, ProgressIsReportedAtMostOnceASecond) {
  auto holder = try_once(slots, request({"cpu"}));
  ASSERT_TRUE(holder);
  int calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = slots.acquire(request({"cpu"}), cap_fn(1), foreign_fn(0), milliseconds(1600),
                         [&](const WaitState&) { return ++calls, true; });
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsFailure::TimedOut);
  EXPECT_GE(waited, milliseconds(1600));
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 1 + std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

// Several real processes over one state folder.

TEST_F(FsSlotsTest, ProcessesAreGrantedInArrivalOrder) {
  Helper holder({state, "cpu", "--label", "h"});
  ASSERT_EQ(holder.event(), "granted");
  const fs::path log = tmp.path() / "order.log";
  std::vector<std::unique_ptr<Helper>> waiters;
  for (int i = 1; i <= 4; ++i) {
    waiters.push_back(std::make_unique<Helper>(
        std::vector<std::string>{state, i % 2 ? "cpu" : "xcode,cpu", "--label", "w" + std::to_string(i), "--log", log}));
    auto first = waiters.back()->line();
    ASSERT_TRUE(first);
    const std::string want = i == 1 ? "wait 1 1 1/1 | cpu 1/1 busy"
                                    : "behind " + std::to_string(i - 1) + " earlier request(s)";
    EXPECT_TRUE(first->find(want) != std::string::npos) << *first;
    std::this_thread::sleep_for(milliseconds(3));  // distinct enqueue milliseconds
  }
  holder.release();
  EXPECT_EQ(holder.event(), "released");
  for (auto& w : waiters) EXPECT_EQ(w->wait(), 0);
  EXPECT_EQ(read_file(log), "w1\nw2\nw3\nw4\n");
  EXPECT_EQ(json_files(slots.queue), 0u);
}

TEST_F(FsSlotsTest, AKilledHolderOrWaiterLeavesNothingBehind) {
  Helper holder({state, "cpu"});
  ASSERT_EQ(holder.event(), "granted");
  Helper waiter({state, "cpu"});
  ASSERT_TRUE(waiter.line());
  ASSERT_EQ(slots.holders().size(), 1u);
  EXPECT_EQ(slots.holders()[0].second.pid, static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(slots.tickets().size(), 1u);

  waiter.kill9();
  holder.kill9();
  EXPECT_TRUE(slots.holders().empty());
  EXPECT_TRUE(slots.tickets().empty());
  EXPECT_TRUE(try_once(slots, request({"cpu"})));
}

TEST_F(FsSlotsTest, ABackgroundChildOfAHolderDoesNotKeepItsSlot) {
  Helper holder({state, "cpu", "--spawn-sleep"});
  auto line = holder.event();
  ASSERT_TRUE(line && line->starts_with("sleep ")) << line.value_or("(none)");
  const pid_t sleeper = std::stoi(line->substr(6));
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(::kill(sleeper, 0), 0);  // the child lives on
  EXPECT_TRUE(slots.holders().empty());
  EXPECT_TRUE(try_once(slots, request({"cpu"})));
  ::kill(sleeper, SIGKILL);
}

TEST_F(FsSlotsTest, AHigherSlotHeldElsewhereCountsAgainstForeignHolders) {
  // Two processes hold indices 0 and 1 of a capacity-2 key; the first leaves.
  Helper a({state, "cpu", "--cap", "2"});
  ASSERT_EQ(a.event(), "granted");
  Helper b({state, "cpu", "--cap", "2"});
  ASSERT_EQ(b.event(), "granted");
  a.release();
  EXPECT_EQ(a.event(), "released");
  ASSERT_EQ(slots.held("cpu"), 1u);
  // With one foreign holder, index 0 is free but taking it would make three
  // holders of two slots.
  auto r = try_once(slots, request({"cpu"}), 2, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().last.waiting_for, std::vector<std::string>{"cpu 2/2 busy"});
  EXPECT_EQ(slots.held("cpu"), 1u);
  // Without it there is room.
  EXPECT_TRUE(try_once(slots, request({"cpu"}), 2, 0));
  // And a process told of the foreign holder waits until b leaves.
  Helper c({state, "cpu", "--cap", "2", "--foreign", "1"});
  auto wl = c.line();
  ASSERT_TRUE(wl);
  EXPECT_TRUE(wl->ends_with("| cpu 2/2 busy")) << *wl;
  b.release();
  EXPECT_EQ(c.event(), "granted");
}

// A slot whose holder was killed while its build ran is not used again
// before that build (its whole process group, here one that ignores
// SIGTERM) is gone; a holder that released normally leaves an empty note,
// so what its build left running stays alone.
TEST_F(FsSlotsTest, TheNextHolderStopsWhatADeadHoldersBuildLeftRunning) {
  struct Case {
    const char* name;
    bool kill_holder;
    bool marked;  // the holder noted its build's group
  };
  for (const Case& c : {Case{"holder killed", true, true}, Case{"holder released", false, true},
                        Case{"holder killed before it noted the group", true, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{state, "cpu", "--run-build"};
    if (!c.marked) args.push_back("--no-mark");
    Helper holder(args);
    auto line = holder.event();
    ASSERT_TRUE(line && line->starts_with("build ")) << line.value_or("(none)");
    const pid_t build = std::stoi(line->substr(6));
    ASSERT_EQ(holder.event(), "granted");
    if (c.kill_holder) {
      holder.kill9();
    } else {
      holder.release();
      EXPECT_EQ(holder.event(), "released");
      EXPECT_EQ(holder.wait(), 0);
    }
    ASSERT_FALSE(kilnet::exec::group_members(build).empty());

    auto g = try_once(slots, request({"cpu"}));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(kilnet::exec::group_members(build).empty(), c.kill_holder);
    ::kill(-build, SIGKILL);
  }
}

// A waiter tries while every key it wants has more free slots than earlier
// waiters want of it; otherwise it stays behind them, however the slots
// look. One attempt each, against hand-made live tickets and slots held in
// this process.
TEST_F(FsSlotsTest, AWaiterBehindOthersTriesOnlyWithRoomForAllOfThem) {
  struct Case {
    const char* name;
    uint32_t cap;
    uint32_t foreign;
    std::vector<std::string> held;                  // slots taken before anyone queues
    std::vector<std::vector<std::string>> earlier;  // earlier waiters' keys
    std::vector<std::string> wants;
    bool granted;
  };
  const Case cases[] = {
      {"room for the earlier waiter and this one", 4, 0, {"cpu", "cpu"}, {{"cpu"}}, {"cpu"}, true},
      {"the last free slot is the earlier waiter's", 4, 0, {"cpu", "cpu", "cpu"}, {{"cpu"}}, {"cpu"}, false},
      {"three earlier waiters, three free slots", 4, 0, {"cpu"}, {{"cpu"}, {"cpu"}, {"cpu"}}, {"cpu"}, false},
      {"three earlier waiters, four free slots", 4, 0, {}, {{"cpu"}, {"cpu"}, {"cpu"}}, {"cpu"}, true},
      {"capacity 1 never passes a waiter", 1, 0, {}, {{"cpu"}}, {"cpu"}, false},
      {"foreign holders take room too", 2, 1, {}, {{"cpu"}}, {"cpu"}, false},
      {"an earlier waiter stuck on another key keeps a slot", 2, 0, {"xcode"}, {{"xcode", "cpu"}}, {"cpu"}, true},
      {"every key needs room", 2, 0, {"xcode"}, {{"xcode"}}, {"cpu", "xcode"}, false},
      {"later and unrelated tickets do not count", 1, 0, {}, {{"lock:z"}}, {"cpu"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FsSlots s = FsSlots::in(tmp.path() / ("c" + std::to_string(n++)));
    std::vector<FsGrant> holds;
    for (const auto& key : c.held) {
      auto g = try_once(s, request({key}, 1), c.cap);
      ASSERT_TRUE(g) << g.error().error;
      holds.push_back(std::move(*g));
    }
    std::vector<std::unique_ptr<LiveTicket>> tickets;
    uint64_t enq = 100;
    for (const auto& keys : c.earlier)
      tickets.push_back(std::make_unique<LiveTicket>(s.queue, request(keys, enq++)));
    auto r = try_once(s, request(c.wants, 900), c.cap, c.foreign);
    EXPECT_EQ(r.has_value(), c.granted) << (r ? "" : r.error().last.waiting_for.at(0));
    if (!r && c.earlier.size() > 0 && c.earlier[0] != std::vector<std::string>{"lock:z"}) {
      EXPECT_EQ(r.error().last.waiting_for[0].rfind("behind ", 0), 0u) << r.error().last.waiting_for[0];
    }
    // Whatever happened, no key has more holders than slots.
    for (const char* key : {"cpu", "xcode"}) EXPECT_LE(s.held(key) + c.foreign, c.cap) << key;
  }
}

namespace {

// Lines of a file that helpers append to; waits until it has `n` of them.
std::vector<std::string> lines_when(const fs::path& file, size_t n, milliseconds limit = milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> out;
  for (;;) {
    out.clear();
    std::istringstream in(read_file(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

const std::string kNoPass = "3600000";  // an hour between looks: only the doorbell wakes a waiter

}  // namespace

// Real processes queue in a known ticket order, with an hour between their
// looks, so every grant here comes from the doorbell. Slots are freed a few
// at a time; each time exactly as many waiters get in as slots were freed,
// and they are the earliest waiters left, also when several try at once.
TEST_F(FsSlotsTest, FreedSlotsGoToTheEarliestWaitersAtCapacitiesOneAndFour) {
  for (const int cap : {1, 4}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    const fs::path st = tmp.path() / ("s" + std::to_string(cap));
    const FsSlots s = FsSlots::in(st);
    const fs::path log = tmp.path() / ("grants" + std::to_string(cap));
    const std::string c = std::to_string(cap);
    // Everyone who holds a slot, in the order they are to let go.
    std::vector<std::unique_ptr<Helper>> holding;
    for (int i = 0; i < cap; ++i) {
      holding.push_back(std::make_unique<Helper>(
          std::vector<std::string>{st, "cpu", "--cap", c, "--enqueued", std::to_string(1 + i), "--pass-ms", kNoPass}));
      ASSERT_EQ(holding.back()->event(), "granted");
    }
    const int n = 3 * cap + 2;
    std::vector<std::unique_ptr<Helper>> waiters;
    for (int i = 0; i < n; ++i) {
      // Started in reverse: the ticket order, not the start order, decides.
      const int w = n - 1 - i;
      waiters.push_back(std::make_unique<Helper>(std::vector<std::string>{
          st, "cpu", "--cap", c, "--enqueued", std::to_string(1000 + w), "--label", "w" + std::to_string(w),
          "--grant-log", log, "--pass-ms", kNoPass}));
      auto first = waiters.back()->line();
      ASSERT_TRUE(first && first->starts_with("wait ")) << first.value_or("(none)");
    }
    std::reverse(waiters.begin(), waiters.end());  // waiters[w] has ticket w

    // Freed per round: at capacity 4 two, then three, then all four at once.
    const std::vector<int> rounds = cap == 1 ? std::vector<int>(n, 1) : std::vector<int>{2, 3, 4, 4, 4};
    size_t granted = 0;
    for (const int r : rounds) {
      for (int k = 0; k < r; ++k) {
        holding.front()->release();
        EXPECT_EQ(holding.front()->event(), "released");
        holding.erase(holding.begin());
      }
      const size_t want = std::min<size_t>(granted + r, n);
      const auto got = lines_when(log, want);
      ASSERT_EQ(got.size(), want);
      std::set<std::string> fresh(got.begin() + static_cast<std::ptrdiff_t>(granted), got.end()), expected;
      for (size_t w = granted; w < want; ++w) expected.insert("w" + std::to_string(w));
      EXPECT_EQ(fresh, expected);
      for (size_t w = granted; w < want; ++w) {
        EXPECT_EQ(waiters[w]->event(), "granted");
        holding.push_back(std::move(waiters[w]));
      }
      granted = want;
      EXPECT_LE(s.held("cpu"), static_cast<uint32_t>(cap));
    }
    ASSERT_EQ(granted, static_cast<size_t>(n));
    if (cap == 1) {
      std::vector<std::string> order;
      for (int w = 0; w < n; ++w) order.push_back("w" + std::to_string(w));
      EXPECT_EQ(lines_when(log, n), order);
    }
    for (auto& h : holding) h->release();
    EXPECT_EQ(json_files(s.queue), 0u);
  }
}

// The doorbell also rings for what does not release: a holder killed with
// SIGKILL frees its slot at exit, and a waiter killed ahead of the queue
// leaves a ticket that the next waiter sweeps at once. No pass is needed.
TEST_F(FsSlotsTest, KilledHoldersAndWaitersWakeTheQueueWithoutAPass) {
  Helper holder({state, "cpu", "--enqueued", "1", "--pass-ms", kNoPass});
  ASSERT_EQ(holder.event(), "granted");
  Helper doomed({state, "cpu", "--enqueued", "100", "--pass-ms", kNoPass});
  ASSERT_TRUE(doomed.line());
  Helper next({state, "cpu", "--enqueued", "200", "--pass-ms", kNoPass});
  auto wl = next.line();
  ASSERT_TRUE(wl);
  EXPECT_TRUE(wl->ends_with("| behind 1 earlier request(s)")) << *wl;

  doomed.kill9();
  holder.kill9();
  EXPECT_EQ(next.event(), "granted");
  next.release();
  EXPECT_EQ(next.event(), "released");
  EXPECT_EQ(json_files(slots.queue), 0u);
}

namespace {

// `sleep 300` leading a session of its own, as a program started with setsid
// would, with `mark` (when not empty) as the only other entry of its
// environment. With `want`, the fork is made to get that pid through the
// kernel's last-pid setting, which only a process alone in a pid namespace
// may turn (see in_own_pids). Nothing when the pid cannot be had.
std::optional<pid_t> start_sleeper(const std::string& mark, pid_t want = 0) {
  const int tries = want > 0 ? 200 : 1;
  for (int i = 0; i < tries; ++i) {
    if (want > 0) {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << (want - 1) << std::flush)) return std::nullopt;
    }
    const pid_t p = ::fork();
    if (p == 0) {
      if (want > 0 && ::getpid() != want) ::_exit(0);
      ::setsid();
      std::string path = "PATH=/usr/bin:/bin";
      std::vector<char*> env{path.data()};
      std::string m = mark;
      if (!m.empty()) env.push_back(m.data());
      env.push_back(nullptr);
      char sleep[] = "sleep", secs[] = "300";
      char* argv[] = {sleep, secs, nullptr};
      ::execve("/bin/sleep", argv, env.data());
      ::_exit(127);
    }
    if (p < 0) return std::nullopt;
    if (want > 0 && p != want) {
      ::waitpid(p, nullptr, 0);
      continue;
    }
    // Its environment is the one to look at only once it runs sleep, and
    // exec shows the new name before the new environment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((kilnet::platform::system_processes().name(p) != "sleep" ||
            !kilnet::platform::environ_has(p, "PATH=/usr/bin:/bin")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    return p;
  }
  return std::nullopt;
}

// Runs `body` as the first process of a pid namespace of its own (with a
// /proc of its own), the only place where a test may hand out a number
// that was just freed: turning the machine's last-pid setting would give
// numbers other tests have just seen die to new processes of theirs.
// The body's failures print as they happen; the result is whether it
// passed, or nothing when no such namespace can be made here (without
// root, a user namespace is tried). Everything the body started dies
// with it, as a namespace's processes die with its first one.
std::optional<bool> in_own_pids(const std::function<void()>& body) {
  constexpr int kCannot = 77;
  const pid_t outer = ::fork();
  if (outer < 0) return std::nullopt;
  if (outer == 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kCannot);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
      std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    }
    const pid_t first = ::fork();
    if (first < 0) ::_exit(kCannot);
    if (first == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
          ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
        ::_exit(kCannot);
      // The body runs beside the namespace's first process rather than as
      // it: a pid of 1 means something else to the code under test.
      const pid_t second = ::fork();
      if (second == 0) {
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      int st = 0;
      while (second > 0 && ::waitpid(second, &st, 0) < 0 && errno == EINTR) {
      }
      ::_exit(second > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    int st = 0;
    while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
  }
  int st = 0;
  while (::waitpid(outer, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == kCannot) return std::nullopt;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void end_group(pid_t leader) {
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

uint64_t start_time_of(pid_t pid) {
  auto info = kilnet::platform::system_processes().info(pid);
  return info ? info->start_time : 0;
}

// A slot file of "cpu" holding a note, as a killed client leaves it.
void leave_note(const fs::path& state, uint32_t index, const std::string& note) {
  fs::create_directories(state / "locks");
  write_file(state / "locks" / (std::to_string(index) + "." + fsslots::slug("cpu") + ".lock"), note);
}

bool alive(pid_t pid) {
  auto info = kilnet::platform::system_processes().info(pid);
  return info && !info->zombie;
}

}  // namespace

// A slot's note names the process group its build ran in. Once the client
// and its build are gone, the number may lead an unrelated group: whoever
// takes the slot next signals that group only when it is provably the
// build's (its leader started when the note says and carries the client's
// mark); otherwise it leaves it alone, and the note is replaced.
TEST_F(FsSlotsTest, OnlyAProvenBuildGroupIsStoppedByTheNextHolder) {
  struct Case {
    const char* name;
    bool mark;         // the group's leader carries the note's mark
    int start;         // the note's start time: 1 the leader's, -1 another, 0 none (an older note)
    bool stopped;
    const char* held = "";  // the KILNET_HELD value the note records in place of the client pid
    bool pid_mark = false;  // the leader carries KILNET_HELD=<client pid> instead
  };
  const pid_t client = reaped_pid();
  for (const Case& c : {Case{"marked, same start", true, 1, true}, Case{"unmarked, same start", false, 1, false},
                        Case{"marked, another start", true, -1, false},
                        Case{"older note, marked", true, 0, true}, Case{"older note, unmarked", false, 0, false},
                        Case{"a node job's, marked with its id", true, 1, true, "k1-5-abcd"},
                        Case{"a node job's, marked with the client pid", false, 1, false, "k1-5-abcd", true}}) {
    SCOPED_TRACE(c.name);
    const std::string held = *c.held ? c.held : std::to_string(client);
    const std::string mark = c.pid_mark ? "KILNET_HELD=" + std::to_string(client) : "KILNET_HELD=" + held;
    auto group = start_sleeper(c.mark || c.pid_mark ? mark : "");
    ASSERT_TRUE(group);
    const uint64_t started = start_time_of(*group);
    const uint64_t noted = c.start == 0 ? 0 : c.start > 0 ? started : started + 1;
    leave_note(state, 0, fsslots::holder_note("cpu", request({"cpu"}, 1000, static_cast<uint32_t>(client)), 1,
                                              static_cast<uint32_t>(*group), noted, 0, c.held));
    std::vector<std::string> said;
    slots.announce = [&](const std::string& l) { said.push_back(l); };

    auto g = try_once(slots, request({"cpu"}));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(!alive(*group), c.stopped);
    ASSERT_EQ(said.size(), c.stopped ? 1u : 0u);
    if (c.stopped) {
      EXPECT_NE(said[0].find("kilnet pid " + std::to_string(client) + " is gone"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("\"make all\""), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("process group " + std::to_string(*group)), std::string::npos) << said[0];
    }
    // The slot's note is now its new holder's.
    EXPECT_NE(read_file(state / "locks" / ("0." + fsslots::slug("cpu") + ".lock")).find("\"pid\":" +
                                                                                    std::to_string(::getpid())),
              std::string::npos);
    end_group(*group);
  }
}

// The same with real pid reuse: the build ended after its client was
// killed, and an unrelated program now has the build's number, leading a
// group of its own (with and without the old client's mark).
TEST_F(FsSlotsTest, AProgramThatGotTheBuildsPidAfterReuseIsLeftAlone) {
  const auto passed = in_own_pids([&] {
    const pid_t client = reaped_pid();
    const std::string mark = "KILNET_HELD=" + std::to_string(client);
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(marked ? "marked" : "unmarked");
      auto build = start_sleeper(mark);
      ASSERT_TRUE(build);
      leave_note(state, 0, fsslots::holder_note("cpu", request({"cpu"}, 1000, static_cast<uint32_t>(client)), 1,
                                                static_cast<uint32_t>(*build), start_time_of(*build)));
      end_group(*build);  // the build ends by itself
      // Start times count in clock ticks (10 ms); a real reuse comes after the
      // pid numbers wrapped, ticks later, so the stranger starts a tick later too.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));

      auto stranger = start_sleeper(marked ? mark : "", *build);
      ASSERT_TRUE(stranger) << "pid " << *build << " could not be had again";
      ASSERT_EQ(*stranger, *build);
      std::vector<std::string> said;
      slots.announce = [&](const std::string& l) { said.push_back(l); };
      auto g = try_once(slots, request({"cpu"}));
      ASSERT_TRUE(g.has_value());
      EXPECT_TRUE(alive(*stranger));
      EXPECT_TRUE(said.empty()) << said.front();
      EXPECT_EQ(slots.held("cpu"), 1u);  // counted once: the new holder, not the stranger
      g->files.clear();
      end_group(*stranger);
    }
  });
  if (!passed) GTEST_SKIP() << "no pid namespace of its own can be made here, so no number can be had again";
  EXPECT_TRUE(*passed) << "the failures above came from the test's own pid namespace";
}

// A client killed mid-build leaves its build running on a free slot file.
// That build still counts (status and capacity) until the next holder of
// its slot stops it and says so; a taker of another slot leaves it alone.
TEST_F(FsSlotsTest, ADeadClientsBuildCountsUntilTheNextHolderOfItsSlotStopsIt) {
  // The build runs under slot 1: slot 0 was held meanwhile.
  Helper first({state, "cpu", "--cap", "2"});
  ASSERT_EQ(first.event(), "granted");
  Helper client({state, "cpu", "--cap", "2", "--run-build", "--label", "ghost"});
  auto line = client.event();
  ASSERT_TRUE(line && line->starts_with("build ")) << line.value_or("(none)");
  const pid_t build = std::stoi(line->substr(6));
  ASSERT_EQ(client.event(), "granted");
  first.release();
  ASSERT_EQ(first.event(), "released");
  const auto client_pid = static_cast<uint32_t>(client.pid());
  client.kill9();

  EXPECT_EQ(slots.held("cpu"), 1u);
  auto h = slots.holders();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].second.pid, client_pid);
  EXPECT_EQ(h[0].second.label, "ghost");
  EXPECT_EQ(h[0].second.state, FsSlots::kClientGone);

  std::vector<std::string> said;
  slots.announce = [&](const std::string& l) { said.push_back(l); };
  // At capacity 1 the build fills the only slot, though slot 0 is free.
  auto none = try_once(slots, request({"cpu"}), 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().last.waiting_for, std::vector<std::string>{"cpu 1/1 busy"});
  // At capacity 2 slot 0 is free: the build runs on beside it.
  auto a = try_once(slots, request({"cpu"}), 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(kilnet::exec::group_members(build).empty());
  EXPECT_TRUE(said.empty());
  // The next holder of slot 1 stops it (it ignores SIGTERM) and says so.
  auto b = try_once(slots, request({"cpu"}), 2);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(kilnet::exec::group_members(build).empty());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("kilnet pid " + std::to_string(client_pid) + " is gone"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("\"slots_helper ghost\" in \"ghost\""), std::string::npos) << said[0];
  EXPECT_EQ(slots.held("cpu"), 2u);
  ::kill(-build, SIGKILL);
}

// A waiter stopped at the head of the queue (SIGSTOP, or Ctrl-Z) keeps its
// place without holding anyone up: the waiter behind it is served, and the
// stopped one is served when it runs again, before later waiters.
TEST_F(FsSlotsTest, AStoppedWaiterAtTheHeadDoesNotHoldTheQueue) {
  Helper holder({state, "cpu"});
  ASSERT_EQ(holder.event(), "granted");
  Helper head({state, "cpu", "--enqueued", "1000", "--label", "head"});
  ASSERT_TRUE(head.line());  // its first wait: its ticket is written
  Helper next({state, "cpu", "--enqueued", "2000", "--label", "next"});
  ASSERT_TRUE(next.line());
  ASSERT_EQ(::kill(head.pid(), SIGSTOP), 0);

  holder.release();
  ASSERT_EQ(holder.event(), "released");
  EXPECT_EQ(next.event(), "granted");  // served past the stopped head
  ASSERT_EQ(slots.queued().size(), 1u);  // the head kept its ticket

  Helper later({state, "cpu", "--enqueued", "3000", "--label", "later"});
  ASSERT_TRUE(later.line());
  ASSERT_EQ(::kill(head.pid(), SIGCONT), 0);
  next.release();
  ASSERT_EQ(next.event(), "released");
  EXPECT_EQ(head.event(), "granted");  // back at the head once it runs
  EXPECT_EQ(slots.queued().size(), 1u);  // the later waiter still waits behind it
  head.release();
  EXPECT_EQ(later.event(), "granted");
}

// A build whose first process ended leaves its group without a leader; the
// number cannot be taken again while the group has members. Such a group
// is stopped when every member carries the client's mark, and left alone
// otherwise; a busy build's members that end or start a program while
// they are looked at do not keep it alive.
TEST_F(FsSlotsTest, AGroupThatLostItsLeaderIsStoppedWhenItsMembersCarryTheMark) {
  const pid_t client = reaped_pid();
  const std::string mark = "KILNET_HELD=" + std::to_string(client);
  struct Case {
    const char* what;
    bool marked;
    const char* program;  // run by the member left behind
  } cases[] = {{"marked", true, "exec sleep 300"},
               {"unmarked", false, "exec sleep 300"},
               {"marked, starting short programs all the time", true,
                "for i in 1 2 3 4 5 6 7 8; do (while :; do /bin/true; done) & done; wait"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t leader = ::fork();
    if (leader == 0) {
      ::setsid();
      if (::fork() == 0) {
        std::string path = "PATH=/usr/bin:/bin", m = mark;
        std::vector<char*> env{path.data()};
        if (c.marked) env.push_back(m.data());
        env.push_back(nullptr);
        std::string sh = "sh", dash_c = "-c", program = c.program;
        char* argv[] = {sh.data(), dash_c.data(), program.data(), nullptr};
        ::execve("/bin/sh", argv, env.data());
        ::_exit(127);
      }
      ::_exit(0);
    }
    ASSERT_GT(leader, 0);
    ::waitpid(leader, nullptr, 0);
    // The member runs its program (a new name shows before the new
    // environment does: wait for both).
    bool running = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!running && std::chrono::steady_clock::now() < until) {
      for (const pid_t m : kilnet::exec::group_members(leader)) {
        const auto name = kilnet::platform::system_processes().name(m);
        if ((name == "sleep" || name == "sh") && kilnet::platform::environ_has(m, "PATH=/usr/bin:/bin")) running = true;
      }
      if (!running) std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(running);
    leave_note(state, 0, fsslots::holder_note("cpu", request({"cpu"}, 1000, static_cast<uint32_t>(client)), 1,
                                              static_cast<uint32_t>(leader), 12345));
    auto g = try_once(slots, request({"cpu"}));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(kilnet::exec::group_members(leader).empty(), c.marked);
    ::kill(-leader, SIGKILL);
    ASSERT_TRUE(kilnet::test::eventually([&] { return kilnet::exec::group_members(leader).empty(); }));
  }
}

namespace {

// A small tmpfs of this process's own (a mount namespace of its own, so
// nothing shows elsewhere and nothing stays behind), which the test fills.
// Not mounted where mounting is not allowed; `why` then says so.
struct SmallDisk {
  fs::path dir;
  std::string why;
  explicit SmallDisk(const fs::path& where) : dir(where) {
    fs::create_directories(dir);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64,mode=0700") != 0) {
      why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
  }
  bool mounted() const { return why.empty(); }
  // Takes every block and every inode that is left.
  void fill() {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
    for (int i = 0;; ++i) {
      const int e = ::open((dir / ("inode" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (e < 0) break;
      ::close(e);
    }
  }
  ~SmallDisk() {
    if (mounted()) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

}  // namespace

// With the state folder's disk full, no ticket, new slot file or holder's
// note can be written, but the slot files that exist still take a flock:
// builds keep to the capacity (without their places in the queue, which
// they say), a holder without a note still counts as busy, and only a key
// none of whose slot files can be opened fails.
TEST_F(FsSlotsTest, AFullDiskKeepsTheCapacityOfTheSlotFilesThatExist) {
  SmallDisk disk(tmp.path() / "full");
  if (!disk.mounted()) GTEST_SKIP() << disk.why;
  const fs::path st = disk.dir / "st";
  FsSlots full = FsSlots::in(st);
  auto made = try_once(full, request({"cpu"}));  // makes the folders and the slot file
  ASSERT_TRUE(made.has_value());
  fsslots::release(*made);
  ASSERT_EQ(fs::file_size(st / "locks" / ("0." + fsslots::slug("cpu") + ".lock")), 2u);  // released: "{}"
  // Emptied: the note of the next holder needs room the disk will not have.
  fs::resize_file(st / "locks" / ("0." + fsslots::slug("cpu") + ".lock"), 0);
  disk.fill();

  Helper first({st, "cpu", "--label", "first"});
  EXPECT_EQ(first.event(), "granted");
  EXPECT_EQ(full.held("cpu"), 1u);

  // The second waits for the first instead of running beside it, and says
  // that it waits without its place in the queue.
  Helper second({st, "cpu", "--label", "second"});
  auto l = second.line();
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("No space left on device"), std::string::npos) << *l;
  EXPECT_NE(l->find("first come may not be first served"), std::string::npos) << *l;
  l = second.line();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->starts_with("wait ")) << *l;
  // Its own slot file held: the second reads the slot as busy.
  EXPECT_EQ(*l, "wait 1 1 1/1 | cpu 1/1 busy");
  EXPECT_EQ(full.held("cpu"), 1u);
  first.release();
  EXPECT_EQ(first.event(), "released");
  EXPECT_EQ(second.event(), "granted");
  EXPECT_EQ(full.held("cpu"), 1u);
  second.release();
  EXPECT_EQ(second.event(), "released");

  // A key without any slot file cannot be had at all: that is a failure.
  auto none = try_once(full, request({"xcode"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, FsFailure::Failed);
  EXPECT_NE(none.error().error.find("No space left on device"), std::string::npos) << none.error().error;
}

// A holder stopped before its build started gives its slots back from a
// signal handler: every slot is free at once, its ticket keeps its first
// enqueue time (later requests stay behind it while it runs), and waiting
// in that ticket takes the slots again. Without a queue folder to write the
// ticket in, the slots are still given back.
TEST_F(FsSlotsTest, AHandedBackHolderFreesItsSlotsAndWaitsAgainInItsOldPlace) {
  const AcquireReq req = request({"cpu", "lock:db"}, 1000);
  auto g = try_once(slots, req);
  ASSERT_TRUE(g.has_value());
  {
    fsslots::Handback hb(slots, *g, req);
    hb.give_back();
    EXPECT_TRUE(slots.holders().empty());
    const auto queued = slots.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].enqueued_at_ms, 1000u);
    EXPECT_EQ(queued[0].pid, req.pid);

    auto later = try_once(slots, request({"cpu"}, 2000, static_cast<uint32_t>(::getppid())));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, FsFailure::TimedOut);
    EXPECT_EQ(later.error().last.waiting_for, std::vector<std::string>{"behind 1 earlier request(s)"});

    auto place = hb.place(*g);
    ASSERT_TRUE(place.has_value());
    EXPECT_TRUE(g->files.empty());
    auto again = slots.acquire(req, cap_fn(1), foreign_fn(0), milliseconds(0), nullptr, std::move(place));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->keys, (std::vector<std::string>{"cpu", "lock:db"}));
    EXPECT_TRUE(slots.queued().empty());
    fsslots::release(*again);
  }

  auto h = try_once(slots, req);
  ASSERT_TRUE(h.has_value());
  fs::remove_all(state / "queue");
  write_file(state / "queue", "a file where the queue folder belongs");
  fsslots::Handback hb(slots, *h, req);
  hb.give_back();
  EXPECT_TRUE(slots.holders().empty());
  EXPECT_FALSE(hb.place(*h).has_value());
}

// A holder stopped by SIGSTOP (which cannot be caught) after it took its
// slot and before its build started keeps the slot idle: the slot cannot be
// taken from it, so the holders say so. One whose build runs is not marked.
TEST_F(FsSlotsTest, AHolderStoppedBeforeItsBuildStartedIsShownSo) {
  auto stopped = [](pid_t p) {
    auto info = kilnet::platform::system_processes().info(p);
    return info && info->stopped;
  };
  auto label = [&] {
    auto h = slots.holders();
    if (h.size() != 1) return std::string("?");
    return h[0].second.label + (h[0].second.state.empty() ? "" : " (" + h[0].second.state + ")");
  };
  const std::string mark = " (" + std::string(FsSlots::kStoppedBeforeStart) + ")";
  struct Case {
    std::vector<std::string> args;
    std::string stopped_label;
  } cases[] = {
      {{state, "cpu"}, "helper" + mark},
      {{state, "cpu", "--run-build"}, "helper"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stopped_label);
    Helper holder(c.args);
    auto ev = holder.event();
    ASSERT_TRUE(ev && (*ev == "granted" || ev->starts_with("build "))) << ev.value_or("");
    const pid_t build = ev->starts_with("build ") ? static_cast<pid_t>(std::stol(ev->substr(6))) : 0;
    if (build > 0) {
      ASSERT_EQ(holder.event(), "granted");
    }
    EXPECT_EQ(label(), "helper");
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped(holder.pid()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(label(), c.stopped_label);
    ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
    holder.release();
    EXPECT_EQ(holder.event(), "released");
    if (build > 0) ::kill(-build, SIGKILL);
  }
}

// ---------------------------------------------------------------------------
// Slot files of keys nobody uses any more

namespace {

// Moves a file's modification time `secs` seconds back.
void age_file(const fs::path& p, int secs) {
  timespec t[2]{};
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= secs;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

fs::path slot_file(const FsSlots& s, const std::string& key, int idx = 0) {
  return s.locks / (std::to_string(idx) + "." + fsslots::slug(key) + ".lock");
}

}  // namespace

TEST(FsSlotsNames, AnOpenFileIsStillNamedUntilItsNameGoesOrNamesAnother) {
  TmpDir tmp;
  const fs::path p = tmp.path() / "0.a.lock";
  write_file(p, "");
  kilnet::util::Fd first(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fsslots::still_named(first.get(), p));
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_FALSE(fsslots::still_named(first.get(), p));  // no file of that name
  write_file(p, "");
  EXPECT_FALSE(fsslots::still_named(first.get(), p));  // another file of that name
  kilnet::util::Fd second(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fsslots::still_named(second.get(), p));

  const std::pair<std::string, std::string> names[] = {
      {"3.cpu-5ee10a0c.lock", "cpu-5ee10a0c"}, {"12.a.lock", "a"}, {"x.cpu.lock", ""}, {".cpu.lock", ""},
      {"3.lock", ""},  {"3..lock", ""},  {"3.a.lock.tmp", ""},  {"3.a", ""},
  };
  for (const auto& [name, slug] : names) EXPECT_EQ(fsslots::slot_slug(name), slug) << name;
}

TEST_F(FsSlotsTest, OnlyIdleReleasedSlotFilesOfUnusedKeysAreRemoved) {
  struct Case {
    std::string key;
    int age_s;
    bool held;         // a process holds it now
    bool kept;         // its key is in use elsewhere
    bool names_build;  // its holder died without releasing
    bool removed;
  } cases[] = {
      {"lock:old", 60, false, false, false, true},
      {"cargo-target:/old/t", 60, false, false, false, true},
      {"lock:young", 0, false, false, false, false},
      {"lock:held", 60, true, false, false, false},
      {"lock:kept", 60, false, true, false, false},
      {"lock:dead-holder", 60, false, false, true, false},
  };
  std::set<std::string> keep;
  std::vector<FsGrant> holding;
  for (const auto& c : cases) {
    auto g = try_once(slots, request({c.key}));
    ASSERT_TRUE(g) << c.key;
    if (c.held) {
      holding.push_back(std::move(*g));
    } else if (c.names_build) {
      g->files.clear();  // closed without the release's empty note
    } else {
      fsslots::release(*g);
    }
    if (c.kept) keep.insert(fsslots::slug(c.key));
    age_file(slot_file(slots, c.key), c.age_s);
  }
  // Files that are no slot files of this form are left alone.
  write_file(slots.locks / "x.old.lock", "{}");
  write_file(slots.locks / "notes.txt", "");
  age_file(slots.locks / "x.old.lock", 60);

  auto locked = slots.remove_idle(keep, std::chrono::seconds(10), 100);
  EXPECT_EQ(locked.size(), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(slot_file(slots, c.key)), !c.removed) << c.key;
  EXPECT_TRUE(fs::exists(slots.locks / "x.old.lock"));
  EXPECT_TRUE(fs::exists(slots.locks / "notes.txt"));

  // The removed files stay locked for the caller; their names are free to
  // be made again, and the key is taken as usual.
  for (const auto& fd : locked) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
  }
  auto again = try_once(slots, request({"lock:old"}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(slot_file(slots, "lock:old")));
  EXPECT_EQ(slots.held("lock:old"), 1u);
  fsslots::release(*again);

  // At most `most` at a time.
  for (const char* key : {"lock:a", "lock:b", "lock:c"}) {
    auto g = try_once(slots, request({key}));
    ASSERT_TRUE(g);
    fsslots::release(*g);
    age_file(slot_file(slots, key), 60);
  }
  EXPECT_EQ(slots.remove_idle(keep, std::chrono::seconds(10), 2).size(), 2u);
  EXPECT_TRUE(FsSlots::in(tmp.path() / "none").remove_idle({}, std::chrono::seconds(0), 9).empty());
}

// A slot file last written "an hour from now" (the wall clock was set back
// an hour since) is idle once it has gone unwritten for the idle time on
// the monotonic clock, not an hour later; one written meanwhile starts over.
TEST_F(FsSlotsTest, IdleSlotFilesAreJudgedOnTheMonotonicClock) {
  for (const char* key : {"lock:back", "lock:rewritten"}) {
    auto g = try_once(slots, request({key}));
    ASSERT_TRUE(g);
    fsslots::release(*g);
    age_file(slot_file(slots, key), -3600);
  }
  IdleSeen seen;
  EXPECT_TRUE(slots.remove_idle({}, std::chrono::seconds(1), 100, &seen).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  age_file(slot_file(slots, "lock:rewritten"), -3500);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(slots.remove_idle({}, std::chrono::seconds(1), 100, &seen).size(), 1u);
  EXPECT_FALSE(fs::exists(slot_file(slots, "lock:back")));
  EXPECT_TRUE(fs::exists(slot_file(slots, "lock:rewritten")));
  // Names that are gone are forgotten.
  EXPECT_EQ(seen.count(slot_file(slots, "lock:back").filename().string()), 0u);
  for (const auto& [name, when] : seen) EXPECT_TRUE(fs::exists(slots.locks / name)) << name;
}

// Takers of one key with a capacity of one, while its slot files are
// removed the moment they are free and their locks let go at once: a taker
// that locked a file just removed must look again, or two would hold the
// one slot (one the removed file, one the file made anew under its name).
TEST_F(FsSlotsTest, ATakerNeverHoldsARemovedSlotFile) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<uint64_t> grants{0}, removed{0};
  std::atomic<bool> done{false};
  std::thread remover([&] {
    while (!done) removed += slots.remove_idle({}, std::chrono::seconds(0), 16).size();
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < 16; ++t) {
    takers.emplace_back([&] {
      const auto r = request({"lock:race"});
      for (int i = 0; i < 4000; ++i) {
        auto got = slots.take(r, cap_fn(1), foreign_fn(0));
        if (!got) {
          ADD_FAILURE() << got.error();
          return;
        }
        auto* g = std::get_if<FsGrant>(&*got);
        if (!g) continue;
        ++grants;
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
        fsslots::release(*g);
      }
    });
  }
  for (auto& t : takers) t.join();
  done = true;
  remover.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(grants.load(), 0u);
  EXPECT_GT(removed.load(), 0u);
}
