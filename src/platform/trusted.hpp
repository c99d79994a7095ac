#pragma once
// Folders that other accounts may write to (the lock root kilnet shares with
// the older shell tool, often world-writable) are foreign ground: whatever is
// found there is read only when it is a regular file of this account or of
// root, opened without following a link and without blocking (a named pipe
// planted in place of a file would hang the reader), and only up to a bound.
// Processes named there count as this account's only when they are.
// Portable (trusted.cpp), on each system's open_resolved_beneath
// (trusted_os.hpp).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kilnet::platform {

// This account (the effective uid) or root.
bool trusted_owner(uid_t uid);

// The content of the regular file `name` in the open folder `dir`, when a
// trusted owner owns it and it holds at most `max` bytes; nothing otherwise.
// `name` may have several components: none of them is followed when it is a
// link, and none may lead out of `dir`.
std::optional<std::string> read_trusted_at(int dir, const char* name, size_t max);

// The same for a path: its folder is opened as the path names it (the
// account's own configuration chose it), its last component as above.
std::optional<std::string> read_trusted(const std::filesystem::path& path, size_t max);

// Whether `pid` names a live process of this account: it exists, may be
// signalled (EPERM: another account's) and runs as this account (as root,
// every process may be signalled). A pid not above 0 is nobody's.
bool own_process_alive(int32_t pid);

}  // namespace kilnet::platform
