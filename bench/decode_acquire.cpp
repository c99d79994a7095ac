// Decode rate of a typical `acquire` message, with nlohmann's DOM parse of
// the same text (which checks far less) as the reference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/frame.hpp"

using namespace kilnet::proto;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double rate(F&& f) {  // calls per second over a fifth of a second
  long n = 0;
  const auto t0 = Clock::now();
  double s = 0;
  do {
    for (int i = 0; i < 1000; ++i) f();
    n += 1000;
    s = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (s < 0.2);
  return n / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  // Rounds alternate between the three so that load from other programs on
  // the machine hits them alike.
  size_t ok = 0;
  std::vector<double> r_ours, r_dom, r_enc, r_ratio;
  for (int round = 0; round < 9; ++round) {
    r_ours.push_back(rate([&] {
      auto m = frame.decode<ToDaemon>();
      ok += m.has_value();
    }));
    r_dom.push_back(rate([&] {
      auto j = nlohmann::json::parse(json);
      ok += j.is_object();
    }));
    r_enc.push_back(rate([&] { ok += encode(msg).size() == json.size(); }));
    r_ratio.push_back(r_ours.back() / r_dom.back());
  }
  const double ours = median(r_ours), dom = median(r_dom), enc = median(r_enc);
  if (ok == 0) std::abort();

  std::printf("typical acquire message, %zu bytes: %s\n", json.size(), json.c_str());
  std::printf("  decode (Frame::decode<ToDaemon>) : %9.0f msg/s  %7.1f MB/s\n", ours, ours * json.size() / 1e6);
  std::printf("  reference nlohmann::json::parse  : %9.0f msg/s  %7.1f MB/s\n", dom, dom * json.size() / 1e6);
  std::printf("  ratio decode/parse               : %.2f\n", median(r_ratio));
  std::printf("  encode                           : %9.0f msg/s  %7.1f MB/s\n", enc, enc * json.size() / 1e6);
  return 0;
}
