/*
 * Builds names from glibc's sigabbrev_np, which omits the SIG prefix and answers null when
 * unknown.
 */
#include "platform/signal_name.hpp"

#include <string.h>

namespace kilnet::platform {

std::string signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name ? "SIG" + std::string(name) : "signal " + std::to_string(sig);
}

}  // namespace kilnet::platform
