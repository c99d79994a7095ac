// Output pump throughput: 1 GiB from `head -c` through spawn + pump into
// /dev/null, against the same bytes piped through `cat` to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "slots/exec.hpp"

using namespace kilnet::slots;

namespace {

constexpr uint64_t BYTES = 1ull << 30;
constexpr int ROUNDS = 5;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double reference() {
  auto r = exec::spawn(
      exec::Spec{.argv = {"/bin/sh", "-c", "head -c " + std::to_string(BYTES) + " /dev/zero | cat > /dev/null"}}, false);
  if (!r) {
    std::fprintf(stderr, "reference: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  double t0 = now_s();
  auto o = r->wait_watched();
  double t = now_s() - t0;
  if (!o || o->code != 0) std::exit(1);
  return t;
}

uint64_t chunks = 0;

double pumped(int devnull) {
  double t0 = now_s();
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
  double t = now_s() - t0;
  if (!o || o->code != 0 || got != BYTES) {
    std::fprintf(stderr, "pump: got %llu bytes\n", static_cast<unsigned long long>(got));
    std::exit(1);
  }
  return t;
}

}  // namespace

int main() {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  double best_ref = 1e9, best_pump = 1e9;
  uint64_t best_chunks = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    best_ref = std::min(best_ref, reference());
    chunks = 0;
    double t = pumped(devnull);
    if (t < best_pump) best_pump = t, best_chunks = chunks;
  }
  double gib = static_cast<double>(BYTES) / (1ull << 30);
  std::printf("pump 1 GiB, best of %d\n", ROUNDS);
  std::printf("  head | cat > /dev/null      %7.3f s  %6.2f GiB/s\n", best_ref, gib / best_ref);
  std::printf("  head through spawn+pump     %7.3f s  %6.2f GiB/s\n", best_pump, gib / best_pump);
  std::printf("  chunks delivered            %7llu (%.1f KiB on average)\n",
              static_cast<unsigned long long>(best_chunks), static_cast<double>(BYTES) / 1024.0 / static_cast<double>(best_chunks));
  std::printf("  ratio pump / cat            %7.2f\n", best_pump / best_ref);
  return 0;
}
