// Message payloads as either side may receive them: the daemon's requests
// and answers, the agent's, and the records inside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/msg.hpp"

using namespace kilnet::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  // A message that decodes must encode without throwing, whatever its texts hold.
  if (auto m = decode<ToDaemon>(json)) (void)encode(*m);
  if (auto m = decode<FromDaemon>(json)) (void)encode(*m);
  if (auto m = decode<ToAgent>(json)) (void)encode(*m);
  if (auto m = decode<FromAgent>(json)) (void)encode(*m);
  if (auto r = decode<JobResult>(json)) (void)encode(*r);
  (void)decode<AcquireReq>(json);
  return 0;
}
