// Reading Xcode projects: where objects lie, build-setting paths, and the
// whole walk over a small project with groups, variant groups, a
// synchronized folder, a local package and a subproject.
#include "apple/xcproject.hpp"

#include <gtest/gtest.h>

#include "apple/reads.hpp"
#include "support/gitrepo.hpp"
#include "util/host.hpp"

using namespace kilnet::apple;
using namespace kilnet::test;

namespace {

// Parses fixture text and throws the parser's error message on failure, so a malformed fixture
// stops the test with that message instead of going on with an empty plist.
Plist parse(std::string_view text) {
  auto p = parse_plist(text);
  if (!p) throw std::runtime_error(p.error());
  return *p;
}

// path_of walks from an object up through the groups that list it as a child. Group-relative
// entries (or ones with no sourceTree) join their parents' paths under the project dir, and
// SOURCE_ROOT starts at the project dir. Absolute and SDKROOT entries, unknown ids and objects
// never reached from a top group get no path.
TEST(Project, PathOfFollowsGroupsAndSourceTrees) {
  auto top = parse(R"({
    rootObject = R;
    objects = {
      R = { isa = PBXProject; mainGroup = M; projectDirPath = "sub/.."; };
      M = { isa = PBXGroup; children = (G, S, A, K, LOOSE); };
      G = { isa = PBXGroup; path = Sources; children = (F); sourceTree = "<group>"; };
      F = { isa = PBXFileReference; path = main.swift; sourceTree = "<group>"; };
      S = { isa = PBXFileReference; path = Root.swift; sourceTree = SOURCE_ROOT; };
      A = { isa = PBXFileReference; path = /x/y.swift; sourceTree = "<absolute>"; };
      K = { isa = PBXFileReference; path = UIKit.framework; sourceTree = SDKROOT; };
      LOOSE = { isa = PBXFileReference; path = "../up.swift"; };
      C1 = { isa = PBXGroup; children = (C2); };
      C2 = { isa = PBXGroup; children = (C1, CF); };
      CF = { isa = PBXFileReference; path = c.swift; };
    };
  })");
  // The project dir is the bundle's parent and the name is its last component. A projectDirPath of
  // "sub/.." still leaves the base at /w, as the F and S checks show.
  Project p("/w/App.xcodeproj", top);
  EXPECT_EQ(p.dir, "/w");
  EXPECT_EQ(p.name, "App.xcodeproj");
  // F sits in G (path Sources), which sits in M (no path), so the result is /w + Sources +
  // main.swift.
  EXPECT_EQ(p.path_of("F"), fs::path("/w/Sources/main.swift"));
  EXPECT_EQ(p.path_of("S"), fs::path("/w/Root.swift"));
  // LOOSE has no sourceTree and is treated like a group-relative entry. Its "../up.swift" joined
  // to /w is normalized lexically to /up.swift.
  EXPECT_EQ(p.path_of("LOOSE"), fs::path("/up.swift"));
  EXPECT_EQ(p.path_of("A"), std::nullopt);
  EXPECT_EQ(p.path_of("K"), std::nullopt);
  EXPECT_EQ(p.path_of("NOPE"), std::nullopt);
  EXPECT_EQ(p.path_of("CF"), std::nullopt);  // a cycle in children ends without a path

  // A chain of groups: 64 levels above a file resolve, 65 do not.
  auto chain = [](int groups) {
    // Builds F plus groups G0..G(n-1), where G0 holds F and each G(i) holds G(i-1). F therefore
    // lies n groups below the topmost, and each group adds one "g" component. There is no isa and
    // no rootObject, so only the children links place F.
    std::string objs = "objects = { F = { path = f; };";
    for (int i = 0; i < groups; ++i)
      objs += "G" + std::to_string(i) + " = { path = g; children = (" + (i == 0 ? std::string("F") : "G" + std::to_string(i - 1)) + "); };";
    // Closes the objects dictionary and then the top-level one.
    return "{ " + objs + " }; }";
  };
  Plist top64 = parse(chain(64)), top65 = parse(chain(65));
  Project deep("/w/D.xcodeproj", top64);
  auto ok = deep.path_of("F");
  ASSERT_TRUE(ok.has_value());
  // The result is /w/g/…/g/f. Neither "/w" nor "f" holds a 'g', so 64 of them means every one of
  // the 64 groups contributed a component.
  EXPECT_EQ(std::count(ok->native().begin(), ok->native().end(), 'g'), 64) << *ok;
  Project deeper("/w/D.xcodeproj", top65);
  // Going over the limit gives no path at all, not a shortened one.
  EXPECT_EQ(deeper.path_of("F"), std::nullopt);
}

