// Output pump throughput: 1 GiB from `head -c` through spawn + pump into
// /dev/null, against the same bytes piped through `cat` to /dev/null.
// Wall time is noisy on a shared machine; the CPU time of all processes
// involved (head, cat or the pump's threads) is the steadier figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/exec.hpp"

using namespace kilnet;
using namespace kilnet::exec;

namespace {

constexpr uint64_t BYTES = 1ull << 30;
constexpr int ROUNDS = 5;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of this process and of its reaped children so far.
double cpu_s() {
  double t = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    t += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return t;
}

struct Times {
  double wall = 0, cpu = 0;
};

void reference() {
  auto r = exec::spawn(
      exec::Spec{.argv = {"/bin/sh", "-c", "head -c " + std::to_string(BYTES) + " /dev/zero | cat > /dev/null"}}, false);
  if (!r) {
    std::fprintf(stderr, "reference: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  auto o = r->wait_watched();
  if (!o || o->code != 0) std::exit(1);
}

uint64_t chunks = 0;

void pumped(int devnull) {
  auto r = exec::spawn(exec::Spec{.argv = {"head", "-c", std::to_string(BYTES), "/dev/zero"}}, true);
  if (!r) {
    std::fprintf(stderr, "pump: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  uint64_t got = 0;
  auto o = r->pump([&](uint8_t, std::string_view b) {
    got += b.size();
    ++chunks;
    (void)!::write(devnull, b.data(), b.size());
  });
  if (!o || o->code != 0 || got != BYTES) {
    std::fprintf(stderr, "pump: got %llu bytes\n", static_cast<unsigned long long>(got));
    std::exit(1);
  }
}

template <class F>
Times timed(F f) {
  double w = now_s(), c = cpu_s();
  f();  // the child is reaped when f returns, so its CPU time is counted
  return {now_s() - w, cpu_s() - c};
}

}  // namespace

int main() {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Times ref{1e9, 1e9}, pump{1e9, 1e9};
  uint64_t best_chunks = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    auto a = timed(reference);
    ref.wall = std::min(ref.wall, a.wall);
    ref.cpu = std::min(ref.cpu, a.cpu);
    chunks = 0;
    auto b = timed([&] { pumped(devnull); });
    if (b.wall < pump.wall) pump.wall = b.wall, best_chunks = chunks;
    pump.cpu = std::min(pump.cpu, b.cpu);
  }
  double gib = static_cast<double>(BYTES) / (1ull << 30);
  std::printf("pump 1 GiB, best of %d\n", ROUNDS);
  std::printf("  head | cat > /dev/null      %7.3f s  %6.2f GiB/s  cpu %6.3f s\n", ref.wall, gib / ref.wall, ref.cpu);
  std::printf("  head through spawn+pump     %7.3f s  %6.2f GiB/s  cpu %6.3f s\n", pump.wall, gib / pump.wall, pump.cpu);
  std::printf("  chunks delivered            %7llu (%.1f KiB on average)\n",
              static_cast<unsigned long long>(best_chunks),
              static_cast<double>(BYTES) / 1024.0 / static_cast<double>(best_chunks));
  std::printf("  ratio pump / cat            wall %5.2f  cpu %5.2f\n", pump.wall / ref.wall, pump.cpu / ref.cpu);
  return 0;
}
