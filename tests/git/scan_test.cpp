// The working copy compared in this process gives the tree git itself
// gives, whatever the ignore rules; where a rule or a file is not read
// here, git's status decides, and the tree is still git's.
#include "git/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "git/git.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::git;
using namespace kilnet::test;

namespace {

// fmt::runtime is needed because the format arrives as a string_view parameter, which
// fmt::format's compile-time check cannot see.
template <typename... A>
std::string fmt(std::string_view f, const A&... a) {
  return fmt::format(fmt::runtime(f), a...);
}

// Each test gets its own temporary folder. scratch is the folder handed to work_tree, and log
// records every git run the scan makes.
class ScanTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path scratch = tmp / "state/tmp";
  fs::path log = tmp / "log";
  void SetUp() override {
    // The wrapper appends its third argument to the log and then runs the real git with all
    // arguments. Since the runner puts -C and the folder first, the third argument is the git
    // subcommand, and a log that exists at all means git ran.
    write_script(tmp / "countgit", "#!/bin/bash\necho \"$3\" >> " + quote(log.string()) + "\nexec git \"$@\"\n");
  }
  // The tree kilnet finds and whether it ran any git for it.
  std::pair<std::string, bool> tree_of_copy(const fs::path& dir) {
    auto [wt, ran] = copy_of(dir);
    return {wt.tree, ran};
  }
  std::pair<WorkTree, bool> copy_of(const fs::path& dir) {
    auto wt = Git((tmp / "countgit").string()).work_tree(dir, scratch);
    EXPECT_TRUE(wt) << wt.error();
    // Removing the log after reading it resets the record, so each call reports only its own git
    // runs.
    const bool ran = fs::exists(log);
    fs::remove(log);
    // On failure an empty WorkTree is returned, so the tree comparison that follows also fails
    // once the error is shown.
    return {wt ? *wt : WorkTree{}, ran};
  }
};

// A small committed repository whose files were written well before the
// index, as in daily use.
void base_repo(const fs::path& r, const std::map<std::string, std::string>& more = {}) {
  std::map<std::string, std::string> files{{"a.txt", "a\n"}, {"src/b.txt", "b\n"}, {"src/deep/c.txt", "c\n"}};
  files.insert(more.begin(), more.end());
  fs::create_directories(r);
  for (const auto& [name, bytes] : files) write_file(r / name, bytes);
  // Every file is dated an hour back before git add, so its modification time lies well before the
  // index is written, as in daily use, instead of in the same second.
  must("find " + quote(r.string()) + " -type f -exec touch -d '-1 hour' {} +");
  git(r, "init -q");
  git(r, "add -A");
  git(r, "commit -q -m first");
}

// The tree git writes for the working copy with every change added, as
// the user's own git sees it (this test's HOME and XDG folders).
std::string users_tree(const fs::path& r) {
  // The index is copied with its times kept into a sibling file, and GIT_INDEX_FILE points add and
  // write-tree at the copy, so the repository's own index stays as it was.
  const std::string index = quote((r / "../users-index").string());
  must("cp -p " + quote((r / ".git/index").string()) + " " + index);
  const std::string run = "GIT_INDEX_FILE=" + index + " git -C " + quote(r.string()) + " ";
  must(run + "add -A");
  const std::string tree = must(run + "write-tree");
  must("rm -f " + index);
  return tree;
}

