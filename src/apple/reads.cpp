// Input discovery for Xcode and SwiftPM builds: the command line, workspaces,
// packages and the Package.swift scanner, and the classifiers the
// missing-input check uses. Projects are read in xcproject.cpp.
#include "apple/reads.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "config/paths.hpp"
#include "util/files.hpp"
#include "util/host.hpp"
#include "util/utf8.hpp"

namespace kilnet::apple {

using config::normalize;

// ---------------------------------------------------------------------------
// Small helpers

std::optional<std::string> Walker::read(const fs::path& path) {
  // On failure, a warning is added only when the file exists.
  auto text = util::read_project_file(path);
  if (text) return std::move(*text);
  // A missing file is the missing-input check's to report.
  std::error_code ec;
  if (fs::exists(path, ec)) warnings.push_back("cannot read " + util::tilde(path) + ": " + text.error());
  return std::nullopt;
}

namespace {

// Trailing slashes are dropped, except for a lone "/": "a/b/" gives "b" and "/" gives "/".
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::string name_of(const fs::path& path) {
  std::string_view last = last_component(path.native());
  // An empty last component, or one that is "/", "." or "..", names nothing, so the whole path is
  // shown instead.
  if (last.empty() || last == "/" || last == "." || last == "..") return util::lossy_utf8(path.native());
  return util::lossy_utf8(last);
}

std::string_view extension_of(std::string_view path) {
  std::string_view name = last_component(path);
  auto dot = name.rfind('.');
  // A leading dot is not an extension, so ".gitignore" gives none. Only the last dot counts:
  // "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// ---------------------------------------------------------------------------
// Classifiers

bool noise(std::string_view path) {
  // Matches whole components, so "src/build/x" is noise but "builder/x" is not.
  static constexpr std::array<std::string_view, 10> kNoise = {
      ".git", "build", ".build", "target", "zig-out", ".swiftpm", "xcuserdata", ".zig-cache", "DerivedData",
      "node_modules"};
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t i = 0;
  // Using i <= size also examines the last component. Empty components never match.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    // Every name in the list is ASCII, so a component with invalid bytes
    // can never match whether or not they were replaced.
    if (std::find(kNoise.begin(), kNoise.end(), c) != kNoise.end()) return true;
    i = j + 1;
  }
  return false;
}

int ignored_kind(std::string_view path) {
  static constexpr std::array<std::string_view, 12> kSources = {
      "c", "h", "m", "s", "mm", "cc", "cpp", "cxx", "hpp", "swift", "metal", "xcconfig"};
  static constexpr std::array<std::string_view, 13> kResources = {
      "storyboard", "xib", "xcassets", "strings", "stringsdict", "xcstrings", "plist", "json", "mlmodel",
      "mlpackage", "xcdatamodeld", "intentdefinition", "entitlements"};
  // Returns 2 for noise or an unlisted or missing extension, 1 for a source and 0 for a resource.
  // For example, "App/Info.plist" gives 0, "Gen/x.swift" gives 1 and "README" gives 2.
  if (noise(path)) return 2;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view ext = extension_of(path);
  if (ext.empty()) return 2;
  if (std::find(kSources.begin(), kSources.end(), ext) != kSources.end()) return 1;
  if (std::find(kResources.begin(), kResources.end(), ext) != kResources.end()) return 0;
  return 2;
}

// ---------------------------------------------------------------------------
// Walker

namespace {

// A path with a NUL byte names nothing a build can read; passed to the
// system it would silently stand for the shorter path before the NUL.
bool nameable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

}  // namespace

void Walker::input(const fs::path& path, const std::string& why) {
  // A path already recorded is dropped, so the first reason given for it is kept.
  if (nameable(path) && input_paths_.insert(path.native()).second) inputs.push_back({path, why});
}

void Walker::folder(const fs::path& path, const std::string& why) {
  if (nameable(path) && folder_paths_.insert(path.native()).second) folders.push_back({path, why});
}

bool Walker::first_visit(const fs::path& path) {
  // Both the path as written and its canonical form are marked, so reaching the same place either
  // way counts as a repeat.
  if (!nameable(path) || !visited_.insert(path).second) return false;
  // Also by where it really lies: a package that names itself through a
  // symbolic link would otherwise be read again under ever longer paths.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (!ec && real != path && !visited_.insert(real).second) return false;
  return true;
}

// Callable only on an rvalue; it moves out the three lists, leaving the Walker empty.
Reads Walker::take() && { return Reads{std::move(inputs), std::move(folders), std::move(warnings)}; }

void Walker::package(const fs::path& folder, const std::string& why) {
  if (!first_visit(folder)) return;
  // Package.swift is recorded as an input before it is read, so an unreadable or absent manifest
  // still reaches the missing-input check.
  input(folder / "Package.swift", why);
  std::string label = "package " + name_of(folder);
  auto text = read(folder / "Package.swift");
  if (!text) return;
  auto paths = manifest_paths(util::lossy_utf8(*text));
  // Sources and Tests are always tried, then the manifest's target paths. Only those that exist as
  // directories are recorded.
  std::vector<std::string> dirs{"Sources", "Tests"};
  dirs.insert(dirs.end(), paths.targets.begin(), paths.targets.end());
  for (const auto& d : dirs) {
    fs::path p = normalize(folder, fs::path(d));
    if (is_dir(p)) this->folder(p, label);
  }
  // Path dependencies recurse through package; first_visit ends cycles and repeats.
  for (const auto& d : paths.path_deps) package(normalize(folder, fs::path(d)), label + " (path dependency)");
  for (const auto& b : paths.binaries) input(normalize(folder, fs::path(b)), label + " (binary target)");
}

// ---------------------------------------------------------------------------
// Workspaces

namespace {

// One pass over the five predefined XML entities, so that "&amp;lt;" stays "&lt;".
std::string xml_unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(s.size());
  // Scans left to right without re-reading output, so "&amp;lt;" yields "&" followed by the
  // literal "lt;".
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (const auto& [name, ch] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out.push_back(ch);
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(s[i++]);
  }
  return out;
}

bool xml_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<fs::path> workspace_location(std::string_view tag, const fs::path& group, const fs::path& container) {
  std::optional<std::string> value;
  // Takes the first "location" preceded by whitespace, so "xlocation" is skipped. In `FileRef
  // location = "group:App.xcodeproj"` the value is "group:App.xcodeproj".
  for (size_t at = tag.find("location"); at != std::string_view::npos; at = tag.find("location", at + 1)) {
    if (at > 0 && !xml_white(tag[at - 1])) continue;
    // 8 is the length of "location".
    size_t i = at + 8;
    while (i < tag.size() && xml_white(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && xml_white(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    // The closing quote must be the same kind as the opening one.
    size_t end = tag.find(tag[i], i + 1);
    if (end == std::string_view::npos) continue;
    value = std::string(tag.substr(i + 1, end - i - 1));
    break;
  }
  if (!value) return std::nullopt;
  value = xml_unescape(*value);
  auto colon = value->find(':');
  // A value with no kind prefix gives nothing, and so does any kind other than group or container.
  if (colon == std::string::npos) return std::nullopt;
  std::string_view kind(value->data(), colon);
  fs::path rest(value->substr(colon + 1));
  // "group:" paths resolve against the enclosing group's folder; "container:" paths resolve
  // against the folder that holds the workspace bundle.
  if (kind == "group") return normalize(group, rest);
  if (kind == "container") return normalize(container, rest);
  return std::nullopt;
}

void Walker::workspace(const fs::path& bundle, const std::string& why) {
  if (!first_visit(bundle)) return;
  input(bundle / "contents.xcworkspacedata", why);
  auto text = read(bundle / "contents.xcworkspacedata");
  if (!text) return;
  // The container is the folder holding the .xcworkspace bundle, or the bundle itself when it has
  // no parent.
  fs::path container = bundle.has_parent_path() ? bundle.parent_path() : bundle;
  std::string label = name_of(bundle);

  std::vector<fs::path> groups{container};
  std::vector<fs::path> refs;
  std::string_view t(*text);
  // Each span from '<' to the next '>' is treated as one tag, and its first word is the tag name.
  for (size_t lt = t.find('<'); lt != std::string_view::npos; lt = t.find('<', lt + 1)) {
    size_t gt = t.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view content = t.substr(lt + 1, gt - lt - 1);
    size_t name_end = 0;
    while (name_end < content.size() && !xml_white(content[name_end])) ++name_end;
    std::string_view name = content.substr(0, name_end);
    if (name == "FileRef") {
      if (auto p = workspace_location(content, groups.back(), container)) refs.push_back(*p);
    } else if (name == "Group") {
      // A Group without a usable location keeps the enclosing group's folder.
      fs::path g = workspace_location(content, groups.back(), container).value_or(groups.back());
      std::string_view trimmed = content;
      while (!trimmed.empty() && xml_white(trimmed.back())) trimmed.remove_suffix(1);
      // A self-closing Group opens no scope, so it is not pushed. "/Group" pops, but never the
      // container at the bottom.
      if (!trimmed.ends_with('/')) groups.push_back(std::move(g));
    } else if (name == "/Group") {
      if (groups.size() > 1) groups.pop_back();
    }
    lt = gt;
  }
  // References are followed only after the whole file is scanned. A .xcodeproj is read as a
  // project and a folder with Package.swift as a package; anything else is ignored.
  for (const auto& p : refs) {
    if (extension_of(p.native()) == "xcodeproj")
      project(p, label);
    else if (is_regular(p / "Package.swift"))
      package(p, label);
  }
}

// ---------------------------------------------------------------------------
// Package.swift scanner

namespace {

struct Masked {
  std::u32string text;
  std::vector<bool> in_string;
};

std::u32string decode_utf8(std::string_view valid) {
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto st = util::decode_utf8(valid, i);
    // Each invalid sequence becomes U+FFFD, one code point per decoded step.
    out.push_back(st.valid() ? static_cast<char32_t>(st.cp) : U'\uFFFD');
    i += st.len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) util::append_utf8(out, c);
  return out;
}

// Comments become blanks (line feeds kept), string literals are marked, so
// that call names and brackets are only seen where Swift would see them.
Masked mask(std::u32string text) {
  // in_string marks the characters inside a literal, never its quotes.
  Masked m;
  m.in_string.assign(text.size(), false);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char32_t c = text[i];
    if (c == U'"') {
      ++i;
      // A literal ends at a quote or a line feed. A backslash marks itself and the next character,
      // so \" does not end the string.
      while (i < n && text[i] != U'"' && text[i] != U'\n') {
        m.in_string[i] = true;
        if (text[i] == U'\\' && i + 1 < n) m.in_string[++i] = true;
        ++i;
      }
      if (i < n) ++i;  // the closing quote or line feed stays outside
    } else if (c == U'/' && i + 1 < n && text[i + 1] == U'/') {
      while (i < n && text[i] != U'\n') text[i++] = U' ';
    } else if (c == U'/' && i + 1 < n && text[i + 1] == U'*') {
      size_t level = 0;
      while (i < n) {
        if (text[i] == U'/' && i + 1 < n && text[i + 1] == U'*') {
          ++level;
          text[i] = text[i + 1] = U' ';
          i += 2;
        } else if (text[i] == U'*' && i + 1 < n && text[i + 1] == U'/') {
          --level;
          text[i] = text[i + 1] = U' ';
          i += 2;
          if (level == 0) break;
        } else {
          // Characters are replaced rather than removed, so positions stay aligned with in_string.
          if (text[i] != U'\n') text[i] = U' ';
          ++i;
        }
      }
    } else {
      ++i;
    }
  }
  m.text = std::move(text);
  return m;
}

bool word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  // Non-ASCII letters are judged through a C.UTF-8 locale created once. Without that locale, no
  // non-ASCII character counts as a word character.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc && ::iswalnum_l(static_cast<wint_t>(c), loc);
}

bool swift_white(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// A path: "..." argument at position i (its value), when one starts there.
std::optional<std::string> path_at(const Masked& m, size_t i) {
  const auto& t = m.text;
  // The in_string reads at i+1..i+3 below stay in range only because this compare matched all four
  // letters.
  if (t.compare(i, 4, U"path") != 0 || m.in_string[i]) return std::nullopt;
  // A preceding word character means "path" is the tail of a longer name, such as "subpath".
  if (i > 0 && word_char(t[i - 1])) return std::nullopt;
  if (m.in_string[i + 1] || m.in_string[i + 2] || m.in_string[i + 3]) return std::nullopt;
  size_t j = i + 4;
  while (j < t.size() && swift_white(t[j])) ++j;
  // The colon and the opening quote must be code, not string contents.
  if (j >= t.size() || t[j] != U':' || m.in_string[j]) return std::nullopt;
  ++j;
  while (j < t.size() && swift_white(t[j])) ++j;
  if (j >= t.size() || t[j] != U'"' || m.in_string[j]) return std::nullopt;
  std::u32string value;
  // The value is the run of in-string characters after the quote. A backslash is dropped and the
  // next character kept as is, so "a\"b" gives a"b and "\n" gives n.
  for (++j; j < t.size() && m.in_string[j]; ++j) {
    if (t[j] == U'\\' && j + 1 < t.size() && m.in_string[j + 1]) ++j;
    value.push_back(t[j]);
  }
  return encode_utf8(value);
}

// Where every call closes and where path arguments lie, found in one pass,
// so that a manifest full of unclosed calls costs one pass and not one per
// call. Depths count "(" and "[" up and ")" and "]" down outside strings.
class CallIndex {
 public:
  // One extra slot holds the depth at the end of the text.
  explicit CallIndex(const Masked& m) : depth_before_(m.text.size() + 1) {
    int d = 0;
    for (size_t i = 0; i < m.text.size(); ++i) {
      depth_before_[i] = d;
      if (m.in_string[i]) continue;
      char32_t c = m.text[i];
      if (c == U'(' || c == U'[') {
        ++d;
      } else if (c == U')' || c == U']') {
        // A closing bracket is filed under the depth after it, which equals the depth before its
        // matching opener. Unbalanced closers give negative depths, and those are filed the same
        // way.
        closes_[--d].push_back(i);
      } else if (c == U'p') {
        // A path argument directly inside a call opened at depth d is found at depth d+1.
        if (auto v = path_at(m, i)) paths_[d].push_back({i, std::move(*v)});
      }
    }
    depth_before_[m.text.size()] = d;
  }

  // The first path argument directly inside the call whose "(" is at open.
  std::optional<std::string> path_argument(size_t open) const {
    // Example: in `.package(path: "../Lib")` with '(' at depth 0, the call ends at the first
    // depth-0 closer after the '(', and the first depth-1 path after the '(' is taken if it lies
    // before that closer.
    int d = depth_before_[open];
    size_t close = std::numeric_limits<size_t>::max();
    if (auto it = closes_.find(d); it != closes_.end()) {
      auto c = std::upper_bound(it->second.begin(), it->second.end(), open);
      // With no closer, the call is taken to run to the end of the text.
      if (c != it->second.end()) close = *c;
    }
    auto it = paths_.find(d + 1);
    if (it == paths_.end()) return std::nullopt;
    // Positions are stored in ascending order because the constructor scans forwards, which
    // upper_bound needs.
    auto p = std::upper_bound(it->second.begin(), it->second.end(), open,
                              [](size_t pos, const auto& entry) { return pos < entry.first; });
    if (p == it->second.end() || p->first > close) return std::nullopt;
    return p->second;
  }

 private:
  std::vector<int> depth_before_;
  std::map<int, std::vector<size_t>> closes_;  // depth after a closing bracket → its positions
  std::map<int, std::vector<std::pair<size_t, std::string>>> paths_;  // depth → (position, value)
};

}  // namespace

ManifestPaths manifest_paths(std::string_view manifest) {
  // The text is decoded to code points so that every position indexes one character.
  Masked m = mask(decode_utf8(util::lossy_utf8(manifest)));
  CallIndex index(m);
  ManifestPaths out;
  const std::pair<std::u32string_view, std::vector<std::string>*> calls[] = {
      {U".package(", &out.path_deps},   {U".binaryTarget(", &out.binaries},    {U".target(", &out.targets},
      {U".executableTarget(", &out.targets}, {U".testTarget(", &out.targets}, {U".macro(", &out.targets},
      {U".plugin(", &out.targets},      {U".systemLibrary(", &out.targets},
  };
  for (const auto& [name, list] : calls) {
    // Matching is case-sensitive, so ".target(" does not match inside ".executableTarget(". A call
    // without a path argument adds nothing.
    for (size_t at = m.text.find(name); at != std::u32string::npos; at = m.text.find(name, at + name.size())) {
      if (m.in_string[at]) continue;
      // at + name.size() - 1 is the position of the call's '('.
      if (auto p = index.path_argument(at + name.size() - 1)) list->push_back(std::move(*p));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Entry

namespace {

// The value of opt among words: "opt value" (a trailing opt is no value) or
// "opt=value", whichever comes first. Unlike cargo's, this lookup does not
// stop at "--": xcodebuild has no such separator.
std::optional<std::string> option(std::span<const std::string> words, std::string_view opt) {
  for (size_t i = 0; i < words.size(); ++i) {
    // For opt "-workspace", both "-workspace A.xcworkspace" and "-workspace=A.xcworkspace" give
    // "A.xcworkspace".
    if (words[i] == opt && i + 1 < words.size()) return words[i + 1];
    if (words[i].size() > opt.size() && words[i].starts_with(opt) && words[i][opt.size()] == '=')
      return words[i].substr(opt.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

Reads reads(std::span<const std::string> argv, const fs::path& cwd) {
  Walker w;
  // The tool is the first word whose base name is swift or xcodebuild. Earlier words are passed
  // over, and only later words are searched for options.
  auto tool = std::find_if(argv.begin(), argv.end(), [](const std::string& word) {
    std::string_view base = word;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    return base == "swift" || base == "xcodebuild";
  });
  if (tool == argv.end()) return {};
  std::string_view base = *tool;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  std::span<const std::string> rest(tool + 1, argv.end());
  auto value = [&](std::string_view opt) -> std::optional<fs::path> {
    if (auto v = option(rest, opt)) return normalize(cwd, fs::path(*v));
    return std::nullopt;
  };

  if (base == "swift") {
    // For swift, the package comes from --package-path, or the working folder when that option is
    // absent.
    w.package(value("--package-path").value_or(cwd), "swift");
    return std::move(w).take();
  }
  auto ws = value("-workspace");
  auto proj = value("-project");
  // When -workspace or -project is given, only those are read; both may be given together.
  if (ws || proj) {
    if (ws) w.workspace(*ws, "xcodebuild -workspace");
    if (proj) w.project(*proj, "xcodebuild -project");
    return std::move(w).take();
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  // A listing error ends the listing quietly. Sorting keeps the order of inputs stable between
  // runs.
  for (fs::directory_iterator it(cwd, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  bool any = false;
  for (const auto& e : entries) {
    auto ext = extension_of(e.native());
    if (ext == "xcodeproj") {
      w.project(e, "xcodebuild");
      any = true;
    } else if (ext == "xcworkspace") {
      w.workspace(e, "xcodebuild");
      any = true;
    }
  }
  // Package.swift in the working folder is used only when no project or workspace sits there.
  if (!any && is_regular(cwd / "Package.swift")) w.package(cwd, "xcodebuild");
  return std::move(w).take();
}

}  // namespace kilnet::apple
