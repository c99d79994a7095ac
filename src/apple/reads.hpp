#pragma once
// What an Xcode or SwiftPM build reads: every file and folder its command
// line, workspaces, projects and packages name, each with the reason where
// the build names it, so that a remote build can carry the repositories that
// hold them and say which ones a node would lack. Only files are read;
// nothing is run.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/files.hpp"

namespace kilnet::apple {

namespace fs = std::filesystem;

// One thing the build reads: an absolute, lexically normal path and why.
struct Input {
  fs::path path;
  std::string why;
  bool operator==(const Input&) const = default;
};

struct Reads {
  std::vector<Input> inputs;   // files
  std::vector<Input> folders;  // folders
  std::vector<std::string> warnings;
};

// The accumulator of one discovery. Each package, project and workspace is
// read at most once, which also ends cycles between them.
class Walker {
 public:
  std::vector<Input> inputs;
  std::vector<Input> folders;
  std::vector<std::string> warnings;

  // Appends unless the path is listed already (the first reason wins).
  void input(const fs::path& path, const std::string& why);
  void folder(const fs::path& path, const std::string& why);

  void package(const fs::path& folder, const std::string& why);
  void workspace(const fs::path& bundle, const std::string& why);
  // An Xcode project bundle (reading it lives beside the project model).
  void project(const fs::path& bundle, const std::string& why);

  Reads take() &&;

 private:
  // util::read_project_file; a file that is there but cannot be read is warned
  // about, a missing one is left to the missing-input check.
  std::optional<std::string> read(const fs::path& path);

  // First visit of path: false when it (or the folder it resolves to) was read.
  bool first_visit(const fs::path& path);

  std::set<fs::path> visited_;
  std::unordered_set<std::string> input_paths_, folder_paths_;
};

// The files and folders the planned command words read when run in cwd;
// nothing for a command that is neither swift nor xcodebuild.
Reads reads(std::span<const std::string> argv, const fs::path& cwd);

// The paths a Package.swift names, found by a masking text scan (comments
// blanked, string literals marked), not by parsing Swift.
struct ManifestPaths {
  std::vector<std::string> path_deps;  // .package(path: ...)
  std::vector<std::string> binaries;   // .binaryTarget(path: ...)
  std::vector<std::string> targets;    // path: of the target calls
};
ManifestPaths manifest_paths(std::string_view manifest);

// The location of a workspace FileRef or Group tag ("group:" against group,
// "container:" against container); empty when it has none we can resolve.
std::optional<fs::path> workspace_location(std::string_view tag, const fs::path& group, const fs::path& container);

// The last path component as text (invalid UTF-8 replaced), or the whole
// path when it has none.
std::string name_of(const fs::path& path);


// The extension of a path's last component; empty when it has none.
std::string_view extension_of(std::string_view path);

// How a git-ignored file counts for a remote build: 1 sources and build
// configuration (the node cannot build without them), 0 resources (noted),
// 2 anything else (ignored).
int ignored_kind(std::string_view path);

// A component of path is a build output, cache or version-control folder.
bool noise(std::string_view path);

}  // namespace kilnet::apple
