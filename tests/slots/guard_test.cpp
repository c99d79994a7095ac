// The daemon fails closed: a dead client's build keeps its slot until
// nothing of it runs, only a client's own child is ever signalled, counts
// that cannot be taken keep their last value, silent connections are
// closed and large unknown message members cost no memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "exec/group.hpp"
#include "slots/client.hpp"
#include "slots/fsslots.hpp"
#include "support/child.hpp"
#include "support/daemon_harness.hpp"

using namespace kilnet;
using namespace kilnet::test::daemon;
namespace fdm = proto::from_daemon;
namespace tdm = proto::to_daemon;

namespace {

// A build child of the test in a process group of its own, which ignores
// SIGTERM (and so does the sleep it waits for).
struct GroupBuild : kilnet::test::Proc {
  GroupBuild()
      : Proc(kilnet::test::start_process({.argv = {"sh", "-c", "trap '' TERM; sleep 300; true"}, .own_group = true})) {}
};

class GuardTest : public ::testing::Test {
 protected:
  TmpDir t;
  DaemonEnv env{t};
  DaemonProc d;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    env.apply();
  }
  void start(const std::string& config) {
    write_file(env.config, config);
    d = DaemonProc::start(env, t / "daemon.log");
    ASSERT_TRUE(d.running()) << read_file(t / "daemon.log");
  }
  std::string log() { return read_file(t / "daemon.log"); }
  RawClient greeted() {
    RawClient c(env.socket());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.hello());
    return c;
  }
  // The next grant, skipping queue positions; nothing after the limit.
  static std::optional<fdm::Granted> granted(RawClient& c, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = c.msg(1s);
      if (!m) continue;
      if (auto* g = std::get_if<fdm::Granted>(&*m)) return *g;
    }
    return std::nullopt;
  }
  RawClient waiter() {
    RawClient c = greeted();
    c.send(tdm::Acquire{request({"cpu"})});
    EXPECT_TRUE(c.expect<fdm::Queued>());
    return c;
  }
};

}  // namespace

TEST_F(GuardTest, ADeadClientsBuildKeepsItsSlotUntilItsWholeGroupIsGone) {
  start("[resources]\ncpu = 1\n");
  GroupBuild build;
  auto holder = std::make_unique<RawClient>(greeted());
  holder->send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(holder->expect<fdm::Granted>());
  holder->send(tdm::Started{static_cast<uint32_t>(build.pid)});
  RawClient next = waiter();

  holder.reset();  // the client is gone mid-build
  ASSERT_TRUE(granted(next));
  // Granted only once the build, its sleep included, ignored SIGTERM and was killed.
  EXPECT_TRUE(exec::group_members(build.pid).empty());
  EXPECT_NE(log().find("gone mid-build; stopping its build pid " + std::to_string(build.pid)), std::string::npos);
}

// A build that ended before its client: the log says nothing was
// signalled instead of claiming to stop it.
TEST_F(GuardTest, ABuildThatEndedFirstIsLoggedAsSuch) {
  start("[resources]\ncpu = 1\n");
  const pid_t child = fork();
  if (child == 0) {
    execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  auto holder = std::make_unique<RawClient>(greeted());
  holder->send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(holder->expect<fdm::Granted>());
  holder->send(tdm::Started{static_cast<uint32_t>(child)});
  RawClient next = waiter();
  // The daemon has seen the build once the status lists it.
  ASSERT_TRUE(holder->send_json("{\"t\":\"status\"}"));
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i)
    if (auto m = holder->msg(2s)) answered = std::holds_alternative<fdm::Status>(*m);
  ASSERT_TRUE(answered);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  holder.reset();
  ASSERT_TRUE(granted(next));
  const std::string said = "its build pid " + std::to_string(child) + " has already ended: nothing is signalled";
  EXPECT_TRUE(eventually([&] { return log().find(said) != std::string::npos; })) << log();
  EXPECT_EQ(log().find("stopping its build pid " + std::to_string(child)), std::string::npos) << log();
}

TEST_F(GuardTest, NeverSignalsAPidThatIsNotTheReportingClientsChild) {
  start("[resources]\ncpu = 1\n");
  // A process whose parent is not this client (its shell has ended).
  FILE* p = popen("sleep 300 >/dev/null 2>&1 & echo $!", "r");
  ASSERT_NE(p, nullptr);
  char buf[32] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  const pid_t stranger = std::stoi(buf);

  auto holder = std::make_unique<RawClient>(greeted());
  holder->send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(holder->expect<fdm::Granted>());
  holder->send(tdm::Started{static_cast<uint32_t>(stranger)});
  RawClient next = waiter();
  holder.reset();
  ASSERT_TRUE(granted(next));
  EXPECT_FALSE(exec::group_members(*exec::group_of(stranger)).empty());
  EXPECT_EQ(kill(stranger, 0), 0);
  EXPECT_NE(log().find("is not a child of client pid"), std::string::npos) << log();
  kill(stranger, SIGKILL);
}

TEST_F(GuardTest, ClosesAConnectionThatNeverSaysHello) {
  start("[resources]\ncpu = 1\n");
  RawClient silent(env.socket());
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.closed_within(20s));
  // A greeted connection that then says nothing stays.
  RawClient quiet = greeted();
  EXPECT_FALSE(quiet.closed_within(6s));
}

