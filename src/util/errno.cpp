#include "util/errno.hpp"

#include <system_error>

namespace kilnet::util {

std::string errno_text(int e) {
  // The generic category asks the C library (thread-safely) for the same
  // text strerror gives; a number it does not know comes back as "Unknown
  // error N" (glibc) or "Unknown error: N" (the BSDs).
  std::string text = std::generic_category().message(e);
  if (text.empty() || text.starts_with("Unknown error")) return "error " + std::to_string(e);
  return text;
}

std::string os_error_text(int e) { return errno_text(e) + " (os error " + std::to_string(e) + ")"; }

}  // namespace kilnet::util
