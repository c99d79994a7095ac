/*
 * Rewrites a plan's xcodebuild argv for this node and collects a note for each change. Plans for
 * other tools and commands containing a query argument pass through unchanged. Commands that build
 * a scheme or run tests get the node's derived-data and package folders: the options are inserted
 * right after the tool word, or they replace an absolute path the requester gave. The signing mode
 * then appends build settings that the requester did not set, and one note sums them up.
 */
#include "agent/xcode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kilnet::agent {

using config::Signing;

namespace {

// Device SDK name prefixes for ad-hoc signing. Each one becomes a conditional setting such as
// CODE_SIGNING_ALLOWED[sdk=iphoneos*]=NO.
constexpr std::array<std::string_view, 4> kDeviceSdks = {"iphoneos", "appletvos", "watchos", "xros"};

// The requester's own value of a build setting wins: an argument "KEY=..." sets KEY.
bool sets(const std::vector<std::string>& argv, std::string_view key) {
  // Only an exact "KEY=" prefix counts. For key CODE_SIGN_IDENTITY, "CODE_SIGN_IDENTITY=x"
  // matches, while "CODE_SIGN_IDENTITY_X=y" and a bare "CODE_SIGN_IDENTITY" do not.
  return std::any_of(argv.begin(), argv.end(), [&](const std::string& a) {
    return a.size() > key.size() && a.starts_with(key) && a[key.size()] == '=';
  });
}

}  // namespace

JobArgv xcode_job_argv(const localbuild::Plan& plan, std::string_view derived_data, std::string_view packages,
                       config::Signing signing) {
  JobArgv out{plan.argv, {}};
  std::vector<std::string>& argv = out.argv;
  if (plan.tool != localbuild::Tool::Xcode) return out;
  // A query argument leaves the whole command as given, signing settings included.
  if (std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return localbuild::is_xcode_query(a); })) return out;

  // Folder options matter only to commands that build a scheme or run tests;
  // others keep theirs as they are.
  bool uses_folders = std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return a == "-scheme" || a == "-testProductsPath" || a == "-xctestrun";
  });
  if (uses_folders) {
    std::vector<std::string> inserted;
    const std::array<std::pair<std::string_view, std::string_view>, 2> folders = {
        std::pair{std::string_view("-derivedDataPath"), derived_data},
        std::pair{std::string_view("-clonedSourcePackagesDirPath"), packages}};
    for (const auto& [option, folder] : folders) {
      // Only the first occurrence of each option is looked at.
      auto it = std::find(argv.begin(), argv.end(), option);
      if (it == argv.end()) {
        inserted.emplace_back(option);
        inserted.emplace_back(folder);
        continue;
      }
      auto value = std::next(it);
      // An option given as the last word has no value to replace, so it stays and no second copy
      // is inserted.
      if (value == argv.end()) continue;
      // A relative path lies inside the job's source tree on this node and stays.
      if (!value->starts_with("/")) continue;
      out.notes.push_back(std::string(option) + " " + *value + " is the caller's path; using " + std::string(folder));
      *value = std::string(folder);
    }
    // Options go right after argv[0]. For example, ["xcodebuild","-scheme","App"] becomes
    // ["xcodebuild","-derivedDataPath",D,"-clonedSourcePackagesDirPath",P,"-scheme","App"].
    if (!inserted.empty()) argv.insert(argv.begin() + 1, inserted.begin(), inserted.end());
  }

  std::vector<std::string> plain, device;
  auto add = [&](std::vector<std::string>& to, const std::string& key, std::string_view value) {
    // The check runs against argv before plain and device are appended, so a setting is skipped
    // only when the requester gave it.
    if (!sets(argv, key)) to.push_back(key + "=" + std::string(value));
  };
  std::string_view label;
  switch (signing) {
    case Signing::Native:
      // Native signing adds no settings; only the folder notes, if any, are returned.
      return out;
    case Signing::Adhoc:
      label = "signed ad-hoc";
      add(plain, "CODE_SIGN_IDENTITY", "-");
      add(plain, "CODE_SIGNING_REQUIRED", "NO");
      // When the requester set CODE_SIGNING_ALLOWED, no per-SDK overrides are added at all.
      if (!sets(argv, "CODE_SIGNING_ALLOWED")) {
        for (auto sdk : kDeviceSdks) add(device, "CODE_SIGNING_ALLOWED[sdk=" + std::string(sdk) + "*]", "NO");
      }
      break;
    case Signing::None:
      label = "not signed";
      add(plain, "CODE_SIGNING_ALLOWED", "NO");
      break;
  }
  // When the requester already gave every setting, no signing note is added.
  if (plain.empty() && device.empty()) return out;

  std::string note = std::string(label) + " (";
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0) note += ' ';
    note += plain[i];
  }
  if (!device.empty()) {
    if (!plain.empty()) note += "; ";
    // The note spells out only the first conditional setting and ends with an ellipsis for the
    // rest.
    note += "device SDKs unsigned: CODE_SIGNING_ALLOWED[sdk=iphoneos*]=NO, \u2026";
  }
  note += ')';
  // Settings are appended at the end, plain ones before device ones.
  argv.insert(argv.end(), plain.begin(), plain.end());
  argv.insert(argv.end(), device.begin(), device.end());
  out.notes.push_back(std::move(note));
  return out;
}

}  // namespace kilnet::agent
