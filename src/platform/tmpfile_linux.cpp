/*
 * Makes the unnamed file with a single O_TMPFILE open inside dir.
 */
#include "platform/tmpfile.hpp"

#include <fcntl.h>

namespace kilnet::platform {

int unnamed_file(const std::filesystem::path& dir) { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

}  // namespace kilnet::platform
