// Xcode projects: every question the input discovery asks of a parsed
// project.pbxproj, for every object it holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apple/plist.hpp"
#include "apple/xcproject.hpp"

using namespace kilnet::apple;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto top = parse_plist(text);
  if (!top) return 0;
  Project project("/src/App.xcodeproj", *top);
  (void)project.targets();
  (void)project.config_files();
  for (const auto& [id, object] : *project.objects) {
    (void)project.path_of(id);
    if (const std::string* s = object.str()) {
      (void)project.setting_path(*s, true);
      (void)project.setting_path(*s, false);
    }
  }
  return 0;
}
