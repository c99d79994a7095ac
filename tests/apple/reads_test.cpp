// Input discovery: the Package.swift scanner, packages, workspaces, the
// command-line entry and the classifiers of ignored files.
#include "apple/reads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>


#include "support/gitrepo.hpp"
#include "util/files.hpp"
#include "util/host.hpp"

using namespace kilnet::apple;
using namespace kilnet::test;

namespace {

using Strings = std::vector<std::string>;

TEST(ManifestPaths, MasksCommentsAndStringsAndFollowsCallOrder) {
  const char* manifest = R"swift(// swift-tools-version:5.9
import PackageDescription
let s = ".package(path: \"../InString\")"
/* .package(path: "../Commented") /* nested */ .package(path: "../StillComment") */
let package = Package(
  name: "App",
  dependencies: [
    .package(url: "https://example.com/x.git", from: "1.0.0"),
    .package(name: "Shared", path: "../Shared"),
    // .package(path: "../Old"),
    .package(path: "../Esc\"aped/\u{e9}"),
  ],
  targets: [
    .target(name: "CoreKit", dependencies: [.product(name: "X", package: "Y")], path: "Sources/CoreKit"),
    .executableTarget(name: "Tool", exclude: ["path: \"no\""], path : "Sources/Tool"),
    .testTarget(name: "T", filepath: "x", path: "Tests/T", sources: ["a"]),
    .binaryTarget(name: "Lib", path: "Frameworks/Lib.xcframework"),
    .target(name: "Gone", path: "Sources/Gone"),
    .target(name: "Deep", dependencies: [.target(name: "X")], resources: [.process("path")]),
    .plugin(name: "P", capability: .buildTool(), path: "Plugins/P"),
    .macro(name: "M", path: "Macros/Ä"),
    .systemLibrary(name: "S", path: "Sys/S", path: "Sys/Second"),
  ]
)
)swift";
  auto m = manifest_paths(manifest);
  // Only local .package(path:) calls count: the url dependency, the call inside the string, both
  // calls in the nested block comment and the commented-out line are skipped; in ../Esc"aped the
  // backslash-quote keeps its quote while backslash-u loses its backslash.
  EXPECT_EQ(m.path_deps, (Strings{"../Shared", "../Esc\"aped/u{e9}"}));
  EXPECT_EQ(m.binaries, (Strings{"Frameworks/Lib.xcframework"}));
  // Targets come grouped by call kind in the order .target, .executableTarget, .testTarget,
  // .macro, .plugin, .systemLibrary, in manifest order within a kind; "path :" counts but
  // filepath: does not, a path inside the exclude string or .process text is skipped, Deep adds
  // nothing, the binary target goes to binaries, and of two path: labels the first is kept.
  EXPECT_EQ(m.targets,
            (Strings{"Sources/CoreKit", "Sources/Gone", "Sources/Tool", "Tests/T", "Macros/\xC3\x84", "Plugins/P", "Sys/S"}));
}

// Each truncated or malformed text yields at most one path; invalid UTF-8 inside a path string
// comes out as U+FFFD.
TEST(ManifestPaths, OddInputEndsQuietly) {
  for (const char* text : {"", ".package(", ".package(path:", ".package(path: \"unterminated", "/* open .package(path: \"a\")",
                           ".target(path: \"x\"\n\")", "\xff\xfe.package(path: \"\xff\")"}) {
    auto m = manifest_paths(text);
    EXPECT_LE(m.path_deps.size() + m.targets.size(), 1u) << text;
  }
  EXPECT_EQ(manifest_paths(".package(path: \"\xff\")").path_deps, (Strings{"\xEF\xBF\xBD"}));
}

// A manifest of 100,000 calls that never close: each call's argument search
// would run to the end of the text, so this only finishes if the scan does
// not restart for every call.
TEST(ManifestPaths, UnclosedCallsCostOnePass) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += ".package(";
  text += "path: \"x\"";
  auto m = manifest_paths(text);
  EXPECT_EQ(m.path_deps, (Strings{"x"}));  // only the innermost call holds it directly
}

class ReadsTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path root = tmp.path();
  // Lets each test call reads with an argv and a working folder.
  Reads run(const Strings& argv, const fs::path& cwd) { return reads(argv, cwd); }
};

// App depends on Shared and Shared back on App, yet each manifest appears once. Expected inputs
// are App's own manifest, Shared's as a path dependency and the binary target though it was never
// created; folders list App/Sources, its existing target Sources/CoreKit and Shared/Tests, but not
// Sources/Gone, which does not exist.
TEST_F(ReadsTest, PackagesFollowPathDependenciesOnce) {
  write_file(root / "App/Package.swift",
             "let p = Package(name: \"App\", dependencies: [.package(path: \"../Shared\")], targets: [\n"
             "  .target(name: \"CoreKit\", path: \"Sources/CoreKit\"), .target(name: \"Gone\", path: \"Sources/Gone\"),\n"
             "  .binaryTarget(name: \"Lib\", path: \"Frameworks/Lib.xcframework\")])\n");
  fs::create_directories(root / "App/Sources/CoreKit");
  write_file(root / "Shared/Package.swift", "let p = Package(dependencies: [.package(path: \"../App\")])\n");
  fs::create_directories(root / "Shared/Tests");
  // A package that names itself through a symbolic link is read once.
  write_file(root / "Loop/Package.swift", "let p = Package(dependencies: [.package(path: \"me\")])\n");
  // me links to Loop itself, so Loop's dependency resolves to the package being read and adds no
  // second input.
  fs::create_directory_symlink(".", root / "Loop/me");

  auto r = run({"swift", "build"}, root / "App");
  EXPECT_EQ(r.inputs, (std::vector<Input>{{root / "App/Package.swift", "swift"},
                                          {root / "Shared/Package.swift", "package App (path dependency)"},
                                          {root / "App/Frameworks/Lib.xcframework", "package App (binary target)"}}));
  EXPECT_EQ(r.folders, (std::vector<Input>{{root / "App/Sources", "package App"},
                                           {root / "App/Sources/CoreKit", "package App"},
                                           {root / "Shared/Tests", "package Shared"}}));
  auto loop = run({"swift", "build"}, root / "Loop");
  EXPECT_EQ(loop.inputs, (std::vector<Input>{{root / "Loop/Package.swift", "swift"}}));
}

// Locations nest through groups: group:Apps then group:Sub/App.xcodeproj gives
// Apps/Sub/App.xcodeproj, whose project.pbxproj is the input. The self-closing Nested group does
// not nest Tool, &amp; is decoded, xlocation is not location, container: points at a package whose
// Package.swift is listed, self: and absolute: add nothing, NoPackageHere has no manifest, and a
// group with no location leaves Top at the workspace folder.
TEST_F(ReadsTest, WorkspaceGroupsAndContainers) {
  write_file(root / "w/App.xcworkspace/contents.xcworkspacedata", R"(<?xml version="1.0" encoding="UTF-8"?>
<Workspace
   version = "1.0">
   <!-- comment -->
   <Group
      location = "group:Apps"
      name = "Apps">
      <FileRef
         location = "group:Sub/App.xcodeproj">
      </FileRef>
      <Group location="group:Nested" name="empty" />
      <FileRef xlocation = "group:Wrong.xcodeproj" location='group:R&amp;D/Tool.xcodeproj'>
      </FileRef>
      <FileRef location = "container:Lib/Pkg"></FileRef>
   </Group>
   <FileRef location = "self:"></FileRef>
   <FileRef location = "absolute:/x/y.xcodeproj"></FileRef>
   <FileRef location = "group:NoPackageHere"></FileRef>
   <Group name = "no location">
      <FileRef location = "group:Top.xcodeproj"></FileRef>
   </Group>
</Workspace>
)");
  write_file(root / "w/Lib/Pkg/Package.swift", "");
  fs::create_directories(root / "w/NoPackageHere");
  auto r = run({"xcodebuild", "-workspace", "App.xcworkspace", "-scheme", "App"}, root / "w");
  EXPECT_EQ(r.inputs, (std::vector<Input>{
                          {root / "w/App.xcworkspace/contents.xcworkspacedata", "xcodebuild -workspace"},
                          {root / "w/Apps/Sub/App.xcodeproj/project.pbxproj", "App.xcworkspace"},
                          {root / "w/Apps/R&D/Tool.xcodeproj/project.pbxproj", "App.xcworkspace"},
                          {root / "w/Lib/Pkg/Package.swift", "App.xcworkspace"},
                          {root / "w/Top.xcodeproj/project.pbxproj", "App.xcworkspace"},
                      }));
}

