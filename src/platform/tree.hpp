#pragma once
// Removing a folder with everything in it, without ever following a
// symbolic link: scratch folders, worktree slots and cache entries may hold
// links a build made, and what they point to is never ours to remove.
// Portable (tree.cpp).
#include <expected>
#include <filesystem>
#include <string>

namespace kilnet::platform {

// Removes path with everything in it without following any symbolic link
// (a link is removed, never what it points to). The error is the system's
// text of the first failure; removal goes on past failures.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace kilnet::platform
