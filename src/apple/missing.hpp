#pragma once
// The missing-input check of a remote build: every file and folder the build
// reads is looked up in the commits that will be sent; what a node would
// lack becomes a blocker, and git-ignored files inside input folders become
// blockers (sources, configuration) or notes (resources).
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apple/reads.hpp"
#include "git/git.hpp"

namespace kilnet::apple {

namespace fs = std::filesystem;

// A repository being sent: its canonical top level and the commit sent.
struct SentPart {
  fs::path path;
  std::string commit;
};

struct MissingCheck {
  std::vector<std::string> blockers;  // stop the build unless --allow-missing
  std::vector<std::string> notes;     // shown
};

// Blockers listed in a refusal; the rest are counted.
inline constexpr size_t BLOCKERS_SHOWN = 40;
// Entries read per ignored folder before its walk gives up.
inline constexpr size_t IGNORED_WALK_CAP = 2000;

// Where a path really lies: its deepest existing folder resolved through
// symbolic links, the rest appended as written; a link that is itself the
// path stays a link (git tracks the link, not what it points to). Source
// preparation and this check both place inputs in repositories by this one
// rule, so that an input reached through a committed link to another
// repository brings that repository along, or is refused. `memo` keeps
// resolved folders across calls.
fs::path real_location(const fs::path& path, std::map<fs::path, fs::path>* memo = nullptr);

// Checks the inputs (files, then folders) against the parts in their order,
// appending to check. Each part's tree is listed at most once, and only when
// an input falls into it. Inputs are placed by real_location and shown by
// their own path.
void missing_inputs(const git::Git& git, const std::vector<SentPart>& parts, const std::vector<Input>& inputs,
                    const std::vector<Input>& folders, MissingCheck& check);

// The first 40 blockers, one per line after two blanks, and
// "… and {} more" for the rest.
std::string blocker_list(const std::vector<std::string>& blockers);
// The error that stops preparation when blockers remain.
std::string missing_refusal(const std::vector<std::string>& blockers);
// The note added instead with --allow-missing.
std::string missing_allowed_note(const std::vector<std::string>& blockers);

}  // namespace kilnet::apple
