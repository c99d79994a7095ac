// Frame round trip of 256 KiB data frames over a socketpair, against raw
// write/read of the same bytes on the same kind of link.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proto/frame.hpp"

using namespace kilnet::proto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = MAX_CHUNK;
constexpr int kFrames = 4096;  // 1 GiB per trial
constexpr int kTrials = 11;

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) std::abort();
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Seconds to move kFrames chunks from one end to the other.
template <class Send, class Recv>
double trial(Send send, Recv recv) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) send(fds[1]);
  });
  for (int i = 0; i < kFrames; ++i) recv(fds[0]);
  writer.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fds[0]);
  close(fds[1]);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string payload(kChunk, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  std::vector<char> sink(kChunk);
  size_t checked = 0;

  // Trials alternate between the two so that load from other programs on
  // the machine hits both alike; the ratio is taken per pair.
  std::vector<double> raw, framed, ratio;
  for (int t = 0; t < kTrials; ++t) {
    raw.push_back(trial([&](int fd) { write_all(fd, payload.data(), payload.size()); },
                        [&](int fd) { read_all(fd, sink.data(), sink.size()); }));
    framed.push_back(trial(
        [&](int fd) {
          if (!frame::write_data(fd, 1, payload)) std::abort();
        },
        [&](int fd) {
          auto f = frame::read_frame(fd);
          if (!f || !*f || (*f)->stream != 1 || (*f)->bytes.size() != kChunk) std::abort();
          checked += (*f)->bytes[kChunk - 1] == payload[kChunk - 1];
        }));
    ratio.push_back(raw.back() / framed.back());
  }
  if (checked != static_cast<size_t>(kTrials) * kFrames) std::abort();

  const double bytes = double(kChunk) * kFrames;
  const double raw_gbs = bytes / median(raw) / 1e9;
  const double framed_gbs = bytes / median(framed) / 1e9;
  std::printf("256 KiB data frames over a socketpair, %d x %d frames, medians of alternating trials\n", kTrials,
              kFrames);
  std::printf("  raw write/read : %6.2f GB/s\n", raw_gbs);
  std::printf("  frame codec    : %6.2f GB/s  (%.0f frames/s)\n", framed_gbs, kFrames / median(framed));
  std::sort(ratio.begin(), ratio.end());
  std::printf("  ratio frame/raw: %.3f  (pairs from %.3f to %.3f; goal >= 0.9)\n", median(ratio), ratio.front(),
              ratio.back());
  return 0;
}
