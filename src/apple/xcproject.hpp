#pragma once
// One parsed project.pbxproj and the question the input discovery asks of
// it: where an object of the project lies on disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apple/plist.hpp"

namespace kilnet::apple {

namespace fs = std::filesystem;

class Project {
 public:
  // bundle: the .xcodeproj folder; top: the parsed project file, which must
  // outlive the Project (objects and root point into it).
  Project(const fs::path& bundle, const Plist& top);
  Project(const fs::path& bundle, Plist&& top) = delete;
  Project(const Project&) = delete;  // objects may point into the object itself
  Project& operator=(const Project&) = delete;

  fs::path dir;                              // project-relative paths resolve here
  std::unordered_map<std::string, std::string> parents;  // object id → the id whose children list it
  const PlistDict* objects = nullptr;        // never null (an empty dictionary when absent)
  const Plist* root = nullptr;               // the root object, when present
  std::string name;                          // e.g. App.xcodeproj: the label of every reason

  const Plist* object(std::string_view id) const;
  // Where the object lies; none for SDK, developer, absolute and build-product
  // trees, for a group chain deeper than 64 or a cycle. Callers pass depth 0.
  std::optional<fs::path> path_of(std::string_view id, int depth = 0) const;
  // A build-setting value or word as a path under dir: plain relative values
  // only when plain_ok, otherwise only after $(SRCROOT), $(PROJECT_DIR) or
  // $(SOURCE_ROOT) (also with braces).
  std::optional<fs::path> setting_path(std::string_view text, bool plain_ok) const;
  // (label, target) for every target of the root object that exists.
  std::vector<std::pair<std::string, const Plist*>> targets() const;
  // (path, reason text) of base configurations and path-valued build settings.
  std::vector<std::pair<fs::path, std::string>> config_files() const;

 private:
  // Resolved objects, so that every group is resolved once however many
  // files it holds. height: the groups above the object that its path used,
  // so an answer found deep in one chain still honours the depth limit when
  // asked from another. A path of none is an answer at every depth.
  struct Resolved {
    std::optional<std::string> path;
    int height = 0;
  };
  std::optional<std::string> resolve(std::string_view id, int depth) const;
  mutable std::unordered_map<std::string, Resolved> resolved_;
  std::unordered_map<std::string_view, const Plist*> by_id_;  // objects, hashed
  PlistDict empty_;
};

}  // namespace kilnet::apple
