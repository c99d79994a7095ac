// Slot daemon figures: the greeting and acquire round trips of a bare
// socket client (one at a time and pipelined), acquire->granted through the
// client library on an idle daemon, the
// finished->granted hand-off with 64 waiting clients, output relay from one
// leader to 1/4/16 followers against `tee` into as many pipes, and the
// daemon's memory with 500 idle waiting clients.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "proto/frame.hpp"
#include "slots/client.hpp"
#include "slots/conn.hpp"
#include "slots/daemon.hpp"

using namespace kilnet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fdm = proto::from_daemon;
namespace tdm = proto::to_daemon;
using Clock = std::chrono::steady_clock;

namespace {

// Temporary folder, daemon state folder and socket path, set once in main before any part runs.
fs::path g_dir, g_state, g_sock;

// Returns the number after a /proc status field, for example 10240 from "VmHWM:   10240 kB"
// (stoull skips the spaces and stops at the unit), or 0 when the field is missing.
uint64_t proc_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// Clearing the state folder removes any earlier socket, so the status poll below only succeeds
// against this daemon. The child silences stderr, loads the config and serves; it exits 64 if
// loading fails and 1 if serve returns. The parent polls for up to 500 × 10 ms = 5 s.
pid_t start_daemon(const std::string& config) {
  std::ofstream(g_dir / "config.toml") << config;
  std::error_code ec;
  fs::remove_all(g_state, ec);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    auto cfg = config::Config::load();
    if (!cfg) _exit(64);
    slots::serve(*cfg);
    _exit(1);
  }
  for (int i = 0; i < 500; ++i) {
    if (slots::client::status_at(g_sock, g_state)) return pid;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "daemon did not start\n");
  std::exit(1);
}

