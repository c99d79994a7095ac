#pragma once
// The stat record's times as Linux names them; included by filetimes.hpp.
#include <sys/stat.h>
#include <time.h>

namespace kilnet::platform {

inline const timespec& modified_time(const struct stat& st) { return st.st_mtim; }
inline const timespec& changed_time(const struct stat& st) { return st.st_ctim; }
inline const timespec& accessed_time(const struct stat& st) { return st.st_atim; }

}  // namespace kilnet::platform
