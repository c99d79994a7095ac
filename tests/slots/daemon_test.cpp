// The slot daemon tested as it runs: a real daemon process on a short
// temporary state folder, real Unix sockets, raw frames on the wire.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "config/config.hpp"
#include "slots/client.hpp"
#include "slots/conn.hpp"
#include "slots/daemon.hpp"
#include "slots/fsslots.hpp"
#include "support/child.hpp"
#include "support/daemon_harness.hpp"
#include "support/platform.hpp"

using namespace kilnet;
using namespace kilnet::test::daemon;
namespace fdm = proto::from_daemon;
namespace tdm = proto::to_daemon;

namespace {

// A child that only sleeps: a build child whose pid the daemon may signal.
struct Sleeper : kilnet::test::Proc {
  Sleeper() : Proc(kilnet::test::start_process({.argv = {"sleep", "300"}})) {}
  // The signal that ended it, 0 when it is still running after the limit.
  int ended_by(std::chrono::milliseconds limit = 10s) {
    int st = 0;
    if (!eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit)) return 0;
    pid = -1;
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  TmpDir t;
  DaemonEnv env{t};
  DaemonProc d;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    env.apply();
  }
  void start(const std::string& config = "[resources]\ncpu = 1\n") {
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
  // A client that holds the given keys (granted as leader).
  RawClient holder(std::vector<std::string> keys = {"cpu"}, std::optional<std::string> key = std::nullopt) {
    RawClient c = greeted();
    c.send(tdm::Acquire{request(keys, getpid(), key)});
    auto g = c.expect<fdm::Granted>();
    EXPECT_TRUE(g && g->leader);
    return c;
  }
  proto::StatusReport status() {
    auto s = slots::client::status_at(env.socket(), env.state);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(proto::StatusReport{});
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Binding

TEST(DaemonBind, StateFolderSocketAndLockRules) {
  TmpDir t;
  DaemonEnv env(t);
  env.apply();
  config::Config cfg;

  // A fresh nested state folder is made private.
  setenv("KILNET_STATE_DIR", (t / "a/b/st").c_str(), 1);
  {
    auto d = slots::Daemon::bind(cfg);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(fs::status(t / "a/b/st").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(t / "a/b/st/kilnet.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A second daemon on the same folder is refused and the first keeps its socket.
    auto again = slots::Daemon::bind(cfg);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "a kilnet daemon is already running for " + (t / "a/b/st").native());
    EXPECT_EQ(slots::sock::probe(t / "a/b/st/kilnet.sock"), slots::sock::PathState::Live);
  }

  // An existing folder keeps the mode its owner gave it.
  fs::create_directories(t / "shared");
  chmod((t / "shared").c_str(), 0755);
  setenv("KILNET_STATE_DIR", (t / "shared").c_str(), 1);
  {
    auto d = slots::Daemon::bind(cfg);
    ASSERT_TRUE(d.has_value()) << d.error();
    struct stat st {};
    stat((t / "shared").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // The socket left behind by that daemon is stale and gets replaced.
  {
    auto d = slots::Daemon::bind(cfg);
    EXPECT_TRUE(d.has_value()) << d.error();
  }
  // A state folder that cannot exist.
  write_file(t / "file", "x");
  setenv("KILNET_STATE_DIR", (t / "file/st").c_str(), 1);
  {
    auto d = slots::Daemon::bind(cfg);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().rfind("cannot create " + (t / "file/st").native() + ": ", 0), 0u) << d.error();
  }
}

TEST(DaemonBind, ALivenessCheckAtStartUpIsNoRival) {
  TmpDir t;
  DaemonEnv env(t);
  env.apply();
  fs::create_directories(env.state);
  // A client asking whether a daemon is alive holds the lock for a moment.
  int fd = open((env.state / "daemon.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(150ms);
    close(fd);
  });
  auto d = slots::Daemon::bind(config::Config{});
  release.join();
  EXPECT_TRUE(d.has_value()) << d.error();
  EXPECT_TRUE(slots::client::daemon_alive_at(env.state));
}

TEST(DaemonBind, SocketPathIsNeverClobbered) {
  TmpDir t;
  DaemonEnv env(t);
  env.apply();
  config::Config cfg;

  // A regular file that a mistyped KILNET_SOCKET names stays as it is.
  write_file(t / "notes.txt", "precious");
  setenv("KILNET_SOCKET", (t / "notes.txt").c_str(), 1);
  auto d = slots::Daemon::bind(cfg);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().rfind("cannot bind " + (t / "notes.txt").native() + ": ", 0), 0u) << d.error();
  EXPECT_EQ(read_file(t / "notes.txt"), "precious");

  // A live listener of another state folder sharing the socket path is left alone.
  auto other = slots::sock::listen_at(t / "shared.sock", 4);
  ASSERT_TRUE(other.has_value());
  setenv("KILNET_SOCKET", (t / "shared.sock").c_str(), 1);
  auto d2 = slots::Daemon::bind(cfg);
  ASSERT_FALSE(d2.has_value());
  EXPECT_EQ(slots::sock::probe(t / "shared.sock"), slots::sock::PathState::Live);
  close(*other);

  // A path sun_path cannot hold is refused, not truncated.
  std::string longp = (t / std::string(120, 's')).native();
  setenv("KILNET_SOCKET", longp.c_str(), 1);
  auto d3 = slots::Daemon::bind(cfg);
  ASSERT_FALSE(d3.has_value());
  EXPECT_NE(d3.error().find("bytes long"), std::string::npos) << d3.error();
  unsetenv("KILNET_SOCKET");
}

// ---------------------------------------------------------------------------
// Greeting and bad input

TEST_F(DaemonTest, GreetingRules) {
  start();
  {
    // Anything before hello ends the connection without a word.
    RawClient c(env.socket());
    c.send(tdm::Status{});
    bool eof = false;
    EXPECT_FALSE(c.frame(10s, &eof).has_value());
    EXPECT_TRUE(eof);
  }
  {
    RawClient c(env.socket());
    c.send(tdm::Hello{2, 1});
    auto e = c.expect<fdm::Error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "daemon speaks protocol 1, client 2: restart one of them");
    EXPECT_TRUE(c.closed_within());
  }
  {
    RawClient c(env.socket());
    c.send(tdm::Hello{1, 1});
    auto w = c.expect<fdm::Welcome>();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->proto, 1u);
    EXPECT_EQ(w->version, "0.2.0");
    EXPECT_FALSE(w->node.empty());
    // A repeated hello is answered again; started and finished without a job are ignored.
    c.send(tdm::Hello{1, 1});
    EXPECT_TRUE(c.expect<fdm::Welcome>());
    c.send(tdm::Started{1});
    c.send(tdm::Finished{0});
    c.send_data(1, "stray output");
    c.send(tdm::Status{});
    auto s = c.expect<fdm::Status>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->report.mode, "daemon");
    EXPECT_TRUE(s->report.running.empty());
  }
}

TEST_F(DaemonTest, BadFramesEndTheConnectionAndDropItsJob) {
  start();
  RawClient a = holder();
  RawClient b = greeted();
  b.send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(b.expect<fdm::Queued>());

  // A length beyond 4 MiB: the connection ends, no reply, the slot is freed.
  std::string head = raw_frame(1, std::nullopt, "");
  uint32_t n = proto::MAX_FRAME + 1;
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  a.write_bytes(head.substr(0, 4));
  bool eof = false;
  EXPECT_FALSE(a.frame(10s, &eof).has_value());
  EXPECT_TRUE(eof);
  auto g = b.expect<fdm::Granted>();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->leader);

  // Text that is no JSON: the error names the parse failure, the slot is freed.
  RawClient c = greeted();
  c.send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(c.expect<fdm::Queued>());
  b.send_json("{\"t\":\"started\",");
  auto e = b.expect<fdm::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message.rfind("kilnet frame did not parse: ", 0), 0u) << e->message;
  EXPECT_TRUE(b.closed_within());
  EXPECT_TRUE(c.expect<fdm::Granted>());
}

