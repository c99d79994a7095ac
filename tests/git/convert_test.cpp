// Files git would convert on the way in are hashed by git, the rest here.
#include "git/convert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "git/changes.hpp"

#include <random>

#include "gittest.hpp"

// A changed file's id is computed here only when nothing can make git
// store it as other bytes: a setting that converts line endings, from any
// settings file git reads or from the environment, or an attributes file
// anywhere git looks, leaves the hashing to git, and the tree is git's.
// core.autocrlf alone converts only CR LF: files without a CR are still
// hashed here.
TEST_F(CountedGitTest, FilesGitWouldConvertAreHashedByGit) {
  const std::map<std::string, std::string> base{{"a.txt", "a\n"}, {"src/b.txt", "b\n"}, {".gitignore", "*.log\n"}};
  const fs::path home = std::getenv("HOME");
  const fs::path xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string crlf = "one\r\ntwo\r\n";
  auto text_attr = [&](const fs::path& file) { write_file(file, "*.txt text\n"); };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::function<void()> undo;  // of what it set outside the repository
    // Who hashes the changed files: this process (none), git from the
    // file alone ("hash-object"), or git against a copy of the index
    // ("update-index") where hash-object might not store them as git add
    // does: a tracked attributes file is gone (add reads the index's), or
    // the index's blob of a changed tracked file with a CR holds a CR
    // (see below).
    const char* hasher;
  } cases[] = {
      {"nothing converts (line endings kept as written)", [&](const fs::path& r) { write_file(r / "src/b.txt", crlf); },
       [] {}, nullptr},
      {"core.autocrlf in the repository's settings",
       [&](const fs::path& r) { git(r, "config core.autocrlf true"); write_file(r / "src/b.txt", crlf); }, [] {}, "hash-object"},
      {"core.autocrlf in the user's settings",
       [&](const fs::path& r) { write_file(home / ".gitconfig", "[core]\n\tAutoCRLF = input\n"); write_file(r / "src/b.txt", crlf); },
       [&] { fs::remove(home / ".gitconfig"); }, "hash-object"},
      {"core.autocrlf in the user's settings, the changed files without a CR",
       [&](const fs::path& r) {
         write_file(home / ".gitconfig", "[core]\n\tautocrlf = true\n");
         write_file(r / "src/b.txt", "one\ntwo\n");
         write_file(r / "new.txt", "n\n");
       },
       [&] { fs::remove(home / ".gitconfig"); }, nullptr},
      {"core.autocrlf in the user's settings, one changed file with a lone CR",
       [&](const fs::path& r) {
         write_file(home / ".gitconfig", "[core]\n\tautocrlf = true\n");
         write_file(r / "src/b.txt", "one\ntwo\n");
         write_file(r / "a.txt", "one\rtwo\n");
       },
       [&] { fs::remove(home / ".gitconfig"); }, "hash-object"},
      {"core.autocrlf, a changed file over a blob that holds a CR",
       [&](const fs::path& r) {
         write_file(r / "src/b.txt", crlf);
         git(r, "add src/b.txt");
         git(r, "commit -q -m crlf");
         git(r, "config core.autocrlf true");
         write_file(r / "src/b.txt", crlf + "three\r\n");
       },
       [] {}, "update-index"},
      {"core.safecrlf beside core.autocrlf",
       [&](const fs::path& r) {
         git(r, "config core.autocrlf input");
         git(r, "config core.safecrlf warn");
         write_file(r / "src/b.txt", "one\ntwo\n");
       },
       [] {}, "hash-object"},
      {"core.autocrlf in the user's XDG settings",
       [&](const fs::path& r) { write_file(xdg / "git/config", "[core]\nautocrlf=true\n"); write_file(r / "a.txt", crlf); },
       [&] { fs::remove(xdg / "git/config"); }, "hash-object"},
      {"core.autocrlf given through the environment",
       [&](const fs::path& r) {
         ::setenv("GIT_CONFIG_COUNT", "1", 1);
         ::setenv("GIT_CONFIG_KEY_0", "core.autocrlf", 1);
         ::setenv("GIT_CONFIG_VALUE_0", "true", 1);
         write_file(r / "src/b.txt", crlf);
       },
       [] {
         for (const char* v : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) ::unsetenv(v);
       },
       "hash-object"},
      {"core.autocrlf in a settings file the repository's includes",
       [&](const fs::path& r) {
         write_file(r / ".git/more.cfg", "[core]\n\tautocrlf = true\n");
         git(r, "config include.path more.cfg");
         write_file(r / "src/b.txt", crlf);
       },
       [] {}, "hash-object"},
      {"an untracked .gitattributes at the top", [&](const fs::path& r) { text_attr(r / ".gitattributes"); write_file(r / "src/b.txt", crlf); },
       [] {}, "hash-object"},
      {"an ignored .gitattributes in the changed file's folder",
       [&](const fs::path& r) {
         write_file(r / ".git/info/exclude", ".gitattributes\n");
         text_attr(r / "src/.gitattributes");
         write_file(r / "src/new.txt", crlf);
       },
       [] {}, "hash-object"},
      {"a tracked .gitattributes gone from the working copy",
       [&](const fs::path& r) {
         text_attr(r / "src/.gitattributes");
         git(r, "add src/.gitattributes");
         git(r, "commit -q -m attributes");
         fs::remove(r / "src/.gitattributes");
         write_file(r / "a.txt", crlf);
       },
       [] {}, "update-index"},
      {"text=auto alone, at the top (blank lines, comments and CR LF lines beside it): hashed here",
       [&](const fs::path& r) {
         write_file(r / ".gitattributes", "# line endings\r\n\n  *\ttext=auto  \r\n");
         write_file(r / "src/b.txt", crlf);
         write_file(r / "src/new.txt", crlf + "three\r\n");
         write_file(r / "src/binary.dat", std::string("a\r\n\0b\r\n", 7));
         write_file(r / "lone.txt", "one\rtwo\r\n");
       },
       [] {}, nullptr},
      {"text=auto at the top, another attribute in a folder's file",
       [&](const fs::path& r) {
         write_file(r / ".gitattributes", "* text=auto\n");
         write_file(r / "src/.gitattributes", "*.txt eol=crlf\n");
         write_file(r / "src/b.txt", crlf);
       },
       [] {}, "hash-object"},
      {"text=auto for some files only",
       [&](const fs::path& r) { write_file(r / ".gitattributes", "*.txt text=auto\n"); write_file(r / "src/b.txt", crlf); },
       [] {}, "hash-object"},
      {"text=auto in the changed file's folder alone",
       [&](const fs::path& r) { write_file(r / "src/.gitattributes", "* text=auto\n"); write_file(r / "src/b.txt", crlf); },
       [] {}, "hash-object"},
      {"text=auto at the top beside core.autocrlf",
       [&](const fs::path& r) {
         write_file(r / ".gitattributes", "* text=auto\n");
         git(r, "config core.autocrlf true");
         write_file(r / "src/b.txt", crlf);
       },
       [] {}, "hash-object"},
      {"attributes in the repository's info folder", [&](const fs::path& r) { text_attr(r / ".git/info/attributes"); write_file(r / "a.txt", crlf); },
       [] {}, "hash-object"},
      {"attributes in the user's attributes file",
       [&](const fs::path& r) { text_attr(xdg / "git/attributes"); write_file(r / "a.txt", crlf); },
       [&] { fs::remove(xdg / "git/attributes"); }, "hash-object"},
      {"attributes in a file core.attributesFile names",
       [&](const fs::path& r) {
         text_attr(r.parent_path() / "attrs");
         git(r, "config core.attributesFile " + quote((r.parent_path() / "attrs").string()));
         write_file(r / "a.txt", crlf);
       },
       [] {}, "hash-object"},
      {"a clean filter",
       [&](const fs::path& r) {
         write_file(r / ".git/info/attributes", "*.txt filter=upper\n");
         git(r, "config filter.upper.clean 'tr a-z A-Z'");
         write_file(r / "src/b.txt", "lower case\n");
       },
       [] {}, "hash-object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path r = tmp / ("c" + std::to_string(n++));
    make_repo(r, base);
    c.setup(r);
    (void)commands();
    auto wt = counted().work_tree(r / "src", scratch);
    const auto ran = commands();
    const std::string expected = own_tree(r, tmp / "own-index");
    c.undo();
    ASSERT_TRUE(wt) << c.what << ": " << wt.error();
    EXPECT_EQ(wt->tree, expected) << c.what;
    auto hashed_by = [&](std::string_view h) { return c.hasher && c.hasher == h ? 1u : 0u; };
    // (a hash-object started beside status, in case, is dropped unused)
    if (!hashed_by("update-index")) EXPECT_EQ(ran.count("hash-object"), hashed_by("hash-object")) << c.what;
    EXPECT_EQ(ran.count("update-index"), hashed_by("update-index")) << c.what;
    EXPECT_EQ(scratch_files(), 0u) << c.what;
  }
}

