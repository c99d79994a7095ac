// xcodebuild commands rewritten for a node: folders and signing, with notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/xcode.hpp"

namespace kilnet::agent {
namespace {

using localbuild::Plan;
using config::EnvLookup;
using config::Signing;

using Args = std::vector<std::string>;

// Runs the rewrite as a node would: plan() gets argv, "/nonexistent" as its folder, a lookup that
// returns no value for any name and two nullopt arguments, and xcode_job_argv then gets "D" as the
// derived-data folder and "P" as the packages folder. Copying the plan first lets the check after
// the call fail any case whose rewrite changed it.
JobArgv rewrite(Args argv, Signing signing) {
  Plan p = localbuild::plan(argv, "/nonexistent", [](std::string_view) { return std::optional<std::string>(); },
                       std::nullopt, std::nullopt);
  Plan before = p;
  JobArgv out = xcode_job_argv(p, "D", "P", signing);
  EXPECT_EQ(p, before) << "the plan is left alone";
  return out;
}

// The device settings as the notes show them: the first per-SDK setting and an ellipsis, spliced
// whole into the expected adhoc notes.
const std::string kDevice = "device SDKs unsigned: CODE_SIGNING_ALLOWED[sdk=iphoneos*]=NO, \u2026";
// Appended in this order after the Adhoc identity and required settings; rows below show one the
// caller already set being skipped, and none appended when the caller set plain
// CODE_SIGNING_ALLOWED.
const Args kDeviceSettings = {"CODE_SIGNING_ALLOWED[sdk=iphoneos*]=NO", "CODE_SIGNING_ALLOWED[sdk=appletvos*]=NO",
                              "CODE_SIGNING_ALLOWED[sdk=watchos*]=NO", "CODE_SIGNING_ALLOWED[sdk=xros*]=NO"};

// Takes a by value and appends b, so a literal list and kDeviceSettings join into one expected
// argv.
Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Signing rows: Native adds nothing; Adhoc appends CODE_SIGN_IDENTITY=- and
// CODE_SIGNING_REQUIRED=NO, each unless argv already sets that key, then the device settings; None
// appends CODE_SIGNING_ALLOWED=NO unless argv sets it. The note names only what was appended, a
// None row that appends nothing gets no note, and a word without '=' does not count as setting a
// key.
TEST(XcodeJobArgv, Table) {
  struct Case {
    std::string name;
    Args argv;
    Signing signing;
    Args want;
    std::vector<std::string> notes;
  };
  // Folder rows: both options go right after argv[0], with xcodebuild put in front when argv
  // starts with an option, in rows naming -scheme, -xctestrun or -testProductsPath but not
  // -project with -target; a caller's absolute folder becomes D or P in place with a note, while a
  // relative one or a trailing option with no value stays. E.g. [-scheme, App, test] becomes
  // [xcodebuild, -derivedDataPath, D, -clonedSourcePackagesDirPath, P, -scheme, App, test].
  // -showsdks or -list anywhere, or another program, leaves argv as it is.
  const std::vector<Case> cases = {
      {"folders inserted after argv[0]", {"xcodebuild", "-scheme", "App", "build"}, Signing::Native,
       {"xcodebuild", "-derivedDataPath", "D", "-clonedSourcePackagesDirPath", "P", "-scheme", "App", "build"}, {}},
      {"implied xcodebuild", {"-scheme", "App", "test"}, Signing::Native,
       {"xcodebuild", "-derivedDataPath", "D", "-clonedSourcePackagesDirPath", "P", "-scheme", "App", "test"}, {}},
      {"caller's absolute path replaced in place",
       {"xcodebuild", "-scheme", "App", "-derivedDataPath", "/Users/a/dd", "build"}, Signing::Native,
       {"xcodebuild", "-clonedSourcePackagesDirPath", "P", "-scheme", "App", "-derivedDataPath", "D", "build"},
       {"-derivedDataPath /Users/a/dd is the caller's path; using D"}},
      {"both absolute, notes in option order",
       {"xcodebuild", "-clonedSourcePackagesDirPath", "/p", "-derivedDataPath", "/d", "-xctestrun", "x"},
       Signing::Native,
       {"xcodebuild", "-clonedSourcePackagesDirPath", "P", "-derivedDataPath", "D", "-xctestrun", "x"},
       {"-derivedDataPath /d is the caller's path; using D",
        "-clonedSourcePackagesDirPath /p is the caller's path; using P"}},
      {"relative path stays", {"xcodebuild", "-testProductsPath", "tp", "-derivedDataPath", "build/dd"},
       Signing::Native,
       {"xcodebuild", "-clonedSourcePackagesDirPath", "P", "-testProductsPath", "tp", "-derivedDataPath", "build/dd"},
       {}},
      {"option as the last argument stays", {"xcodebuild", "-scheme", "A", "-derivedDataPath"}, Signing::Native,
       {"xcodebuild", "-clonedSourcePackagesDirPath", "P", "-scheme", "A", "-derivedDataPath"}, {}},
      {"no scheme: folders untouched",
       {"xcodebuild", "-project", "A.xcodeproj", "-target", "T", "-derivedDataPath", "/x"}, Signing::Native,
       {"xcodebuild", "-project", "A.xcodeproj", "-target", "T", "-derivedDataPath", "/x"}, {}},
      {"query unchanged", {"xcodebuild", "-showsdks"}, Signing::Adhoc, {"xcodebuild", "-showsdks"}, {}},
      {"query anywhere unchanged", {"xcodebuild", "-scheme", "A", "-list"}, Signing::None,
       {"xcodebuild", "-scheme", "A", "-list"}, {}},
      {"not xcode unchanged", {"cargo", "build", "-scheme"}, Signing::Adhoc, {"cargo", "build", "-scheme"}, {}},
      {"adhoc adds everything", {"xcodebuild", "build"}, Signing::Adhoc,
       cat({"xcodebuild", "build", "CODE_SIGN_IDENTITY=-", "CODE_SIGNING_REQUIRED=NO"}, kDeviceSettings),
       {"signed ad-hoc (CODE_SIGN_IDENTITY=- CODE_SIGNING_REQUIRED=NO; " + kDevice + ")"}},
      {"adhoc keeps the caller's identity", {"xcodebuild", "CODE_SIGN_IDENTITY=Apple", "build"}, Signing::Adhoc,
       cat({"xcodebuild", "CODE_SIGN_IDENTITY=Apple", "build", "CODE_SIGNING_REQUIRED=NO"}, kDeviceSettings),
       {"signed ad-hoc (CODE_SIGNING_REQUIRED=NO; " + kDevice + ")"}},
      {"adhoc with signing allowed set: no device settings", {"xcodebuild", "CODE_SIGNING_ALLOWED=YES"},
       Signing::Adhoc,
       {"xcodebuild", "CODE_SIGNING_ALLOWED=YES", "CODE_SIGN_IDENTITY=-", "CODE_SIGNING_REQUIRED=NO"},
       {"signed ad-hoc (CODE_SIGN_IDENTITY=- CODE_SIGNING_REQUIRED=NO)"}},
      {"adhoc with only device settings left",
       {"xcodebuild", "CODE_SIGN_IDENTITY=x", "CODE_SIGNING_REQUIRED=YES"}, Signing::Adhoc,
       cat({"xcodebuild", "CODE_SIGN_IDENTITY=x", "CODE_SIGNING_REQUIRED=YES"}, kDeviceSettings),
       {"signed ad-hoc (" + kDevice + ")"}},
      {"adhoc keeps the caller's own device setting", {"xcodebuild", "CODE_SIGNING_ALLOWED[sdk=watchos*]=YES"},
       Signing::Adhoc,
       {"xcodebuild", "CODE_SIGNING_ALLOWED[sdk=watchos*]=YES", "CODE_SIGN_IDENTITY=-", "CODE_SIGNING_REQUIRED=NO",
        "CODE_SIGNING_ALLOWED[sdk=iphoneos*]=NO", "CODE_SIGNING_ALLOWED[sdk=appletvos*]=NO",
        "CODE_SIGNING_ALLOWED[sdk=xros*]=NO"},
       {"signed ad-hoc (CODE_SIGN_IDENTITY=- CODE_SIGNING_REQUIRED=NO; " + kDevice + ")"}},
      {"a bare key is not a setting", {"xcodebuild", "CODE_SIGNING_ALLOWED"}, Signing::None,
       {"xcodebuild", "CODE_SIGNING_ALLOWED", "CODE_SIGNING_ALLOWED=NO"}, {"not signed (CODE_SIGNING_ALLOWED=NO)"}},
      {"none", {"xcodebuild", "build"}, Signing::None, {"xcodebuild", "build", "CODE_SIGNING_ALLOWED=NO"},
       {"not signed (CODE_SIGNING_ALLOWED=NO)"}},
      {"none with the caller's own value", {"xcodebuild", "CODE_SIGNING_ALLOWED=YES"}, Signing::None,
       {"xcodebuild", "CODE_SIGNING_ALLOWED=YES"}, {}},
      {"folder notes before the signing note", {"xcodebuild", "-scheme", "A", "-derivedDataPath", "/dd"},
       Signing::None,
       {"xcodebuild", "-clonedSourcePackagesDirPath", "P", "-scheme", "A", "-derivedDataPath", "D",
        "CODE_SIGNING_ALLOWED=NO"},
       {"-derivedDataPath /dd is the caller's path; using D", "not signed (CODE_SIGNING_ALLOWED=NO)"}},
  };
  // Notes are compared as one vector, so their order counts: derived-data before packages, and
  // folder notes before the signing note; the case name labels any failure.
  for (const auto& c : cases) {
    JobArgv got = rewrite(c.argv, c.signing);
    EXPECT_EQ(got.argv, c.want) << c.name;
    EXPECT_EQ(got.notes, c.notes) << c.name;
  }
}

}  // namespace
}  // namespace kilnet::agent
