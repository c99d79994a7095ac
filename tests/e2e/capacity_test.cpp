// One capacity across the daemon and the lock files, and no build running
// on after its slot was given away: the kilnet executable, a real daemon,
// real clients killed with kill -9, a daemon killed or stopped.
#include "roads.hpp"

#include "slots/client.hpp"

namespace kilnet::test::roads {
namespace {

const std::string kGone = "gone\n";
// Prints "gone" or "alive" for the pid recorded in the file v.
const std::string kProbe = "v=$(cat v); s=$(sed -n 's/^.*) \\(.\\) .*/\\1/p' /proc/$v/stat 2>/dev/null); "
                           "case \"$s\" in ''|Z|X) echo gone;; *) echo alive;; esac";

using Capacity = Roads;

TEST_F(Capacity, DaemonGrantsCountOnTheLockFileRoad) {
  start_daemon();
  const std::string rel = release_path().string();
  Proc a = kilnet(1, true, {"b.sh", "cpu", "0", rel});
  Proc b = kilnet(2, true, {"b.sh", "cpu", "0", rel});
  ASSERT_TRUE(eventually([&] { return starts() == 2; })) << read_file(err(1)) << read_file(err(2));
  Proc c = kilnet(3, false, {"b.sh", "cpu", "0"});
  ASSERT_TRUE(eventually([&] { return tickets() == 1; }));  // waiting behind the daemon's builds
  write_file(release_path(), "");
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(c.wait(), 0) << read_file(err(3));
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(peaks()["cpu"], 2) << read_file(log_path());
}

// A daemon killed (its waiters fall back to lock files) or stopped (new
// clients fall back after their greeting times out): the builds it granted
// still count.
TEST_F(Capacity, BuildsOfADeadOrStoppedDaemonStillCount) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(sig == SIGKILL ? "daemon killed" : "daemon stopped");
    fs::remove(release_path());
    fs::remove(log_path());
    start_daemon();
    const std::string rel = release_path().string();
    Proc a = kilnet(1, true, {"b.sh", "cpu", "0", rel});
    Proc b = kilnet(2, true, {"b.sh", "cpu", "0", rel});
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    Proc c;
    if (sig == SIGKILL) {
      c = kilnet(3, true, {"b.sh", "cpu", "0"});
      ASSERT_TRUE(eventually([&] {
        auto s = kilnet::slots::client::status_at(state / "kilnet.sock", state);
        return s && s->queued.size() == 1;
      }));
      kill_daemon();
    } else {
      ::kill(daemon_proc.pid, SIGSTOP);
      c = kilnet(3, true, {"b.sh", "cpu", "0"});
    }
    ASSERT_TRUE(eventually([&] { return tickets() == 1; }, 30s)) << read_file(err(3));
    if (sig == SIGKILL) {
      // A daemon started now counts the two builds once, whichever way it learns of them.
      start_daemon();
      ASSERT_TRUE(eventually([&] {
        auto s = kilnet::slots::client::status_at(state / "kilnet.sock", state);
        return s && !s->resources.empty() && s->resources[0].busy == 2 && s->running.size() == 2;
      }));
      auto s = kilnet::slots::client::status_at(state / "kilnet.sock", state);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->resources[0].key, "cpu");
      EXPECT_EQ(s->resources[0].busy, 2u);
    }
    write_file(release_path(), "");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(c.wait(), 0) << read_file(err(3));
    EXPECT_EQ(starts(), 3u);
    EXPECT_EQ(peaks()["cpu"], 2) << read_file(log_path());
    ::kill(daemon_proc.pid, SIGCONT);
    ::kill(daemon_proc.pid, SIGTERM);
    daemon_proc.wait();
  }
}