void stop_daemon(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A request for the cpu resource with no amount given. relay() gives the leader and its followers
// the same key.
proto::AcquireReq req(std::optional<std::string> key = std::nullopt) {
  proto::AcquireReq r;
  r.pid = static_cast<uint32_t>(getpid());
  r.label = "bench";
  r.cwd = "/tmp";
  r.command = "bench";
  r.resources = {{"cpu", std::nullopt}};
  r.coalesce_key = std::move(key);
  return r;
}

// Exits on failure, so every part can assume a live connection.
slots::DaemonConn connect() {
  auto c = slots::DaemonConn::connect_at(g_sock, g_state, 5s);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

// Waits for a message of type T, skipping others.
template <class T>
bool await(slots::DaemonConn& c, std::chrono::milliseconds limit = 60s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto r = c.recv(1s);
    if (std::holds_alternative<slots::RecvClosed>(r)) return false;
    auto* f = std::get_if<slots::RecvFrame>(&r);
    if (!f || !f->frame.is_msg()) continue;
    auto m = f->frame.decode<proto::FromDaemon>();
    if (m && std::holds_alternative<T>(*m)) return true;
  }
  return false;
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The index is p × n truncated, clamped to the last element. For example, with 3000 samples, p =
// 0.5 takes element 1500 and p = 0.95 takes element 2850.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// The bare cost of a request and an answer over a Unix socket pair with a
// thread on the other end: the floor for any daemon round trip.
double socket_echo_p50() {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  // The thread writes back whatever it reads until read returns 0 or fails; the shutdown below
  // makes its read return so join can finish.
  std::thread echo([fd = sv[1]] {
    char b[64];
    for (;;) {
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) return;
      (void)!write(fd, b, n);
    }
  });
  std::vector<double> v;
  char b[64] = "acquire";
  for (int i = 0; i < 3000; ++i) {
    auto t0 = Clock::now();
    (void)!write(sv[0], b, 40);
    (void)!read(sv[0], b, 40);
    v.push_back(us(Clock::now() - t0));
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  return pct(v, 0.5);
}

// Reads frames until a message of type T; false on anything that ends the
// connection first.
template <class T>
bool await_raw(int fd) {
  // Data frames are skipped; a read failure, an empty read or an undecodable message returns
  // false.
  for (;;) {
    auto f = proto::frame::read_frame(fd);
    if (!f || !*f) return false;
    if (!(*f)->is_msg()) continue;
    auto m = proto::decode<proto::FromDaemon>((*f)->bytes);
    if (!m) return false;
    if (std::holds_alternative<T>(*m)) return true;
  }
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE.
bool write_all(int fd, const std::string& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The daemon's own share of a build's start: a fresh connection per build,
// as every client makes one. Old order: hello, wait for welcome, acquire,
// wait for granted. Pipelined: hello and acquire in one write.
void raw_round_trips() {
  pid_t d = start_daemon("[resources]\ncpu = 1\n");
  // Each frame is encoded once and reused for every connection.
  const std::string hello =
      slots::frame_bytes(1, std::nullopt, proto::encode(tdm::Hello{1, static_cast<uint32_t>(getpid())}));
  const std::string acquire = slots::frame_bytes(1, std::nullopt, proto::encode(tdm::Acquire{req()}));
  const std::string finished = slots::frame_bytes(1, std::nullopt, proto::encode(tdm::Finished{0}));
  std::vector<double> greet, grant, piped;
  for (int i = 0; i < 4000; ++i) {
    auto fd = slots::sock::connect_once(g_sock, Clock::now() + 5s);
    if (!fd) {
      std::fprintf(stderr, "connect: %s\n", fd.error().text.c_str());
      break;
    }
    bool ok;
    // Even iterations time hello and acquire one after the other, and odd ones time both in a
    // single write, so each variant gets 2000 samples under the same conditions.
    if (i % 2 == 0) {
      auto t0 = Clock::now();
      ok = write_all(*fd, hello) && await_raw<fdm::Welcome>(*fd);
      auto t1 = Clock::now();
      ok = ok && write_all(*fd, acquire) && await_raw<fdm::Granted>(*fd);
      auto t2 = Clock::now();
      greet.push_back(us(t1 - t0));
      grant.push_back(us(t2 - t1));
    } else {
      auto t0 = Clock::now();
      ok = write_all(*fd, hello + acquire) && await_raw<fdm::Welcome>(*fd) && await_raw<fdm::Granted>(*fd);
      piped.push_back(us(Clock::now() - t0));
    }
    // Finished is sent before closing, so the next iteration's acquire is not held up by this
    // one's grant.
    ok = ok && write_all(*fd, finished);
    close(*fd);
    if (!ok) {
      std::fprintf(stderr, "round trip %d failed\n", i);
      break;
    }
  }
  if (!greet.empty() && !piped.empty()) {
    double echo = socket_echo_p50();
    std::printf("hello->welcome, fresh connection: p50 %7.1f us  p95 %7.1f us  (bare socket echo p50 %.1f us, ratio %.1fx)\n",
                pct(greet, 0.5), pct(greet, 0.95), echo, pct(greet, 0.5) / echo);
    std::printf("acquire->granted, after welcome: p50 %7.1f us  p95 %7.1f us  (ratio %.1fx)\n", pct(grant, 0.5),
                pct(grant, 0.95), pct(grant, 0.5) / echo);
    std::printf("hello+acquire in one write->granted: p50 %7.1f us  p95 %7.1f us  (ratio %.1fx)\n", pct(piped, 0.5),
                pct(piped, 0.95), pct(piped, 0.5) / echo);
  }
  stop_daemon(d);
}

void round_trip() {
  pid_t d = start_daemon("[resources]\ncpu = 1\n");
  // One connection is reused: each Acquire is timed to Granted and then released with Finished.
  auto c = connect();
  std::vector<double> v;
  for (int i = 0; i < 3000; ++i) {
    auto t0 = Clock::now();
    (void)c.send(tdm::Acquire{req()});
    if (!await<fdm::Granted>(c)) break;
    v.push_back(us(Clock::now() - t0));
    (void)c.send(tdm::Finished{0});
  }
  double echo = socket_echo_p50();
  std::printf("acquire->granted, idle daemon:   p50 %7.1f us  p95 %7.1f us  (bare socket echo p50 %.1f us, ratio %.1fx)\n",
              pct(v, 0.5), pct(v, 0.95), echo, pct(v, 0.5) / echo);
  stop_daemon(d);
}

void hand_off() {
  pid_t d = start_daemon("[resources]\ncpu = 1\n");
  const int n = 64;
  std::vector<double> v;
  std::mutex mu;
  for (int round = 0; round < 5; ++round) {
    // The holder takes the one cpu unit first, so all 64 threads queue behind it.
    auto holder = connect();
    (void)holder.send(tdm::Acquire{req()});
    await<fdm::Granted>(holder);
    std::atomic<int64_t> released{0};  // ns since epoch of the last finished
    std::atomic<int> queued{0};
    std::vector<std::thread> th;
    for (int i = 0; i < n; ++i) {
      th.emplace_back([&] {
        auto c = connect();
        (void)c.send(tdm::Acquire{req()});
        // This counts sends, not requests the daemon has queued, hence the extra 200 ms below.
        ++queued;
        if (!await<fdm::Granted>(c, 120s)) return;
        auto now = Clock::now().time_since_epoch().count();
        {
          std::lock_guard lk(mu);
          // Each sample runs from the previous release stamp to this grant. The holder's Finished
          // starts the chain, and each thread stamps and releases in turn, so 5 rounds give up to
          // 320 hand-offs.
          v.push_back((now - released.load()) / 1000.0);
        }
        // The stamp is taken before Finished is sent, so the send is counted in the next hand-off.
        released = Clock::now().time_since_epoch().count();
        (void)c.send(tdm::Finished{0});
      });
    }
    while (queued < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // every request submitted
    released = Clock::now().time_since_epoch().count();
    (void)holder.send(tdm::Finished{0});
    for (auto& t : th) t.join();
  }
  std::printf("finished->next granted, 64 waiting: p50 %7.1f us  p95 %7.1f us  (%zu hand-offs)\n", pct(v, 0.5),
              pct(v, 0.95), v.size());
  stop_daemon(d);
}

double tee_seconds(int pipes, uint64_t bytes) {
  // With bash process substitution, tee feeds pipes − 1 substitutions plus its stdout; for
  // example, pipes = 4 gives three `>(cat)` readers and the final `cat`.
  std::string cmd = "head -c " + std::to_string(bytes) + " /dev/zero | tee";
  for (int i = 1; i < pipes; ++i) cmd += " >(cat >/dev/null)";
  cmd += " | cat >/dev/null";
  auto t0 = Clock::now();
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(p, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void relay(int followers) {
  const uint64_t total = 256ull << 20;
  pid_t d = start_daemon("[resources]\ncpu = 1\n");
  // The leader gets the grant first and reports a started child, so followers with the same key
  // attach to it; each follower waits for its own Granted before the next connects.
  auto leader = connect();
  (void)leader.send(tdm::Acquire{req("k")});
  await<fdm::Granted>(leader);
  // Only a started build's output is relayed; this child stands for it.
  pid_t build = fork();
  if (build == 0) {
    execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  (void)leader.send(tdm::Started{static_cast<uint32_t>(build)});
  std::vector<slots::DaemonConn> fs_;
  for (int i = 0; i < followers; ++i) {
    fs_.push_back(connect());
    (void)fs_.back().send(tdm::Acquire{req("k")});
    await<fdm::Granted>(fs_.back());
  }
  std::atomic<uint64_t> got{0};
  std::vector<std::thread> th;
  auto t0 = Clock::now();
  for (auto& f : fs_) {
    // Each follower thread counts the data bytes it receives until LeaderDone, a failed receive or
    // a closed connection.
    th.emplace_back([&f, &got] {
      for (;;) {
        auto r = f.recv(60s);
        auto* fr = std::get_if<slots::RecvFrame>(&r);
        if (!fr) return;
        if (!fr->frame.is_msg()) {
          got += fr->frame.bytes.size();
          continue;
        }
        auto m = fr->frame.decode<proto::FromDaemon>();
        if (m && std::holds_alternative<fdm::LeaderDone>(*m)) return;
      }
    });
  }
  std::string chunk(proto::MAX_CHUNK, 'x');
  // The 256 MiB are sent in MAX_CHUNK pieces on stream 1, then Finished ends the leader's build.
  for (uint64_t off = 0; off < total; off += chunk.size()) (void)leader.send_data(1, chunk, 60s);
  (void)leader.send(tdm::Finished{0});
  for (auto& t : th) t.join();
  kill(build, SIGKILL);
  waitpid(build, nullptr, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The daemon's peak resident size in KiB; `>> 10` below converts it to MiB.
  uint64_t hwm = proc_kib(d, "VmHWM:");
  double tee = tee_seconds(followers, total);
  // Each follower receives all 256 MiB, so 256 / secs is the rate per follower. The ratio tee /
  // secs is above 1 when the relay is faster than tee.
  std::printf("relay 256 MiB to %2d follower(s):  %7.0f MiB/s per follower (tee into %2d pipes: %7.0f MiB/s, ratio %.2f)"
              "  daemon peak RSS %llu MiB%s\n",
              followers, 256 / secs, followers, 256 / tee, tee / secs, static_cast<unsigned long long>(hwm >> 10),
              got == total * followers ? "" : "  (bytes missing!)");
  stop_daemon(d);
}

void idle_clients() {
  const int n = 500;
  pid_t d = start_daemon("[resources]\ncpu = 1\n");
  uint64_t base = proc_kib(d, "VmRSS:");
  // The holder keeps the one cpu unit, so every raw client below stays waiting.
  auto holder = connect();
  (void)holder.send(tdm::Acquire{req()});
  await<fdm::Granted>(holder);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = slots::sock::address(g_sock);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->len) != 0) {
      std::perror("connect");
      break;
    }
    // Hello and Acquire go out in one write and nothing is ever read back, which keeps each client
    // idle in the queue.
    std::string out = slots::frame_bytes(1, std::nullopt, proto::encode(tdm::Hello{1, static_cast<uint32_t>(getpid())}));
    out += slots::frame_bytes(1, std::nullopt, proto::encode(tdm::Acquire{req()}));
    (void)!write(fd, out.data(), out.size());
    fds.push_back(fd);
  }
  // Polls status every 20 ms, up to 1000 times, until the queue lists every raw client.
  for (int i = 0; i < 1000; ++i) {
    auto s = slots::client::status_at(g_sock, g_state);
    if (s && s->queued.size() == fds.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(2500ms);  // one broadcast of queue places
  uint64_t rss = proc_kib(d, "VmRSS:");
  std::printf("500 idle waiting clients:         daemon RSS %llu MiB (idle daemon %llu MiB, %.1f KiB per client)\n",
              static_cast<unsigned long long>(rss >> 10), static_cast<unsigned long long>(base >> 10),
              static_cast<double>(rss - base) / n);
  for (int fd : fds) close(fd);
  stop_daemon(d);
}

}  // namespace

// Runs every part, or only those named: trips, handoff, relay, idle.
int main(int argc, char** argv) {
  // Writes to sockets the daemon has closed return an error instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // The soft descriptor limit is raised to the hard one before any fork, so the 500 raw sockets
  // fit and the daemon children inherit the limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_state = g_dir / "st";
  g_sock = g_state / "kilnet.sock";
  // Set before any fork, so each daemon child inherits these; any inherited KILNET_SOCKET is
  // removed from this process and its children.
  setenv("KILNET_STATE_DIR", g_state.c_str(), 1);
  setenv("KILNET_CONFIG", (g_dir / "config.toml").c_str(), 1);
  setenv("KILNET_LOCKROOT", (g_dir / "legacy").c_str(), 1);
  unsetenv("KILNET_SOCKET");

  // With no arguments every part runs; for example, the arguments `relay idle` run only those two.
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], part) == 0) return true;
    return false;
  };
  if (wanted("trips")) {
    raw_round_trips();
    round_trip();
  }
  if (wanted("handoff")) hand_off();
  if (wanted("relay"))
    for (int n : {1, 4, 16}) relay(n);
  if (wanted("idle")) idle_clients();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
