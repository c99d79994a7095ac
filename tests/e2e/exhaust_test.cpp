// The queue drains when the machine runs short: a daemon short of
// descriptors, a disk that fills and empties, Ctrl-Z the moment a build
// starts, a program a build left behind holding its output, a daemon grant
// that has to wait for its lock-file slot. The kilnet executable, a real
// daemon, real clients and signals.
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include "roads.hpp"

#include "platform/procs.hpp"
#include "slots/fsslots.hpp"

namespace kilnet::test::roads {
namespace {

// The process's address space in KiB (0 when unknown).
uint64_t vm_kib(pid_t pid) {
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
  return 0;
}

bool stopped(pid_t pid) {
  auto info = kilnet::platform::system_processes().info(pid);
  return info && info->stopped;
}

class Exhaust : public Roads {
 protected:
  std::vector<pid_t> start_clients() const {
    std::vector<pid_t> out;
    for (const auto& e : entries())
      if (e.kind == 'S') out.push_back(e.client);
    return out;
  }
  // Holds lock-file slot 0 of "cpu" as a lock-file build would; the note
  // written into it is `note`. Closing the descriptor frees it.
  int hold_cpu_slot(const std::string& note) const {
    fs::create_directories(state / "locks");
    const fs::path slot = state / "locks" / ("0." + kilnet::slots::fsslots::slug("cpu") + ".lock");
    const int fd = ::open(slot.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return -1;
    if (::write(fd, note.data(), note.size()) != static_cast<ssize_t>(note.size())) return -1;
    return fd;
  }
  // The daemon started through a shell that first sets its descriptor limit.
  void start_daemon_with(const std::string& ulimit) {
    daemon_proc = start({"/bin/sh", "-c", ulimit + " && exec \"$0\" --serve", KILNET_BIN}, env(true), tmp.path(),
                        tmp.path() / "daemon.out", tmp.path() / "daemon.err");
    ASSERT_TRUE(eventually([&] { return connectable(state / "kilnet.sock"); }, 20s)) << daemon_log();
  }
  std::string daemon_log() const { return read_file(tmp.path() / "daemon.err"); }
  static int ended(Proc& p) {
    (void)eventually([&] { return p.poll().has_value(); }, 120s);
    return p.poll().value_or(-1);
  }
};

// A daemon short of descriptors (a soft limit of 64 that it raises, and a
// hard one of 64 that it cannot) with 120 clients queued behind lock-file
// builds: once those end, every client builds, on the daemon or on the lock
// files it is told to use, and never more than the capacity at once.
TEST_F(Exhaust, ADaemonShortOfDescriptorsDrainsItsQueue) {
  config("[local]\nslots = 2\n");
  constexpr int kClients = 120;
  for (const std::string ulimit : {"ulimit -Sn 64", "ulimit -n 64"}) {
    SCOPED_TRACE(ulimit);
    fs::remove(release_path());
    fs::remove(log_path());
    const std::string rel = release_path().string();
    Proc h1 = kilnet(1, false, {"b.sh", "cpu", "0", rel});
    Proc h2 = kilnet(2, false, {"b.sh", "cpu", "0", rel});
    ASSERT_TRUE(eventually([&] { return starts() == 2; })) << read_file(err(1)) << read_file(err(2));
    start_daemon_with(ulimit);
    std::vector<Proc> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(kilnet(100 + i, true, {"b.sh", "cpu", "0"}));
    // Every one of them waits, on the daemon or, refused, on a ticket.
    ASSERT_TRUE(eventually(
        [&] {
          size_t said = 0;
          for (int i = 0; i < kClients; ++i) said += read_file(err(100 + i)).find("queued #") != std::string::npos;
          return said == kClients;
        },
        120s));
    write_file(release_path(), "");
    EXPECT_EQ(ended(h1), 0);
    EXPECT_EQ(ended(h2), 0);
    size_t refused = 0;
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(ended(clients[i]), 0) << read_file(err(100 + i)) << daemon_log();
      refused += read_file(err(100 + i)).find("cannot accept connections") != std::string::npos;
    }
    EXPECT_EQ(starts(), kClients + 2u);
    EXPECT_EQ(peaks()["cpu"], 2) << read_file(log_path());
    // Raised to the hard limit, the daemon takes them all; held to 64, it
    // tells those it cannot take.
    if (ulimit == "ulimit -Sn 64")
      EXPECT_EQ(refused, 0u) << daemon_log();
    else
      EXPECT_GT(refused, 0u) << daemon_log();
    EXPECT_EQ(daemon_log().find("cannot count other holders"), std::string::npos) << daemon_log();
    EXPECT_EQ(tickets(), 0u);
    ::kill(daemon_proc.pid, SIGTERM);
    daemon_proc.wait();
  }
}

// A daemon whose address space is used up (`ulimit -v` reached while it
// serves a holder and two waiters, then more clients come): no allocation
// failure ends it, the granted build is not stopped, every client builds
// (on the daemon or, refused, on lock files) and never two at once.
TEST_F(Exhaust, ADaemonOutOfMemoryStopsNoBuildAndLives) {
  config("[local]\nslots = 1\n");
  start_daemon_with("true");
  const std::string rel = release_path().string();
  Proc holder = kilnet(1, true, {"b.sh", "cpu", "0", rel});
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << read_file(err(1)) << daemon_log();
  std::vector<Proc> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(kilnet(10 + i, true, {"b.sh", "cpu", "0"}));
    ASSERT_TRUE(eventually([&] { return read_file(err(10 + i)).find("queued #") != std::string::npos; }))
        << read_file(err(10 + i));
  }
  // Room for a little more than it has: no new thread's stack fits.
  const uint64_t have = vm_kib(daemon_proc.pid);
  ASSERT_GT(have, 0u);
  const rlimit rl{static_cast<rlim_t>((have + 2048) * 1024), static_cast<rlim_t>((have + 2048) * 1024)};
  ASSERT_EQ(::prlimit(daemon_proc.pid, RLIMIT_AS, &rl, nullptr), 0);
  for (int i = 2; i < 8; ++i) clients.push_back(kilnet(10 + i, true, {"b.sh", "cpu", "0"}));
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 2; i < 8; ++i)
          if (read_file(err(10 + i)).find("queued #") == std::string::npos) return false;
        return true;
      },
      120s));
  write_file(release_path(), "");
  EXPECT_EQ(ended(holder), 0) << read_file(err(1)) << daemon_log();
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(ended(clients[i]), 0) << read_file(err(10 + i)) << daemon_log();
  EXPECT_EQ(starts(), 9u);
  EXPECT_EQ(peaks()["cpu"], 1) << read_file(log_path());
  EXPECT_FALSE(daemon_proc.poll().has_value()) << daemon_log();
  EXPECT_EQ(daemon_log().find("internal error"), std::string::npos) << daemon_log();
  EXPECT_EQ(daemon_log().find("terminate"), std::string::npos) << daemon_log();
}

