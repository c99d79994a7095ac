/*
 * Returns environ, or a static array holding only a null pointer when environ is null.
 */
#include "platform/environment.hpp"

extern char** environ;

namespace kilnet::platform {

char* const* environment() {
  static char* const none[] = {nullptr};
  return environ ? environ : none;
}

}  // namespace kilnet::platform