// Answers do not depend on what was asked before: a group resolved on its own
// still counts towards the depth limit of the files below it.
TEST(Project, DepthLimitHoldsWhateverWasAskedFirst) {
  std::string objs = "objects = {";
  for (int i = 0; i <= 60; ++i)  // G60 on top, G0 sixty groups below it
    objs += "G" + std::to_string(i) + " = { path = g; children = (" + (i == 0 ? std::string("X9") : "G" + std::to_string(i - 1)) + "); };";
  for (int i = 0; i <= 9; ++i)  // X9 just below G0, X0 nine further down
    objs += "X" + std::to_string(i) + " = { path = x; " + (i == 0 ? std::string() : "children = (X" + std::to_string(i - 1) + ");") + " };";
  Plist top = parse("{ " + objs + " }; }");
  // Each call builds its own Project from the same plist, so the two question orders cannot see
  // each other's answers.
  auto answers = [&](bool group_first) {
    Project p("/w/D.xcodeproj", top);
    if (group_first) {
      // G0 has G60..G1 above it, sixty groups, so it resolves.
      EXPECT_TRUE(p.path_of("G0").has_value());
    }
    std::vector<bool> out;
    // X9 has 61 groups above it (G60..G0), and each step down adds one. That makes X6 64 deep and
    // X5 65 deep, hence the six leading falses.
    for (int i = 0; i <= 9; ++i) out.push_back(p.path_of("X" + std::to_string(i)).has_value());
    return out;
  };
  // X6 lies 64 groups deep: the deepest that resolves.
  std::vector<bool> want = {false, false, false, false, false, false, true, true, true, true};
  EXPECT_EQ(answers(false), want);
  EXPECT_EQ(answers(true), want);
}

// setting_path strips surrounding blanks and one pair of double quotes. It takes $(SRCROOT),
// ${PROJECT_DIR} or $(SOURCE_ROOT) as the project dir and normalizes the result lexically. A plain
// relative text is joined to the dir only when plain_ok is true. Any other variable, an absolute
// path or an empty text gives nullopt.
TEST(Project, SettingPaths) {
  // These cases need no objects, only the project's own location.
  Plist top = parse("{ objects = {}; }");
  Project p("/w/App.xcodeproj", top);
  struct Case {
    const char* text;
    bool plain_ok;
    std::optional<fs::path> path;
  } cases[] = {
      {"App/Info.plist", true, fs::path("/w/App/Info.plist")},
      {"$(SRCROOT)/App/Info.plist", true, fs::path("/w/App/Info.plist")},
      {"  \"${PROJECT_DIR}/App/Info.plist\" ", true, fs::path("/w/App/Info.plist")},
      {"$(SOURCE_ROOT)//App/../App/Info.plist", false, fs::path("/w/App/Info.plist")},
      {"${SOURCE_ROOT}", false, fs::path("/w")},
      {"App/Info.plist", false, std::nullopt},
      {"$(TARGET_NAME)/Info.plist", true, std::nullopt},
      {"$(SRCROOT)/$(TARGET_NAME)/Info.plist", true, std::nullopt},
      {"/abs/Info.plist", true, std::nullopt},
      {"\"\"", true, std::nullopt},
      {"   ", true, std::nullopt},
  };
  // The setting text is printed with a failing case so the row can be found.
  for (const auto& c : cases) EXPECT_EQ(p.setting_path(c.text, c.plain_ok), c.path) << c.text;
}

