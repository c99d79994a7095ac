// Frames as a peer may send them: the buffered parser, the blocking reader
// and the buffering reader all walk the same bytes until they stop.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/frame.hpp"

using namespace kilnet::proto;

namespace {

// A descriptor that reads back the input (a memory file: no pipe limit).
int input_fd(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto p = frame::parse_frame(buf);
    if (!p || !*p || (*p)->used == 0 || (*p)->used > buf.size()) break;
    if ((*p)->frame.is_msg()) (void)(*p)->frame.decode<ToDaemon>();
    buf.remove_prefix((*p)->used);
  }

  if (int fd = input_fd(data, size); fd >= 0) {
    for (;;) {
      auto f = frame::read_frame(fd);
      if (!f || !*f) break;
    }
    ::lseek(fd, 0, SEEK_SET);
    FrameReader reader(fd);
    for (;;) {
      auto f = reader.next();
      if (!f || !*f) break;
    }
    ::close(fd);
  }
  return 0;
}