// kill -9 of a client whose build ignores SIGTERM and left a grandchild:
// the next build starts only once both are gone.
TEST_F(Capacity, AKilledClientsBuildIsGoneBeforeTheNextStarts) {
  config("[local]\nslots = 1\n");
  for (bool daemon_road : {false, true}) {
    SCOPED_TRACE(daemon_road ? "daemon" : "lock files");
    if (daemon_road) start_daemon();
    fs::remove(tmp.path() / "w" / "v");
    Proc first = kilnet(10, daemon_road, {"sh", "-c", "trap '' TERM; sleep 300 & echo $! > v; wait"});
    ASSERT_TRUE(eventually([&] { return !read_file(tmp.path() / "w" / "v").empty(); })) << read_file(err(10));
    const pid_t victim = std::stoi(read_file(tmp.path() / "w" / "v"));
    ::kill(first.pid, SIGKILL);
    first.wait();
    ASSERT_TRUE(running(victim));

    Proc next = kilnet(11, daemon_road, {"sh", "-c", kProbe});
    EXPECT_EQ(next.wait(), 0) << read_file(err(11));
    EXPECT_EQ(read_file(out(11)), kGone) << read_file(err(11));
    ::kill(victim, SIGKILL);
  }
}

// A lock-file client killed while its build runs on, then only daemon
// clients: the daemon's next client takes the free slot file and stops that
// build before its own starts, instead of everyone waiting for it to end.
TEST_F(Capacity, AKilledLockFileClientsBuildDoesNotHoldDaemonClientsBack) {
  config("[local]\nslots = 1\n");
  Proc first = kilnet(30, false, {"sh", "-c", "trap '' TERM; sleep 300 & echo $! > v; wait"});
  ASSERT_TRUE(eventually([&] { return !read_file(tmp.path() / "w" / "v").empty(); })) << read_file(err(30));
  const pid_t victim = std::stoi(read_file(tmp.path() / "w" / "v"));
  ::kill(first.pid, SIGKILL);
  first.wait();
  ASSERT_TRUE(running(victim));
  start_daemon();
  Proc next = kilnet(31, true, {"sh", "-c", kProbe}, {"KILNET_TIMEOUT=60"});
  EXPECT_EQ(next.wait(), 0) << read_file(err(31));
  EXPECT_EQ(read_file(out(31)), kGone) << read_file(err(31));
  ::kill(victim, SIGKILL);
}

// What a build deliberately leaves running (a server started in the
// background) neither keeps the slot nor is stopped by the next build.
TEST_F(Capacity, ABackgroundProcessLeftBehindKeepsNoSlot) {
  config("[local]\nslots = 1\n");
  for (bool daemon_road : {false, true}) {
    SCOPED_TRACE(daemon_road ? "daemon" : "lock files");
    if (daemon_road) start_daemon();
    Proc first = kilnet(20, daemon_road, {"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $! > v"});
    EXPECT_EQ(first.wait(), 0) << read_file(err(20));
    const pid_t bg = std::stoi(read_file(tmp.path() / "w" / "v"));
    Proc next = kilnet(21, daemon_road, {"true"}, {"KILNET_TIMEOUT=20"});
    EXPECT_EQ(next.wait(), 0) << read_file(err(21));
    EXPECT_TRUE(running(bg));
    ::kill(bg, SIGKILL);
  }
}

// SIGTERM to kilnet reaches the whole build, not only its first process.
TEST_F(Capacity, SigtermReachesTheWholeBuild) {
  Proc k = kilnet(30, false, {"sh", "-c", "sleep 300 & echo $! > v; wait"});
  ASSERT_TRUE(eventually([&] { return !read_file(tmp.path() / "w" / "v").empty(); }));
  const pid_t grandchild = std::stoi(read_file(tmp.path() / "w" / "v"));
  ::kill(k.pid, SIGTERM);
  EXPECT_EQ(k.wait(), 143);
  EXPECT_TRUE(eventually([&] { return !running(grandchild); }, 10s));
  ::kill(grandchild, SIGKILL);
}

