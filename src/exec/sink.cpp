/*
 * Writes build output to descriptors 1 and 2, one lock per stream, so chunks from concurrent
 * writers never interleave within a stream.
 */
#include "exec/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kilnet::exec {

namespace {

std::mutex& stream_lock(int fd) {
  static std::mutex out, err;
  // Any descriptor other than 1 shares the standard error lock.
  return fd == 1 ? out : err;
}

}  // namespace

void write_stream(int fd, std::string_view bytes) {
  std::lock_guard lk(stream_lock(fd));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written, or any error other than EINTR, drops the rest of the chunk.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void StdSink::out(std::string_view bytes) { write_stream(1, bytes); }
void StdSink::err(std::string_view bytes) { write_stream(2, bytes); }
void StdSink::note(std::string_view text) { write_stream(2, "kilnet: " + std::string(text) + "\n"); }

}  // namespace kilnet::exec