// A waiter that met a full disk waits without a ticket; once the disk has
// room it takes one, named by its first arrival, and so starts before the
// clients that came after it.
TEST_F(Exhaust, AWaiterThatMetAFullDiskKeepsItsArrivalOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  config("[local]\nslots = 1\n");
  fs::create_directories(state);
  if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=256k,nr_inodes=48,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{state};

  const std::string rel = release_path().string();
  Proc h = kilnet(1, false, {"b.sh", "cpu", "0", rel});
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << read_file(err(1));
  // Every block and every inode taken.
  const fs::path fill = state / "fill";
  fs::create_directories(fill);
  for (int i = 0;; ++i) {
    const int fd = ::open((fill / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  {
    const int fd = ::open((fill / "0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  Proc w = kilnet(2, false, {"b.sh", "cpu", "0"});
  ASSERT_TRUE(eventually([&] { return read_file(err(2)).find("cannot queue for a slot") != std::string::npos; }))
      << read_file(err(2));
  EXPECT_EQ(tickets(), 0u);
  fs::remove_all(fill);
  ASSERT_TRUE(eventually([&] { return tickets() == 1; })) << read_file(err(2));
  std::vector<Proc> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(kilnet(3 + i, false, {"b.sh", "cpu", "0"}));
    ASSERT_TRUE(eventually([&] { return tickets() == 2u + i; })) << read_file(err(3 + i));
  }
  write_file(release_path(), "");
  std::vector<pid_t> arrivals = {h.pid, w.pid};
  for (const auto& p : later) arrivals.push_back(p.pid);
  EXPECT_EQ(ended(h), 0);
  EXPECT_EQ(ended(w), 0) << read_file(err(2));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ended(later[i]), 0) << read_file(err(3 + i));
  EXPECT_EQ(start_clients(), arrivals) << read_file(log_path());
  EXPECT_EQ(peaks()["cpu"], 1) << read_file(log_path());
}

// A daemon grant whose lock-file slot is still taken (by a build the daemon
// did not see) waits for it with a ticket of its first arrival: lock-file
// clients that came later let it go first.
TEST_F(Exhaust, ADaemonGrantWaitingForItsLockFileSlotKeepsItsPlace) {
  config("[local]\nslots = 1\n");
  // A holder the daemon cannot read: it grants at once.
  const int held = hold_cpu_slot("not a note");
  ASSERT_GE(held, 0);
  start_daemon();
  Proc d = kilnet(1, true, {"b.sh", "cpu", "0"});
  ASSERT_TRUE(eventually([&] { return read_file(err(1)).find("waiting for a lock-file build") != std::string::npos; }))
      << read_file(err(1));
  ASSERT_TRUE(eventually([&] { return tickets() == 1; })) << read_file(err(1));
  const auto queued = kilnet::slots::FsSlots::in(state).queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front().pid, static_cast<uint32_t>(d.pid));
  std::vector<pid_t> arrivals = {d.pid};
  std::vector<Proc> later;
  for (int i = 0; i < 2; ++i) {
    later.push_back(kilnet(2 + i, false, {"b.sh", "cpu", "0"}));
    arrivals.push_back(later.back().pid);
    ASSERT_TRUE(eventually([&] { return tickets() == 2u + i; })) << read_file(err(2 + i));
  }
  ::close(held);
  EXPECT_EQ(ended(d), 0) << read_file(err(1));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ended(later[i]), 0) << read_file(err(2 + i));
  EXPECT_EQ(start_clients(), arrivals) << read_file(log_path());
  EXPECT_EQ(peaks()["cpu"], 1) << read_file(log_path());
}

// Ctrl-Z sent the moment the build's first line appears, again and again,
// on either road: the build stops with kilnet, keeps its slot, and goes on
// with it.
TEST_F(Exhaust, CtrlZTheMomentTheBuildStartsStopsTheBuildWithKilnet) {
  config("[local]\nslots = 1\n");
  const fs::path fifo = tmp.path() / "first-line";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string rel = release_path().string();
  const std::string build = "echo $$ > " + fifo.string() + "; while [ ! -e " + rel + " ]; do sleep 0.02; done";
  int n = 0;
  for (const bool daemon_road : {false, true}) {
    SCOPED_TRACE(daemon_road ? "daemon road" : "lock-file road");
    if (daemon_road) start_daemon();
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      fs::remove(release_path());
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ++n;
      Proc a = kilnet(n, daemon_road, {"sh", "-c", build});
      pollfd p{reader, POLLIN, 0};
      std::string line;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t got = ::read(reader, buf, sizeof buf);
        if (got > 0) line.append(buf, static_cast<size_t>(got));
      }
      ASSERT_NE(line.find('\n'), std::string::npos) << read_file(err(n));
      ASSERT_EQ(::kill(a.pid, SIGTSTP), 0);
      ::close(reader);
      const pid_t build_pid = std::atoi(line.c_str());
      const auto both_stopped = [&] { return stopped(a.pid) && group_stopped(build_pid); };
      bool ok = eventually(both_stopped, kilnet::test::kHandlersMayBeSkipped ? 10s : 30s);
      if (!ok && kilnet::test::kHandlersMayBeSkipped && !stopped(a.pid)) {
        ::kill(a.pid, SIGTSTP);
        ok = eventually(both_stopped, 30s);
      }
      ASSERT_TRUE(ok) << "kilnet " << (stopped(a.pid) ? "stopped" : "running") << ", build "
          << (group_stopped(build_pid) ? "stopped" : "running") << "\n"
          << read_file(err(n));
      EXPECT_EQ(kilnet::slots::FsSlots::in(state).holders().size(), 1u);
      ASSERT_EQ(::kill(a.pid, SIGCONT), 0);
      ASSERT_TRUE(eventually([&] { return !group_stopped(build_pid); }));
      write_file(release_path(), "");
      EXPECT_EQ(ended(a), 0) << read_file(err(n));
    }
  }
}