// Hostile frames of the largest size, sent at once by four clients: decoding
// them costs a small multiple of what they weigh, not fifty times as much.
TEST_F(DaemonTest, HostileFramesCostAboutWhatTheyWeigh) {
  start();
  auto fill = [](std::string head, std::string_view item, std::string_view tail) {
    while (head.size() + item.size() + 1 + tail.size() < proto::MAX_FRAME - 1) {
      head += item;
      head += ',';
    }
    head.pop_back();
    return head + std::string(tail);
  };
  // Surplus elements of a message before any hello, and a long list in a
  // field the daemon reads, read whole before its last element is found
  // wrong.
  const std::string surplus = fill(R"(["status",)", "0", "]");
  const std::string resources =
      fill(R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","enqueued_at_ms":0,"resources":[)",
           R"({"key":"k"})", R"(,{"key":0}]})");
  ASSERT_LE(resources.size() + 1, proto::MAX_FRAME);
  const uint64_t before = rss_kib(d.pid);
  for (const std::string* doc : {&surplus, &resources}) {
    SCOPED_TRACE(doc->substr(0, 20));
    std::vector<std::thread> threads;
    std::vector<std::string> answers(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        RawClient c(env.socket());
        if (doc == &resources && !c.hello()) return;
        if (!c.send_json(*doc)) return;
        if (auto e = c.expect<fdm::Error>(60s)) answers[i] = e->message;
      });
    }
    for (auto& th : threads) th.join();
    for (const std::string& a : answers) {
      if (doc == &surplus)
        EXPECT_TRUE(a.starts_with("kilnet frame did not parse: invalid length ") &&
                    a.ends_with(", expected 0 elements in sequence"))
            << a;
      else
        EXPECT_EQ(a, "kilnet frame did not parse: invalid type: integer `0`, expected a string");
    }
  }
  const uint64_t peak = peak_kib(d.pid);
  // Four frames of 4 MiB are read whole (16 MiB); the trees built from them
  // and what is read out of them cost a few times that. A tree of a
  // general kind took hundreds of megabytes for each.
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow and allocator multiply what each kept byte
  // costs; unbounded trees would still take gigabytes there.
  constexpr uint64_t bound_kib = 768u << 10;
#elif defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's redzones add about a fifth.
  constexpr uint64_t bound_kib = 256u << 10;
#else
  constexpr uint64_t bound_kib = 192u << 10;
#endif
  EXPECT_LT(peak - std::min(before, peak), bound_kib) << "daemon grew from " << before << " KiB to a peak of " << peak
                                                      << " KiB";
  // It still serves.
  RawClient ok = holder();
}

// ---------------------------------------------------------------------------
// Requests sent together, and the order of what each client hears

namespace {

// What a client heard next, as one short line: the message kind with the
// fields that matter here, "data <stream> <bytes>", "closed", or "" when
// nothing came. Pings are skipped.
std::string heard(RawClient& c, std::chrono::milliseconds limit = 10s) {
  for (;;) {
    bool eof = false;
    auto f = c.frame(limit, &eof);
    if (!f) return eof ? "closed" : "";
    if (!f->is_msg()) return "data " + std::to_string(f->stream) + " " + f->bytes;
    auto m = proto::decode<proto::FromDaemon>(f->bytes);
    if (!m) return "undecodable " + f->bytes;
    if (std::holds_alternative<fdm::Ping>(*m)) continue;
    if (std::holds_alternative<fdm::Welcome>(*m)) return "welcome";
    if (auto* g = std::get_if<fdm::Granted>(&*m))
      return g->leader ? "granted " + g->slots : "granted as follower of " + g->leader_label.value_or("?");
    if (auto* q = std::get_if<fdm::Queued>(&*m))
      return "queued " + std::to_string(q->position) + "/" + std::to_string(q->total);
    if (std::holds_alternative<fdm::LeaderStarted>(*m)) return "leader_started";
    if (std::holds_alternative<fdm::Status>(*m)) return "status";
    if (auto* e = std::get_if<fdm::Error>(&*m)) return "error " + e->message;
    return proto::debug(*m);
  }
}

std::string msg_frame(const proto::ToDaemon& m) { return raw_frame(1, std::nullopt, proto::encode(m)); }

}  // namespace

// A client that waits for welcome before it asks and one that sends hello and
// its request in one write hear the same messages in the same order.
TEST_F(DaemonTest, OldOrderAndPipelinedClientsAreServedAlike) {
  start();
  struct Case {
    std::string name;
    uint32_t proto = proto::DAEMON_PROTO;
    proto::ToDaemon request;
    std::vector<std::string> want;
  };
  auto follower_req = request({"cpu"}, getpid(), "same-build");
  const std::vector<Case> free_slot = {
      {"status", 1, tdm::Status{}, {"welcome", "status"}},
      {"a free slot", 1, tdm::Acquire{request({"cpu"})}, {"welcome", "granted 1/1"}},
      {"a bad version", 7, tdm::Acquire{request({"cpu"})},
       {"error daemon speaks protocol 1, client 7: restart one of them", "closed"}},
  };
  const std::vector<Case> slot_taken = {
      {"a taken slot", 1, tdm::Acquire{request({"cpu"})}, {"welcome", "queued 1/1"}},
      {"a running leader", 1, tdm::Acquire{follower_req},
       {"welcome", "granted as follower of ~/proj", "leader_started", "data 1 built so far\n"}},
  };

  auto run = [&](const Case& c, bool pipelined) {
    SCOPED_TRACE(c.name + (pipelined ? ", pipelined" : ", old order"));
    RawClient cl(env.socket());
    ASSERT_TRUE(cl.ok());
    const std::string hello = msg_frame(tdm::Hello{c.proto, static_cast<uint32_t>(getpid())});
    std::vector<std::string> got;
    if (pipelined) {
      ASSERT_TRUE(cl.write_bytes(hello + msg_frame(c.request)));
    } else {
      ASSERT_TRUE(cl.write_bytes(hello));
      got.push_back(heard(cl));
      if (got.back() == "welcome") {
        ASSERT_TRUE(cl.write_bytes(msg_frame(c.request)));
      }
    }
    while (got.size() < c.want.size() && (got.empty() || (got.back() != "closed" && !got.back().empty())))
      got.push_back(heard(cl));
    EXPECT_EQ(got, c.want);
    if (c.want.back() == "closed") return;
    // Nothing else was said before the answer to a later request (the
    // two-second queue broadcast aside); finishing frees what it took.
    ASSERT_TRUE(cl.write_bytes(msg_frame(tdm::Finished{0}) + msg_frame(tdm::Status{})));
    std::string next;
    do next = heard(cl);
    while (next.starts_with("queued "));
    EXPECT_EQ(next, "status");
  };
  for (const Case& c : free_slot)
    for (bool pipelined : {false, true}) run(c, pipelined);

  // A leader that runs, has written output and holds the only slot.
  RawClient leader = greeted();
  leader.send(tdm::Acquire{follower_req});
  ASSERT_TRUE(leader.expect<fdm::Granted>());
  Sleeper build;
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  leader.send_data(1, "built so far\n");
  leader.send(tdm::Status{});
  ASSERT_TRUE(leader.expect<fdm::Status>());  // the output above is handled
  for (const Case& c : slot_taken)
    for (bool pipelined : {false, true}) run(c, pipelined);
}

// A hello of another protocol sent together with a request: the error comes
// first and the request is never acted on.
TEST_F(DaemonTest, APipelinedBadHelloGetsTheErrorAndNoSlot) {
  start();
  RawClient c(env.socket());
  ASSERT_TRUE(c.write_bytes(msg_frame(tdm::Hello{2, static_cast<uint32_t>(getpid())}) +
                            msg_frame(tdm::Acquire{request({"cpu"})}) + msg_frame(tdm::Status{})));
  EXPECT_EQ(heard(c), "error daemon speaks protocol 1, client 2: restart one of them");
  EXPECT_EQ(heard(c), "closed");
  auto s = status();
  EXPECT_TRUE(s.running.empty());
  EXPECT_TRUE(s.queued.empty());
  // The only slot is still free.
  RawClient next = greeted();
  next.send(tdm::Acquire{request({"cpu"})});
  EXPECT_EQ(heard(next), "granted 1/1");
}

