// The missing-input check over real repositories: what a node would lack,
// ignored sources and resources in input folders, nested repositories,
// symbolic links on the way to an input, and the refusal text.
#include "apple/missing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/gitrepo.hpp"

using namespace kilnet::apple;
using namespace kilnet::test;

namespace {

// Points HOME at the given folder for the object's lifetime, so git commands run during the test
// see the temporary home rather than the real one; the destructor puts back the old value, or
// unsets HOME if it had none.
class HomeAt {
 public:
  explicit HomeAt(const fs::path& home) {
    // old_ stays empty when HOME was unset, which tells the destructor to unset rather than
    // restore.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeAt() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// The commit HEAD names, paired with a repository to make a SentPart.
std::string head(const fs::path& repo) { return git(repo, "rev-parse HEAD"); }

// A project whose one target builds `files` and syncs `synced` (paths
// relative to the project folder).
std::string project(const std::vector<std::string>& files, const std::vector<std::string>& synced) {
  // Ids are a letter plus the index: file i gets build entry Bi pointing at reference Fi, and
  // synced folder i gets Si. For files {a, b} the phase P lists "B0, B1, " with a trailing comma,
  // which the reader accepts, as the plist tests show; the one target T ties P and the Si
  // together.
  std::string objs = "ROOT = { isa = PBXProject; targets = (T); };\n";
  std::string ids, sync_ids;
  for (size_t i = 0; i < files.size(); ++i) {
    auto n = std::to_string(i);
    objs += "B" + n + " = { fileRef = F" + n + "; };\nF" + n + " = { path = \"" + files[i] + "\"; sourceTree = SOURCE_ROOT; };\n";
    ids += "B" + n + ", ";
  }
  for (size_t i = 0; i < synced.size(); ++i) {
    auto n = std::to_string(i);
    objs += "S" + n + " = { path = \"" + synced[i] + "\"; sourceTree = SOURCE_ROOT; };\n";
    sync_ids += "S" + n + ", ";
  }
  objs += "T = { isa = PBXNativeTarget; name = App; buildPhases = (P); fileSystemSynchronizedGroups = (" + sync_ids + "); };\n";
  objs += "P = { files = (" + ids + "); };\n";
  return "{ objects = {\n" + objs + "}; rootObject = ROOT; }\n";
}

// Builds real repositories under root and reaches them only through the link view, so every
// expected path starts with v. In M the project names a committed file (main.swift, no verdict),
// one never written (Deleted), one ignored (Secret.local), one written but uncommitted
// (Untracked), files in the sent Lib repository, one in the unsent Loose folder and one in the
// nested repository; the expected blockers show which of these the check refuses.
TEST(MissingInputs, EndToEndOverSeveralRepositories) {
  TmpDir tmp;
  // Canonical so root holds no symbolic link of its own; view is then the only link on the way to
  // any input.
  fs::path root = fs::canonical(tmp.path()) / "real";
  fs::path view = fs::canonical(tmp.path()) / "view";  // a symbolic link to root, as /tmp is on macOS
  HomeAt home(tmp / "home");

  make_repo(root / "Lib", {{"Lib.swift", ""}});
  make_repo(root / "M",
            {{".gitignore", "*.local.swift\nGen/\nArt/\nLocal.strings\nvendor/\n"},
             {"App.xcodeproj/project.pbxproj",
              project({"Sources/main.swift", "Sources/Deleted.swift", "Sources/Secret.local.swift",
                       "Sources/Untracked.swift", "Sources/CASE.swift", "../Lib/Lib.swift", "../Lib/Gone.swift",
                       "../Loose/x.swift", "nested/inner.swift"},
                      {"AppSync", "GoneSync"})},
             {"Sources/main.swift", ""},
             {"Sources/case.swift", ""},
             {"AppSync/a.swift", ""}});
  write_file(root / "M/Sources/Secret.local.swift", "");
  write_file(root / "M/Sources/Untracked.swift", "");
  write_file(root / "Loose/x.swift", "");
  make_repo(root / "M/nested", {{"inner.swift", ""}});
  // The synchronized folder AppSync: ignored sources under Gen/ and vendor/ are expected as
  // blockers, Gen/DerivedData/y.swift and Art/readme.txt get no verdict, and the ignored asset
  // catalog and Local.strings appear only as notes.
  write_file(root / "M/AppSync/Gen/x.swift", "");
  write_file(root / "M/AppSync/Gen/DerivedData/y.swift", "");
  write_file(root / "M/AppSync/Art/Icons.xcassets/Contents.json", "");
  write_file(root / "M/AppSync/Art/readme.txt", "");
  write_file(root / "M/AppSync/Local.strings", "");
  write_file(root / "M/AppSync/vendor/other.swift", "");
  // A separate repository inside an ignored folder: sent as its own part,
  // so its uncommitted sources are not "ignored here".
  make_repo(root / "M/AppSync/vendor/N2", {{"kept.swift", ""}});
  write_file(root / "M/AppSync/vendor/N2/src.swift", "");
  // Two packages in two repositories: Pkg names Shared by path.
  make_repo(root / "Pkg", {{"Package.swift",
                            "let p = Package(name: \"Pkg\", dependencies: [.package(path: \"../Shared\")], targets: [\n"
                            "  .target(name: \"Core\", path: \"Sources/Core\"),\n"
                            "  .binaryTarget(name: \"X\", path: \"Frameworks/X.xcframework\")])\n"},
                           {"Sources/Core/a.swift", ""}});
  make_repo(root / "Shared", {{"Package.swift", "let p = Package(name: \"Shared\")\n"},
                              {".gitignore", "*.json\n"},
                              {"Tests/keep.swift", ""}});
  write_file(root / "Shared/Sources/s.swift", "");  // never committed
  write_file(root / "Shared/Tests/Fixtures.json", "");
  // Made after every file is written, so the tree is built through root and read through view.
  fs::create_directory_symlink(root, view);

  // Each sent part is the repository path under root with its current HEAD.
  auto at = [&](const std::string& repo) { return SentPart{root / repo, head(root / repo)}; };
  const std::string v = view.string();
  const std::string target = " (App.xcodeproj (target App))";
  const std::string synced = " (App.xcodeproj (target App, synchronized folder))";
  struct Row {
    std::vector<std::string> argv;
    fs::path cwd;
    std::vector<SentPart> parts;
    std::vector<std::string> blockers, notes;
  } rows[] = {
      {{"xcodebuild", "-project", "App.xcodeproj", "build"},
       view / "M",
       {at("M"), at("Lib"), at("M/nested"), at("M/AppSync/vendor/N2")},
       {
           v + "/M/Sources/Deleted.swift \u2014 missing here too" + target,
           v + "/M/Sources/Secret.local.swift \u2014 ignored by git here" + target,
           v + "/M/Sources/Untracked.swift \u2014 left out of the snapshot (--head or --tracked-only)" + target,
           v + "/Lib/Gone.swift \u2014 missing here too" + target,
           v + "/M/AppSync/Gen/x.swift \u2014 ignored by git here: built here, not there" + synced,
           v + "/M/AppSync/vendor/other.swift \u2014 ignored by git here: built here, not there" + synced,
           v + "/M/GoneSync \u2014 missing here too" + synced,
       },
       {
           v + "/M/AppSync/Art/Icons.xcassets is ignored by git, so it stays here" + synced,
           v + "/M/AppSync/Local.strings is ignored by git, so it stays here" + synced,
       }},
      {{"swift", "build"},
       view / "Pkg",
       {at("Pkg"), at("Shared")},
       {
           v + "/Pkg/Frameworks/X.xcframework \u2014 missing here too (package Pkg (binary target))",
           v + "/Shared/Sources \u2014 left out of the snapshot (--head or --tracked-only) (package Shared)",
       },
       {v + "/Shared/Tests/Fixtures.json is ignored by git, so it stays here (package Shared)"}},
      // Shared not sent: its inputs get no verdict here (preparation blocks
      // them as lying in no sent repository).
      {{"swift", "build"},
       view / "Pkg",
       {at("Pkg")},
       {v + "/Pkg/Frameworks/X.xcframework \u2014 missing here too (package Pkg (binary target))"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.argv) + " in " + row.cwd.string());
    Reads r = reads(row.argv, row.cwd);
    ASSERT_FALSE(r.inputs.empty());
    EXPECT_TRUE(r.inputs[0].path.native().starts_with(v));  // inputs keep the path they were named by
    MissingCheck check;
    // The check judges each input by the deepest sent part holding it and fills the blockers and
    // notes of check.
    missing_inputs(kilnet::git::Git("git"), row.parts, r.inputs, r.folders, check);
    EXPECT_EQ(check.blockers, row.blockers);
    EXPECT_EQ(check.notes, row.notes);
  }
}

class MissingTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  // Canonical so the expected texts, built from root, match the paths the check reports.
  fs::path root = fs::canonical(tmp.path());
  kilnet::git::Git g{"git"};
};

// The missing folder r/gone is reported through its file a.swift rather than on its own, while
// r/other, named only as a folder, is a blocker; KEPT.SWIFT and OLD, which differ from committed
// names only in case, the top folder r, and elsewhere/x, which lies in no sent part, get no
// verdict.
TEST_F(MissingTest, AbsentFolderExplainedByItsFile) {
  make_repo(root / "r", {{"kept.swift", ""}, {"old/readme", ""}});
  std::vector<SentPart> parts = {{root / "r", head(root / "r")}};
  MissingCheck check;
  missing_inputs(g, parts, {{root / "r/gone/a.swift", "f"}, {root / "r/KEPT.SWIFT", "case"}, {root / "elsewhere/x", "none"}},
                 {{root / "r/gone", "d"}, {root / "r/other", "d2"}, {root / "r", "top"}, {root / "r/OLD", "case"}},
                 check);
  EXPECT_EQ(check.blockers, (std::vector<std::string>{root.string() + "/r/gone/a.swift \u2014 missing here too (f)",
                                                      root.string() + "/r/other \u2014 missing here too (d2)"}));
  EXPECT_TRUE(check.notes.empty());
}

// r is listed twice: a.swift gets no blocker, so the later entry decides it, and b.swift under
// r/inner is judged by that deeper repository, where c.swift was never committed.
TEST_F(MissingTest, DeepestPartWinsAndLaterOfEqualOnes) {
  make_repo(root / "r", {{"a.swift", ""}});
  make_repo(root / "r/inner", {{"b.swift", ""}});
  std::vector<SentPart> parts = {{root / "r", std::string(40, '0')},  // cannot be listed: counts as empty
                                 {root / "r", head(root / "r")},
                                 {root / "r/inner", head(root / "r/inner")}};
  MissingCheck check;
  missing_inputs(g, parts, {{root / "r/a.swift", "a"}, {root / "r/inner/b.swift", "b"}, {root / "r/inner/c.swift", "c"}}, {},
                 check);
  EXPECT_EQ(check.blockers, (std::vector<std::string>{root.string() + "/r/inner/c.swift \u2014 missing here too (c)"}));
}

TEST_F(MissingTest, IgnoredWalkStopsAtItsCap) {
  make_repo(root / "r", {{".gitignore", "gen/\n"}, {"src/a.swift", ""}});
  // 2500 ignored sources under the input folder r/src; the check expects exactly IGNORED_WALK_CAP
  // - 1 blockers, so the walk of ignored files ends at its cap instead of listing them all.
  for (int i = 0; i < 2500; ++i) write_file(root / "r/src/gen" / ("f" + std::to_string(i) + ".swift"), "");
  MissingCheck check;
  missing_inputs(g, {{root / "r", head(root / "r")}}, {}, {{root / "r/src", "s"}}, check);
  EXPECT_EQ(check.blockers.size(), IGNORED_WALK_CAP - 1);
}

// blocker_list puts the first item bare and each later one on a new line indented two spaces; with
// 45 items it shows 40 and ends "… and 5 more", and with exactly 40 there is no tail.
TEST(MissingText, CapAndRefusal) {
  std::vector<std::string> b;
  for (int i = 1; i <= 45; ++i) b.push_back("item " + std::to_string(i));
  std::string list = blocker_list(b);
  EXPECT_TRUE(list.starts_with("item 1\n  item 2\n"));
  EXPECT_NE(list.find("\n  item 40\n  \u2026 and 5 more"), std::string::npos);
  EXPECT_EQ(list.find("item 41"), std::string::npos);
  EXPECT_TRUE(list.ends_with("\u2026 and 5 more"));
  // missing_refusal counts every item, 45 in the last check even though the list shows 40, then
  // gives the list and the two ways out; missing_allowed_note counts the items left behind.
  EXPECT_EQ(missing_refusal({"a", "b"}),
            "2 input(s) this build reads cannot go with it:\n  a\n  b\n\u2014 commit them (or have the build make them "
            "on the node), or pass --allow-missing to send it anyway");
  EXPECT_EQ(missing_allowed_note({"a"}), "sending it anyway (--allow-missing); 1 input(s) stay behind:\n  a");
  b.resize(40);
  EXPECT_EQ(blocker_list(b).find("more"), std::string::npos);
  EXPECT_TRUE(missing_refusal(std::vector<std::string>(45, "x")).starts_with("45 input(s)"));
}

}  // namespace
