// The daemon client against scripted daemons (a listener in this process that
// writes exactly the frames a case needs) and against the real daemon.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <functional>

#include "config/config.hpp"
#include "slots/client.hpp"
#include "slots/conn.hpp"
#include "support/daemon_harness.hpp"
#include "support/nobody.hpp"

using namespace kilnet;
using namespace kilnet::test::daemon;
namespace fdm = proto::from_daemon;
namespace tdm = proto::to_daemon;
using Clock = std::chrono::steady_clock;

namespace {

// A listener that runs a script on each accepted connection.
struct FakeDaemon {
  int lfd = -1;
  std::thread th;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};

  FakeDaemon(const fs::path& path, std::function<void(int)> script) {
    auto l = slots::sock::listen_at(path, 8);
    if (!l) throw std::runtime_error(l.error());
    lfd = *l;
    th = std::thread([this, script] {
      for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop) {
          if (fd >= 0) close(fd);
          return;
        }
        ++accepted;
        script(fd);
        close(fd);
      }
    });
  }
  ~FakeDaemon() {
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    th.join();
    close(lfd);
  }
};

std::optional<proto::ToDaemon> read_msg(int fd) {
  auto f = proto::frame::read_frame(fd);
  if (!f || !*f || !(*f)->is_msg()) return std::nullopt;
  auto m = proto::decode<proto::ToDaemon>((*f)->bytes);
  if (!m) return std::nullopt;
  return *m;
}

void welcome(int fd) {
  auto hello = read_msg(fd);
  if (hello && std::holds_alternative<tdm::Hello>(*hello))
    (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Welcome{1, "0.2.0", "fake"}));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class ClientTest : public ::testing::Test {
 protected:
  TmpDir t;
  fs::path sockp = t / "d.sock";
  fs::path state = t.path();
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

}  // namespace

TEST_F(ClientTest, WithoutADaemonConnectFailsAtOnce) {
  auto t0 = Clock::now();
  auto c = slots::DaemonConn::connect_at(sockp, state, 10s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().rfind("cannot connect to " + sockp.native() + ": ", 0), 0u) << c.error();
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_FALSE(slots::client::daemon_alive_at(state));
}

TEST_F(ClientTest, WhileADaemonStartsConnectRetriesUntilItsLimit) {
  // The lock is held as a starting daemon holds it, before its socket exists.
  int lock = open((state / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(slots::client::daemon_alive_at(state));

  auto t0 = Clock::now();
  auto c = slots::DaemonConn::connect_at(sockp, state, 700ms);
  EXPECT_FALSE(c.has_value());
  EXPECT_GE(seconds_since(t0), 0.7);

  std::unique_ptr<FakeDaemon> fake;
  std::thread later([&] {
    std::this_thread::sleep_for(400ms);
    fake = std::make_unique<FakeDaemon>(sockp, [](int fd) {
      welcome(fd);
      read_msg(fd);
    });
  });
  c = slots::DaemonConn::connect_at(sockp, state, 10s);
  later.join();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->node(), "fake");
  EXPECT_EQ(c->version(), "0.2.0");
  c = std::unexpected(std::string("closed"));  // before the fake daemon goes
  close(lock);
}

TEST_F(ClientTest, GreetingFailures) {
  struct Case {
    proto::FromDaemon answer;
    std::string error;
  };
  std::vector<Case> cases{
      {fdm::Error{"daemon speaks protocol 1, client 1: restart one of them"},
       "daemon speaks protocol 1, client 1: restart one of them"},
      {fdm::LeaderDone{2}, "unexpected greeting LeaderDone { code: 2 }"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake(sockp, [&](int fd) {
      read_msg(fd);
      (void)proto::frame::write_msg(fd, c.answer);
    });
    auto conn = slots::DaemonConn::connect_at(sockp, state, 1s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), c.error);
    unlink(sockp.c_str());
  }
  {
    FakeDaemon fake(sockp, [](int fd) { read_msg(fd); });
    auto conn = slots::DaemonConn::connect_at(sockp, state, 1s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), "daemon closed the connection");
  }
}