// Many clients at once, half of them pipelining, each taking the slot twice
// on one connection: every client hears welcome first, then for each request
// only queue places until its grant, never a queue place after it, and never
// more holders than slots.
TEST_F(DaemonTest, ABurstOfClientsKeepsEachConnectionsOrder) {
  start("[resources]\ncpu = 2\n");
  const int n = 48;
  std::atomic<int> active{0}, most{0}, grants{0};
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](int who, const std::string& what) {
    std::lock_guard lk(mu);
    faults.push_back("client " + std::to_string(who) + ": " + what);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      RawClient c(env.socket());
      if (!c.ok()) return fault(i, "cannot connect");
      const std::string hello = msg_frame(tdm::Hello{proto::DAEMON_PROTO, static_cast<uint32_t>(getpid())});
      const std::string acquire = msg_frame(tdm::Acquire{request({"cpu"})});
      if (i % 2 == 0) {
        c.write_bytes(hello + acquire);
        if (auto h = heard(c, 60s); h != "welcome") return fault(i, "first heard " + h);
      } else {
        c.write_bytes(hello);
        if (auto h = heard(c, 60s); h != "welcome") return fault(i, "first heard " + h);
        c.write_bytes(acquire);
      }
      for (int round = 0; round < 2; ++round) {
        if (round == 1) c.write_bytes(acquire);
        std::string h;
        while ((h = heard(c, 60s)).starts_with("queued ")) {
        }
        if (!h.starts_with("granted ")) return fault(i, "heard " + h + " before its grant");
        int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++grants;
        --active;
        // Nothing about this job comes after its grant but pings.
        c.write_bytes(msg_frame(tdm::Finished{0}) + msg_frame(tdm::Status{}));
        if (auto h = heard(c, 60s); h != "status") return fault(i, "heard " + h + " after its grant");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_EQ(grants.load(), 2 * n);
  EXPECT_LE(most.load(), 2);
}

// A daemon of another user: its state folder is that user's, and it runs
// from a copy of kilnet that user can reach (the build tree may sit where
// only its owner can enter: root's home, a private temporary folder).
static fs::path state_and_program_for(const TmpDir& t, const DaemonEnv& env, uid_t user, const std::string& config) {
  chmod(t.path().c_str(), 0755);
  fs::create_directories(env.state);
  EXPECT_EQ(chown(env.state.c_str(), user, user), 0);
  write_file(env.config, config);
  const fs::path exe = t / "kilnet";
  fs::copy_file(KILNET_BIN, exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return exe;
}

TEST(DaemonPeer, RefusesAClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon as another user";
  signal(SIGPIPE, SIG_IGN);
  TmpDir t;
  DaemonEnv env(t);
  env.apply();
  const fs::path exe = state_and_program_for(t, env, 65534, "");
  auto d = DaemonProc::start(env, t / "daemon.log", 65534, true, exe);
  ASSERT_TRUE(d.running()) << read_file(t / "daemon.log");

  // Root may open the nobody-owned socket; the daemon still refuses it, with
  // the refusal and nothing else.
  RawClient c(env.socket());
  ASSERT_TRUE(c.ok());
  c.send(tdm::Hello{1, static_cast<uint32_t>(getpid())});
  c.send(tdm::Shutdown{});
  auto f = c.frame();
  ASSERT_TRUE(f);
  auto m = proto::decode<proto::FromDaemon>(f->bytes);
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<fdm::Error>(*m)) << proto::debug(*m);
  EXPECT_EQ(std::get<fdm::Error>(*m).message, "refused: not this daemon's user");
  bool eof = false;
  EXPECT_FALSE(c.frame(10s, &eof).has_value());
  EXPECT_TRUE(eof);
  EXPECT_TRUE(d.running());  // the shutdown request was never read
}

// The daemon's user for the thread-limit test: one of its own, so that no
// other process of that user takes from the limit.
static uid_t thread_test_user() { return 47000 + static_cast<uid_t>(getpid() % 1000); }
// Tasks (threads) that user may have: the daemon's main thread, its ticker
// and its accepting thread, and a few connections' threads beyond.
constexpr rlim_t kThreadLimit = 10;

// A connection made as the daemon's user: only this thread's effective user
// changes (the raw call, not the wrapper that changes every thread), and the
// socket records it at connect.
static RawClient connect_as(uid_t uid, const fs::path& socket) {
  if (syscall(SYS_setresuid, -1, uid, -1) != 0) return RawClient(fs::path("/nonexistent"));
  RawClient c(socket);
  (void)syscall(SYS_setresuid, -1, 0, -1);
  return c;
}

// A daemon that cannot start a thread (its user is at RLIMIT_NPROC) fails
// that one connection, telling its client, and goes on serving: a client
// that asks once threads are free again is served.
TEST(DaemonThreads, AThreadThatCannotStartFailsOneConnectionNotTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user (root ignores RLIMIT_NPROC)";
  signal(SIGPIPE, SIG_IGN);
  const uid_t user = thread_test_user();
  TmpDir t;
  DaemonEnv env(t);
  env.apply();
  const fs::path exe = state_and_program_for(t, env, user, "[resources]\ncpu = 1\n");
  auto d = DaemonProc::start(env, t / "daemon.log", user, true, exe, [] {
    rlimit rl{kThreadLimit, kThreadLimit};
    setrlimit(RLIMIT_NPROC, &rl);
  });
  ASSERT_TRUE(d.running()) << read_file(t / "daemon.log");

  // Clients that hold or wait, each with a connection thread and a writer
  // thread, until one cannot be served.
  std::vector<RawClient> clients;
  std::optional<std::string> refusal;
  for (rlim_t i = 0; i < kThreadLimit + 2 && !refusal; ++i) {
    RawClient c = connect_as(user, env.socket());
    ASSERT_TRUE(c.ok());
    c.send(tdm::Hello{proto::DAEMON_PROTO, static_cast<uint32_t>(getpid())});
    c.send(tdm::Acquire{request({"cpu"})});
    for (int k = 0; k < 3 && !refusal; ++k) {
      auto m = c.msg(10s);
      ASSERT_TRUE(m) << read_file(t / "daemon.log");
      if (auto* e = std::get_if<fdm::Error>(&*m)) refusal = e->message;
      if (std::holds_alternative<fdm::Granted>(*m) || std::holds_alternative<fdm::Queued>(*m)) break;
    }
    clients.push_back(std::move(c));
  }
  // A connection whose own thread started answers first (queued) and is
  // refused only when its writer thread cannot start: look for that too.
  if (!refusal) {
    eventually(
        [&] {
          for (auto& c : clients) {
            auto m = c.msg(50ms);
            if (auto* e = m ? std::get_if<fdm::Error>(&*m) : nullptr) refusal = e->message;
            if (refusal) return true;
          }
          return false;
        },
        60s);
  }
  ASSERT_TRUE(refusal) << "every client was served under a limit of " << kThreadLimit << " threads";
  EXPECT_TRUE(refusal->starts_with(slots::client::kCannotAccept)) << *refusal;
  EXPECT_NE(refusal->find("thread"), std::string::npos) << *refusal;
  EXPECT_TRUE(d.running()) << read_file(t / "daemon.log");

  // Threads come free as clients leave; the daemon serves the next one.
  clients.clear();
  EXPECT_TRUE(eventually([&] {
    RawClient c = connect_as(user, env.socket());
    if (!c.ok() || !c.send(tdm::Hello{proto::DAEMON_PROTO, static_cast<uint32_t>(getpid())}) ||
        !c.send(tdm::Acquire{request({"cpu"})}))
      return false;
    for (int k = 0; k < 3; ++k) {
      auto m = c.msg(5s);
      if (!m || std::holds_alternative<fdm::Error>(*m)) return false;
      if (auto* g = std::get_if<fdm::Granted>(&*m)) return g->leader;
    }
    return false;
  })) << read_file(t / "daemon.log");
  EXPECT_TRUE(d.running()) << read_file(t / "daemon.log");
  EXPECT_NE(read_file(t / "daemon.log").find("cannot start"), std::string::npos) << read_file(t / "daemon.log");
}

// Whichever thread a daemon at its user's RLIMIT_NPROC runs short of (the
// next accepting thread or a connection's writer: the two limits differ by
// one), the client it cannot serve is refused before any grant, told it is
// a limit, and a build already granted and reported is never stopped. Each
// client sends its greeting, its request and its build's start at once, as
// a client granted at once does.
TEST(DaemonThreads, ADaemonShortOfThreadsNeverStopsAGrantedBuild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user (root ignores RLIMIT_NPROC)";
  signal(SIGPIPE, SIG_IGN);
  const uid_t user = thread_test_user();
  for (const rlim_t limit : {kThreadLimit, kThreadLimit + 1}) {
    SCOPED_TRACE(limit);
    TmpDir t;
    DaemonEnv env(t);
    env.apply();
    const fs::path exe = state_and_program_for(t, env, user, "[resources]\ncpu = 64\n");
    static rlim_t child_limit;
    child_limit = limit;
    auto d = DaemonProc::start(env, t / "daemon.log", user, true, exe, [] {
      rlimit rl{child_limit, child_limit};
      setrlimit(RLIMIT_NPROC, &rl);
    });
    ASSERT_TRUE(d.running()) << read_file(t / "daemon.log");

    std::vector<RawClient> clients;
    std::vector<std::unique_ptr<Sleeper>> builds;
    std::optional<std::string> refusal;
    for (rlim_t i = 0; i < 2 * limit && !refusal; ++i) {
      auto build = std::make_unique<Sleeper>();
      RawClient c = connect_as(user, env.socket());
      ASSERT_TRUE(c.ok());
      c.send(tdm::Hello{proto::DAEMON_PROTO, static_cast<uint32_t>(getpid())});
      c.send(tdm::Acquire{request({"cpu"})});
      c.send(tdm::Started{static_cast<uint32_t>(build->pid)});
      for (;;) {
        auto m = c.msg(10s);
        ASSERT_TRUE(m) << read_file(t / "daemon.log");
        if (auto* e = std::get_if<fdm::Error>(&*m)) refusal = e->message;
        if (refusal || std::holds_alternative<fdm::Granted>(*m)) break;
      }
      clients.push_back(std::move(c));
      builds.push_back(std::move(build));
    }
    ASSERT_TRUE(refusal) << "every client was served under a limit of " << limit << " threads";
    EXPECT_TRUE(refusal->starts_with(slots::client::kCannotAccept)) << *refusal;
    EXPECT_NE(refusal->find("limit"), std::string::npos) << *refusal;
    // The served clients' reports were all handled before their answers;
    // one more round trip on the first lets the daemon act on the refusal.
    clients.front().send(tdm::Status{});
    auto st = clients.front().expect<fdm::Status>();
    ASSERT_TRUE(st) << read_file(t / "daemon.log");
    EXPECT_EQ(st->report.running.size(), builds.size() - 1);
    for (auto& b : builds) EXPECT_EQ(b->ended_by(200ms), 0) << read_file(t / "daemon.log");
    // A granted client is never told afterwards that it cannot be served.
    for (size_t i = 0; i + 1 < clients.size(); ++i) {
      auto m = clients[i].msg(100ms);
      EXPECT_FALSE(m && std::holds_alternative<fdm::Error>(*m)) << i << ": " << proto::debug(*m);
    }
    EXPECT_TRUE(d.running()) << read_file(t / "daemon.log");
    EXPECT_EQ(read_file(t / "daemon.log").find("internal error"), std::string::npos) << read_file(t / "daemon.log");
    clients.clear();
    d.stop(SIGKILL);
  }
}

// ---------------------------------------------------------------------------
// Clients that vanish

// The holder is a separate process that starts `sleep` as its build, reports
// it and is then killed with SIGKILL.
static void killed_holder(DaemonTest* self, const DaemonEnv& env, bool child_keeps_socket) {
  // The orphaned build comes back to this process, so its end can be awaited;
  // only for this test: other tests rely on orphans going to init.
  kilnet::test::OrphansAdopted adopted;
  RawClient waiter(env.socket());
  ASSERT_TRUE(waiter.hello());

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
      if (child_keeps_socket) fcntl(c.fd, F_SETFD, 0);  // the build inherits the connection
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    c.send(tdm::Started{static_cast<uint32_t>(build)});
    (void)!write(pipefd[1], &build, sizeof build);
    for (;;) pause();
  }
  close(pipefd[1]);
  pid_t build = -1;
  ASSERT_EQ(read(pipefd[0], &build, sizeof build), static_cast<ssize_t>(sizeof build));
  close(pipefd[0]);

  waiter.send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(waiter.expect<fdm::Queued>());
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);

  // The build is stopped with SIGTERM (it was orphaned to this process) and
  // the waiter gets the slot.
  int st = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(build, &st, WNOHANG) == build; }, 10s)) << "build not stopped";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  // Updates of its place may come before the grant.
  bool granted = false;
  for (int i = 0; i < 50 && !granted; ++i) {
    auto m = waiter.msg();
    if (!m) break;
    granted = std::holds_alternative<fdm::Granted>(*m);
  }
  EXPECT_TRUE(granted);
  (void)self;
}