// Under text=auto or core.autocrlf git converts a file's CR LF only when
// the index's blob of it holds no CR, which git hash-object does not look
// at: three contents over such a blob are three trees, each git's own.
TEST_F(CountedGitTest, LineEndingsOverABlobWithCRsFollowTheIndex) {
  for (const bool attributes : {true, false}) {
    const fs::path r = tmp / (attributes ? "auto" : "autocrlf");
    make_repo(r, {{"f.txt", "a\r\nc\r\n"}, {"g.txt", "g\n"}});
    if (attributes) {
      write_file(r / ".gitattributes", "* text=auto\n");
      git(r, "add .gitattributes");
      git(r, "commit -q -m attributes");
    } else {
      git(r, "config core.autocrlf true");
    }
    std::set<std::string> trees;
    for (const std::string content : {"a\nc\r\n", "a\nc\n", "a\r\nc\r\nd\r\n", "a\r\nc\n"}) {
      write_file(r / "f.txt", content);
      write_file(r / "g.txt", "g\r\n");  // a blob without CRs: converted
      auto wt = counted().work_tree(r, scratch);
      ASSERT_TRUE(wt) << wt.error();
      (void)commands();
      EXPECT_EQ(wt->tree, reference_tree(r, true)) << (attributes ? "text=auto, " : "core.autocrlf, ") << content;
      trees.insert(wt->tree);
    }
    EXPECT_EQ(trees.size(), 4u);
  }
}