// One slot, clients alternately on each road, each started only once the
// one before it waits: they are served in the order they came, whichever
// road each took. With the daemon killed while clients wait on both roads,
// its queued clients' places go with it: the lock-file waiters are served.
TEST_F(Capacity, FirstComeFirstServedAcrossBothRoads) {
  config("[local]\nslots = 1\n");
  start_daemon();
  const std::string rel = release_path().string();
  Proc holder = kilnet(40, true, {"b.sh", "hold", "0", rel});
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << read_file(err(40));
  const int n = 6;
  std::vector<Proc> clients;
  for (int i = 0; i < n; ++i) {
    const bool daemon_road = i % 2 == 0;
    clients.push_back(kilnet(41 + i, daemon_road, {"b.sh", "c" + std::to_string(i), "0"}, {"KILNET_TIMEOUT=120"}));
    // Both roads' waiters hold a ticket in the one queue.
    ASSERT_TRUE(eventually([&] { return tickets() == static_cast<size_t>(i + 1); }, 20s))
        << i << ": " << read_file(err(41 + i));
  }
  write_file(release_path(), "");
  EXPECT_EQ(holder.wait(), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(clients[i].wait(), 0) << read_file(err(41 + i));
  std::vector<std::string> order, want;
  for (const auto& e : entries())
    if (e.kind == 'S' && e.key != "hold") order.push_back(e.key);
  for (int i = 0; i < n; ++i) want.push_back("c" + std::to_string(i));
  EXPECT_EQ(order, want) << read_file(log_path());
  EXPECT_EQ(tickets(), 0u);

  // The daemon dies with a client queued behind a lock-file waiter and
  // one ahead of it: no ticket of its clients holds the lock-file road.
  fs::remove(release_path());
  Proc h2 = kilnet(50, false, {"b.sh", "hold2", "0", rel});
  ASSERT_TRUE(eventually([&] { return starts() == static_cast<size_t>(n + 2); })) << read_file(err(50));
  // The daemon has counted that holder (a request meanwhile would be
  // granted and then wait for its slot file, outside either queue).
  ASSERT_TRUE(eventually([&] {
    auto s = kilnet::slots::client::status_at(state / "kilnet.sock", state);
    return s && !s->resources.empty() && s->resources.front().busy == 1;
  }));
  Proc d1 = kilnet(51, true, {"b.sh", "d1", "0"}, {"KILNET_TIMEOUT=120"});
  ASSERT_TRUE(eventually([&] { return tickets() == 1; }, 20s)) << read_file(err(51));
  Proc l1 = kilnet(52, false, {"b.sh", "l1", "0"}, {"KILNET_TIMEOUT=120"});
  ASSERT_TRUE(eventually([&] { return tickets() == 2; }, 20s)) << read_file(err(52));
  kill_daemon();
  write_file(release_path(), "");
  EXPECT_EQ(h2.wait(), 0);
  EXPECT_EQ(l1.wait(), 0) << read_file(err(52));
  EXPECT_EQ(d1.wait(), 0) << read_file(err(51));
  EXPECT_EQ(starts(), static_cast<size_t>(n + 4)) << read_file(log_path());
  EXPECT_EQ(tickets(), 0u);
}

// The older tool's holders folder is writable by whoever shares it: a
// build of ours whose entry was renamed there still counts once, as that
// build, on either road. With two slots, a second build starts beside it.
TEST_F(Capacity, ABuildWhoseLegacyEntryWasRenamedCountsOnce) {
  const fs::path holders = tmp.path() / "legacy" / "kilnet-build.holders.d";
  int n = 0;
  for (const bool daemon_road : {false, true}) {
    SCOPED_TRACE(daemon_road ? "daemon road" : "lock-file road");
    fs::remove(release_path());
    if (daemon_road) start_daemon();
    const std::string rel = release_path().string();
    const size_t before = starts();
    Proc first = kilnet(++n, daemon_road, {"b.sh", "cpu", "0", rel});
    ASSERT_TRUE(eventually([&] { return starts() == before + 1; })) << read_file(err(n));
    const fs::path own = holders / ("kn." + std::to_string(first.pid));
    ASSERT_TRUE(eventually([&] { return fs::exists(own / "info"); })) << read_file(err(n));
    fs::rename(own, holders / ("renamed-" + std::to_string(n)));
    // Counted twice, it would wait for the first and time out.
    Proc second = kilnet(++n, daemon_road, {"b.sh", "cpu", "0"}, {"KILNET_TIMEOUT=120"});
    EXPECT_EQ(second.wait(), 0) << read_file(err(n));
    write_file(release_path(), "");
    EXPECT_EQ(first.wait(), 0) << read_file(err(n - 1));
    EXPECT_EQ(peaks()["cpu"], 2) << read_file(log_path());
  }
}

}  // namespace
}  // namespace kilnet::test::roads