TEST_F(DaemonTest, KilledHolderWhoseSocketCloses) {
  start();
  killed_holder(this, env, false);
  EXPECT_NE(log().find("gone mid-build; stopping its build pid"), std::string::npos) << log();
}

TEST_F(DaemonTest, KilledHolderWhoseBuildKeepsTheSocketOpen) {
  start();
  // Only the ticker can notice: the socket stays open in the build.
  killed_holder(this, env, true);
}

TEST_F(DaemonTest, TheTickerForgetsRequestsOfProcessesThatAreGone) {
  start();
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  RawClient a = greeted();
  a.send(tdm::Acquire{request({"cpu"}, 0)});
  ASSERT_TRUE(a.expect<fdm::Granted>());
  RawClient b = greeted();
  b.send(tdm::Acquire{request({"cpu"}, static_cast<uint32_t>(gone))});
  ASSERT_TRUE(b.expect<fdm::Queued>());
  // Both connections stay open; their jobs go at the next tick.
  EXPECT_TRUE(eventually([&] {
    auto s = status();
    return s.running.empty() && s.queued.empty();
  }));
}

TEST_F(DaemonTest, AFollowerThatHangsUpDoesNotDisturbTheDaemon) {
  start();
  RawClient leader = holder({"cpu"}, "k3");
  Sleeper build;
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  {
    RawClient f = greeted();
    f.send(tdm::Acquire{request({"cpu"}, getpid(), "k3")});
    ASSERT_TRUE(f.expect<fdm::Granted>());
  }
  std::string chunk(256u << 10, 'y');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(leader.send_data(1, chunk));
  leader.send(tdm::Status{});
  auto s = leader.expect<fdm::Status>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->report.running.size(), 1u);
  EXPECT_TRUE(d.running());
}

// The log tells why a pid that is not the client's child at all will never
// be signalled; a build that had simply ended before its report was read
// (every quick build) is ordinary and leaves no line.
TEST_F(DaemonTest, TheLogSaysWhyAReportedBuildWillNotBeSignalled) {
  start();
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const std::string not_child = "pid 1 is not a child of client pid " + std::to_string(getpid()) + "; it will never be signalled";
  for (const uint32_t pid : {static_cast<uint32_t>(ended), 1u}) {
    RawClient h = holder();
    h.send(tdm::Started{pid});
    h.send(tdm::Status{});
    ASSERT_TRUE(h.expect<fdm::Status>());  // the started was handled
    h.send(tdm::Finished{0});
    h.send(tdm::Status{});
    ASSERT_TRUE(h.expect<fdm::Status>());
  }
  EXPECT_NE(log().find(not_child), std::string::npos) << log();
  EXPECT_EQ(log().find("pid " + std::to_string(ended) + " "), std::string::npos) << log();
  EXPECT_EQ(log().find("already ended"), std::string::npos) << log();
}

TEST_F(DaemonTest, OneAcquirePerConnectionAndAgainAfterFinished) {
  start();
  {
    RawClient c = greeted();
    c.send(tdm::Acquire{request({"cpu"})});
    ASSERT_TRUE(c.expect<fdm::Granted>());
    c.send(tdm::Acquire{request({"cpu"})});
    auto e = c.expect<fdm::Error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "one acquire per connection");
    EXPECT_TRUE(c.closed_within());
  }
  EXPECT_TRUE(eventually([&] { return status().running.empty(); }));

  Sleeper build;
  {
    RawClient c = greeted();
    c.send(tdm::Acquire{request({"cpu"})});
    ASSERT_TRUE(c.expect<fdm::Granted>());
    c.send(tdm::Finished{0});
    c.send(tdm::Acquire{request({"cpu"})});
    ASSERT_TRUE(c.expect<fdm::Granted>());
    c.send(tdm::Started{static_cast<uint32_t>(build.pid)});
    c.send(tdm::Status{});
    ASSERT_TRUE(c.expect<fdm::Status>());  // the started was handled
  }
  EXPECT_EQ(build.ended_by(), SIGTERM);
}

// ---------------------------------------------------------------------------
// Coalescing and relay

TEST_F(DaemonTest, FollowerOfAWaitingLeaderAndALostLeader) {
  start();
  RawClient h = holder();
  RawClient leader = greeted();
  leader.send(tdm::Acquire{request({"cpu"}, getpid(), "k1")});
  auto lq = leader.expect<fdm::Queued>();
  ASSERT_TRUE(lq);

  RawClient f = greeted();
  f.send(tdm::Acquire{request({"cpu"}, getpid(), "k1")});
  auto g = f.expect<fdm::Granted>();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->leader);
  EXPECT_EQ(g->leader_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(g->leader_label, "~/proj");
  // The follower of a waiting leader gets the leader's place in the queue.
  auto fq = f.expect<fdm::Queued>();
  ASSERT_TRUE(fq);
  EXPECT_EQ(fq->position, lq->position);
  EXPECT_EQ(fq->slots, "1/1");

  // The leader goes away: the follower hears of it and becomes the leader.
  close(leader.fd);
  leader.fd = -1;
  auto lost = f.expect<fdm::LeaderLost>();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->pid, static_cast<uint32_t>(getpid()));
  h.send(tdm::Finished{0});
  auto g2 = f.expect<fdm::Granted>();
  ASSERT_TRUE(g2);
  EXPECT_TRUE(g2->leader);
  EXPECT_EQ(g2->slots, "1/1");
}

