#pragma once
// What git status says, read: the list of `status --porcelain=v2 --branch
// -z` as the working-copy tree wants it, with the arguments it is asked
// with. Bytes that do not have git's shape are an error, never a guess.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnet::git {

// What `status --porcelain=v2 --branch -z` says: the commit it compared
// with (none before the first), whether anything at all differs, and the
// paths whose working-copy state differs from the index: untracked ("?")
// and every entry ("1", "2", "u") with a working-tree side (Y) other than
// unchanged. Changes that are only staged are in the index already. An
// embedded repository is listed with a trailing slash, which update-index
// wants without.
// Each path also comes with the working copy's side as status saw it:
// the mode (0 for a file that is gone; none when git gave none it knows),
// and whether it is untracked, and a folder (an embedded repository).
struct Listed {
  std::string path;
  std::optional<uint32_t> mode;
  bool untracked = false;
  bool folder = false;
};

struct StatusList {
  std::optional<std::string> head;
  bool differs = false;
  std::vector<std::string> paths;
  std::vector<Listed> listed;  // the same paths, in the same order
};

// Everything that differs from the index: modified and deleted tracked
// files, submodules at another commit, untracked files that are not
// ignored, and (in the first column) what the index holds that HEAD does
// not; and the commit HEAD named. status checks the files with several
// threads, as add does; ls-files checks them one by one. Paths are relative
// to the top level from any folder inside. How far the branch is from its
// upstream is never used, and counting it walks history.
extern const std::vector<std::string> STATUS_ARGS;

// A record that does not have the shape git gives (a type-2 record without
// its second name, too few fields, a type no git writes) means the bytes
// are not git's: the answer is an error, never a guess, and every step
// moves forward so that no input can make the reader go round.
std::expected<StatusList, std::string> read_status(std::string_view raw);

}  // namespace kilnet::git
