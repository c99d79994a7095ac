#pragma once
// Folder operations that some systems do safely in one step and others only
// in several: opening a path while refusing a symbolic link anywhere on the
// way, and moving an entry without replacing one that is already there.
// Both guard folders that other accounts can write to.
//
// Linux: openat2, renameat2 and extended attributes (dirops_linux.cpp). A
// macOS file (dirops_macos.cpp) provides all four functions: the open
// component by component where no flag refuses links on the whole way,
// the move with the system's exclusive rename, the marks with its own
// extended-attribute calls.
#include <filesystem>

#include "util/fd.hpp"

namespace kilnet::platform {

// The folder at `path`, opened with `flags` (which hold O_DIRECTORY and
// O_NOFOLLOW), no component of it a symbolic link: in one step where the
// kernel can refuse every link on the way itself, else component by
// component. An empty path is the current folder. Empty with errno set on
// failure.
util::Fd open_dir_without_links(const std::filesystem::path& path, int flags);

// Moves `from` in folder `from_dir` to `to` in folder `to_dir`, failing with
// EEXIST (or ENOTEMPTY) when `to` is there already. 0, or -1 with errno.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// A mark of this user's on a folder it made (an extended attribute, where
// the file system keeps them; only the folder's owner can set one), so that
// the folder can be told from one of the same name that another program
// made. Setting answers whether the mark stuck.
bool set_dir_mark(int dir, const char* mark);
bool has_dir_mark(int dir, const char* mark);

}  // namespace kilnet::platform