TEST_F(DaemonTest, AHoldingLeaderLostHandsItsFollowersToTheFirstOfThem) {
  start();
  RawClient leader = holder({"cpu"}, "k2");
  Sleeper f1_client, f1_build;  // live pids: the ticker keeps jobs of live clients only
  RawClient f1 = greeted();
  auto f1_req = request({"cpu"}, static_cast<uint32_t>(f1_client.pid), "k2");
  f1_req.label = "~/first";
  f1.send(tdm::Acquire{f1_req});
  ASSERT_TRUE(f1.expect<fdm::Granted>());
  RawClient f2 = greeted();
  f2.send(tdm::Acquire{request({"cpu"}, getpid(), "k2")});
  ASSERT_TRUE(f2.expect<fdm::Granted>());

  close(leader.fd);
  leader.fd = -1;
  // The first follower is granted in the same drop; the second now follows
  // it and is told so, with the new leader's pid and label.
  ASSERT_TRUE(f1.expect<fdm::LeaderLost>());
  auto g = f1.expect<fdm::Granted>();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->leader);
  ASSERT_TRUE(f2.expect<fdm::LeaderLost>());
  auto now_following = f2.expect<fdm::Granted>();
  ASSERT_TRUE(now_following);
  EXPECT_FALSE(now_following->leader);
  EXPECT_EQ(now_following->leader_pid, static_cast<uint32_t>(f1_client.pid));
  EXPECT_EQ(now_following->leader_label, "~/first");
  f1.send(tdm::Started{static_cast<uint32_t>(f1_build.pid)});
  f1.send_data(1, "from the new leader");
  f1.send(tdm::Finished{1});
  std::optional<proto::Frame> out;
  do out = f2.frame();
  while (out && out->is_msg());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes, "from the new leader");
  auto done = f2.expect<fdm::LeaderDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 1);
}

// Followers receive output only from a leader that was granted and has
// started its build: whatever a client sends before that is not the build's.
TEST_F(DaemonTest, OnlyAGrantedAndStartedLeadersDataReachesFollowers) {
  start();
  RawClient h = holder();
  RawClient leader = greeted();
  leader.send(tdm::Acquire{request({"cpu"}, getpid(), "k9")});
  ASSERT_TRUE(leader.expect<fdm::Queued>());
  RawClient f = greeted();
  f.send(tdm::Acquire{request({"cpu"}, getpid(), "k9")});
  ASSERT_TRUE(f.expect<fdm::Granted>());

  leader.send_data(1, "while waiting\n");
  h.send(tdm::Finished{0});
  ASSERT_TRUE(leader.expect<fdm::Granted>());
  leader.send_data(1, "granted, not started\n");
  Sleeper build;
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  leader.send_data(1, "the build's\n");
  leader.send(tdm::Finished{0});

  std::string out;
  bool done = false;
  while (auto fr = f.frame()) {
    if (!fr->is_msg()) {
      out += fr->bytes;
      continue;
    }
    auto m = proto::decode<proto::FromDaemon>(fr->bytes);
    if (m && std::holds_alternative<fdm::LeaderDone>(*m)) {
      done = true;
      break;
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "the build's\n");
}

namespace {

// Everything one follower received.
struct Received {
  std::string out;                 // stream 1
  std::vector<std::pair<size_t, std::string>> notes;  // stream 2, with the stream-1 length at arrival
  bool started = false;
  std::optional<int32_t> done;
  std::optional<fdm::Granted> granted;
};

// Reads a follower's connection until leader_done or the end.
Received collect(RawClient& c) {
  Received r;
  // Bounded as a whole: the daemon's keep-alive pings would keep a client
  // that is never told the end waiting for good.
  const auto until = std::chrono::steady_clock::now() + 150s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto f = c.frame(std::min<std::chrono::milliseconds>(left, 60s));
    if (!f) break;
    if (!f->is_msg()) {
      // The leader's pieces may be larger; the daemon cuts them.
      EXPECT_LE(f->bytes.size(), proto::MAX_CHUNK);
      if (f->stream == 1) r.out += f->bytes;
      else r.notes.emplace_back(r.out.size(), f->bytes);
      continue;
    }
    auto m = proto::decode<proto::FromDaemon>(f->bytes);
    if (!m) break;
    if (auto* g = std::get_if<fdm::Granted>(&*m)) r.granted = *g;
    if (std::holds_alternative<fdm::LeaderStarted>(*m)) r.started = true;
    if (auto* d = std::get_if<fdm::LeaderDone>(&*m)) {
      r.done = d->code;
      break;
    }
  }
  return r;
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return s;
}

}  // namespace

TEST_F(DaemonTest, FollowersJoiningAtRandomMomentsGetTheLeadersExactOutput) {
  start();
  const size_t total = 20u << 20;
  const size_t limit = 16u << 20;  // past what fitted in memory once
  std::string output = noise(total, 7);
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  Sleeper build;
  RawClient leader = holder({"cpu"}, "same-build");
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});

  // Join points in bytes already sent: one before any output, some inside the
  // kept part, some past it, the rest anywhere.
  std::vector<size_t> joins{0, 1u << 20, limit - 1, limit + (3u << 20)};
  for (int i = 0; i < 4; ++i) joins.push_back(std::uniform_int_distribution<size_t>(0, total - 1)(rng));
  std::atomic<size_t> sent{0};
  std::vector<Received> got(joins.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < joins.size(); ++i) {
    threads.emplace_back([&, i] {
      while (sent.load() < joins[i]) std::this_thread::sleep_for(std::chrono::microseconds(200));
      RawClient f(env.socket());
      if (!f.hello()) return;
      f.send(tdm::Acquire{request({"cpu"}, getpid(), "same-build")});
      got[i] = collect(f);
    });
  }
  std::uniform_int_distribution<size_t> piece(1, 300000);
  for (size_t off = 0; off < total;) {
    size_t n = std::min(piece(rng), total - off);
    ASSERT_TRUE(leader.send_data(1, output.substr(off, n)));
    off += n;
    sent = off;
    if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  // Everyone has joined before the end.
  ASSERT_TRUE(eventually([&] { return status().following.size() == joins.size(); }, 30s));
  leader.send(tdm::Finished{5});
  for (auto& th : threads) th.join();

  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("follower " + std::to_string(i) + " joining at " + std::to_string(joins[i]));
    const Received& r = got[i];
    ASSERT_TRUE(r.granted);
    EXPECT_FALSE(r.granted->leader);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.done, 5);
    // However late it joined: the whole output from the first byte, no note.
    EXPECT_TRUE(r.notes.empty());
    EXPECT_TRUE(r.out == output) << "output differs (" << r.out.size() << " bytes)";
  }
}

TEST_F(DaemonTest, StoppedFollowerKeepsDaemonMemoryBoundedAndGetsLeaderDone) {
  start();
  const size_t total = 192u << 20;
  std::string chunk = noise(256u << 10, 3);

  Sleeper build;
  RawClient leader = holder({"cpu"}, "k");
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  RawClient f = greeted();
  f.send(tdm::Acquire{request({"cpu"}, getpid(), "k")});
  // Its acquire is handled on a thread of its own: it follows before the
  // output starts, or it would find the build over and lead one itself.
  ASSERT_EQ(heard(f, 60s), "granted as follower of ~/proj");
  // The follower reads nothing more from here on, like a terminal stopped with Ctrl-Z.
  uint64_t before = rss_kib(d.pid);
  uint64_t peak = before;
  for (size_t off = 0; off < total; off += chunk.size()) {
    ASSERT_TRUE(leader.send_data(1, chunk));
    if ((off / chunk.size()) % 64 == 0) peak = std::max(peak, rss_kib(d.pid));
  }
  leader.send(tdm::Status{});
  ASSERT_TRUE(leader.expect<fdm::Status>());  // every data frame has been handled
  peak = std::max(peak, rss_kib(d.pid));
  // The output waits in the spool file, not in the daemon.
  EXPECT_LT(peak - before, 32u << 10) << "daemon grew from " << before << " KiB to " << peak << " KiB";
  leader.send(tdm::Finished{3});

  // It resumes: every byte, in order, then the exit code.
  Received r = collect(f);
  EXPECT_EQ(r.done, 3);
  EXPECT_TRUE(r.notes.empty());
  ASSERT_EQ(r.out.size(), total);
  for (size_t i = 0; i < r.out.size(); i += chunk.size())
    ASSERT_TRUE(r.out.compare(i, chunk.size(), chunk) == 0) << "at " << i;
}

// Followers that read slowly, or join late and then read slowly, each get
// all of a large output; the daemon holds none of it in memory.
TEST_F(DaemonTest, SlowAndLateFollowersGetEveryByte) {
  start();
  const size_t total = 64u << 20;
  std::string chunk = noise(256u << 10, 11);
  Sleeper build;
  RawClient leader = holder({"cpu"}, "big");
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  std::vector<RawClient> followers;
  auto join = [&] {
    followers.push_back(greeted());
    followers.back().send(tdm::Acquire{request({"cpu"}, getpid(), "big")});
    // Following before the build ends, whenever its thread gets to run.
    EXPECT_EQ(heard(followers.back(), 60s), "granted as follower of ~/proj");
  };
  for (int i = 0; i < 3; ++i) join();
  const uint64_t before = rss_kib(d.pid);
  uint64_t peak = before;
  for (size_t off = 0; off < total; off += chunk.size()) {
    if (off == total / 2) join();  // late: gets the first half from the spool
    ASSERT_TRUE(leader.send_data(1, chunk));
    if ((off / chunk.size()) % 32 == 0) peak = std::max(peak, rss_kib(d.pid));
  }
  leader.send(tdm::Status{});
  ASSERT_TRUE(leader.expect<fdm::Status>());
  peak = std::max(peak, rss_kib(d.pid));
  EXPECT_LT(peak - std::min(peak, before), 32u << 10) << "daemon grew from " << before << " KiB to " << peak << " KiB";
  leader.send(tdm::Finished{0});
  // Only now do they read, one after another.
  for (auto& f : followers) {
    Received r = collect(f);
    EXPECT_EQ(r.done, 0);
    EXPECT_TRUE(r.notes.empty());
    ASSERT_EQ(r.out.size(), total);
    for (size_t i = 0; i < r.out.size(); i += chunk.size())
      ASSERT_TRUE(r.out.compare(i, chunk.size(), chunk) == 0) << "at " << i;
  }
  // The spool went with the job: nothing is left in the state folder.
  for (const auto& e : fs::directory_iterator(env.state))
    EXPECT_FALSE(e.path().filename().string().starts_with("spool.")) << e.path();
}

