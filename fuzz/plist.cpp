// Old-style property lists, as project.pbxproj files hold them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apple/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = kilnet::apple::parse_plist(text)) {
    (void)p->get("objects");
    (void)p->strs("rootObject");
  }
  return 0;
}