TEST_F(ScanTest, IgnoreRulesGiveGitsOwnTree) {
  // Cases write the user's git/ignore and .gitconfig under these folders. Both are removed after
  // each case, so no case sees another's settings.
  const fs::path xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path home = std::getenv("HOME");
  // here is true when the scan should decide without running git. more runs last, after the
  // tracked and untracked files are in place.
  struct Case {
    const char* what;
    std::map<std::string, std::string> tracked;    // committed with the base files
    std::map<std::string, std::string> untracked;  // written afterwards
    bool here;                                     // decided without git
    std::function<void(const fs::path&)> more = nullptr;
  } cases[] = {
      {"a name pattern at any depth", {{".gitignore", "*.o\n"}},
       {{"x.o", "1"}, {"src/y.o", "2"}, {"src/deep/z.o", "3"}, {"src/keep.c", "4"}}, true},
      {"a folder-only pattern leaves a file of that name", {{".gitignore", "build/\n"}},
       {{"build/out.bin", "1"}, {"src/build", "2"}, {"src/deep/build/x", "3"}}, true},
      {"a leading slash anchors", {{".gitignore", "/top.log\n"}}, {{"top.log", "1"}, {"src/top.log", "2"}}, true},
      {"a slash inside anchors", {{".gitignore", "src/*.tmp\n"}},
       {{"src/a.tmp", "1"}, {"src/deep/b.tmp", "2"}, {"other/src/c.tmp", "3"}}, true},
      {"two stars cross folders", {{".gitignore", "**/gen/**\na/**/b.txt\n"}},
       {{"gen/x", "1"}, {"src/gen/y", "2"}, {"a/b.txt", "3"}, {"a/x/y/b.txt", "4"}, {"a/xb.txt", "5"}, {"src/deep/gen", "6"}},
       true},
      {"two stars elsewhere are one", {{".gitignore", "x**y\n"}}, {{"xaby", "1"}, {"x/y", "2"}, {"src/xy", "3"}},
       true},
      {"an exception takes a file back", {{".gitignore", "*.log\n!keep.log\n"}},
       {{"a.log", "1"}, {"keep.log", "2"}, {"src/keep.log", "3"}}, true},
      {"no exception inside an ignored folder", {{".gitignore", "out/\n!out/keep.txt\n"}},
       {{"out/keep.txt", "1"}, {"out/x", "2"}}, true},
      {"a deeper file wins", {{".gitignore", "*.dat\n"}, {"src/.gitignore", "!important.dat\n"}},
       {{"x.dat", "1"}, {"src/important.dat", "2"}, {"src/other.dat", "3"}, {"src/deep/important.dat", "4"}}, true},
      {"the last matching line wins", {{".gitignore", "!*.md\n*.md\n!README.md\n"}},
       {{"x.md", "1"}, {"README.md", "2"}, {"src/README.md", "3"}}, true},
      {"sets and question marks", {{".gitignore", "[ab]?.txt\nfile[!0-9].c\n[]x].z\n[a-c]-[^e].r\n"}},
       {{"a1.txt", "1"}, {"c1.txt", "2"}, {"filex.c", "3"}, {"file1.c", "4"}, {"].z", "5"}, {"b-d.r", "6"},
        {"b-e.r", "7"}},
       true},
      {"a reversed range holds its first character", {{".gitignore", "*.txt\n![b-a].txt\n[z-y].o\n"}},
       {{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}, {"z.o", "4"}, {"y.o", "5"}}, true},
      {"a literal running into two stars crosses folders", {{".gitignore", "x**/y\na**/b.txt\n"}},
       {{"xy", "1"}, {"xa/b/y", "2"}, {"x/y", "3"}, {"src/xq/y", "4"}, {"a/b.txt", "5"}, {"ab/c/d/b.txt", "6"},
        {"src/deep/xa/y", "7"}},
       true},
      {"an exception whose literal runs into two stars takes back a whole folder", {},
       {{"xa/b/c.txt", "1"}, {"x.txt", "2"}, {"y.txt", "3"}, {"src/x1", "4"}}, true,
       [](const fs::path& r) { write_file(r / ".gitignore", "*\n!*/\n!/x**\n"); }},
      {"comments, blank lines, trailing spaces and a byte-order mark",
       {{".gitignore", "\xEF\xBB\xBF# comment\n\n*.pyc   \n  \n#*.txt\n"}}, {{"x.pyc", "1"}, {"y.txt", "2"}}, true},
      {"names differ in case", {{".gitignore", "*.LOG\n"}}, {{"a.log", "1"}, {"b.LOG", "2"}}, true},
      {"a folder of ignored files only", {{".gitignore", "*.o\n"}}, {{"newdir/a.o", "1"}, {"newdir/sub/b.o", "2"}},
       true},
      {"info/exclude and the user's own excludes file, through a link", {},
       {{"x.swp", "1"}, {"y.bak", "2"}, {"z.txt", "3"}}, true,
       [&](const fs::path& r) {
         // info/exclude applies to this repository only. The user's ignore file is a link to a
         // file outside the repository, yet the case expects no git, unlike the linked .gitignore
         // further down.
         write_file(r / ".git/info/exclude", "*.swp\n");
         write_file(r / "../dotfiles/ignore", "*.bak\n");
         fs::create_directories(xdg / "git");
         fs::create_symlink(r / "../dotfiles/ignore", xdg / "git/ignore");
       }},
      {"a deeper exception beats info/exclude", {{"src/.gitignore", "!*.swp\n"}},
       {{"x.swp", "1"}, {"src/y.swp", "2"}}, true, [](const fs::path& r) { write_file(r / ".git/info/exclude", "*.swp\n"); }},
      {"many stars against a long name take no longer than the two lengths",
       {{".gitignore", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n"}},
       {{std::string(120, 'a'), "1"}, {std::string(40, 'a') + "b", "2"}}, true},
      {"a line too long to be matched here is git's", {{".gitignore", std::string(5000, 'x') + "*\n"}},
       {{"a.o", "1"}}, false},
      {"an escape is git's", {{".gitignore", "\\#hash\n"}}, {{"#hash", "1"}}, false},
      {"a character class is git's", {{".gitignore", "[[:digit:]]*.x\n"}}, {{"1.x", "1"}}, false},
      {"a line ending in CR is git's", {{".gitignore", "*.o\r\n"}}, {{"a.o", "1"}}, false},
      {"a line that decides before an unknown one is read", {{"src/deep/.gitignore", "\\#x\n*.o\n"}},
       {{"src/deep/a.o", "1"}}, true},
      {"an ignored folder holding tracked files is git's", {{"logs/keep.txt", "k"}}, {{"logs/new.txt", "1"}}, false,
       [](const fs::path& r) { write_file(r / ".gitignore", "logs/\n"); }},
      {"an ignore file that is a link is git's", {}, {{"a.o", "1"}}, false,
       [&](const fs::path& r) {
         write_file(r / "../elsewhere", "*.o\n");
         // The target is relative, read from the link's folder, so it names the repository's
         // sibling file.
         fs::create_symlink("../elsewhere", r / ".gitignore");
       }},
      {"an excludes file named in the settings, in place of the default one", {}, {{"a.o", "1"}, {"b.bak", "2"}},
       true,
       [&](const fs::path& r) {
         write_file(r / "../excludes", "*.o\n");
         write_file(xdg / "git/ignore", "*.bak\n");
         // A core.excludesFile in the repository's settings replaces the default git/ignore, so
         // b.bak is expected in the tree and a.o is not.
         git(r, "config core.excludesFile " + quote((r / "../excludes").string()));
       }},
      {"an excludes file in the home folder", {}, {{"a.o", "1"}, {"b.p", "2"}}, true,
       [&](const fs::path& r) {
         write_file(fs::path(std::getenv("HOME")) / ".ignore-these", "*.p\n");
         // The section and key are written with other capitals and the path starts with ~/. The
         // case expects the scan to read this without git, as git reads these names without regard
         // to case and expands ~ to the home folder.
         write_file(r / ".git/config", read_file(r / ".git/config") + "[Core]\n\tExcludesFile = ~/.ignore-these\n");
       }},
      {"an excludes file named in quotes is git's", {}, {{"a.o", "1"}}, false,
       [&](const fs::path& r) {
         write_file(r / "../excludes", "*.o\n");
         // The value itself holds double quotes, with a space before the closing one.
         git(r, "config core.excludesFile " + quote("\"" + (r / "../excludes").string() + " \""));
       }},
      {"an excludes file named twice is git's", {}, {{"a.o", "1"}}, false,
       [&](const fs::path& r) {
         write_file(r / "../excludes", "*.o\n");
         git(r, "config core.excludesFile " + quote((r / "../excludes").string()));
         // --add gives the key a second value, the same path again.
         git(r, "config --add core.excludesFile " + quote((r / "../excludes").string()));
       }},
      {"the user's settings including others are git's", {}, {{"a.o", "1"}}, false,
       [&](const fs::path& r) {
         write_file(r / "../more", "[core]\n\texcludesFile = " + (r / "../excludes").string() + "\n");
         write_file(r / "../excludes", "*.o\n");
         // The global settings pull in another file through include.path, and that file names the
         // excludes file.
         write_file(home / ".gitconfig", "[include]\n\tpath = " + (r / "../more").string() + "\n");
       }},
      {"a clean copy under a filter of the user's (git's own hashing is not needed)", {}, {}, true,
       [&](const fs::path&) {
         // The filter is marked required, yet with no untracked files the case still expects no
         // git run.
         write_file(home / ".gitconfig", "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\trequired = true\n");
       }},
      {"an untracked file under a filter of the user's is git's", {}, {{"new.txt", "n"}}, false,
       [&](const fs::path&) {
         write_file(home / ".gitconfig", "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\trequired = true\n");
       }},
      {"the user's settings file named in a variable", {}, {{"a.o", "1"}, {"b.x", "2"}}, true,
       [&](const fs::path& r) {
         write_file(r / "../excludes", "*.o\n");
         write_file(r / "../settings", "[core]\n\texcludesFile = " + (r / "../excludes").string() + "\n");
         // GIT_CONFIG_GLOBAL names the settings to use in place of ~/.gitconfig. Its excludesFile
         // replaces git/ignore, so b.x stays in the tree.
         write_file(xdg / "git/ignore", "*.x\n");
         ::setenv("GIT_CONFIG_GLOBAL", (r / "../settings").c_str(), 1);
       }},
      {"an excludes file in the settings file that a variable sets aside is git's", {},
       {{"a.o", "1"}, {"b.x", "2"}}, false,
       [&](const fs::path& r) {
         write_file(r / "../excludes", "*.o\n");
         write_file(home / ".gitconfig", "[core]\n\texcludesFile = " + (r / "../excludes").string() + "\n");
         write_file(r / "../settings", "");
         // The excludes file is named in ~/.gitconfig, which the variable sets aside for an empty
         // file, and GIT_CONFIG_NOSYSTEM is set as well.
         write_file(xdg / "git/ignore", "*.x\n");
         ::setenv("GIT_CONFIG_GLOBAL", (r / "../settings").c_str(), 1);
         ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
       }},
      {"settings given in variables are git's", {}, {{"a.o", "1"}}, false,
       [&](const fs::path&) {
         ::setenv("GIT_CONFIG_COUNT", "1", 1);
         ::setenv("GIT_CONFIG_KEY_0", "core.excludesFile", 1);
         ::setenv("GIT_CONFIG_VALUE_0", "/nowhere", 1);
       }},
      {"the user's settings named as the null device read as none", {}, {{"a.o", "1"}, {"new.txt", "n"}}, true,
       [&](const fs::path& r) {
         // With the global settings pointed at the null device, the case expects new.txt added and
         // a.o ignored, all without git.
         write_file(r / ".gitignore", "*.o\n");
         ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
       }},
      {"a variable of git's that changes nothing here", {}, {{"a.o", "1"}}, true,
       [&](const fs::path&) { ::setenv("GIT_SSL_NO_VERIFY", "1", 1); }},
      {"a named pipe is git's", {}, {}, false,
       [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0); }},
  };
  // n numbers a fresh folder for each case (c0, c1 and on), so no repository carries over from one
  // case to the next.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path r = tmp / ("c" + std::to_string(n++)) / "repo";
    base_repo(r, c.tracked);
    for (const auto& [name, bytes] : c.untracked) write_file(r / name, bytes);
    if (c.more) c.more(r);
    // The scan starts in src, a subfolder, yet its tree must match the one git writes for the
    // whole repository.
    auto [tree, ran] = tree_of_copy(r / "src");
    EXPECT_EQ(tree, users_tree(r)) << c.what;
    // ran must be false exactly for the cases marked here, and true for those left to git.
    EXPECT_EQ(!ran, c.here) << c.what;
    fs::remove(xdg / "git/ignore");
    fs::remove(home / ".gitconfig");
    // Some cases' more functions set these variables, and they must not leak into later cases.
    for (const char* v : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0",
                          "GIT_CONFIG_VALUE_0", "GIT_SSL_NO_VERIFY"})
      ::unsetenv(v);
  }
}

