// Xcode project reading: the Project model and Walker::project, which adds
// what a project's targets build, its configuration files and path-valued
// settings, synchronized folders, local packages and subprojects.
#include "apple/xcproject.hpp"

#include <array>
#include <set>

#include "apple/reads.hpp"
#include "config/paths.hpp"
#include "util/host.hpp"
#include "util/text.hpp"

namespace kilnet::apple {

using config::normalize;

namespace {

// Groups walked upward by resolve before it gives up; a chain deeper than this, or a cycle in the
// parent links, yields no path.
constexpr int kMaxGroupDepth = 64;

// Settings whose whole value is one path; config_files accepts these even as plain relative text
// (plain_ok true).
constexpr std::array<std::string_view, 5> kPathSettings = {
    "INFOPLIST_FILE", "MODULEMAP_FILE", "GCC_PREFIX_HEADER", "CODE_SIGN_ENTITLEMENTS", "SWIFT_OBJC_BRIDGING_HEADER"};
// Words of any other setting count only when they end in one of these extensions and start with a
// root variable, as for "$(SRCROOT)/Vendor/libz.a".
constexpr std::array<std::string_view, 6> kLinkedExtensions = {"a", "o", "tbd", "dylib", "framework", "xcframework"};
// Prefixes that setting_path strips, in both the parenthesis and the brace spelling.
constexpr std::array<std::string_view, 6> kRootVariables = {"$(SRCROOT)",     "${SRCROOT}",     "$(PROJECT_DIR)",
                                                            "${PROJECT_DIR}", "$(SOURCE_ROOT)", "${SOURCE_ROOT}"};

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Splits on whitespace only; quotes are not honoured, so "-L $(SRCROOT)/lib" gives two words and
// callers trim quotes from each word.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && white(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !white(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// normalize(base, rel) for an already normal base, without building path
// objects when rel is a plain relative path (most paths of a project).
std::string under(const std::string& base, std::string_view r) {
  // A plain path can simply be appended: "Sources/App" qualifies, while "../x", "a/./b", "a//b",
  // "/abs", "dir/" or an empty rel go through normalize.
  bool plain = !r.empty() && r.front() != '/' && r.back() != '/' && r.find("//") == std::string_view::npos &&
               !base.empty();
  for (size_t i = 0; plain && i < r.size();) {
    size_t j = r.find('/', i);
    if (j == std::string_view::npos) j = r.size();
    std::string_view c = r.substr(i, j - i);
    plain = c != "." && c != "..";
    i = j + 1;
  }
  if (!plain) return normalize(fs::path(base), fs::path(std::string(r))).native();
  std::string out = base;
  // Avoids a doubled slash when base is the root "/".
  if (out.back() != '/') out += '/';
  out += r;
  return out;
}

// A null obj gives false, so callers may pass object() results unchecked.
bool isa(const Plist* obj, std::string_view kind) {
  const std::string* k = obj ? obj->get_str("isa") : nullptr;
  return k && *k == kind;
}

}  // namespace

// by_id_ keys are views into the keys of objects, so they stay valid only while top lives.
Project::Project(const fs::path& bundle, const Plist& top) {
  const Plist* objs = top.get("objects");
  objects = objs && objs->dict() ? objs->dict() : &empty_;
  by_id_.reserve(objects->size());
  for (const auto& [id, obj] : *objects) by_id_.emplace(id, &obj);
  if (const std::string* r = top.get_str("rootObject")) root = object(*r);
  // The folder holding the bundle; a bare "App.xcodeproj" resolves against ".".
  fs::path holder = bundle.has_parent_path() ? bundle.parent_path() : fs::path(".");
  const std::string* pdp = root ? root->get_str("projectDirPath") : nullptr;
  dir = pdp ? normalize(holder, fs::path(*pdp)) : holder;
  // A child listed by several objects keeps whichever parent the iteration reaches last.
  for (const auto& [id, obj] : *objects)
    for (const auto& child : obj.strs("children")) parents.insert_or_assign(child, id);
  name = name_of(bundle);
}

const Plist* Project::object(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::optional<fs::path> Project::path_of(std::string_view id, int depth) const {
  auto p = resolve(id, depth);
  if (!p) return std::nullopt;
  return fs::path(std::move(*p));
}

std::optional<std::string> Project::resolve(std::string_view id, int depth) const {
  if (depth > kMaxGroupDepth) return std::nullopt;
  if (auto it = resolved_.find(std::string(id)); it != resolved_.end()) {
    const Resolved& r = it->second;
    // A cached path found at height 3 but asked for at depth 62 gives 65 > 64, so it is refused
    // here while the cache entry is kept for shallower askers.
    if (r.path && depth + r.height > kMaxGroupDepth) return std::nullopt;
    return r.path;
  }
  auto remember = [&](std::optional<std::string> path, int height) {
    resolved_.insert_or_assign(std::string(id), Resolved{path, height});
    return path;
  };
  const Plist* obj = object(id);
  if (!obj) return remember(std::nullopt, 0);
  const std::string* p = obj->get_str("path");
  std::string_view path = p ? std::string_view(*p) : std::string_view();
  const std::string* tree = obj->get_str("sourceTree");
  // A missing sourceTree counts as group-relative.
  std::string_view source_tree = tree ? std::string_view(*tree) : "<group>";
  if (source_tree == "SOURCE_ROOT") return remember(under(dir.native(), path), 0);
  // Any other tree, such as an absolute, SDK or build-product root, resolves to none and that
  // answer is cached.
  if (source_tree != "<group>") return remember(std::nullopt, 0);
  auto parent = parents.find(std::string(id));
  // An object with no parent is a top-level group, so it resolves relative to the project folder.
  if (parent == parents.end()) return remember(under(dir.native(), path), 0);
  auto up = resolve(parent->second, depth + 1);
  auto known = resolved_.find(parent->second);
  if (!up) {
    // Only a parent that has no path at any depth says the same of its
    // children; running out of depth (a long chain, a cycle) depends on
    // where the question started.
    if (known != resolved_.end() && !known->second.path) return remember(std::nullopt, 0);
    // A depth failure is not cached, since the same object may resolve when asked from a shallower
    // start.
    return std::nullopt;
  }
  // The parent is always cached at this point, because every path-valued return of resolve is
  // either a cache hit or goes through remember.
  return remember(under(*up, path), known->second.height + 1);
}

std::optional<fs::path> Project::setting_path(std::string_view text, bool plain_ok) const {
  // Surrounding whitespace is trimmed first and double quotes second, so "\" $(SRCROOT)/x\"" still
  // matches a prefix.
  std::string_view t = trim_chars(util::trim(text), "\"");
  if (t.empty()) return std::nullopt;
  bool prefixed = false;
  for (auto var : kRootVariables) {
    if (t.starts_with(var)) {
      t.remove_prefix(var.size());
      while (!t.empty() && t.front() == '/') t.remove_prefix(1);
      prefixed = true;
      break;
    }
  }
  if (!prefixed && !plain_ok) return std::nullopt;
  // A variable left anywhere else cannot be expanded here, so the value is dropped rather than
  // guessed.
  if (t.find("$(") != std::string_view::npos || t.find("${") != std::string_view::npos) return std::nullopt;
  if (t.starts_with('/')) return std::nullopt;
  return normalize(dir, fs::path(std::string(t)));
}

std::vector<std::pair<std::string, const Plist*>> Project::targets() const {
  std::vector<std::pair<std::string, const Plist*>> out;
  if (!root) return out;
  for (const auto& id : root->strs("targets")) {
    const Plist* t = object(id);
    if (!t) continue;
    const std::string* n = t->get_str("name");
    // A target without a name is labelled by its object id.
    out.emplace_back(n ? *n : id, t);
  }
  return out;
}

std::vector<std::pair<fs::path, std::string>> Project::config_files() const {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& [id, obj] : *objects) {
    if (!isa(&obj, "XCBuildConfiguration")) continue;
    if (const std::string* ref = obj.get_str("baseConfigurationReference"))
      if (auto p = path_of(*ref)) out.emplace_back(*p, "base configuration");
    const std::string* anchor = obj.get_str("baseConfigurationReferenceAnchor");
    const std::string* rel = obj.get_str("baseConfigurationReferenceRelativePath");
    // The anchor object is resolved first, and the relative path is then normalized under that
    // resolved location.
    if (anchor && rel)
      if (auto a = path_of(*anchor)) out.emplace_back(normalize(*a, fs::path(*rel)), "base configuration");
    const Plist* settings = obj.get("buildSettings");
    if (!settings || !settings->dict()) continue;
    for (const auto& [key, value] : *settings->dict()) {
      // Conditional keys such as "OTHER_LDFLAGS[sdk=iphoneos*]" count as their base setting.
      std::string setting = key.substr(0, key.find('['));
      (void)value;
      for (const auto& v : settings->strs(key)) {
        if (one_of(setting, kPathSettings)) {
          if (auto p = setting_path(v, true)) out.emplace_back(*p, setting);
          continue;
        }
        // Example: "-lz" has no extension and is skipped, "Vendor/libz.a" fails for lack of a
        // prefix, and "$(SRCROOT)/Vendor/libz.a" is kept.
        for (auto w : words(v)) {
          w = trim_chars(w, "'\"");
          if (!one_of(extension_of(w), kLinkedExtensions)) continue;
          if (auto p = setting_path(w, false)) out.emplace_back(*p, setting);
        }
      }
    }
  }
  return out;
}

void Walker::project(const fs::path& bundle, const std::string& why) {
  // Also ends subproject cycles, since project recurses through projectReferences below.
  if (!first_visit(bundle)) return;
  fs::path file = bundle / "project.pbxproj";
  // The project file is listed before it is read, so a missing one still shows up in the
  // missing-input check.
  input(file, why);
  auto text = read(file);
  // read has already warned or left the absence to that check.
  if (!text) return;
  auto top = parse_plist(*text);
  if (!top) {
    warnings.push_back("cannot read " + util::tilde(file) + ": " + top.error());
    return;
  }
  Project proj(bundle, *top);
  const std::string& name = proj.name;

  // What a shell-script phase writes is made by the build, not read by it.
  std::set<fs::path> outputs;
  // Outputs are collected first so that both target files and configuration paths produced by
  // scripts can be filtered out; only outputs written with a root-variable prefix are recognised.
  for (const auto& [id, obj] : *proj.objects) {
    if (!isa(&obj, "PBXShellScriptBuildPhase")) continue;
    for (const auto& out : obj.strs("outputPaths"))
      if (auto p = proj.setting_path(out, false)) outputs.insert(*p);
  }

  std::vector<std::pair<fs::path, std::string>> candidates;
  auto targets = proj.targets();
  for (const auto& [label, target] : targets) {
    std::string reason = name + " (target " + label + ")";
    for (const auto& phase_id : target->strs("buildPhases")) {
      const Plist* phase = proj.object(phase_id);
      if (!phase) continue;
      for (const auto& file_id : phase->strs("files")) {
        const Plist* build_file = proj.object(file_id);
        const std::string* ref_id = build_file ? build_file->get_str("fileRef") : nullptr;
        if (!ref_id) continue;
        const Plist* ref = proj.object(*ref_id);
        // Proxies are skipped; projects named in projectReferences are walked below.
        if (isa(ref, "PBXReferenceProxy")) continue;
        // Each localized child of a variant group is an input of its own.
        if (isa(ref, "PBXVariantGroup")) {
          for (const auto& child : ref->strs("children"))
            if (auto p = proj.path_of(child)) candidates.emplace_back(*p, reason);
        } else if (auto p = proj.path_of(*ref_id)) {
          candidates.emplace_back(*p, reason);
        }
      }
    }
  }
  for (auto& [path, reason] : proj.config_files()) candidates.emplace_back(std::move(path), name + " (" + reason + ")");
  for (const auto& [path, reason] : candidates)
    if (!outputs.contains(path)) input(path, reason);

  for (const auto& [label, target] : targets)
    for (const auto& group : target->strs("fileSystemSynchronizedGroups"))
      if (auto p = proj.path_of(group)) folder(*p, name + " (target " + label + ", synchronized folder)");

  for (const auto& [id, obj] : *proj.objects) {
    if (!isa(&obj, "XCLocalSwiftPackageReference")) continue;
    if (const std::string* rel = obj.get_str("relativePath"))
      package(normalize(proj.dir, fs::path(*rel)), name + " (local package)");
  }

  const Plist* refs = proj.root ? proj.root->get("projectReferences") : nullptr;
  if (refs && refs->array()) {
    for (const auto& r : *refs->array()) {
      const std::string* id = r.get_str("ProjectRef");
      if (!id) continue;
      // Each subproject is walked with this same Walker, so its inputs join the same lists and
      // first_visit keeps a repeated one from being read twice.
      if (auto p = proj.path_of(*id)) project(*p, name + " (subproject)");
    }
  }
}

}  // namespace kilnet::apple
