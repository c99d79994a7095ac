// Repository discovery against real repositories: where a path lies,
// repository ids, the common base, ignore rules and the case-insensitive
// tree index.
#include "git/discover.hpp"

#include <gtest/gtest.h>

#include "proto/hash.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::git;
using namespace kilnet::test;

namespace {

// Each test gets a fresh temporary folder; root is its canonical form, so expected paths compare
// equal to the canonical paths repo_of answers even when the temporary folder lies behind a
// symbolic link.
class Discover : public ::testing::Test {
 protected:
  TmpDir tmp;
  Git g{"git"};
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(Discover, RepoOfWalksUpCanonicallyAndRemembers) {
  make_repo(root / "repo", {{"sub/file", "x"}});
  fs::create_directory_symlink(root / "repo", root / "link");
  fs::create_directories(root / "plain");
  RepoMemo memo;
  // The file and most of its folders do not exist: the walk starts at the deepest existing folder,
  // link/sub, and resolves the link, so the answer is the real repository folder.
  EXPECT_EQ(repo_of(g, root / "link/sub/not/yet/there.swift", memo), root / "repo");
  ASSERT_EQ(memo.size(), 1u);
  // The memo is keyed by the existing folder as it was reached, through the link, not by its
  // canonical form.
  EXPECT_EQ(memo.begin()->first, root / "link/sub");
  EXPECT_EQ(repo_of(g, root / "plain/x", memo), std::nullopt);
  EXPECT_EQ(memo.at(root / "plain"), std::nullopt);  // negative answers are remembered too
  // Later questions about a remembered folder are answered from the memo.
  memo[root / "plain"] = root / "remembered";
  // The memo entry was overwritten by hand, so this answer shows that no git ran for a remembered
  // folder.
  EXPECT_EQ(repo_of(g, root / "plain/y", memo), root / "remembered");
  // A relative path is answered with no repository rather than being resolved against the working
  // directory.
  EXPECT_EQ(repo_of(g, "relative/nowhere", memo), std::nullopt);
}

TEST_F(Discover, RepoIdFollowsTheOriginElseThePath) {
  make_repo(root / "a/App", {{"x", "1"}});
  git(root / "a/App", "remote add origin git@example.com:team/app.git");
  must("git clone -q " + quote((root / "a/App").string()) + " " + quote((root / "b/App").string()));
  git(root / "b/App", "remote set-url origin git@example.com:team/app.git");
  // Both clones share one origin URL, so both get the folder name plus the first ten hex digits of
  // that URL's hash.
  std::string want = "App-" + kilnet::proto::blake3_hex("git@example.com:team/app.git").substr(0, 10);
  EXPECT_EQ(repo_id(g, root / "a/App"), want);
  EXPECT_EQ(repo_id(g, root / "b/App"), want);

  // Without an origin the hash is taken of the path; a folder name that is not valid UTF-8 gives
  // the name part "repo".
  fs::path odd = root / "w\xff o";
  make_repo(odd, {{"x", "1"}});
  auto id = repo_id(g, odd);
  EXPECT_EQ(id, "repo-" + kilnet::proto::blake3_hex(odd.string()).substr(0, 10));
  fs::path spaced = root / "my app";
  make_repo(spaced, {{"x", "1"}});
  // A space in the folder name becomes an underscore in the id.
  EXPECT_EQ(repo_id(g, spaced), "my_app-" + kilnet::proto::blake3_hex(spaced.string()).substr(0, 10));
}

TEST(CommonBase, Cases) {
  struct Case {
    std::vector<fs::path> paths;
    std::optional<fs::path> base;
  } cases[] = {
      {{}, std::nullopt},
      {{"/a/b"}, fs::path("/a/b")},
      {{"/a/b/c", "/a/b/d/e"}, fs::path("/a/b")},
      {{"/a/bc", "/a/b"}, fs::path("/a")},
      {{"/a/b/", "/a/b/c"}, fs::path("/a/b")},
      {{"/x", "/y"}, fs::path("/")},
      {{"/a", "a"}, std::nullopt},
      {{"a/b", "a/c"}, fs::path("a")},
      {{"a", "b"}, std::nullopt},
  };
  // Paths are compared by whole components, so "/a/bc" and "/a/b" share only "/a"; a trailing
  // slash adds nothing, and absolute and relative paths never share a base.
  for (const auto& c : cases) EXPECT_EQ(common_base(c.paths), c.base) << ::testing::PrintToString(c.paths);
}

TEST_F(Discover, IgnoredEntries) {
  make_repo(root / "r", {{".gitignore", "*.log\nbuild/\n"}, {"src/a.swift", "x"}});
  write_file(root / "r/src/x.log", "");
  write_file(root / "r/build/out/o.o", "");
  write_file(root / "r/src/new.swift", "");  // untracked, not ignored
  auto ig = ignored_in(g, root / "r");
  std::sort(ig.begin(), ig.end());
  // An ignored folder is listed once, with a trailing slash, not file by file; names are relative
  // to the folder asked about.
  EXPECT_EQ(ig, (std::vector<std::string>{"build/", "src/x.log"}));
  EXPECT_EQ(ignored_in(g, root / "r/src"), (std::vector<std::string>{"x.log"}));
  EXPECT_TRUE(ignored_in(g, root / "nowhere").empty());

  EXPECT_TRUE(is_ignored(g, root / "r/src/x.log"));
  EXPECT_TRUE(is_ignored(g, root / "r/build/out/o.o"));
  EXPECT_TRUE(is_ignored(g, root / "r/src/gone.log"));  // rules, not existence
  EXPECT_FALSE(is_ignored(g, root / "r/src/a.swift"));
  EXPECT_FALSE(is_ignored(g, root / "r/src/new.swift"));
  // The root lies outside any repository, which counts as not ignored.
  EXPECT_FALSE(is_ignored(g, "/"));
}

TEST_F(Discover, TreeIndexIgnoresLetterCase) {
  make_repo(root / "r", {{"src/ui/main.swift", ""}, {"Res/\xC3\x84rger.strings", ""}, {"top.txt", ""}});
  auto idx = tree_index(g, root / "r", git(root / "r", "rev-parse HEAD"));
  ASSERT_TRUE(idx.has_value()) << idx.error();
  // Lookups fold letter case, including a letter outside ASCII, and folders on the way to a file
  // are entries too.
  for (std::string p : {"src/ui/main.swift", "SRC/UI/Main.Swift", "src", "src/ui", "TOP.TXT", "res/\xC3\xA4rger.STRINGS"})
    EXPECT_TRUE(idx->contains(p)) << p;
  // Only whole path components match; an empty path, a trailing slash or a leading "./" is not
  // normalized.
  for (std::string p : {"sr", "src/u", "src/ui/main", "", "src/", "./src"}) EXPECT_FALSE(idx->contains(p)) << p;
  // Three files plus the folders src, src/ui and Res make six entries.
  EXPECT_EQ(idx->size(), 6u);
  auto bad = tree_index(g, root / "r", "0000000000000000000000000000000000000000");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("git ls-tree")) << bad.error();
}

}  // namespace