// The project used by the walk below; object ids are made up.
constexpr const char* kProject = R"(// !$*UTF8*$!
{
  archiveVersion = 1;
  objects = {
    ROOT = { isa = PBXProject; mainGroup = MAIN; targets = (T1, T2, MISSING);
             projectReferences = ( { ProductGroup = X; ProjectRef = SUBREF; }, { ProjectRef = SUBREF; }, notadict ); };
    MAIN = { isa = PBXGroup; children = (SRCG, CFG, SUBREF, VG, ABS, SR, SDK, OTHER); sourceTree = "<group>"; };
    SRCG = { isa = PBXGroup; path = Sources; children = (F1, GEN); sourceTree = "<group>"; };
    F1 = { isa = PBXFileReference; path = main.swift; sourceTree = "<group>"; };
    GEN = { isa = PBXFileReference; path = Gen.swift; sourceTree = "<group>"; };
    SR = { isa = PBXFileReference; path = Root.swift; sourceTree = SOURCE_ROOT; };
    ABS = { isa = PBXFileReference; path = /abs/x.swift; sourceTree = "<absolute>"; };
    SDK = { isa = PBXFileReference; path = System/Library/Frameworks/UIKit.framework; sourceTree = SDKROOT; };
    OTHER = { isa = PBXFileReference; path = Other.swift; sourceTree = "<group>"; };
    VG = { isa = PBXVariantGroup; name = Main.storyboard; children = (VEN, VDE); sourceTree = "<group>"; };
    VEN = { isa = PBXFileReference; path = en.lproj/Main.storyboard; sourceTree = "<group>"; };
    VDE = { isa = PBXFileReference; path = de.lproj/Main.storyboard; sourceTree = "<group>"; };
    PROXY = { isa = PBXReferenceProxy; path = libSub.a; sourceTree = BUILT_PRODUCTS_DIR; };
    CFG = { isa = PBXFileReference; path = Config/App.xcconfig; sourceTree = "<group>"; };
    SUBREF = { isa = PBXFileReference; path = Sub/Sub.xcodeproj; sourceTree = "<group>"; };
    SYNC = { isa = PBXFileSystemSynchronizedRootGroup; path = AppSync; sourceTree = "<group>"; };
    T1 = { isa = PBXNativeTarget; name = App; buildPhases = (P1, P2, SCRIPT); fileSystemSynchronizedGroups = (SYNC); };
    T2 = { isa = PBXNativeTarget; buildPhases = P3; };
    P1 = { isa = PBXSourcesBuildPhase; files = (B1, B2, B3, B4, B5, B6, B7, BNOREF, BMISSING); };
    P3 = { isa = PBXSourcesBuildPhase; files = (B1, B8); };
    B1 = { isa = PBXBuildFile; fileRef = F1; };
    B2 = { isa = PBXBuildFile; fileRef = GEN; };
    B3 = { isa = PBXBuildFile; fileRef = VG; };
    B4 = { isa = PBXBuildFile; fileRef = PROXY; };
    B5 = { isa = PBXBuildFile; fileRef = SR; };
    B6 = { isa = PBXBuildFile; fileRef = ABS; };
    B7 = { isa = PBXBuildFile; fileRef = SDK; };
    B8 = { isa = PBXBuildFile; fileRef = OTHER; };
    BNOREF = { isa = PBXBuildFile; productRef = X; };
    SCRIPT = { isa = PBXShellScriptBuildPhase; outputPaths = ("$(SRCROOT)/Sources/Gen.swift", "Sources/main.swift"); };
    C1 = { isa = XCBuildConfiguration; baseConfigurationReference = CFG; buildSettings = {
      INFOPLIST_FILE = App/Info.plist;
      "INFOPLIST_FILE[sdk=iphoneos*]" = "$(SRCROOT)/App/Info-ios.plist";
      GCC_PREFIX_HEADER = "${PROJECT_DIR}/App/Prefix.pch";
      CODE_SIGN_ENTITLEMENTS = "$(TARGET_NAME)/App.entitlements";
      MODULEMAP_FILE = /abs/module.modulemap;
      OTHER_LDFLAGS = ("-force_load", "$(SRCROOT)/Vendor/libfoo.a", "libbar.a");
      FRAMEWORK_SEARCH_PATHS = "\"$(SRCROOT)/Vendor/Kit.xcframework\" other";
    }; };
    C2 = { isa = XCBuildConfiguration; baseConfigurationReferenceAnchor = SYNC; baseConfigurationReferenceRelativePath = Shared.xcconfig; };
    PKG = { isa = XCLocalSwiftPackageReference; relativePath = ../Packages/Core; };
  };
  rootObject = ROOT;
}
)";

