#pragma once
// What a cargo workspace reads through path dependencies, as `cargo
// metadata` tells it: the manifests a node must find at the same places,
// and the further repositories that hold them.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git.hpp"

namespace kilnet::remote {

namespace fs = std::filesystem;

// A cargo package read from a folder (not from a registry or git): its
// manifest, which a node must find at the same place relative to the rest.
struct CargoManifest {
  fs::path path;     // canonical folder, then "Cargo.toml"
  std::string name;  // the package's name
  bool operator==(const CargoManifest&) const = default;
};

struct CargoPaths {
  // The top levels of the git repositories, other than dir's own, that
  // hold path packages of the workspace, sorted. A package in a repository
  // nested inside dir counts too, unless dir's repository records that
  // repository as a submodule (submodules travel with their parent).
  std::vector<fs::path> siblings;
  // Every path package's manifest, the workspace's own included, in
  // cargo's order; a package in no git repository is here and nowhere
  // else, for the caller to refuse or leave behind while the others go.
  std::vector<CargoManifest> manifests;
};

// What the cargo workspace in dir reads through path dependencies; nothing
// when dir holds no Cargo.toml. Errors: "cannot run {}: {}", "cargo metadata
// --locked failed in {}: {}" with cargo's own error line, "{}: {}".
std::expected<CargoPaths, std::string> cargo_paths(const git::Git& git, const fs::path& dir);

}  // namespace kilnet::remote