// A spool that cannot take more (a full disk, here a file size limit): the
// follower gets what was kept and then an error, never the leader's exit
// code as if it had got everything.
TEST_F(DaemonTest, AFollowerThatCannotGetAllTheOutputHearsAnError) {
  write_file(env.config, "[resources]\ncpu = 1\n");
  d = DaemonProc::start(env, t / "daemon.log", 0, true, KILNET_BIN, [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{1u << 20, 1u << 20};
    setrlimit(RLIMIT_FSIZE, &rl);
  });
  ASSERT_TRUE(d.running()) << log();
  std::string chunk = noise(200u << 10, 5);
  Sleeper build;
  RawClient leader = holder({"cpu"}, "full");
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  RawClient f = greeted();
  f.send(tdm::Acquire{request({"cpu"}, getpid(), "full")});
  // The acquire is handled on the follower's own thread, which a busy
  // machine may run after the leader has finished: it must be following
  // before the output starts, or it would lead a build of its own.
  ASSERT_EQ(heard(f, 60s), "granted as follower of ~/proj");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(leader.send_data(1, chunk));
  leader.send(tdm::Finished{0});

  std::string out;
  std::optional<std::string> error;
  bool done = false;
  // Bounded as a whole, not per frame: keep-alive pings arrive every few
  // seconds and would keep a follower that is never told waiting for good.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto fr = f.frame(left);
    if (!fr) break;
    if (!fr->is_msg()) {
      if (fr->stream == 1) out += fr->bytes;
      continue;
    }
    auto m = proto::decode<proto::FromDaemon>(fr->bytes);
    ASSERT_TRUE(m);
    if (std::holds_alternative<fdm::LeaderDone>(*m)) done = true;
    if (auto* e = std::get_if<fdm::Error>(&*m)) {
      error = e->message;
      break;
    }
  }
  EXPECT_FALSE(done);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("the followed build's output could not be kept for this client")) << *error;
  EXPECT_LT(out.size(), 10 * chunk.size());
  for (size_t i = 0; i < out.size(); i += chunk.size())
    ASSERT_TRUE(out.compare(i, chunk.size(), chunk, 0, std::min(chunk.size(), out.size() - i)) == 0) << "at " << i;
}

// A follower that keeps asking while a leader's output streams to it: the
// answers, written on the follower's own thread, never cut into a frame of
// the output written by its writer thread, and nothing is lost or reordered.
TEST_F(DaemonTest, AnswersNeverCutIntoRelayedOutput) {
  start();
  RawClient leader = greeted();
  leader.send(tdm::Acquire{request({"cpu"}, getpid(), "streaming")});
  ASSERT_TRUE(leader.expect<fdm::Granted>());
  Sleeper build;
  leader.send(tdm::Started{static_cast<uint32_t>(build.pid)});
  RawClient f = greeted();
  f.send(tdm::Acquire{request({"cpu"}, getpid(), "streaming")});
  ASSERT_EQ(heard(f), "granted as follower of ~/proj");
  ASSERT_EQ(heard(f), "leader_started");

  const std::string output = noise(8u << 20, 3);
  const int asks = 200;
  std::thread talk([&] {
    for (size_t off = 0; off < output.size(); off += 65536) leader.send_data(1, output.substr(off, 65536));
    leader.send(tdm::Finished{0});
  });
  std::thread ask([&] {
    for (int i = 0; i < asks; ++i) f.send(tdm::Status{});
  });
  std::string out;
  int answers = 0;
  bool done = false;
  while (!done || answers < asks) {
    auto fr = f.frame(30s);
    if (!fr) break;
    if (!fr->is_msg()) {
      EXPECT_FALSE(done) << "output after leader_done";
      out += fr->bytes;
      continue;
    }
    auto m = proto::decode<proto::FromDaemon>(fr->bytes);
    ASSERT_TRUE(m) << "a frame that does not decode: the stream was cut";
    if (std::holds_alternative<fdm::Status>(*m)) ++answers;
    if (std::holds_alternative<fdm::LeaderDone>(*m)) done = true;
  }
  talk.join();
  ask.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(answers, asks);
  EXPECT_EQ(out.size(), output.size());
  EXPECT_TRUE(out == output);
}

// ---------------------------------------------------------------------------
// Queue order and capacity

TEST_F(DaemonTest, GrantsFirstComeFirstServed) {
  start();
  RawClient blocker = holder();
  const int n = 30;
  std::vector<int> order;
  std::mutex mu;
  std::vector<int> arrival(n);
  for (int i = 0; i < n; ++i) arrival[i] = i;
  std::shuffle(arrival.begin(), arrival.end(), std::mt19937(11));
  std::vector<std::thread> threads;
  for (int i : arrival) {
    threads.emplace_back([&, i] {
      RawClient c(env.socket());
      if (!c.hello()) return;
      c.send(tdm::Acquire{request({"cpu"}, getpid(), std::nullopt, 1000 + i)});
      for (;;) {
        auto m = c.msg(60s);
        if (!m) return;
        if (std::holds_alternative<fdm::Granted>(*m)) break;
      }
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      c.send(tdm::Finished{0});
    });
  }
  ASSERT_TRUE(eventually([&] { return status().queued.size() == n; }, 30s));
  blocker.send(tdm::Finished{0});
  for (auto& th : threads) th.join();
  std::vector<int> want(n);
  for (int i = 0; i < n; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

// A stopped client (Ctrl-Z, SIGSTOP) keeps its place in the queue but holds
// nobody up: later waiters are served meanwhile, it is served once it
// resumes, and the status shows it stopped. A client stopped after its grant
// but before its build started is treated the same.
TEST_F(DaemonTest, AStoppedClientDoesNotHoldTheQueue) {
  start();
  auto label_of = [&](uint32_t pid) {
    auto st = status();
    for (const auto* list : {&st.running, &st.queued})
      for (const auto& j : *list)
        if (j.pid == pid) return j.state.empty() ? j.label : j.label + " (" + j.state + ")";
    return std::string("absent");
  };
  auto busy = [&] { return status().resource("cpu") ? status().resource("cpu")->busy : 99u; };
  for (bool after_grant : {false, true}) {
    SCOPED_TRACE(after_grant ? "stopped after its grant" : "stopped while waiting");
    Sleeper w;  // the stopped client's process
    const auto wpid = static_cast<uint32_t>(w.pid);
    RawClient a = holder();
    RawClient wc = greeted();
    wc.send(tdm::Acquire{request({"cpu"}, wpid)});
    ASSERT_TRUE(wc.expect<fdm::Queued>());
    if (after_grant) {
      a.send(tdm::Finished{0});
      ASSERT_TRUE(wc.expect<fdm::Granted>());
    }
    ASSERT_EQ(kill(w.pid, SIGSTOP), 0);
    std::optional<RawClient> xc;
    if (after_grant) {
      // Its grant is taken back: it hears that it waits again, and the
      // slot is free for the next one.
      ASSERT_TRUE(wc.expect<fdm::Queued>(20s)) << log();
      xc.emplace(greeted());
      xc->send(tdm::Acquire{request({"cpu"})});
    } else {
      // A stop takes effect a moment after it is sent; a release in that
      // moment would grant the client still running.
      ASSERT_TRUE(eventually([&] { return label_of(wpid) == "~/proj (stopped)"; }));
      xc.emplace(greeted());
      xc->send(tdm::Acquire{request({"cpu"})});
      ASSERT_TRUE(xc->expect<fdm::Queued>());
      a.send(tdm::Finished{0});
    }
    RawClient& x = *xc;
    // The next one is served while the first is stopped.
    auto g = x.expect<fdm::Granted>(20s);
    ASSERT_TRUE(g) << log();
    EXPECT_TRUE(g->leader);
    EXPECT_EQ(label_of(wpid), "~/proj (stopped)");
    EXPECT_EQ(busy(), 1u);

    // Resumed, it is next.
    ASSERT_EQ(kill(w.pid, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return label_of(wpid) == "~/proj"; }));
    x.send(tdm::Finished{0});
    auto again = wc.expect<fdm::Granted>(20s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->leader);
    EXPECT_EQ(busy(), 1u);
    wc.send(tdm::Finished{0});
    wc.send(tdm::Status{});
    // A place in the queue said by the two-second broadcast may come first.
    std::string next;
    do next = heard(wc);
    while (next.starts_with("queued "));
    EXPECT_EQ(next, "status");
  }
}

TEST_F(DaemonTest, NeverMoreHoldersThanTheCapacity) {
  start("[resources]\ncpu = 3\n");
  std::vector<RawClient> blockers;
  for (int i = 0; i < 3; ++i) blockers.push_back(holder());
  const int n = 24;
  std::atomic<int> active{0}, most{0}, granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      RawClient c(env.socket());
      if (!c.hello()) return;
      c.send(tdm::Acquire{request({"cpu"})});
      for (;;) {
        auto m = c.msg(60s);
        if (!m) return;
        if (std::holds_alternative<fdm::Granted>(*m)) break;
      }
      int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --active;
      ++granted;
      c.send(tdm::Finished{0});
    });
  }
  ASSERT_TRUE(eventually([&] { return status().queued.size() == n; }, 30s));
  auto s = status();
  EXPECT_EQ(s.running.size(), 3u);
  ASSERT_NE(s.resource("cpu"), nullptr);
  EXPECT_EQ(s.resource("cpu")->busy, 3u);
  EXPECT_EQ(s.resource("cpu")->cap, 3u);
  blockers.clear();
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), n);
  EXPECT_LE(most.load(), 3);
}