// The walk records each file the project makes the build read, with a label saying why. In T1,
// Gen.swift is left out because SCRIPT lists "$(SRCROOT)/Sources/Gen.swift" as an output.
// main.swift stays, although the script also lists "Sources/main.swift" with no variable prefix.
// The variant group expands to both storyboards. The proxy, absolute, SDK, productRef-only and
// undefined entries add nothing, and neither does the MISSING target. T2 has no name and a bare
// phase id; it is labelled by its id, and its repeat of B1 is not listed again.
TEST(Project, WalkAddsWhatTheProjectNames) {
  TmpDir tmp;
  fs::path root = tmp.path();
  fs::path w = root / "w";
  write_file(w / "App.xcodeproj/project.pbxproj", kProject);
  // This text lacks the ';' after "1". Counting from 0, "}" sits at byte 20, which the warning
  // below reports.
  write_file(w / "Sub/Sub.xcodeproj/project.pbxproj", "{ objects = { A = 1 }; }");
  write_file(root / "Packages/Core/Package.swift", "let package = Package(name: \"Core\")\n");
  fs::create_directories(root / "Packages/Core/Sources");

  Walker walker;
  // The label given here becomes the project file's own reason; the files found inside it carry
  // labels naming the project.
  walker.project(w / "App.xcodeproj", "xcodebuild");
  // The second call adds no entry, so the project file keeps its first label, "xcodebuild".
  walker.project(w / "App.xcodeproj", "again");  // read once
  // take consumes the walker and hands back everything gathered.
  Reads r = std::move(walker).take();

  const std::string app = "App.xcodeproj";
  // Settings come in key order: FRAMEWORK_SEARCH_PATHS, GCC_PREFIX_HEADER, INFOPLIST_FILE (plain
  // and sdk-conditioned), OTHER_LDFLAGS. Only words that resolve are kept, so "other", "libbar.a",
  // "-force_load", the $(TARGET_NAME) entitlements and the absolute modulemap drop out. The plain
  // "App/Info.plist" still resolves for INFOPLIST_FILE.
  std::vector<Input> want_inputs = {
      {w / "App.xcodeproj/project.pbxproj", "xcodebuild"},
      {w / "Sources/main.swift", app + " (target App)"},
      {w / "en.lproj/Main.storyboard", app + " (target App)"},
      {w / "de.lproj/Main.storyboard", app + " (target App)"},
      {w / "Root.swift", app + " (target App)"},
      {w / "Other.swift", app + " (target T2)"},
      {w / "Config/App.xcconfig", app + " (base configuration)"},
      {w / "Vendor/Kit.xcframework", app + " (FRAMEWORK_SEARCH_PATHS)"},
      {w / "App/Prefix.pch", app + " (GCC_PREFIX_HEADER)"},
      {w / "App/Info.plist", app + " (INFOPLIST_FILE)"},
      {w / "App/Info-ios.plist", app + " (INFOPLIST_FILE)"},
      {w / "Vendor/libfoo.a", app + " (OTHER_LDFLAGS)"},
      {w / "AppSync/Shared.xcconfig", app + " (base configuration)"},
      {root / "Packages/Core/Package.swift", app + " (local package)"},
      {w / "Sub/Sub.xcodeproj/project.pbxproj", app + " (subproject)"},
  };
  EXPECT_EQ(r.inputs, want_inputs);
  EXPECT_EQ(r.folders, (std::vector<Input>{{w / "AppSync", app + " (target App, synchronized folder)"},
                                           {root / "Packages/Core/Sources", "package Core"}}));
  // The unreadable subproject is still listed as an input; the parse failure is reported as a
  // warning instead of stopping the walk.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "cannot read " + kilnet::util::tilde(w / "Sub/Sub.xcodeproj/project.pbxproj") +
                               ": expected ';' at byte 20");
}

// Each of F, D and S is reached from the walk (a target source, a synchronized folder, a project
// reference), and each quoted path holds a NUL byte. The quoted path goes on past the NUL, so
// neither part alone may be taken as the path. None of them may add an input, a folder or a
// warning.
TEST(Project, PathsWithNulNameNothing) {
  TmpDir tmp;
  std::string text =
      "{ rootObject = R; objects = { R = { targets = (T); projectReferences = ({ ProjectRef = S; }); };"
      " T = { buildPhases = (P); fileSystemSynchronizedGroups = (D); }; P = { files = (B); }; B = { fileRef = F; };"
      " F = { path = \"real.swift";
  // The literal is built up in pieces because the NUL has to be added as std::string(1, '\0').
  text += std::string(1, '\0') + "/etc/passwd\"; sourceTree = SOURCE_ROOT; };";
  text += " D = { path = \"dir" + std::string(1, '\0') + "x\"; sourceTree = SOURCE_ROOT; };";
  text += " S = { path = \"Sub.xcodeproj" + std::string(1, '\0') + "\"; sourceTree = SOURCE_ROOT; }; }; }";
  write_file(tmp / "A.xcodeproj/project.pbxproj", text);
  Walker w;
  w.project(tmp / "A.xcodeproj", "x");
  Reads r = std::move(w).take();
  EXPECT_EQ(r.inputs, (std::vector<Input>{{tmp / "A.xcodeproj/project.pbxproj", "x"}}));
  EXPECT_TRUE(r.folders.empty());
  EXPECT_TRUE(r.warnings.empty());
}

TEST(Project, UnreadableOrMissingProjectAddsOnlyItsOwnInput) {
  TmpDir tmp;
  // The directory takes the place of project.pbxproj, so opening it as a file cannot work.
  fs::create_directories(tmp / "Dir.xcodeproj/project.pbxproj");  // a folder where the file should be
  Walker w;
  w.project(tmp / "Dir.xcodeproj", "x");
  w.project(tmp / "Gone.xcodeproj", "y");
  Reads r = std::move(w).take();
  // Both project files are listed under their caller's labels, even though neither could be read.
  EXPECT_EQ(r.inputs, (std::vector<Input>{{tmp / "Dir.xcodeproj/project.pbxproj", "x"},
                                          {tmp / "Gone.xcodeproj/project.pbxproj", "y"}}));
  // The folder cannot be read, which is said; the missing file is the missing-input check's.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"cannot read " +
                                                  kilnet::util::tilde(tmp / "Dir.xcodeproj/project.pbxproj") +
                                                  ": it is a folder, not a file"}));
  EXPECT_TRUE(r.folders.empty());
}

}  // namespace
