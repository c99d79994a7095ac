// Lock-file slots: the cost of an uncontended acquire and release against
// flock(1) on one file, and the latency from one holder's release to the next
// waiter's grant with 10, 50 and 200 waiting processes, against processes
// blocked in flock(2) on one file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.hpp"
#include "util/time.hpp"

#include "platform/environment.hpp"
#include "slots/fsslots.hpp"

using namespace kilnet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double us_since(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

fs::path make_temp() {
  char tmpl[] = "/tmp/kn.XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

proto::AcquireReq cpu_request(const std::string& label) {
  proto::AcquireReq r;
  r.pid = static_cast<uint32_t>(::getpid());
  r.label = label;
  r.cwd = "/tmp";
  r.command = "bench " + label;
  r.resources = {{"cpu", std::nullopt}};
  r.enqueued_at_ms = util::now_ms();
  return r;
}

const slots::CapacityFn kCap1 = [](const proto::ResourceReq&) { return 1u; };
const slots::ForeignFn kNoForeign = [](const std::string&) { return 0u; };

bool acquire_release(const slots::FsSlots& s, std::chrono::milliseconds limit) {
  auto g = s.acquire(cpu_request("u"), kCap1, kNoForeign, limit, nullptr);
  return g.has_value();
}

int run_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), kilnet::platform::environment()) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void uncontended() {
  const fs::path dir = make_temp();
  const auto s = slots::FsSlots::in(dir / "state");
  const fs::path plain = dir / "plain.lock";
  std::printf("uncontended acquire + release of one slot (\"cpu\", capacity 1)\n");

  for (int i = 0; i < 50; ++i) acquire_release(s, std::chrono::milliseconds(0));
  const int n = 3000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!acquire_release(s, std::chrono::milliseconds(0))) {
      std::printf("  acquire failed\n");
      return;
    }
  }
  const double in_proc = us_since(t0, n);

  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const int fd = ::open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
    ::close(fd);
  }
  const double floor = us_since(t0, n);

  const int np = 300;
  t0 = Clock::now();
  for (int i = 0; i < np; ++i) {
    const pid_t p = ::fork();
    if (p == 0) _exit(acquire_release(s, std::chrono::milliseconds(0)) ? 0 : 1);
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  const double forked = us_since(t0, np);

  t0 = Clock::now();
  for (int i = 0; i < np; ++i) run_wait({"flock", "-x", plain.string(), "true"});
  const double flock1 = us_since(t0, np);

  t0 = Clock::now();
  for (int i = 0; i < np; ++i) run_wait({"true"});
  const double true1 = us_since(t0, np);

  std::printf("  FsSlots::acquire + drop, in process      %9.1f us\n", in_proc);
  std::printf("  open + flock + close, in process (floor) %9.1f us\n", floor);
  std::printf("  fork + acquire + drop + exit             %9.1f us\n", forked);
  std::printf("  flock(1) -x <file> true                  %9.1f us\n", flock1);
  std::printf("  true (process start alone)               %9.1f us\n", true1);
  std::printf("  ratio in-process acquire / flock(1): %.3f;  fork+acquire / flock(1): %.3f\n", in_proc / flock1,
              forked / flock1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

struct Handoffs {
  std::vector<double> latency_ms;  // each grant after the release before it
  double child_cpu_per_s = 0;      // CPU seconds the waiters used per second of wall time
};

// N child processes queue for one slot while the parent holds it; then the
// parent lets go and every holder keeps the slot for `hold` before letting
// go in turn. `take` blocks until the slot is held and returns a guard that
// frees it when destroyed.
// With `stagger`, waiter i starts i/N of a pass (250 ms) after the first, so
// their polling phases spread out as those of builds started by hand do.
template <class Take, class Queued>
Handoffs handoffs(int waiters, int measure, std::chrono::milliseconds hold, bool stagger, Take take,
                  Queued queued) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::abort();
  auto first = take();
  std::vector<pid_t> kids;
  for (int i = 0; i < waiters; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::close(pipefd[0]);
      // The parent's slot came along through fork; the lock is only freed
      // once every copy of its descriptor is closed.
      first.reset();
      if (stagger) std::this_thread::sleep_for(std::chrono::microseconds(250'000LL * i / waiters));
      auto g = take();
      char line[64];
      int len = std::snprintf(line, sizeof line, "g %llu\n", static_cast<unsigned long long>(mono_ns()));
      if (::write(pipefd[1], line, len) != len) _exit(2);
      std::this_thread::sleep_for(hold);
      len = std::snprintf(line, sizeof line, "r %llu\n", static_cast<unsigned long long>(mono_ns()));
      if (::write(pipefd[1], line, len) != len) _exit(2);
      g.reset();  // the slot is free from here
      _exit(0);
    }
    kids.push_back(p);
  }
  ::close(pipefd[1]);
  // Everybody waits before the first release.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!queued(waiters) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto wall0 = Clock::now();
  uint64_t last_release = mono_ns();
  first.reset();

  Handoffs h;
  std::string buf;
  while (static_cast<int>(h.latency_ms.size()) < measure) {
    char b[4096];
    const ssize_t n = ::read(pipefd[0], b, sizeof b);
    if (n <= 0) break;
    buf.append(b, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      const std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      const uint64_t t = std::stoull(l.substr(2));
      if (l[0] == 'g') h.latency_ms.push_back((t - last_release) / 1e6);
      else last_release = t;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  for (pid_t p : kids) ::kill(p, SIGKILL);
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  ::close(pipefd[0]);
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  const double cpu = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
  h.child_cpu_per_s = cpu / wall;
  return h;
}

struct Stats {
  double mean, p50, p90, max;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {sum / v.size(), v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

void release_to_grant() {
  std::printf("\nrelease-to-next-grant latency, one slot, each holder keeps it 10 ms\n");
  const auto hold = std::chrono::milliseconds(10);
  for (int n : {10, 50, 200}) {
    const int measure = std::min(n, 30);
    const fs::path dir = make_temp();
    const auto s = slots::FsSlots::in(dir / "state");
    // Freed as a build frees it (release: an empty note, unlocked, closed);
    // a forked copy of another process's grant is only closed.
    auto take_slot = [&] {
      auto g = s.acquire(cpu_request("w"), kCap1, kNoForeign, std::chrono::hours(1), nullptr);
      if (!g) _exit(3);
      const pid_t owner = ::getpid();
      auto free_it = [owner](slots::FsGrant* p) {
        if (::getpid() == owner) slots::fsslots::release(*p);
        delete p;
      };
      return std::unique_ptr<slots::FsGrant, std::function<void(slots::FsGrant*)>>(
          new slots::FsGrant(std::move(*g)), free_it);
    };
    auto queued = [&](int w) { return static_cast<int>(s.queued().size()) >= w; };
    auto aligned = handoffs(n, measure, hold, false, take_slot, queued);
    auto staggered = handoffs(n, measure, hold, true, take_slot, queued);

    const fs::path plain = dir / "plain.lock";
    auto take_flock = [&] {
      auto fd = std::make_unique<kilnet::util::Fd>(::open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ::flock(fd->get(), LOCK_EX);
      return fd;
    };
    // Blocked flock(2) waiters cannot be counted from outside; give them time to block.
    auto settle = Clock::now() + std::chrono::milliseconds(300 + 5 * n);
    auto ref = handoffs(n, measure, hold, false, take_flock, [&](int) { return Clock::now() >= settle; });

    const Stats a = stats(aligned.latency_ms), st = stats(staggered.latency_ms), b = stats(ref.latency_ms);
    std::printf("  %3d waiters (%d handoffs)\n", n, measure);
    std::printf("    lock files, started together: mean %7.2f ms  p50 %7.2f  p90 %7.2f  max %7.2f  waiters' CPU %.2f cores\n",
                a.mean, a.p50, a.p90, a.max, aligned.child_cpu_per_s);
    std::printf("    lock files, staggered starts: mean %7.2f ms  p50 %7.2f  p90 %7.2f  max %7.2f  waiters' CPU %.2f cores\n",
                st.mean, st.p50, st.p90, st.max, staggered.child_cpu_per_s);
    std::printf("    flock(2), blocked waiters   : mean %7.3f ms  p50 %7.3f  p90 %7.3f  max %7.3f\n", b.mean, b.p50,
                b.p90, b.max);
    std::printf("    ratio of means to flock(2)  : %.0f together, %.0f staggered\n", b.mean > 0 ? a.mean / b.mean : 0.0,
                b.mean > 0 ? st.mean / b.mean : 0.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uncontended();
  release_to_grant();
  return 0;
}
