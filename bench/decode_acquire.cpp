// Decode rate of a typical `acquire` message, with nlohmann's DOM parse of
// the same text (which checks far less) as the reference.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "proto/frame.hpp"

using namespace kilnet::proto;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double rate(F&& f) {  // calls per second over about one second
  long n = 0;
  const auto t0 = Clock::now();
  double s = 0;
  do {
    for (int i = 0; i < 1000; ++i) f();
    n += 1000;
    s = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (s < 1.0);
  return n / s;
}

}  // namespace

int main() {
  const ToDaemon msg = to_daemon::Acquire{AcquireReq{
      .pid = 48213,
      .label = "~/src/kilnet/app",
      .cwd = "/Users/dev/src/kilnet/app",
      .command = "cargo build --release --workspace",
      .resources = {{"cpu", std::nullopt}, {"cargo-target:/Users/dev/src/kilnet/target", std::nullopt}},
      .coalesce_key = "7c1f0a9e3b5d2468ace0f1b2c3d4e5f6",
      .enqueued_at_ms = 1718000000123,
      .running = false,
      .remote = std::nullopt}};
  const std::string json = encode(msg);
  const Frame frame = Frame::msg(json);

  size_t ok = 0;
  const double ours = rate([&] {
    auto m = frame.decode<ToDaemon>();
    ok += m.has_value();
  });
  const double dom = rate([&] {
    auto j = nlohmann::json::parse(json);
    ok += j.is_object();
  });
  const double enc = rate([&] { ok += encode(msg).size() == json.size(); });
  if (ok == 0) std::abort();

  std::printf("typical acquire message, %zu bytes: %s\n", json.size(), json.c_str());
  std::printf("  decode (Frame::decode<ToDaemon>) : %9.0f msg/s  %7.1f MB/s\n", ours, ours * json.size() / 1e6);
  std::printf("  reference nlohmann::json::parse  : %9.0f msg/s  %7.1f MB/s\n", dom, dom * json.size() / 1e6);
  std::printf("  ratio decode/parse               : %.2f\n", ours / dom);
  std::printf("  encode                           : %9.0f msg/s  %7.1f MB/s\n", enc, enc * json.size() / 1e6);
  return 0;
}