// A stopped key gives up reading at once: a terabyte of holes (read as
// zeros at the speed of memory, some minutes) is not read to its end by
// any of the ways a file is hashed or looked through here, while a small
// file beside it is hashed as git hashes it when nothing stops.
TEST(StoppedHashing, AHugeFileIsGivenUp) {
  TmpDir tmp;
  const fs::path huge = tmp / "disk.img", small = tmp / "small.txt";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  write_file(small, "small\n");
  Stop stopped;
  stopped.stop();
  EXPECT_FALSE(file_id(huge, ObjectFormat::Sha1, false, &stopped));
  EXPECT_FALSE(holds_cr(huge, &stopped));
  EXPECT_FALSE(ids_of(tmp.path(), {Looked{"small.txt", 0100644}, Looked{"disk.img", 0100644}}, false, &stopped));
  const auto id = file_id(small, ObjectFormat::Sha1, false);
  ASSERT_TRUE(id);
  EXPECT_EQ(hex_of(id->view()), must("git hash-object " + quote(small.string())));
}

// Many changed files under text=auto are shared out among several gits:
// the tree is git's own, from them when no index blob of a changed file
// holds a CR, from a scratch index when one of them does.
TEST_F(CountedGitTest, ManyFilesHashedInPartsGiveGitsOwnTree) {
  for (const bool cr_in_a_blob : {false, true}) {
    const fs::path r = tmp / (cr_in_a_blob ? "blob-cr" : "plain");
    std::map<std::string, std::string> files{{".gitattributes", "* text=auto\n"}};
    for (int i = 0; i < 1200; ++i) files[fmt::format("d{}/f{:04}.txt", i / 100, i)] = fmt::format("{}\r\n", i);
    make_repo(r, files);
    if (cr_in_a_blob) {
      // The last file's blob keeps its CR: committed with its attribute off.
      write_file(r / ".gitattributes", "* text=auto\nd11/f1199.txt -text\n");
      // Out of the index first: add -A trusts an entry whose stat data
      // still matches and would keep the converted blob, unless the clock
      // had not yet moved on since the commit.
      git(r, "rm -q --cached d11/f1199.txt");
      git(r, "add -A");
      git(r, "commit -q -m cr");
      write_file(r / ".gitattributes", "* text=auto\n");
      git(r, "add .gitattributes");
      git(r, "commit -q -m back");
    }
    for (int i = 0; i < 1200; ++i) write_file(r / fmt::format("d{}/f{:04}.txt", i / 100, i), fmt::format("{} x\r\n", i));
    (void)commands();
    auto wt = counted().work_tree(r, scratch);
    ASSERT_TRUE(wt) << wt.error();
    EXPECT_EQ(wt->tree, reference_tree(r, true)) << cr_in_a_blob;
    EXPECT_EQ(wt->road == "hashed", !cr_in_a_blob) << wt->road << ": " << wt->declined;
    EXPECT_EQ(scratch_files(), 0u);
  }
}