// An index large enough for several threads to list its folders: ignore
// files at several depths, untracked and ignored folders, and changes in
// many folders give git's own tree, without git.
TEST_F(ScanTest, ALargeCopyListedBySeveralThreadsGivesGitsOwnTree) {
  const fs::path r = tmp / "large/repo";
  std::map<std::string, std::string> files{{".gitignore", "*.o\nbuild/\n"}};
  // Sixty folders, q0 to q59, are spread over p0 to p5 by d % 6, with 80 files each, 4800 in all.
  // Each seventh folder (q0, q7, up to q56) gets its own .gitignore.
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 80; ++f)
      files[fmt("p{}/q{}/f{}.txt", d % 6, d, f)] = fmt("{} {}\n", d, f);
    if (d % 7 == 0) files[fmt("p{}/q{}/.gitignore", d % 6, d)] = "*.log\n!keep.log\n";
  }
  base_repo(r, files);
  // Every third folder, 20 in all, gets an edit, a deletion, new files and a new folder. x.log is
  // ignored only where the folder has its own .gitignore, as in q21 (21 % 7 == 0), and is
  // untracked in q3.
  for (int d = 0; d < 60; d += 3) {
    const fs::path q = r / fmt("p{}/q{}", d % 6, d);
    write_file(q / "f1.txt", "edited\n");
    write_file(q / "new.o", "o");
    write_file(q / "x.log", "l");
    write_file(q / "keep.log", "k");
    write_file(q / "build/out", "b");
    write_file(q / fmt("fresh/u{}.txt", d), "u");
    fs::remove(q / "f2.txt");
  }
  auto [tree, ran] = tree_of_copy(r);
  EXPECT_EQ(tree, users_tree(r));
  // Changes and untracked files in many folders must still be found without running git.
  EXPECT_FALSE(ran);
}

