// Reclaim time after kill -9 of a client that holds the only slot: from the
// kill until the build waiting behind it starts, through the daemon and
// through lock files, against flock(1) handing its lock to a waiter when
// its holder is killed (`flock -o`, whose command keeps running: flock
// stops nothing, kilnet stops the killed client's build before the next
// one starts). Median and slowest of the trials, and the ratio to flock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "support.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (!read_file(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  std::vector<std::string> env = kilnet_env(dir);
  std::ofstream(dir / "config.toml") << "[local]\nslots = 1\n";
  std::vector<std::string> no_daemon = env;
  no_daemon.push_back("KILNET_NO_DAEMON=1");
  pid_t daemon = -1;

  const std::string held = (dir / "held").string(), started = (dir / "started").string();
  const std::string hold_cmd = "echo $$ > " + held + "; exec sleep 300";
  const std::string start_cmd = "date +%s%N > " + started;
  const std::string lock = (dir / "flock.lock").string();

  struct Road {
    std::string name;
    std::vector<std::string> prefix;
    const std::vector<std::string>* env;
  };
  std::vector<Road> roads = {
      {"flock -o <file> (holder killed)", {"flock", "-o", lock}, &env},
      {"kilnet, lock files", {KILNET_BIN}, &no_daemon},
      {"kilnet, daemon", {KILNET_BIN}, &env},
  };
  std::map<std::string, std::vector<double>> ms;
  for (const auto& road : roads) {
    if (road.name == "kilnet, daemon") daemon = start_daemon(dir, env);
    for (int t = 0; t < trials; ++t) {
      fs::remove(held);
      fs::remove(started);
      auto argv_of = [&](const std::string& cmd) {
        auto a = road.prefix;
        a.insert(a.end(), {"sh", "-c", cmd});
        return a;
      };
      int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      pid_t holder = spawn(argv_of(hold_cmd), *road.env, Stdio{.out_fd = devnull});
      if (!wait_for_file(held, std::chrono::seconds(20))) return 1;
      const pid_t build = std::atoi(read_file(held).c_str());
      pid_t waiter = spawn(argv_of(start_cmd), *road.env, Stdio{.out_fd = devnull});
      ::close(devnull);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // queued behind the holder
      const uint64_t killed = realtime_ns();
      ::kill(holder, SIGKILL);
      wait_code(holder);
      if (wait_code(waiter) != 0) {
        std::fprintf(stderr, "%s: the waiting build failed\n", road.name.c_str());
        return 1;
      }
      const uint64_t at = std::strtoull(read_file(started).c_str(), nullptr, 10);
      ms[road.name].push_back(at > killed ? static_cast<double>(at - killed) / 1e6 : 0);
      ::kill(build, SIGKILL);  // flock's command runs on; kilnet's is gone already
    }
  }
  stop_daemon(daemon);

  std::printf("reclaim after kill -9 of the holding client, %d trials (ms from the kill to the next build's start)\n",
              trials);
  double ref = 0;
  for (const auto& road : roads) {
    auto v = ms[road.name];
    std::sort(v.begin(), v.end());
    const double med = v[v.size() / 2], worst = v.back();
    if (ref == 0) ref = med;
    std::printf("  %-34s median %8.1f ms   slowest %8.1f ms   x%.1f of flock\n", road.name.c_str(), med, worst,
                med / ref);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
