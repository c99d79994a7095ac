#pragma once
// Whole small files and descriptors: reading them to the end within a
// bound, writing every byte, replacing a file atomically, capped logs.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace kilnet::util {

namespace fs = std::filesystem;

// Reads an open descriptor from where it stands to its end, over EINTR.
// The errno value on failure; EFBIG as soon as more than max bytes came, so
// a file that is (or grows) too large costs at most max bytes of memory.
std::expected<std::string, int> read_all(int fd, size_t max = std::numeric_limits<size_t>::max());
// read_all of the file at path, opened close-on-exec with `flags` added to
// O_RDONLY; the errno value when it cannot be opened.
std::expected<std::string, int> read_file(const fs::path& path, size_t max = std::numeric_limits<size_t>::max(),
                                          int flags = 0);
// Writes all bytes, over short writes and EINTR; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// Replaces path with bytes: the target is either the old or the complete new file.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes);
// Appends to a log capped at about 64 KiB; never fails, never reports.
void append_log(const fs::path& path, std::string_view bytes);

// Project files (Cargo.toml, Package.swift, Xcode's) come from repositories:
// a committed link to /dev/zero or a FIFO must neither exhaust memory nor
// hang whoever reads them.
inline constexpr uint64_t kMaxProjectFile = uint64_t{64} << 20;
// What stands at a path that is not a regular file: "a folder", "a FIFO",
// "a character device", ...
std::string file_kind(mode_t mode);
// A file's bytes when it is a regular file (links followed) of at most
// kMaxProjectFile bytes, read without ever blocking on a FIFO; otherwise why
// not ("it is a folder, not a file", "larger than 64 MiB", or the system's
// text), for "cannot read <path>: <why>". Project files and the
// configuration are read through it.
std::expected<std::string, std::string> read_project_file(const fs::path& path);

}  // namespace kilnet::util