// workspace_location resolves group: against the second argument and container: against the third,
// with .. folded (container:../c under /w is /c); entities are decoded once, so &amp;amp; becomes
// &amp;, whitespace around = may be tabs or newlines, and an absolute, kindless, unquoted or
// unterminated value, or a different attribute, gives nullopt.
TEST(WorkspaceLocation, Attributes) {
  struct Case {
    const char* tag;
    std::optional<fs::path> path;
  } cases[] = {
      {"FileRef location = \"group:a/b\"", fs::path("/g/a/b")},
      {"FileRef location='container:../c'", fs::path("/c")},
      {"FileRef\tlocation\n=\n\"group:&lt;&gt;&quot;&apos;&amp;amp;\"", fs::path("/g/<>\"'&amp;")},
      {"FileRef location = \"absolute:/x\"", std::nullopt},
      {"FileRef location = \"nokind\"", std::nullopt},
      {"FileRef mylocation = \"group:x\"", std::nullopt},
      {"FileRef location = group:x", std::nullopt},
      {"FileRef location = \"group:x", std::nullopt},
      {"FileRef", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_location(c.tag, "/g", "/w"), c.path) << c.tag;
}

// Commands are recognised by the program's base name, so /usr/bin/xcodebuild counts and
// xcodebuild-wrapper does not. Without -project or -workspace every workspace and project in the
// folder is listed in name order, and with none there a Package.swift is; -project=, a trailing
// -project with no value, a command after env, its assignments and --, and both --package-path
// forms are covered; a missing Package.swift is still listed.
TEST_F(ReadsTest, CommandLineEntry) {
  fs::path w = root / "w";
  write_file(w / "B.xcodeproj/project.pbxproj", "{}");
  write_file(w / "A.xcworkspace/contents.xcworkspacedata", "");
  write_file(w / "Foo.xcodeproj/project.pbxproj", "{}");
  fs::path pkg = root / "pkg";
  write_file(pkg / "Package.swift", "");
  write_file(root / "lib/Package.swift", "");
  struct Case {
    Strings argv;
    fs::path cwd;
    std::vector<Input> inputs;
  } cases[] = {
      {{"cargo", "build"}, w, {}},
      {{"xcodebuild-wrapper", "build"}, w, {}},
      {{"/usr/bin/xcodebuild", "build"},
       w,
       {{w / "A.xcworkspace/contents.xcworkspacedata", "xcodebuild"},
        {w / "B.xcodeproj/project.pbxproj", "xcodebuild"},
        {w / "Foo.xcodeproj/project.pbxproj", "xcodebuild"}}},
      {{"xcodebuild", "-project=Foo.xcodeproj", "-workspace", "A.xcworkspace"},
       w,
       {{w / "A.xcworkspace/contents.xcworkspacedata", "xcodebuild -workspace"},
        {w / "Foo.xcodeproj/project.pbxproj", "xcodebuild -project"}}},
      {{"env", "X=1", "xcodebuild", "--", "-project", "Foo.xcodeproj"},
       w,
       {{w / "Foo.xcodeproj/project.pbxproj", "xcodebuild -project"}}},
      {{"xcodebuild", "build", "-project"}, pkg, {{pkg / "Package.swift", "xcodebuild"}}},
      {{"xcodebuild", "build"}, root / "empty", {}},
      {{"swift", "build", "--package-path", "../lib"}, pkg, {{root / "lib/Package.swift", "swift"}}},
      {{"swift", "test", "--package-path=../lib"}, pkg, {{root / "lib/Package.swift", "swift"}}},
      {{"swift", "build"}, root / "nowhere", {{root / "nowhere/Package.swift", "swift"}}},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv, c.cwd);
    EXPECT_EQ(r.inputs, c.inputs) << ::testing::PrintToString(c.argv);
  }
}