// ---------------------------------------------------------------------------
// Ticker, foreign holders, shutdown

TEST_F(DaemonTest, WaitersHearTheirPlaceAndHoldersArePinged) {
  start();
  RawClient h = holder();
  RawClient w = greeted();
  w.send(tdm::Acquire{request({"cpu"})});
  auto first = w.expect<fdm::Queued>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, 1u);
  EXPECT_EQ(first->waiting_for, std::vector<std::string>{"cpu 1/1 busy"});
  ASSERT_TRUE(first->oldest);
  EXPECT_EQ(first->oldest->pid, static_cast<uint32_t>(getpid()));
  // The broadcast every two seconds.
  EXPECT_TRUE(w.expect<fdm::Queued>(6s));
  auto ping = h.msg(6s, false);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::holds_alternative<fdm::Ping>(*ping)) << proto::debug(*ping);
}

TEST_F(DaemonTest, ReloadsItsConfigurationWhenTheFileChanges) {
  start();
  RawClient h = holder();
  RawClient w = greeted();
  w.send(tdm::Acquire{request({"cpu"})});
  ASSERT_TRUE(w.expect<fdm::Queued>());

  write_file(env.config, "[resources]\ncpu = 2\n");
  auto g = w.expect<fdm::Granted>(10s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->slots, "2/2");
  EXPECT_NE(log().find("kilnet daemon: reloaded " + env.config.native() + "\n"), std::string::npos) << log();

  // A broken file is reported once and the old values stay.
  write_file(env.config, "[resources\n");
  ASSERT_TRUE(eventually([&] { return log().find("keeping the old config") != std::string::npos; }));
  std::this_thread::sleep_for(1500ms);
  std::string l = log();
  size_t first = l.find("keeping the old config");
  EXPECT_EQ(l.find("keeping the old config", first + 1), std::string::npos) << l;
  EXPECT_EQ(status().resource("cpu")->cap, 2u);

  // A deleted file is tried once more, then left alone.
  fs::remove(env.config);
  ASSERT_TRUE(eventually([&] {
    std::string now = log();
    return now.find("keeping the old config", now.find("keeping the old config") + 1) != std::string::npos;
  }));
  std::this_thread::sleep_for(1500ms);
  l = log();
  size_t count = 0;
  for (size_t at = l.find("keeping the old config"); at != std::string::npos; at = l.find("keeping the old config", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << l;
  EXPECT_EQ(status().resource("cpu")->cap, 2u);
}

TEST_F(DaemonTest, WithoutAConfigurationFileItNeverReloads) {
  env.config.clear();
  env.apply();
  d = DaemonProc::start(env, t / "daemon.log");
  ASSERT_TRUE(d.running()) << log();
  // A file appearing later in the usual place is not picked up.
  fs::create_directories(t / "xdg/kilnet");
  write_file(t / "xdg/kilnet/config.toml", "[resources]\ncpu = 4\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status().resource("cpu")->cap, 1u);
  EXPECT_EQ(log().find("reloaded"), std::string::npos) << log();
}

TEST_F(DaemonTest, CapacitiesOfXcodeAndOfUnconfiguredNamedLocks) {
  // The older tool's slot count for the lock "db" is 2; the configuration names no such lock.
  write_file(env.lockroot / "kilnet-db.slots", " 2\n");
  start("[resources]\nxcode = 0\n");
  EXPECT_EQ(status().resource("xcode")->cap, 1u);
  RawClient a = holder({"lock:db"});
  RawClient b = holder({"lock:db"});
  EXPECT_EQ(status().resource("lock:db")->cap, 2u);
  RawClient c = greeted();
  c.send(tdm::Acquire{request({"lock:db"})});
  auto q = c.expect<fdm::Queued>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->waiting_for, std::vector<std::string>{"lock:db 2/2 busy"});
}

// A name nobody holds or waits for any more is forgotten: its capacity and
// its status row go, and so, once idle a while, do its slot files. A name in
// use, a configured one and the build slot stay, and a name used again
// gets its capacity again.
TEST_F(DaemonTest, NamesNobodyUsesAreForgottenWithTheirSlotFiles) {
  write_file(env.lockroot / "kilnet-db.slots", " 2\n");
  start("[resources]\ncpu = 1\n\"lock:conf\" = 2\n");
  RawClient keep = holder({"lock:keep"});
  for (int i = 0; i < 20; ++i) {
    RawClient c = holder({"lock:n" + std::to_string(i)});
    c.send(tdm::Finished{0});
  }
  auto keys = [&] {
    std::set<std::string> k;
    for (const auto& r : status().resources) k.insert(r.key);
    return k;
  };
  const std::set<std::string> in_use{"cpu", "lock:conf", "lock:keep", "xcode"};
  EXPECT_TRUE(eventually([&] { return keys() == in_use; })) << ::testing::PrintToString(keys());
  {
    RawClient a = holder({"lock:db"});
    RawClient b = holder({"lock:db"});
    const auto st = status();
    ASSERT_TRUE(st.resource("lock:db")) << log();
    EXPECT_EQ(st.resource("lock:db")->cap, 2u);  // read again for the name used again
  }

  // Slot files as lock-file clients leave them, written a minute ago.
  const auto files = slots::FsSlots::in(env.state);
  auto take = [&](const std::string& key) {
    auto r = request({key});
    r.label = "~/other";  // not one of the daemon's own clients
    auto g = files.acquire(r, nullptr, nullptr, 0ms, nullptr);
    EXPECT_TRUE(g) << key;
    return g ? std::move(*g) : slots::FsGrant{};
  };
  auto aged = [&](const std::string& key) {
    const fs::path p = files.locks / ("0." + slots::fsslots::slug(key) + ".lock");
    timespec t[2]{};
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 60;
    t[1] = t[0];
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
    return p;
  };
  std::map<std::string, fs::path> released;
  for (const std::string key : {"lock:gone1", "cargo-target:/gone/t", "lock:keep", "lock:conf", "cpu"}) {
    auto g = take(key);
    slots::fsslots::release(g);
    released[key] = aged(key);
  }
  slots::FsGrant held = take("lock:held");
  const fs::path held_file = aged("lock:held");
  ASSERT_TRUE(eventually([&] { return !fs::exists(released["lock:gone1"]); }, 30s)) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(released["cargo-target:/gone/t"]); }, 30s));
  for (const std::string key : {"lock:keep", "lock:conf", "cpu"}) EXPECT_TRUE(fs::exists(released[key])) << key;
  EXPECT_TRUE(fs::exists(held_file));
  const auto st = status();
  ASSERT_TRUE(st.resource("lock:held"));
  EXPECT_EQ(st.resource("lock:held")->busy, 1u);
}

