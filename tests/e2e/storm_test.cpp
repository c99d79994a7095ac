// A randomised storm over both roads: a few hundred short builds through the
// daemon and through lock files, clients killed with SIGKILL, SIGTERM and
// SIGINT at random moments (long builds always, once they run), the daemon
// killed with SIGKILL and restarted twice, and a named lock with a capacity
// of its own. Whatever happens, no key ever has more builds running than its
// capacity, no build outlives the storm, no waiter is stuck and nothing is
// left in either queue.
#include "roads.hpp"

#include <random>
#include <functional>
#include <set>

#include "slots/client.hpp"

namespace kilnet::test::roads {
namespace {

using Storm = Roads;

struct Client {
  Proc proc;
  bool long_build = false;
  int fate = 0;  // signal to send, 0 for none
  std::chrono::steady_clock::time_point due;
  bool sent = false;
};

// What each build still running is, and what its client said.
std::string describe(const Roads& r, const std::vector<Entry>& log, const std::vector<pid_t>& left,
                     const std::function<fs::path(int)>& err_of, const std::map<pid_t, int>& client_n) {
  std::string out;
  for (pid_t b : left) {
    out += "build " + std::to_string(b) + ":";
    for (const auto& e : log) {
      if (e.pid != b || e.kind != 'S') continue;
      out += " key " + e.key + " client " + std::to_string(e.client);
      if (auto it = client_n.find(e.client); it != client_n.end()) out += "\n" + read_file(err_of(it->second));
    }
    out += "\n";
  }
  (void)r;
  return out;
}

TEST_F(Storm, CapacityHoldsThroughKillsAndDaemonRestarts) {
  constexpr int kCpuCap = 3, kDbCap = 2, kTotal = 240, kLive = 16;
  config("[local]\nslots = 3\n\n[resources]\n\"lock:db\" = 2\n");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  start_daemon();

  std::vector<Client> live;
  std::vector<int> codes;
  std::set<pid_t> signalled;
  std::map<pid_t, int> sent_signal;
  std::map<pid_t, int> client_n;  // client pid -> its output files' number
  auto left_running = [&] {
    std::string what = describe(*this, entries(), builds(), [&](int n) { return err(n); }, client_n);
    for (pid_t b : builds())
      for (const auto& e : entries())
        if (e.pid == b && e.kind == 'S' && sent_signal.count(e.client))
          what += "client " + std::to_string(e.client) + " got signal " + std::to_string(sent_signal[e.client]) + "\n";
    std::error_code ec;
    for (fs::directory_iterator it(state / "locks", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      what += it->path().filename().string() + ": " + read_file(it->path()) + "\n";
    for (pid_t b : builds()) what += "stat " + read_file("/proc/" + std::to_string(b) + "/stat") + "\n";
    return what;
  };
  int launched = 0, restarts = 0;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while ((launched < kTotal || !live.empty()) && std::chrono::steady_clock::now() < deadline) {
    if (restarts < 2 && launched >= (restarts + 1) * kTotal / 3) {
      kill_daemon();
      start_daemon();
      ++restarts;
    }
    while (launched < kTotal && static_cast<int>(live.size()) < kLive) {
      Client c;
      const bool db = chance(20);
      const bool via_daemon = chance(50);
      c.long_build = chance(8);
      const char* secs = c.long_build ? "30" : (chance(50) ? "0.02" : "0.1");
      std::vector<std::string> args = db ? std::vector<std::string>{"--lock", "db", "b.sh", "db", secs}
                                         : std::vector<std::string>{"b.sh", "cpu", secs};
      if (c.long_build) {
        c.fate = chance(65) ? SIGKILL : SIGTERM;
      } else if (chance(12)) {
        const int sigs[] = {SIGKILL, SIGTERM, SIGINT};
        c.fate = sigs[rng() % 3];
        c.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 400);
      }
      const int n = 1000 + launched++;
      c.proc = kilnet(n, via_daemon, args, {"KILNET_TIMEOUT=100"});
      client_n[c.proc.pid] = n;
      live.push_back(std::move(c));
    }

    std::set<pid_t> running_clients;
    for (const auto& e : entries())
      if (e.kind == 'S') running_clients.insert(e.client);
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : live) {
      if (c.fate == 0 || c.sent) continue;
      // A long build's client is stopped once its build runs; others at their moment.
      if (c.long_build ? running_clients.count(c.proc.pid) > 0 : now >= c.due) {
        ::kill(c.proc.pid, c.fate);
        signalled.insert(c.proc.pid);
        sent_signal[c.proc.pid] = c.fate;
        c.sent = true;
      }
    }
    for (auto it = live.begin(); it != live.end();) {
      const pid_t pid = it->proc.pid;
      if (auto code = it->proc.poll()) {
        if (!signalled.count(pid)) {
          EXPECT_EQ(*code, 0) << "client " << pid;
        }
        EXPECT_NE(*code, 75) << "client " << pid << " timed out waiting";
        codes.push_back(*code);
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(live.empty()) << live.size() << " clients stuck";
  EXPECT_EQ(restarts, 2);

  // Every slot file is taken once more, all at once: a build left running
  // by a killed lock-file client is stopped by the next holder of its slot.
  fs::remove(release_path());
  std::vector<Proc> drain;
  for (int i = 0; i < kCpuCap; ++i) drain.push_back(kilnet(5000 + i, false, {"b.sh", "cpu", "0", release_path()}));
  for (int i = 0; i < kDbCap; ++i)
    drain.push_back(kilnet(5100 + i, false, {"--lock", "db", "b.sh", "db", "0", release_path()}));
  std::set<pid_t> drain_pids;
  for (const auto& p : drain) drain_pids.insert(p.pid);
  auto drained = [&] {
    size_t n = 0;
    for (const auto& e : entries()) n += e.kind == 'S' && drain_pids.count(e.client);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return drained() == drain.size(); }, 60s)) << drained() << " drain builds running";
  write_file(release_path(), "");
  for (auto& p : drain) EXPECT_EQ(p.wait(), 0);

  // For a key over its capacity: the builds started and not ended when it
  // was seen, with what their clients said and the signals they got.
  auto over = [&](const std::string& key, int cap) {
    std::string what;
    auto log = entries();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].kind != 'S' || log[i].key != key || log[i].running <= cap) continue;
      std::map<pid_t, pid_t> open;  // build -> client
      for (size_t j = 0; j <= i; ++j) {
        if (log[j].key != key) continue;
        if (log[j].kind == 'S') open[log[j].pid] = log[j].client;
        else open.erase(log[j].pid);
      }
      for (const auto& [b, c] : open) {
        what += "build " + std::to_string(b) + " of client " + std::to_string(c);
        if (sent_signal.count(c)) what += " (signal " + std::to_string(sent_signal[c]) + ")";
        if (client_n.count(c)) what += ":\n" + read_file(err(client_n[c]));
        what += "\n";
      }
      break;
    }
    return what;
  };
  auto p = peaks();
  EXPECT_LE(p["cpu"], kCpuCap) << over("cpu", kCpuCap);
  EXPECT_LE(p["db"], kDbCap) << over("db", kDbCap);
  EXPECT_GT(p["cpu"], 0);
  EXPECT_GT(p["db"], 0);
  // No build outlives the storm, and nothing waits any more.
  EXPECT_TRUE(eventually([&] { return builds().empty(); }, 20s)) << left_running();
  EXPECT_EQ(tickets(), 0u);
  ASSERT_TRUE(eventually([&] {
    auto s = kilnet::slots::client::status_at(state / "kilnet.sock", state);
    return s && s->running.empty() && s->queued.empty() && s->following.empty();
  }, 20s));
  EXPECT_EQ(codes.size(), static_cast<size_t>(kTotal));
}

}  // namespace
}  // namespace kilnet::test::roads
