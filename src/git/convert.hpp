#pragma once
// How git converts a file on its way into the store, and the ids of files
// that are stored as their bytes.
//
// git runs a file through its filters before it hashes it: line endings
// (core.autocrlf, or the text and eol attributes), a clean filter, an
// encoding, ident. All but core.autocrlf come from attributes. When no
// attributes file can apply and no setting can ask for conversion, a
// file's id is the id of its bytes, and kilnet hashes it itself instead
// of starting git for it. core.autocrlf alone turns only CR LF into LF:
// a file without a CR is stored as its bytes under it too. Anything that
// cannot be ruled out leaves the hashing to git.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/index.hpp"
#include "git/settings.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

// What the settings files say of status's comparison: nothing that the
// scan here does not do as git does, and which ignore file is the user's.
struct StatusSettings {
  bool plain = false;
  ExcludesSetting excludes;
};

// What the settings git reads say of how it stores a file's content.
struct Storing {
  // Nothing git reads can make it store a file other than as its bytes,
  // for any path of the work tree whose ".git" is `gitdir`, apart from the
  // attributes files inside the work tree, which the caller checks for
  // the paths it hashes.
  bool plain_bytes = false;
  // The same, for a file without a CR (only core.autocrlf may convert).
  bool plain_without_cr = false;
  // A new file's executable bit is part of its mode (core.fileMode).
  bool exec_bit = false;
};

// What the settings git reads for the work tree whose ".git" is `gitdir`
// (with `program` as git) say of storing; with `status`, also what they say
// of status's comparison.
Storing storing(const fs::path& gitdir, const std::string& program, StatusSettings* status = nullptr);

// No ".gitattributes" in the index, nor in the work tree in any folder on
// the way to one of `paths` (an untracked or ignored one applies too).
bool no_attributes_for(const fs::path& top, const std::vector<IndexEntry>& entries,
                       const std::vector<std::string>& paths);

// Every attributes file git reads for `paths` in the work tree (none read
// from the index in its place) holds "* text=auto" and nothing else but
// blank lines and comments, and the top folder has one: every one of the
// paths is text=auto and nothing more. With no setting that converts
// (Storing::plain_bytes), auto_text_id gives the ids git does.
bool only_auto_text_for(const fs::path& top, const std::vector<IndexEntry>& entries,
                        const std::vector<std::string>& paths);

// The id git gives a regular file under text=auto alone, with no blob of
// the index's to look at (as git hash-object does): CR LF turned into LF
// unless the file looks binary to git. Nothing when it is not a regular
// file, changed while it was read, is larger than git converts here, or
// `stop` stopped meanwhile. `holds_cr`, if given, is set to whether the
// file holds a CR.
std::optional<Oid> auto_text_id(const fs::path& path, ObjectFormat format, const Stop* stop = nullptr,
                                bool* holds_cr = nullptr);

// The id of a regular file's bytes as a blob; nothing when it is not a
// regular file (any more), changed while it was read, or `stop` stopped
// meanwhile.
std::optional<Oid> file_id(const fs::path& path, ObjectFormat format, bool refuse_cr, const Stop* stop = nullptr);

// The id git gives a symbolic link: its target's bytes as a blob.
std::optional<Oid> link_id(const fs::path& path, ObjectFormat format);

// A CR byte anywhere in the file, or nothing when it cannot be read (or
// `stop` stopped meanwhile).
std::optional<bool> holds_cr(const fs::path& path, const Stop* stop = nullptr);

}  // namespace kilnet::git