// hello and acquire leave in one write. A daemon that reads one frame,
// answers it and only then reads the next (as every daemon so far does)
// serves that the same as a client that waited for welcome; a daemon that
// refuses the greeting answers before the acquire is ever looked at, and
// that answer is what connecting reports.
TEST_F(ClientTest, PipelinedAcquireAgainstAnOldOrderDaemon) {
  struct Case {
    bool refuse;
    std::string error;  // empty: connected
  };
  for (const Case& c : {Case{false, ""}, Case{true, "daemon speaks protocol 1, client 1: restart one of them"}}) {
    SCOPED_TRACE(c.refuse ? "refused" : "served");
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    {
      FakeDaemon fake(sockp, [&](int fd) {
        auto hello = read_msg(fd);
        seen.push_back(hello && std::holds_alternative<tdm::Hello>(*hello) ? "hello" : "?");
        // Late, so that the acquire surely waits in the socket meanwhile.
        std::this_thread::sleep_for(100ms);
        if (c.refuse) {
          (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Error{c.error}));
          return;
        }
        (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Welcome{1, "0.2.0", "old"}));
        auto acq = read_msg(fd);
        seen.push_back(acq && std::holds_alternative<tdm::Acquire>(*acq) ? "acquire" : "?");
        (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Granted{true, std::nullopt, std::nullopt, "1/1"}));
        while (!done) std::this_thread::sleep_for(5ms);
      });
      auto conn = slots::DaemonConn::connect_at(sockp, state, 1s, tdm::Acquire{request({"cpu"})});
      if (!c.error.empty()) {
        ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error(), c.error);
      } else {
        ASSERT_TRUE(conn.has_value()) << conn.error();
        EXPECT_EQ(conn->node(), "old");
        auto r = conn->recv(5s);
        auto* f = std::get_if<slots::RecvFrame>(&r);
        ASSERT_TRUE(f);
        auto m = f->frame.decode<proto::FromDaemon>();
        ASSERT_TRUE(m);
        ASSERT_TRUE(std::holds_alternative<fdm::Granted>(*m));
        EXPECT_EQ(std::get<fdm::Granted>(*m).slots, "1/1");
      }
      done = true;
      conn = std::unexpected(std::string("closed"));
    }
    const std::vector<std::string> want = c.refuse ? std::vector<std::string>{"hello"}
                                                   : std::vector<std::string>{"hello", "acquire"};
    EXPECT_EQ(seen, want);
    unlink(sockp.c_str());
  }
}

// Work given to connect runs while the daemon answers: after the greeting
// has gone out (the daemon here answers only once that work is done) and
// before the answer is awaited; a greeting that cannot go out runs nothing.
TEST_F(ClientTest, WorkGivenToConnectRunsWhileTheDaemonAnswers) {
  std::atomic<bool> worked{false};
  std::atomic<bool> greeted_first{false};
  std::atomic<bool> done{false};
  {
    FakeDaemon fake(sockp, [&](int fd) {
      auto hello = read_msg(fd);
      greeted_first = hello && std::holds_alternative<tdm::Hello>(*hello) && !worked;
      const auto until = Clock::now() + 20s;
      while (!worked && Clock::now() < until) std::this_thread::sleep_for(1ms);
      (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Welcome{1, "0.2.0", "fake"}));
      while (!done) std::this_thread::sleep_for(5ms);
    });
    auto conn = slots::DaemonConn::connect_at(sockp, state, 1s, tdm::Acquire{request({"cpu"})}, [&] {
      // Give the daemon every chance to read the greeting before the work ends.
      std::this_thread::sleep_for(50ms);
      worked = true;
    });
    done = true;
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_TRUE(greeted_first.load());
    conn = std::unexpected(std::string("closed"));
  }
  unlink(sockp.c_str());
  bool ran = false;
  auto none = slots::DaemonConn::connect_at(sockp, state, 0ms, tdm::Acquire{request({"cpu"})}, [&] { ran = true; });
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(ran);
}