// Ignore files drawn at random from lines that take each way of matching
// (whole literal names, "*" and a literal, literal starts before
// wildcards, anchored lines naming folders, "**", sets and ranges,
// exceptions, folders only, a name in other letters), over untracked
// files at several depths: each time git's own tree, found here whenever
// no tracked file lies in an ignored folder.
TEST_F(ScanTest, RandomIgnoreLinesDecideAsGitDoes) {
  const fs::path r = tmp / "ign/repo";
  base_repo(r);
  // The fixed seed makes every run repeat the same rounds, so a round number in a failure names
  // one case.
  std::mt19937 rng(4504);
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const std::vector<std::string> folders{"", "d1/", "d2/", "d1/d2/", "d2/d1/", "ab/", "src/", "src/d1/"};
  const std::vector<std::string> names{"a", "ab", "b.o", "x.txt", "A.O", "xo", "d1", "abc.o", "o", ".o", "b"};
  const std::vector<std::string> lines{
      "a",      "ab",     "b.o",      "d1",       "*.o",     "*o",        "*.txt",   "*b",      "a*",
      "ab?",    "a[bc]*", "b.*",      "[a-b]*.o", "x*t",     "/a",        "/d1/a",   "d1/*.o",  "d1/d2/",
      "/d1*/a", "d2/**/b", "**/d1/a", "d1/**",    "/d[12]/x*", "/ab/",    "src/d1/", "ab*/b.o", "**/ab",
      "*.O",    "A*",     "/src/d1/*", "d2/d1/x.txt", "**/*.o", "[!a]*",  "?",       "*",       "/*.txt"};
  int here = 0;
  const int rounds = 120;
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    // Each round clears the last round's files. Removing src also removes the committed src/b.txt
    // and src/deep/c.txt, which then count as deleted.
    for (const std::string& f : folders) {
      if (f.empty()) continue;
      fs::remove_all(r / f, ec);
    }
    for (const std::string& n : names) fs::remove(r / n, ec);
    // Between 3 and 10 files are placed. A name already used as a folder is skipped, and where a
    // file holds a parent's name, as ab before ab/b.o, create_directories fails and nothing is
    // written.
    for (int k = std::uniform_int_distribution<int>(3, 10)(rng); k > 0; --k) {
      const fs::path p = r / (pick(folders) + pick(names));
      fs::create_directories(p.parent_path(), ec);
      if (!ec && !fs::is_directory(p)) write_file(p, "u");
    }
    // The top folder gets 0 to 5 lines, and d1 and src get 0 to 2. About a quarter become
    // exceptions, and a sixth get a trailing slash so that they match folders only.
    for (const std::string& f : {std::string(), std::string("d1/"), std::string("src/")}) {
      std::string text;
      for (int k = std::uniform_int_distribution<int>(0, f.empty() ? 5 : 2)(rng); k > 0; --k) {
        std::string line = pick(lines);
        if (rng() % 4 == 0) line = "!" + line;
        if (rng() % 6 == 0 && line.back() != '/') line += "/";
        text += line + "\n";
      }
      // An ignore file is written only into a folder that exists this round, and the top folder
      // always gets one.
      if (fs::is_directory(r / f) || f.empty()) write_file(r / f / ".gitignore", text);
    }
    auto [wt, ran] = copy_of(r);
    // road and declined show which way the scan went and why, with git's own status printed beside
    // them.
    ASSERT_EQ(wt.tree, users_tree(r)) << "round " << round << " (" << wt.road << ": " << wt.declined << ")\n"
                                      << git(r, "status --porcelain -uall --ignored");
    if (!ran) ++here;
  }
  // More than 60 of the 120 rounds must run no git, or the scan's own matching would be exercised
  // too little.
  EXPECT_GT(here, rounds / 2) << "the scan here decided too seldom to be tested";
}