// A build that leaves a program holding its output (setsid, so not in the
// build's process group) gives its slot back once its group has ended: the
// next build starts while that output is still drained, and what the
// program writes meanwhile still reaches the first build's output.
TEST_F(Exhaust, ALeftoverHoldingTheOutputDoesNotHoldTheSlot) {
  config("[local]\nslots = 1\n");
  const std::string log = log_path().string();
  // The leftover waits (60 s at most) for the second build's start record,
  // says so on the first build's output and ends.
  const std::string leftover = "setsid sh -c 'i=0; while ! grep -q \"^S second\" " + log +
                               " 2>/dev/null && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); "
                               "done; echo the second build started' &";
  int n = 0;
  for (const bool daemon_road : {false, true}) {
    SCOPED_TRACE(daemon_road ? "daemon road" : "lock-file road");
    fs::remove(log_path());
    if (daemon_road) start_daemon();
    const std::string rel = release_path().string();
    fs::remove(release_path());
    Proc first = kilnet(++n, daemon_road, {"--json", "sh", "-c", "b.sh first 0 " + rel + "; " + leftover});
    const int first_n = n;
    ASSERT_TRUE(eventually([&] { return starts() == 1; })) << read_file(err(first_n));
    Proc second = kilnet(++n, daemon_road, {"b.sh", "second", "0"});
    const int second_n = n;
    ASSERT_TRUE(eventually([&] { return read_file(err(second_n)).find("queued #") != std::string::npos; }))
        << read_file(err(second_n));
    write_file(release_path(), "");
    EXPECT_EQ(ended(first), 0) << read_file(err(first_n));
    EXPECT_EQ(ended(second), 0) << read_file(err(second_n));
    EXPECT_NE(read_file(err(first_n)).find("the second build started"), std::string::npos) << read_file(err(first_n));
  }
}

}  // namespace
}  // namespace kilnet::test::roads