// The connection has no thread: frames that arrive in pieces, several in one
// read, and the end after them are all told in order on the caller's thread.
TEST_F(ClientTest, FramesInPiecesAndTheEndArriveInOrder) {
  FakeDaemon fake(sockp, [](int fd) {
    welcome(fd);
    std::string two = slots::frame_bytes(1, std::nullopt, R"({"t":"ping"})") + slots::frame_bytes(2, 1, "out");
    std::string third = slots::frame_bytes(1, std::nullopt, R"({"t":"leader_started"})");
    (void)slots::sock::send_until(fd, two + third.substr(0, 3), Clock::now() + 1s);
    std::this_thread::sleep_for(50ms);
    (void)slots::sock::send_until(fd, third.substr(3), Clock::now() + 1s);
  });
  auto conn = slots::DaemonConn::connect_at(sockp, state, 1s);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  std::vector<std::string> got;
  for (;;) {
    auto r = conn->recv(5s);
    if (auto* c = std::get_if<slots::RecvClosed>(&r)) {
      got.push_back("closed: " + c->text);
      break;
    }
    auto* f = std::get_if<slots::RecvFrame>(&r);
    ASSERT_TRUE(f);
    got.push_back(f->frame.is_msg() ? f->frame.bytes : "data " + f->frame.bytes);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"t":"ping"})", "data out", R"({"t":"leader_started"})",
                                           "closed: daemon closed the connection"}));
  EXPECT_TRUE(conn->closed());
  auto again = conn->recv(0ms);
  ASSERT_TRUE(std::holds_alternative<slots::RecvClosed>(again));
  EXPECT_EQ(std::get<slots::RecvClosed>(again).text, "daemon connection ended");
}

TEST_F(ClientTest, StatusSkipsPingsAndGivesUpAfterFiveSeconds) {
  FakeDaemon fake(sockp, [](int fd) {
    welcome(fd);
    read_msg(fd);  // status
    for (int i = 0; i < 30; ++i) {
      if (!proto::frame::write_msg(fd, proto::FromDaemon(fdm::Ping{}))) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  auto t0 = Clock::now();
  auto s = slots::client::status_at(sockp, state);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "the daemon did not answer the status request");
  EXPECT_GE(seconds_since(t0), 5.0);
}

TEST_F(ClientTest, ClaimCutsOutputIntoFramesOfAtMost256KiB) {
  std::vector<std::pair<uint8_t, std::string>> data;
  std::optional<int32_t> finished;
  std::atomic<bool> got_finished{false};  // finished is read here only after it is set
  std::string payload(600000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  {
    FakeDaemon fake(sockp, [&](int fd) {
      welcome(fd);
      for (;;) {
        auto f = proto::frame::read_frame(fd);
        if (!f || !*f) return;
        if (!(*f)->is_msg()) {
          data.emplace_back((*f)->stream, (*f)->bytes);
          continue;
        }
        auto m = proto::decode<proto::ToDaemon>((*f)->bytes);
        if (m && std::holds_alternative<tdm::Finished>(*m)) {
          finished = std::get<tdm::Finished>(*m).code;
          got_finished = true;
        }
      }
    });
    auto conn = slots::DaemonConn::connect_at(sockp, state, 1s);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    slots::Claim claim(sockp, state, std::move(*conn), request({"cpu"}));
    claim.data(1, payload);
    claim.data(2, "");
    claim.finish(4);
    ASSERT_TRUE(eventually([&] { return got_finished.load(); }));
  }
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].second.size(), 262144u);
  EXPECT_EQ(data[1].second.size(), 262144u);
  EXPECT_EQ(data[2].second.size(), 75712u);
  EXPECT_EQ(data[0].second + data[1].second + data[2].second, payload);
  for (auto& [stream, _] : data) EXPECT_EQ(stream, 1);
  EXPECT_EQ(finished, 4);
}

TEST_F(ClientTest, ClaimFinishedBeforeItEverConnectedSendsNothing) {
  FakeDaemon fake(sockp, [](int fd) { welcome(fd); });
  slots::Claim claim(sockp, state, std::nullopt, request({"cpu"}));
  claim.started(42);
  claim.data(1, "output");
  claim.finish(0);
  EXPECT_EQ(fake.accepted.load(), 0);
}

TEST_F(ClientTest, ClaimOutputNeverWaitsLongForAStalledDaemon) {
  std::atomic<bool> read_now{false};
  std::string stream1, stream2;
  std::optional<int32_t> finished;
  std::atomic<bool> got_finished{false};  // finished is read here only after it is set
  bool well_formed = true;
  {
    FakeDaemon fake(sockp, [&](int fd) {
      welcome(fd);
      while (!read_now) std::this_thread::sleep_for(10ms);
      for (;;) {
        auto f = proto::frame::read_frame(fd);
        if (!f) {
          well_formed = false;
          return;
        }
        if (!*f) return;
        if (!(*f)->is_msg()) {
          ((*f)->stream == 1 ? stream1 : stream2) += (*f)->bytes;
          continue;
        }
        auto m = proto::decode<proto::ToDaemon>((*f)->bytes);
        if (!m) well_formed = false;
        else if (auto* fin = std::get_if<tdm::Finished>(&*m)) {
          finished = fin->code;
          got_finished = true;
        }
      }
    });
    auto conn = slots::DaemonConn::connect_at(sockp, state, 1s);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    slots::Claim claim(sockp, state, std::move(*conn), request({"cpu"}));
    std::string big(4u << 20, 'x');
    auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i) claim.data(1, big);
    // One wait of about two seconds, then output is skipped without waiting.
    EXPECT_LT(seconds_since(t0), 8.0);
    read_now = true;
    std::this_thread::sleep_for(300ms);
    claim.data(1, "tail");
    claim.finish(9);
    ASSERT_TRUE(eventually([&] { return got_finished.load(); }));
  }
  EXPECT_TRUE(well_formed);
  EXPECT_EQ(finished, 9);
  // What the daemon got is whole frames: all of the first write, then maybe
  // the tail; everything else is accounted for by one note.
  const std::string prefix = "kilnet: [";
  ASSERT_EQ(stream2.rfind(prefix, 0), 0u) << stream2;
  uint64_t skipped = std::stoull(stream2.substr(prefix.size()));
  EXPECT_EQ(stream2, prefix + std::to_string(skipped) +
                         " bytes of the build's output were not relayed: the daemon did not take them in time]\n");
  EXPECT_EQ(stream1.size() + skipped, (16u << 20) + 4);
  std::string body = stream1.ends_with("tail") ? stream1.substr(0, stream1.size() - 4) : stream1;
  EXPECT_EQ(body.size() % (4u << 20), 0u);
  EXPECT_GE(body.size(), 4u << 20);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
}