// Holds "cpu" slot 0 of the lock-file slots as a lock-file client would,
// with its holder note; closing the descriptor frees it. -1 on failure.
static int hold_lock_file_cpu_slot(const DaemonEnv& env) {
  fs::create_directories(env.state / "locks");
  fs::path slot = env.state / "locks" / ("0." + slots::fsslots::slug("cpu") + ".lock");
  int fd = open(slot.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  std::string note = "{\"key\":\"cpu\",\"pid\":" + std::to_string(getpid()) +
                     ",\"label\":\"~/other\",\"cwd\":\"/tmp\",\"command\":\"make\",\"since_ms\":1}";
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      write(fd, note.data(), note.size()) != static_cast<ssize_t>(note.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DaemonTest, CountsLockFileAndLegacyHoldersAndPublishesItsOwn) {
  // A lock-file client holds one "cpu" slot.
  int fd = hold_lock_file_cpu_slot(env);
  ASSERT_GE(fd, 0);
  // The older shell tool holds the other one (a process of its own, not
  // this test's, which is the daemon's client below).
  Sleeper old;
  fs::create_directories(env.lockroot / "kilnet-build.holders.d" / "x1");
  write_file(env.lockroot / "kilnet-build.holders.d" / "x1" / "info",
             std::to_string(old.pid) + "|old tool|" + std::to_string(time(nullptr)) + "\n");
  // Both count from the daemon's first request on.
  start("[resources]\ncpu = 2\n");

  RawClient w = greeted();
  w.send(tdm::Acquire{request({"cpu"})});
  auto q = w.expect<fdm::Queued>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->waiting_for, std::vector<std::string>{"cpu 2/2 busy"});
  auto s = status();
  ASSERT_EQ(s.foreign.size(), 2u);
  // The label is the client's own; which road it came by is its state.
  std::set<std::pair<std::string, std::string>> labels{{s.foreign[0].label, s.foreign[0].state},
                                                       {s.foreign[1].label, s.foreign[1].state}};
  EXPECT_EQ(labels, (std::set<std::pair<std::string, std::string>>{{"old tool", ""},
                                                                   {"~/other", "lock-file client"}}));
  EXPECT_EQ(s.resource("cpu")->busy, 2u);

  // The lock-file client leaves: the next tick counts again and grants; the
  // grant shows up in the legacy folder for the older tool to count.
  close(fd);
  auto g = w.expect<fdm::Granted>(10s);
  ASSERT_TRUE(g);
  fs::path mine = env.lockroot / "kilnet-build.holders.d" / ("kn." + std::to_string(getpid()));
  EXPECT_TRUE(fs::exists(mine / "info"));
  w.send(tdm::Finished{0});
  EXPECT_TRUE(eventually([&] { return !fs::exists(mine); }));
}

// A grant given at once has its legacy entry made before it is answered;
// the entry goes with the job whichever way it ends, also when the client
// is gone before its answer could be read.
TEST_F(DaemonTest, AnImmediateGrantIsPublishedForTheOlderToolAndUnpublishedAtItsEnd) {
  start("[resources]\ncpu = 1\n");
  fs::path mine = env.lockroot / "kilnet-build.holders.d" / ("kn." + std::to_string(getpid()));
  enum class End { Finished, Closed, ClosedAtOnce };
  for (End end : {End::Finished, End::Closed, End::ClosedAtOnce}) {
    SCOPED_TRACE(static_cast<int>(end));
    {
      RawClient c = greeted();
      c.send(tdm::Acquire{request({"cpu"})});
      if (end != End::ClosedAtOnce) {
        auto g = c.expect<fdm::Granted>();
        ASSERT_TRUE(g && g->leader);
        EXPECT_TRUE(fs::exists(mine / "info")) << log();
        // The older tool counts it: the daemon's next client waits.
        {
          RawClient w = greeted();
          w.send(tdm::Acquire{request({"cpu"})});
          EXPECT_TRUE(w.expect<fdm::Queued>());
        }
        // Once the holder goes, a waiter still on the books would be granted
        // in its place and hold the next client back: let the daemon see it
        // gone first.
        EXPECT_TRUE(eventually([&] { return status().queued.empty(); })) << log();
      }
      if (end == End::Finished) c.send(tdm::Finished{0});
    }
    EXPECT_TRUE(eventually([&] { return status().running.empty() && !fs::exists(mine); })) << log();
    // Nothing is left held: the next client is granted at once.
    RawClient n = holder();
    EXPECT_TRUE(fs::exists(mine / "info")) << log();
    n.send(tdm::Finished{0});
    EXPECT_TRUE(eventually([&] { return !fs::exists(mine); })) << log();
  }
  EXPECT_TRUE(d.running()) << log();
}

// The older tool must never find free a slot that a build of ours was
// given: the holder entry is there before the grant reaches its client,
// whether the slot is granted at once or when its holder leaves.
TEST_F(DaemonTest, TheLegacyEntryExistsBeforeEveryGrant) {
  start("[resources]\ncpu = 1\n");
  Sleeper other;  // a second live client pid, so that each grant has an entry name of its own
  auto entry = [&](pid_t pid) {
    return env.lockroot / "kilnet-build.holders.d" / ("kn." + std::to_string(pid)) / "info";
  };
  // Queued messages may come first (an earlier round's job not yet gone).
  auto granted = [](RawClient& c) {
    for (;;) {
      auto m = c.msg();
      if (!m) return false;
      if (auto* g = std::get_if<fdm::Granted>(&*m)) return g->leader;
      if (!std::holds_alternative<fdm::Queued>(*m)) return false;
    }
  };
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    RawClient a = greeted();
    a.send(tdm::Acquire{request({"cpu"}, getpid())});
    ASSERT_TRUE(granted(a));
    EXPECT_TRUE(fs::exists(entry(getpid())));
    RawClient b = greeted();
    b.send(tdm::Acquire{request({"cpu"}, other.pid)});
    ASSERT_TRUE(b.expect<fdm::Queued>());
    a.send(tdm::Finished{0});
    ASSERT_TRUE(granted(b));
    EXPECT_TRUE(fs::exists(entry(other.pid)));
    b.send(tdm::Finished{0});
  }
  EXPECT_TRUE(d.running()) << log();
}

// A lock-file build that has just ended must not hold a new request back
// until the next tick: the daemon counts foreign holders again before it
// makes a request wait behind them.
TEST_F(DaemonTest, AFinishedLockFileHolderDoesNotDelayTheNextRequest) {
  int fd = hold_lock_file_cpu_slot(env);
  ASSERT_GE(fd, 0);
  start("[resources]\ncpu = 1\n");
  ASSERT_EQ(status().resource("cpu")->busy, 1u);

  close(fd);  // the lock-file build ends
  RawClient w = greeted();
  w.send(tdm::Acquire{request({"cpu"})});
  auto first = w.msg();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<fdm::Granted>(*first));
}

TEST_F(DaemonTest, WithTheLegacyBridgeOffOnlyLockFileHoldersCount) {
  fs::create_directories(env.lockroot / "kilnet-build.holders.d" / "x1");
  write_file(env.lockroot / "kilnet-build.holders.d" / "x1" / "info",
             std::to_string(getpid()) + "|old tool|" + std::to_string(time(nullptr)) + "\n");
  start("[local]\nlegacy_bridge = false\n");
  RawClient h = holder();
  EXPECT_TRUE(status().foreign.empty());
  EXPECT_FALSE(fs::exists(env.lockroot / "kilnet-build.holders.d" / ("kn." + std::to_string(getpid()))));
}

// A daemon out of descriptors tells the clients it cannot take that it
// cannot accept them, instead of leaving them to take it for absent; it
// serves again once descriptors are free.
TEST_F(DaemonTest, ADaemonOutOfDescriptorsSaysItCannotAccept) {
  write_file(env.config, "[resources]\ncpu = 1\n");
  d = DaemonProc::start(env, t / "daemon.log", 0, true, KILNET_BIN, [] {
    rlimit rl{40, 40};
    setrlimit(RLIMIT_NOFILE, &rl);
  });
  ASSERT_TRUE(d.running()) << log();
  std::vector<slots::DaemonConn> held;
  std::optional<std::string> refusal;
  for (int i = 0; i < 60 && !refusal; ++i) {
    auto c = slots::DaemonConn::connect_at(env.socket(), env.state, 5s);
    if (c)
      held.push_back(std::move(*c));
    else
      refusal = c.error();
  }
  ASSERT_TRUE(refusal) << "60 connections were accepted";
  // Refused before it runs out: descriptors stay free to count holders.
  EXPECT_TRUE(refusal->starts_with(slots::client::kCannotAccept)) << *refusal;
  EXPECT_LE(held.size(), slots::daemon::connections_within(40));
  held.clear();
  EXPECT_TRUE(eventually([&] { return slots::DaemonConn::connect_at(env.socket(), env.state, 5s).has_value(); }));
  EXPECT_TRUE(d.running()) << log();
}

TEST_F(DaemonTest, ShutdownStopsTheDaemonAndRemovesItsSocket) {
  start();
  RawClient c = greeted();
  c.send(tdm::Shutdown{});
  auto e = c.expect<fdm::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "shutting down");
  int st = d.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(fs::exists(env.socket()));
  EXPECT_NE(log().find("kilnet daemon: shutdown requested\n"), std::string::npos);
}

TEST_F(DaemonTest, SigtermRemovesTheSocket) {
  start();
  int st = d.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(fs::exists(env.socket()));
  EXPECT_TRUE(fs::exists(env.state / "daemon.lock"));
}
