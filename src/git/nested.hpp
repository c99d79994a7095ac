#pragma once
// The repositories inside a working copy: checked-out submodules and
// nested clones. `git add -A` stores each as a commit, so the tree of the
// outer working copy says nothing of their files; a build reads those
// files all the same. Each one's own working copy is found by the same
// rules as the outer one's (its ignore files, its index, its settings),
// recursively.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "git/index.hpp"
#include "git/status.hpp"

namespace kilnet::git {

namespace fs = std::filesystem;

// The repositories inside the work tree at `top` that status does not look
// into, into `out`: the index's submodule entries (from `index` when it was
// read, else from ls-files) and the embedded repositories status listed.
std::expected<void, std::string> inner_repositories(const Git& git, const fs::path& top,
                                                    const std::vector<Listed>& listed, const Index* index,
                                                    Stop* stop, WorkTree& out);

// The working copy of a repository inside another one: its path from the
// outer top level ("/"-separated), the tree of its working copy and the
// commit its HEAD names.
struct InnerCopy {
  std::string path;
  std::string tree;
  std::optional<std::string> head;
};

// Every repository inside `outer` and inside those, each followed by the
// ones inside it, those of one repository in path order: the
// submodules git is told to ignore entirely (submodule.<name>.ignore=all)
// and those not checked out left out. An error, and so no key, when one
// cannot be read, when a submodule's folder holds files without a
// repository, or when they nest deeper than any real project does.
std::expected<std::vector<InnerCopy>, std::string> inner_copies(const Git& git, const WorkTree& outer,
                                                                const fs::path& tmp, Stop* stop);

}  // namespace kilnet::git