// A build that holds its slots is announced again to a restarted daemon, child
// pid included, so that followers and the dead-client check work again: by
// the keeper thread from the start, or (Keeper::Caller) by the caller
// reading the socket until it ends, which hands over to the keeper.
TEST(ClaimRestart, RegistersAgainWithARestartedDaemon) {
  signal(SIGPIPE, SIG_IGN);
  for (auto keeper : {slots::Claim::Keeper::Thread, slots::Claim::Keeper::Caller}) {
    SCOPED_TRACE(keeper == slots::Claim::Keeper::Thread ? "keeper thread" : "caller");
    TmpDir t;
    DaemonEnv env(t);
    env.apply();
    write_file(env.config, "[resources]\ncpu = 1\n");
    auto d = DaemonProc::start(env, t / "d1.log");
    ASSERT_TRUE(d.running()) << read_file(t / "d1.log");

    pid_t child = fork();
    if (child == 0) {
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto req = request({"cpu"}, getpid(), "same");
    auto conn = slots::DaemonConn::connect_at(env.socket(), env.state, 2s, tdm::Acquire{req});
    ASSERT_TRUE(conn.has_value()) << conn.error();
    bool granted = false;
    while (!granted) {
      auto r = conn->recv(10s);
      auto* f = std::get_if<slots::RecvFrame>(&r);
      ASSERT_TRUE(f);
      auto m = f->frame.decode<proto::FromDaemon>();
      ASSERT_TRUE(m);
      granted = std::holds_alternative<fdm::Granted>(*m);
    }
    auto claim = std::make_unique<slots::Claim>(env.socket(), env.state, std::move(*conn), req, keeper);
    claim->started(static_cast<uint32_t>(child));
    if (keeper == slots::Claim::Keeper::Caller) EXPECT_TRUE(claim->wants().has_value());

    ASSERT_EQ(d.stop(SIGTERM), 0);
    if (keeper == slots::Claim::Keeper::Caller) {
      // What the build's waits do: serve the socket until it is found ended.
      while (auto w = claim->wants()) {
        pollfd p = *w;
        ASSERT_GE(poll(&p, 1, 10000), 1);
        claim->ready(p.revents);
      }
    }
    d = DaemonProc::start(env, t / "d2.log");
    ASSERT_TRUE(d.running()) << read_file(t / "d2.log");
    auto t0 = Clock::now();
    ASSERT_TRUE(eventually([&] {
      auto s = slots::client::status_at(env.socket(), env.state);
      return s && s->running.size() == 1 && s->running[0].pid == static_cast<uint32_t>(getpid());
    }));
    EXPECT_LT(seconds_since(t0), 5.0);

    // The new daemon knows the child: when the claim's connection ends without
    // finished, the daemon stops the build.
    claim.reset();
    int st = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &st, WNOHANG) == child; }));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  }
}

