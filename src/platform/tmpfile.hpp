#pragma once
// A file without a name: it goes with its last descriptor, also when the
// process that made it is killed, so nothing is ever left behind. Linux:
// O_TMPFILE (tmpfile_linux.cpp). A macOS file (tmpfile_macos.cpp) answers
// EOPNOTSUPP, and callers make a named file and remove the name.
#include <filesystem>

namespace kilnet::platform {

// A new file in folder `dir` that has no name, open for reading and
// writing, close-on-exec, mode 0600. -1 with errno on failure; EOPNOTSUPP,
// EISDIR or EINVAL when the system or the folder's file system makes no
// such files (the caller may then make a named one and remove the name).
int unnamed_file(const std::filesystem::path& dir);

}  // namespace kilnet::platform
