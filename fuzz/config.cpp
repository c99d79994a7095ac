// Configuration files: the user's own and a node's, whatever they hold. A
// file that parses must render as TOML that parses to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

using kilnet::config::Config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = Config::parse(text);
  if (!cfg) return 0;
  const std::string again = cfg->to_toml();
  auto back = Config::parse(again);
  if (!back || !(*back == *cfg)) std::abort();
  return 0;
}