// In a state folder others can write to, another user may be listening on
// the socket path first. The client finds out before it sends anything (its
// folder and command would go to them) and says so; the daemon's own lock
// file of another user does not make a daemon of this user's either.
TEST_F(ClientTest, AListenerOfAnotherUserIsToldNothing) {
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(state.c_str(), 01777), 0);
  int heard[2];
  ASSERT_EQ(pipe(heard), 0);
  kilnet::test::NobodyProc listener([&](int ready) {
    close(heard[0]);
    int lock = open((state / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    auto l = slots::sock::listen_at(sockp, 8);
    if (lock < 0 || flock(lock, LOCK_EX) != 0 || !l) _exit(1);
    (void)!write(ready, "r", 1);
    int fd = accept4(*l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) _exit(2);
    // Everything the client sends, until it hangs up; answered as a daemon would.
    (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Welcome{1, "0.2.0", "theirs"}));
    (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Granted{false, 1, std::string("~/x"), "1/1"}));
    size_t got = 0;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    const std::string count = std::to_string(got);
    (void)!write(heard[1], count.data(), count.size());
    _exit(0);
  });
  close(heard[1]);
  ASSERT_TRUE(listener.ready());
  EXPECT_FALSE(slots::client::daemon_alive_at(state));

  auto conn = slots::DaemonConn::reach(sockp, state, 1s, tdm::Acquire{request({"cpu"})});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, slots::Unreached::NotOurs);
  EXPECT_NE(conn.error().text.find("belongs to another user (uid 65534"), std::string::npos) << conn.error().text;
  EXPECT_NE(conn.error().text.find("nothing was sent"), std::string::npos) << conn.error().text;
  auto status = slots::client::status_at(sockp, state);
  EXPECT_FALSE(status.has_value());

  std::string count;
  char buf[64];
  for (ssize_t n; (n = read(heard[0], buf, sizeof buf)) > 0;) count.append(buf, static_cast<size_t>(n));
  close(heard[0]);
  EXPECT_EQ(count, "0");
}

// Each way of not reaching a daemon says which it was.
TEST_F(ClientTest, AFailedConnectionSaysWhy) {
  using K = slots::Unreached::Kind;
  {
    auto none = slots::DaemonConn::reach(sockp, state, 1s);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, K::NotRunning);
  }
  {
    FakeDaemon refusing(sockp, [](int fd) {
      read_msg(fd);
      (void)proto::frame::write_msg(fd, proto::FromDaemon(fdm::Error{"refused: not this daemon's user"}));
    });
    auto refused = slots::DaemonConn::reach(sockp, state, 1s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, K::Refused);
    EXPECT_EQ(refused.error().text, "refused: not this daemon's user");
    unlink(sockp.c_str());
  }
  {
    std::atomic<bool> done{false};
    FakeDaemon silent(sockp, [&](int fd) {
      read_msg(fd);
      while (!done) std::this_thread::sleep_for(5ms);
    });
    auto stuck = slots::DaemonConn::reach(sockp, state, 1s);
    done = true;
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().kind, K::NotAnswering);
    EXPECT_EQ(stuck.error().text, "daemon did not answer");
    unlink(sockp.c_str());
  }
}