// A connection that says nothing, or never stops sending, holds up no other
// client's welcome and grant.
TEST_F(GuardTest, ASilentOrEndlessConnectionHoldsUpNoOtherClient) {
  start("[resources]\ncpu = 1\n");
  RawClient silent(env.socket());
  ASSERT_TRUE(silent.ok());
  RawClient endless(env.socket());
  ASSERT_TRUE(endless.ok());
  // Already sending when the daemon first looks.
  const std::string chunk(60000, 'x');
  ASSERT_TRUE(endless.send_data(1, chunk));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop && endless.send_data(1, chunk)) {
    }
  });
  std::this_thread::sleep_for(200ms);  // both taken in before the next client
  RawClient c = greeted();
  c.send(tdm::Acquire{request({"cpu"})});
  EXPECT_TRUE(granted(c, 3s));
  stop = true;
  ::shutdown(endless.fd, SHUT_RDWR);
  flood.join();
}

// A count that cannot be refreshed is not kept as if it were true: a holder
// that has ended since would be counted for good and nobody granted again.
// The daemon grants by its own holders meanwhile; each granted build takes
// its lock-file slot before it starts, which keeps the capacity.
TEST_F(GuardTest, ACountThatCannotBeRefreshedIsNotKeptAsTrue) {
  // A lock-file client holds one of the two "cpu" slots.
  fs::create_directories(env.state / "locks");
  fs::path slot = env.state / "locks" / ("0." + slots::fsslots::slug("cpu") + ".lock");
  int fd = open(slot.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  std::string note = "{\"key\":\"cpu\",\"pid\":" + std::to_string(getpid()) +
                     ",\"label\":\"~/other\",\"cwd\":\"/o\",\"command\":\"make\",\"since_ms\":1}";
  ASSERT_EQ(write(fd, note.data(), note.size()), static_cast<ssize_t>(note.size()));
  start("[resources]\ncpu = 2\n");
  ASSERT_EQ(slots::client::status_at(env.socket(), env.state)->resources.at(0).busy, 1u);
  RawClient a = greeted();
  a.send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(a.expect<fdm::Granted>());

  // The slot folder cannot be listed any more, and the lock-file build ends.
  fs::rename(env.state / "locks", env.state / "locks.away");
  write_file(env.state / "locks", "");
  close(fd);
  RawClient b = greeted();
  b.send(tdm::Acquire{request({"cpu"})});
  EXPECT_TRUE(b.expect<fdm::Granted>(10s)) << log();
  auto st = slots::client::status_at(env.socket(), env.state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->resources.at(0).busy, 2u);
  EXPECT_TRUE(st->foreign.empty());  // no holder that cannot be seen is shown
  EXPECT_NE(log().find("cannot count other holders"), std::string::npos) << log();
}

TEST_F(GuardTest, LargeUnknownMembersCostNoMemory) {
  start("[resources]\ncpu = 1\n");
  // Just under the frame limit: an unknown key holding about two million values.
  std::string junk = "[0";
  const std::string head = "{\"t\":\"status\",\"junk\":";
  while (head.size() + junk.size() + 8 < proto::MAX_FRAME - 1) junk += ",0";
  junk += "]";
  const std::string msg = head + junk + "}";
  RawClient c = greeted();
  const uint64_t before = rss_kib(d.pid);
  uint64_t peak = before;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.send_json(msg));
    auto s = c.expect<fdm::Status>(30s);
    ASSERT_TRUE(s);  // read as the status request it is
    peak = std::max(peak, rss_kib(d.pid));
  }
  // The frames themselves are 4 MiB each; a value tree of them is ~200 MB.
  EXPECT_LT(peak - before, 48u << 10) << "daemon grew from " << before << " KiB to " << peak << " KiB";
}

// A client killed right after it reported its build: by the time the report
// is read the build may already have another parent. A build started after
// the client connected is still taken as its child and stopped.
TEST_F(GuardTest, AClientKilledRightAfterItsReportStillHasItsBuildStopped) {
  start("[resources]\ncpu = 1\n");
  RawClient next = greeted();
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  pid_t client = fork();
  if (client == 0) {
    RawClient c(env.socket());
    if (!c.hello(getpid())) _exit(2);
    c.send(tdm::Acquire{request({"cpu"}, getpid())});
    auto m = c.msg();
    if (!m || !std::holds_alternative<fdm::Granted>(*m)) _exit(3);
    pid_t build = fork();
    if (build == 0) {
      setpgid(0, 0);
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(build, build);
    (void)!write(pipefd[1], &build, sizeof build);
    c.send(tdm::Started{static_cast<uint32_t>(build)});
    _exit(0);  // gone at once, its connection with it
  }
  close(pipefd[1]);
  pid_t build = -1;
  ASSERT_EQ(read(pipefd[0], &build, sizeof build), static_cast<ssize_t>(sizeof build));
  close(pipefd[0]);
  waitpid(client, nullptr, 0);
  next.send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(granted(next));
  EXPECT_TRUE(exec::group_members(build).empty()) << log();
  kill(-build, SIGKILL);
}
