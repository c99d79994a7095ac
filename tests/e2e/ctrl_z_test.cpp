// Ctrl-Z (SIGTSTP): on the lock-file road a client stopped after it took
// its slot and before its build started gives the slot back and keeps its
// place; a client stopped while its build runs stops the build too, and the
// slot stays with it. The kilnet executable, one slot, real signals.
#include <thread>
#include <mutex>

#include "roads.hpp"

#include "platform/procs.hpp"
#include "slots/fsslots.hpp"

namespace kilnet::test::roads {
namespace {

bool stopped(pid_t pid) {
  auto info = kilnet::platform::system_processes().info(pid);
  return info && info->stopped;
}

std::string wchan(pid_t pid) { return read_file(fs::path("/proc") / std::to_string(pid) / "wchan"); }

// A pipe whose buffer is full: a process writing to it blocks until the
// other end is read. Read by `drain` on a thread of its own.
struct FullPipe {
  int r = -1, w = -1;
  std::mutex m;
  std::string got;
  std::thread reader;
  FullPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
    ::fcntl(w, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(w, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(w, F_SETFL, 0);  // the client's writes block
  }
  void drain() {
    reader = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(r, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard lk(m);
        got.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::string text() {
    std::lock_guard lk(m);
    return got;
  }
  ~FullPipe() {
    if (w >= 0) ::close(w);
    if (reader.joinable()) reader.join();
    ::close(r);
  }
};

class CtrlZ : public Roads {
 protected:
  void SetUp() override {
    Roads::SetUp();
    config("[local]\nslots = 1\n");
  }
  // kilnet on the lock-file road with its standard error on `err_fd`.
  Proc kilnet_to(int err_fd, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KILNET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_process({.argv = argv, .env = env(false), .cwd = tmp.path() / "w", .err = {.fd = err_fd}});
  }
  std::vector<pid_t> start_clients() const {
    std::vector<pid_t> out;
    for (const auto& e : entries())
      if (e.kind == 'S') out.push_back(e.client);
    return out;
  }
  // The exit code, waited for within a generous bound (-1: still running).
  static int ended(Proc& p) {
    (void)eventually([&] { return p.poll().has_value(); }, 60s);
    return p.poll().value_or(-1);
  }
  // Who holds the slot file now, 0 when nobody does.
  uint32_t holder() const {
    auto h = kilnet::slots::FsSlots::in(state).holders();
    return h.empty() ? 0 : h.front().second.pid;
  }
};

// The client takes its slot and then blocks writing its first line to a
// full pipe: stopped there, before its build started. A waiter behind it is
// served meanwhile, and so is a later one while a third build holds the
// slot; once continued it comes back at its old place, ahead of the client
// that queued while it was stopped.
TEST_F(CtrlZ, AClientStoppedBeforeItsBuildStartsGivesItsSlotBackAndKeepsItsPlace) {
  FullPipe pipe;
  Proc a = kilnet_to(pipe.w, {"b.sh", "cpu", "0"});
  const pid_t a_pid = a.pid;
  ASSERT_TRUE(eventually([&] { return holder() == static_cast<uint32_t>(a.pid) && wchan(a.pid).ends_with("pipe_write"); }))
      << wchan(a.pid);
  Proc b = kilnet(2, false, {"b.sh", "cpu", "0"});
  const pid_t b_pid = b.pid;
  ASSERT_TRUE(eventually([&] { return tickets() == 1; }));

  ASSERT_EQ(::kill(a.pid, SIGTSTP), 0);
  // Its line may go now: the signal came first, and it starts nothing
  // before it has written that line. (A ThreadSanitizer build delivers the
  // signal only once the write returns, still before the build starts.)
  pipe.drain();
  ASSERT_EQ(ended(b), 0) << read_file(err(2));  // served while the first client is stopped
  ASSERT_TRUE(eventually([&] { return stopped(a.pid); }));
  EXPECT_EQ(tickets(), 1u);  // its place, kept
  Proc st = kilnet(3, false, {"--status", "--local"});
  EXPECT_EQ(st.wait(), 0);
  EXPECT_NE(read_file(out(3)).find("(stopped)"), std::string::npos) << read_file(out(3));

  // A build holds the slot and another client queues, both after the stop.
  const std::string rel = release_path().string();
  Proc d = kilnet(4, false, {"b.sh", "cpu", "0", rel});
  const pid_t d_pid = d.pid;
  ASSERT_TRUE(eventually([&] { return starts() == 2; })) << read_file(err(4));
  Proc c = kilnet(5, false, {"b.sh", "cpu", "0"});
  const pid_t c_pid = c.pid;
  ASSERT_TRUE(eventually([&] { return tickets() == 2; }));

  ASSERT_EQ(::kill(a.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return pipe.text().find("waiting again in its place") != std::string::npos; }))
      << pipe.text();
  write_file(release_path(), "");
  EXPECT_EQ(ended(d), 0) << read_file(err(4));
  EXPECT_EQ(ended(a), 0) << pipe.text();
  EXPECT_EQ(ended(c), 0) << read_file(err(5));
  EXPECT_EQ(start_clients(), (std::vector<pid_t>{b_pid, d_pid, a_pid, c_pid})) << read_file(log_path());
  EXPECT_EQ(peaks()["cpu"], 1) << read_file(log_path());
  EXPECT_EQ(tickets(), 0u);
}

// Once the build runs, Ctrl-Z stops it with kilnet (it runs in a process
// group of its own, which the terminal's signal does not reach), the slot
// stays with it, and continuing kilnet continues the build: on either road.
TEST_F(CtrlZ, CtrlZOnARunningBuildStopsTheBuildWithKilnetAndKeepsItsSlot) {
  for (const bool daemon_road : {false, true}) {
    SCOPED_TRACE(daemon_road ? "daemon road" : "lock-file road");
    if (daemon_road) start_daemon();
    fs::remove(release_path());
    const int n = daemon_road ? 3 : 1;
    const size_t before = starts();
    const std::string rel = release_path().string();
    Proc a = kilnet(n, daemon_road, {"b.sh", "cpu", "0", rel});
    const pid_t a_pid = a.pid;
    ASSERT_TRUE(eventually([&] { return starts() == before + 1; })) << read_file(err(n));
    ASSERT_EQ(entries().back().client, a_pid);
    const pid_t build = entries().back().pid;

    ASSERT_EQ(::kill(a.pid, SIGTSTP), 0);
    ASSERT_TRUE(eventually([&] { return stopped(a.pid) && group_stopped(build); }));
    Proc b = kilnet(n + 1, daemon_road, {"b.sh", "cpu", "0"});
    const pid_t b_pid = b.pid;
    ASSERT_TRUE(eventually([&] { return tickets() == 1; }));
    EXPECT_EQ(holder(), static_cast<uint32_t>(a.pid));

    ASSERT_EQ(::kill(a.pid, SIGCONT), 0);
    ASSERT_TRUE(eventually([&] { return !group_stopped(build); }));
    write_file(release_path(), "");
    EXPECT_EQ(ended(a), 0) << read_file(err(n));
    EXPECT_EQ(ended(b), 0) << read_file(err(n + 1));
    const auto clients = start_clients();
    ASSERT_GE(clients.size(), 2u);
    EXPECT_EQ((std::vector<pid_t>(clients.end() - 2, clients.end())), (std::vector<pid_t>{a_pid, b_pid}));
    EXPECT_EQ(peaks()["cpu"], 1) << read_file(log_path());
  }
}

}  // namespace
}  // namespace kilnet::test::roads