// Changes of every kind, made at random (same-size edits, modes, links,
// folders turned into files, ignore files coming and going with reversed
// ranges and literals running into "**", line endings over blobs that
// hold CRs under text=auto or core.autocrlf, .gitmodules turned into a
// link, a split index, commits in between, some with the tree unchanged),
// each time give git's own tree and HEAD's commit, most of them found
// without git, and a reason wherever git was asked.
TEST_F(ScanTest, RandomWorkingCopiesGiveGitsOwnTree) {
  const fs::path r = tmp / "rand/repo";
  base_repo(r);
  // A fixed seed again, so a failing round can be replayed.
  std::mt19937 rng(20261213);
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const std::vector<std::string> folders{"", "a/", "a/b/", "c/", "src/"};
  const std::vector<std::string> names{"x.txt", "y.o", "z.log", "keep.log", "w", "b"};
  const std::vector<std::string> lines{"*.o",     "!y.o",     "*.log",   "!keep.log", "a/",        "/c/w",
                                       "b/",      "b",        "**/x.txt", "a/**/w",   "c/*.txt",   "[xy].*",
                                       "?.log",   "# c",      "",         "w/",       "!a/",       "*",
                                       "!*/",     "src/**",   "[y-x].*",  "![x-a].txt", "[z-y]*",  "!/[b-a]",
                                       "a**/w",   "!/a**",    "x**/y",    "/c**",      "a/b**",    "!src**/x.txt",
                                       "sr**/w",  "!/[a-c]**/b/"};
  // CR LF on both lines, CR LF on the second line only, LF only, and a lone CR inside a line.
  const std::vector<std::string> crs{"a\r\nc\r\n", "a\nc\r\n", "a\nc\n", "a\rc\n"};
  // Settings that leave the comparison to git come and go more often
  // than they stay, so that the scan here still decides often.
  const std::vector<std::string> attributes{"* text=auto\n", "*.txt text=auto\n", "*.log -text\n", "", "", ""};
  // What lies there itself, links not followed.
  auto folder = [](const fs::path& p) {
    std::error_code ec;
    // symlink_status reports a link as a link, so a link to a folder is not taken as a folder, and
    // an error also gives false.
    return fs::is_directory(fs::symlink_status(p, ec));
  };
  auto file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
  };
  int here = 0;
  std::map<std::string, int> roads;
  const int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    const int steps = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int s = 0; s < steps; ++s) {
      const fs::path p = r / (pick(folders) + pick(names));
      std::error_code ec;
      // The first half keeps to what the scan here decides (ignore files
      // more often); the second adds what leaves the comparison to git.
      const bool settings = round >= rounds / 2;
      // In the first half, draws 16 to 18 and every draw from 10 to 15 except 14 become 5, so
      // ignore files take 9 of 19 draws and settings never come. In the second half, 16 and 17
      // become 5 and 18 becomes 10.
      int step = std::uniform_int_distribution<int>(0, 18)(rng);
      if (step >= 16) step = step == 18 && settings ? 10 : 5;
      else if (!settings && step >= 10) step = step == 14 ? 14 : 5;
      switch (step) {
        case 0:
        case 1:
        case 2:
          // One byte: edits keep the size.
          if (!fs::exists(fs::symlink_status(p, ec)) || file(p)) {
            // Reached only when p is absent or a regular file, so folders and links stay. The
            // write also needs a real parent folder, since create_directories fails where a file
            // holds the parent's name.
            fs::create_directories(p.parent_path(), ec);
            if (!ec && folder(p.parent_path())) write_file(p, std::string(1, char('a' + rng() % 3)));
          }
          break;
        case 3:
          fs::remove_all(p, ec);
          break;
        case 4:
          // Toggling owner execute changes the mode git records, 100755 against 100644, without
          // touching the bytes.
          if (file(p))
            fs::permissions(p, fs::perms::owner_exec, rng() % 2 ? fs::perm_options::add : fs::perm_options::remove);
          break;
        case 5: {
          // An empty folder pick puts the file at the top. It is written only where its folder
          // exists as a real folder.
          const fs::path gi = r / pick(folders) / ".gitignore";
          std::string text;
          for (int k = std::uniform_int_distribution<int>(0, 3)(rng); k > 0; --k) text += pick(lines) + "\n";
          if (folder(gi.parent_path())) write_file(gi, text);
          break;
        }
        case 6:
          // The target is a bare name read from the link's own folder, so the link may dangle or
          // point at a file or a folder.
          if (!fs::exists(fs::symlink_status(p)) && folder(p.parent_path()))
            fs::create_symlink(pick(names), p, ec);
          break;
        case 7:
          // A file where a folder was, or a folder where a file was.
          if (folder(p.parent_path()) && p.parent_path() != r) {
            // With p as a/b/w, the folder a/b goes and a file a/b takes its place. The top folder
            // is never replaced, and otherwise a file at p becomes a folder holding inner.
            const fs::path up = p.parent_path();
            fs::remove_all(up, ec);
            write_file(up, "f");
          } else if (file(p)) {
            fs::remove(p, ec);
            write_file(p / "inner", "i");
          }
          break;
        case 8:
          git(r, "add -A");
          // --allow-empty lets the commit succeed when nothing changed since the last one.
          git(r, "commit -q --allow-empty -m round");
          break;
        case 9:
          // Errors are dropped, as the path may be gone or ignored.
          git(r, "add -A " + quote(p.string()) + " 2>/dev/null || true");
          break;
        case 10:
          // Line endings; committed before attributes come, the blobs keep their CRs.
          if (!fs::exists(fs::symlink_status(p, ec)) || file(p)) {
            fs::create_directories(p.parent_path(), ec);
            if (!ec && folder(p.parent_path())) write_file(p, pick(crs));
          }
          break;
        case 11:
          if (const std::string a = pick(attributes); a.empty()) fs::remove(r / ".gitattributes", ec);
          else write_file(r / ".gitattributes", a);
          break;
        case 12:
          git(r, std::string("config core.autocrlf ") + (rng() % 3 == 0 ? "true" : "false"));
          break;
        case 13: {
          // A tracked .gitmodules turned into a link and back (an untracked
          // link of that name is refused by git add itself).
          const fs::path gm = r / ".gitmodules";
          // ls-files --error-unmatch exits non-zero when .gitmodules is not tracked. It is then
          // added with -f, since drawn lines such as * may ignore it.
          if (sh(git_cmd(r) + "ls-files --error-unmatch .gitmodules").code != 0) {
            fs::remove_all(gm, ec);
            write_file(gm, "[submodule]\n");
            git(r, "add -f .gitmodules");
            git(r, "commit -q -m gitmodules");
          } else if (fs::is_symlink(fs::symlink_status(gm, ec))) {
            fs::remove(gm, ec);
            write_file(gm, std::string(1, char('a' + rng() % 3)));
          } else {
            fs::remove_all(gm, ec);
            fs::create_symlink(pick(names), gm, ec);
          }
          break;
        }
        case 14:
          // A commit that leaves the tree as it was: only HEAD moves.
          git(r, "commit -q --allow-empty -m same");
          break;
        case 15:
          // An index only git reads: the tree is git's from a scratch index.
          git(r, std::string("update-index ") + (rng() % 3 == 0 ? "--split-index" : "--no-split-index"));
          break;
      }
    }
    auto [wt, ran] = copy_of(r);
    ASSERT_EQ(wt.tree, reference_tree(r, true)) << "round " << round << " (" << wt.road << ": " << wt.declined
                                                << ")\n" << git(r, "status --porcelain -uall --ignored");
    // HEAD must match even after a commit that left the tree unchanged.
    ASSERT_EQ(wt.head, git(r, "rev-parse HEAD")) << "round " << round;
    // The road is here exactly when no git ran, and any other road must carry a reason in
    // declined.
    EXPECT_EQ(wt.road == "here", !ran) << wt.road;
    if (ran) EXPECT_FALSE(wt.declined.empty()) << "round " << round << " took the road " << wt.road;
    // Only first-half rounds count, as the second half adds settings that leave the work to git.
    // More than 50 of them must run no git.
    if (!ran && round < rounds / 2) ++here;
    ++roads[wt.road];
    // Setting SCAN_TEST_VERBOSE prints each round's road and reason.
    if (std::getenv("SCAN_TEST_VERBOSE")) std::printf("%d %s: %s\n", round, wt.road.c_str(), wt.declined.c_str());
  }
  for (const auto& [road, n] : roads) std::printf("%s: %d rounds\n", road.c_str(), n);
  EXPECT_GT(here, rounds / 4) << "the scan here decided too seldom to be tested";
  // At least one round must take the road git or git add.
  EXPECT_GT(roads["git"] + roads["git add"], 0) << "no round reached the scratch index";
}

}  // namespace
