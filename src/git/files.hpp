#pragma once
// Small questions asked of files by the git library: is it there, is it in
// the state noted before, what does a small one hold. General helpers that
// will join those shared by all of kilnet.
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kilnet::git {

namespace fs = std::filesystem;

// The wall clock now.
timespec wall_clock();

// The same file in the same state: device, inode, size, modification and
// change times.
bool same_file_state(const struct stat& a, const struct stat& b);

// Nothing is at path (it, or a folder on the way, is missing); a path that
// cannot be looked at for another reason is not absent.
bool absent(const fs::path& path);

// The start of a small regular file (up to `limit` bytes), or nothing
// when it cannot be read.
std::optional<std::string> small_file(const fs::path& path, size_t limit = 4096);

// The whole file, when it is still in the state `seen` recorded.
std::optional<std::string> read_unchanged(const fs::path& path, const struct stat& seen);

// The null device, under any name (a link to it too): it reads as empty.
bool null_device(const fs::path& path);

// A folder this process can enter.
bool is_folder(const fs::path& path);

// Two paths that name one folder.
bool same_folder(const fs::path& a, const fs::path& b);

}  // namespace kilnet::git
