/*
 * Hands posix_fadvise the sequential hint for the whole file, ignoring failure.
 */
#include "platform/readahead.hpp"

#include <fcntl.h>

namespace kilnet::platform {

void will_read_through(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace kilnet::platform