// git hash-object under "* text=auto" is the oracle for the ids given
// here: random contents of the bytes git's guess at text and its
// conversion look at (CR, LF, NUL, Ctrl-Z, other control bytes, DEL),
// mostly text with CR LF, some mostly letters with a few such bytes, so
// that both sides of the guess are met.
TEST_F(GitTest, TextAutoIdsAreThoseGitHashes) {
  make_repo(repo, {{".gitattributes", "* text=auto\n"}});
  std::mt19937 rng(45);
  const std::string rare = std::string("\r\n\0\032\x01\x7f\b\t\x1b\x0c\x80", 12);
  std::vector<fs::path> files;
  std::string names;
  for (int i = 0; i < 400; ++i) {
    std::string body;
    const size_t size = rng() % 4 == 0 ? rng() % 8 : rng() % 3000;
    const unsigned often = 1 + rng() % 200;  // one rare byte in `often`
    for (size_t k = 0; k < size; ++k) {
      if (rng() % often == 0) body += rare[rng() % rare.size()];
      else if (rng() % 40 == 0) body += rng() % 2 ? "\r\n" : "\n";
      else body += char('a' + rng() % 26);
    }
    if (rng() % 8 == 0) body += '\032';
    files.push_back(repo / ("f" + std::to_string(i)));
    write_file(files.back(), body);
    names += " " + quote(files.back().filename().string());
  }
  std::istringstream lines(git(repo, "hash-object --" + names));
  size_t n = 0;
  for (std::string hex; std::getline(lines, hex); ++n) {
    ASSERT_LT(n, files.size());
    const auto id = auto_text_id(files[n], ObjectFormat::Sha1);
    ASSERT_TRUE(id) << files[n];
    EXPECT_EQ(hex_of(id->view()), hex) << files[n] << ": " << read_file(files[n]);
  }
  EXPECT_EQ(n, files.size());
}

// Only "* text=auto" (with blanks and comments) in every attributes file
// on the way to the paths, one at the top and none read from the index in
// a missing one's place, lets the ids be given here.
TEST_F(GitTest, OnlyTextAutoEverywhereLetsTheIdsBeGivenHere) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> attributes;  // folder -> content
    bool here;
  } cases[] = {
      {"at the top", {{"", "* text=auto\n"}}, true},
      {"at the top and in a folder", {{"", "* text=auto\n"}, {"src", "#x\n* text=auto\r\n"}}, true},
      {"nowhere", {}, false},
      {"in a folder alone", {{"src", "* text=auto\n"}}, false},
      {"empty at the top", {{"", "\n# nothing\n"}}, false},
      {"another line too", {{"", "* text=auto\n*.png binary\n"}}, false},
      {"another attribute on the line", {{"", "* text=auto eol=lf\n"}}, false},
      {"another pattern", {{"", "*.txt text=auto\n"}}, false},
      {"a macro", {{"", "[attr]t text=auto\n* t\n"}}, false},
      {"another value in a folder", {{"", "* text=auto\n"}, {"src", "* -text\n"}}, false},
  };
  for (const auto& c : cases) {
    const fs::path r = tmp / c.what;
    fs::create_directories(r / "src/deep");
    for (const auto& [folder, text] : c.attributes) write_file(r / folder / ".gitattributes", text);
    EXPECT_EQ(only_auto_text_for(r, {}, {"src/deep/a.c", "top.c"}), c.here) << c.what;
  }
  // A link in an attributes file's place, or one the index holds where the
  // work tree has none, is not read here.
  const fs::path r = tmp / "more";
  fs::create_directories(r / "src");
  write_file(r / ".gitattributes", "* text=auto\n");
  EXPECT_TRUE(only_auto_text_for(r, {}, {"src/a.c"}));
  IndexEntry held;
  held.path = "src/.gitattributes";
  EXPECT_FALSE(only_auto_text_for(r, {held}, {"src/a.c"}));
  fs::create_symlink("../.gitattributes", r / "src/.gitattributes");
  EXPECT_FALSE(only_auto_text_for(r, {}, {"src/a.c"}));
}
