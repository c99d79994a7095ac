/*
 * Builds job ids from the clock, the process id and a hash of a seed that also holds a per-process
 * counter, and counts the processors this process may use.
 */
#include "config/machine.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/cpus.hpp"
#include "proto/hash.hpp"
#include "util/time.hpp"

namespace kilnet::config {

namespace {

// Shared by all threads, so two ids made in the same millisecond still hash different seeds.
std::atomic<uint64_t> job_counter{0};

// Digits come out lowest first and are then reversed: 71 gives 'z', then '1', so "1z".
std::string base36(uint64_t v) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back(digits[v % 36]);
    v /= 36;
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace

std::string new_job_id() {
  uint64_t ms = util::now_ms();
  uint64_t n = job_counter.fetch_add(1, std::memory_order_relaxed);
  auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string seed = fmt::format("{}-{}-{}-{}", ms, ::getpid(), n, mono);
  std::string digest = proto::blake3_hex(seed);
  return fmt::format("k{}-{}-{}", base36(ms), ::getpid(), digest.substr(0, 4));
}

// hardware_concurrency may report 0, hence the fallback to 1.
uint32_t available_cores() {
  if (auto n = platform::cpus_allowed()) return *n;
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace kilnet::config