// Project files come from repositories: a committed link to /dev/zero, a
// FIFO, a folder or a huge file is listed as an input but not read, and the
// discovery says it cannot read it instead of exhausting memory or hanging.
TEST_F(ReadsTest, ProjectFilesThatAreNotSmallRegularFilesAreNotRead) {
  // Each kind turns the named path into something reads must not open as a project file; why is
  // the reason expected in the warning.
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;
  } kinds[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "it is a character device, not a file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "it is a FIFO, not a file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder, not a file"},
      {"huge",
       [](const fs::path& p) {
         write_file(p, "");
         // One byte over kMaxProjectFile.
         fs::resize_file(p, kilnet::util::kMaxProjectFile + 1);
       },
       "larger than 64 MiB"},
  };
  struct Where {
    std::string file;  // below the case's folder
    Strings argv;
    std::string why;
  } wheres[] = {
      {"Package.swift", {"swift", "build"}, "swift"},
      {"A.xcworkspace/contents.xcworkspacedata", {"xcodebuild", "-workspace", "A.xcworkspace"}, "xcodebuild -workspace"},
      {"P.xcodeproj/project.pbxproj", {"xcodebuild", "-project", "P.xcodeproj"}, "xcodebuild -project"},
  };
  // n gives each of the 4 × 3 kind and place pairs a folder of its own.
  int n = 0;
  for (const auto& k : kinds)
    for (const auto& w : wheres) {
      SCOPED_TRACE(std::string(k.name) + " as " + w.file);
      const fs::path dir = root / std::to_string(n++);
      const fs::path file = dir / w.file;
      fs::create_directories(file.parent_path());
      k.make(file);
      auto r = run(w.argv, dir);
      // The file stays an input with its usual reason, and exactly one warning names it with tilde
      // and gives the kind's reason.
      EXPECT_EQ(r.inputs, (std::vector<Input>{{file, w.why}}));
      EXPECT_EQ(r.warnings, Strings{"cannot read " + kilnet::util::tilde(file) + ": " + k.why});
    }
  // A missing file is not a reading failure: the missing-input check reports it.
  EXPECT_EQ(run({"swift", "build"}, root / "nowhere").warnings, Strings{});
}

TEST(Classify, IgnoredKindAndNoise) {
  struct Case {
    const char* path;
    int kind;
    bool noise;
  } cases[] = {
      {"Generated.swift", 1, false},
      {"a/b/config.xcconfig", 1, false},
      {"x.mm", 1, false},
      {"Localizable.strings", 0, false},
      {"Assets.xcassets/", 0, false},
      {"App.entitlements", 0, false},
      {"notes.txt", 2, false},
      {"Makefile", 2, false},
      {".swift", 2, false},
      {"Main.SWIFT", 2, false},
      {"DerivedData/x.swift", 2, true},
      {"pkg/.build/debug/y.swift", 2, true},
      {"node_modules", 2, true},
      {"builds/x.swift", 1, false},
      {"a/xcuserdata/", 2, true},
      {"\xff.swift", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignored_kind(c.path), c.kind) << c.path;
    EXPECT_EQ(noise(c.path), c.noise) << c.path;
  }
  // name_of gives the last path part, "/" for the root, and U+FFFD for a name that is not UTF-8.
  EXPECT_EQ(name_of("/a/App.xcodeproj"), "App.xcodeproj");
  EXPECT_EQ(name_of("/"), "/");
  EXPECT_EQ(name_of("/a/\xff"), "\xEF\xBF\xBD");
}

}  // namespace
