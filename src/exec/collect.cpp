/*
 * Drains children's output pipes without blocking. add() makes each read end non-blocking and
 * pairs it with a sink, arm() appends poll entries and records each pipe's index, take() reads the
 * pipes poll marked ready, and collect() repeats arm, poll and take until every pipe has ended. A
 * pipe's descriptor is reset at end of file or on a read error, which is how open() knows it is
 * finished. take() relies on the indexes from the latest arm(), so arm() must come before each
 * poll.
 */
#include "exec/collect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/pipes.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"

namespace kilnet::exec {

namespace {

// Reads of one ready pipe per turn.
constexpr int kReadsPerTurn = 16;

}  // namespace

struct Outputs::Pipe {
  util::Fd fd;
  PipeSink sink;
  int at = -1;  // its entry in the last poll, -1 when it had none
};

PipeSink into(std::string& text) {
  return [&text](std::string_view bytes) { text.append(bytes); };
}

Outputs::Outputs() = default;
Outputs::Outputs(Outputs&&) noexcept = default;
Outputs& Outputs::operator=(Outputs&&) noexcept = default;
Outputs::~Outputs() = default;

void Outputs::add(util::Fd pipe, PipeSink sink) {
  if (!pipe) return;
  const int fd = pipe.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pipes_.push_back(Pipe{std::move(pipe), std::move(sink)});
}

bool Outputs::open() const {
  return std::any_of(pipes_.begin(), pipes_.end(), [](const Pipe& p) { return static_cast<bool>(p.fd); });
}

void Outputs::arm(std::vector<pollfd>& fds) {
  for (auto& p : pipes_) {
    p.at = -1;
    if (!p.fd) continue;
    p.at = static_cast<int>(fds.size());
    fds.push_back({p.fd.get(), POLLIN, 0});
  }
}

long Outputs::read_once(Pipe& p) {
  // Sizes the buffer to READ_CHUNK once without zeroing it; later calls find it sized and skip
  // this.
  if (buf_.size() != READ_CHUNK) buf_.resize_and_overwrite(READ_CHUNK, [](char*, size_t n) { return n; });
  ssize_t n;
  do n = ::read(p.fd.get(), buf_.data(), buf_.size());
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    p.sink(std::string_view(buf_.data(), static_cast<size_t>(n)));
    return n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // End of file (n == 0) and any error other than EAGAIN both close the pipe, so open() stops
  // counting it.
  p.fd.reset();
  return -1;
}

bool Outputs::take(const std::vector<pollfd>& fds) {
  bool got = false;
  for (auto& p : pipes_) {
    // A pipe that arm() left out has at == -1; revents of 0 means poll saw nothing for it.
    if (p.at < 0 || static_cast<size_t>(p.at) >= fds.size() || fds[static_cast<size_t>(p.at)].revents == 0) continue;
    for (int k = 0; k < kReadsPerTurn && p.fd; ++k) {
      if (read_once(p) <= 0) break;
      got = true;
    }
  }
  return got;
}

void Outputs::take_rest() {
  for (auto& p : pipes_) {
    if (!p.fd) continue;
    long left = platform::pipe_capacity(p.fd.get());
    // When the capacity cannot be told, one chunk bounds the reads, e.g. 65536 bytes.
    if (left <= 0) left = static_cast<long>(READ_CHUNK);
    while (p.fd && left > 0) {
      const long n = read_once(p);
      if (n <= 0) break;
      left -= n;
    }
  }
}

std::expected<Collected, std::string> collect(Outputs& outputs, const std::function<bool()>& go_on,
                                              std::chrono::milliseconds every) {
  std::vector<pollfd> fds;
  while (outputs.open()) {
    if (go_on && !go_on()) return Collected::Stopped;
    fds.clear();
    outputs.arm(fds);
    // Without go_on nothing needs a periodic check, so poll waits with no limit (-1).
    const int n = ::poll(fds.data(), fds.size(), go_on ? static_cast<int>(every.count()) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("cannot wait for a child's output: {}", util::errno_text(errno)));
    if (n > 0) outputs.take(fds);
  }
  return Collected::Ended;
}

}  // namespace kilnet::exec
