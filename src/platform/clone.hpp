#pragma once
// File copies that share storage where the file system allows it
// (portable, clone.cpp, on each system's copy_contents: clone_os.hpp).
#include <expected>
#include <filesystem>
#include <string>

namespace kilnet::platform {

// Copies the regular file `src` to `dst`, contents and permission bits.
// `dst` must not exist: it is created exclusively, so two callers can never
// end up sharing one copy. Tries a copy-on-write clone (FICLONE), then
// copy_file_range, then plain read/write. On failure `dst` is removed and the
// error is the system's text of the failing step.
std::expected<void, std::string> clone_file(const std::filesystem::path& src,
                                            const std::filesystem::path& dst);

}  // namespace kilnet::platform
