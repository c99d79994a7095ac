#pragma once
// Folders of kilnet's own inside its state and data folders. Those may sit
// where other users can write (KILNET_STATE_DIR in a shared place), so a
// folder is used only when it is this user's own.
#include <filesystem>
#include <optional>
#include <string>

namespace kilnet::config {

namespace fs = std::filesystem;

// A folder of kilnet's own in its state or data folder (locks/, queue/,
// agent/, tmp/, mirrors/ ...), made when missing, with its missing
// ancestors, mode 0700: what kilnet keeps there names working folders and
// commands, and snapshots of uncommitted work. The folder above may be one
// that others can write to: a folder by this name that someone else made
// first, or a link or anything else in its place, is never used. One of
// this user's that others may write to is closed to them first. Nothing
// when the folder can be used, else the error sentence.
std::optional<std::string> own_dir(const fs::path& dir);
// Whether a folder that kilnet keeps its own folders in (its state or data
// folder, named by the user or its default) is this user's alone: why not
// (another user's folder, one that others can write to, /tmp-like folders
// included, or no folder at all), or nothing when it is, does not exist
// yet (kilnet then makes it, mode 0700) or cannot be reached. Links to it
// are followed: the folder they lead to is judged. Others who can rename or
// replace what kilnet keeps there would take slots from under the builds
// that wait. Unlike own_dir, nothing is changed: such a folder may be
// shared on purpose.
std::optional<std::string> not_users_own(const fs::path& dir);
// Whether something stands at `dir` that is not a folder of this user's
// (another user's folder, a link, a file): nothing read there is trusted.
bool foreign_dir(const fs::path& dir);
// Closes an existing folder of this user's to others (mode 0700); one that
// is not this user's, or is a link, is left alone. Errors are ignored.
void close_own_dir(const fs::path& dir);

}  // namespace kilnet::config
