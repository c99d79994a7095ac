// Where git keeps a work tree's parts, known here only where git would find them.
#include "git/places.hpp"

#include "gittest.hpp"

// The top level and the index are known without rev-parse only where git
// would find them beside the first ".git" above: a linked work tree is
// such a place; a repository whose settings move its work tree elsewhere,
// or a ".git" folder that is no repository (git looks further up), is
// asked of rev-parse, and the top level and tree are still git's.
TEST_F(CountedGitTest, PlacesGitFindsElsewhereAreAskedOfGit) {
  const std::map<std::string, std::string> base{{"a.txt", "a\n"}, {"src/b.txt", "b\n"}};
  struct Case {
    const char* what;
    // Makes the case under `root`; answers the folder to ask in and the top level git sees.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> make;
    bool asks;
  } cases[] = {
      {"a linked work tree",
       [&](const fs::path& root) {
         make_repo(root / "main", base);
         git(root / "main", "worktree add -q " + quote((root / "linked").string()));
         write_file(root / "linked/src/b.txt", "linked\n");
         write_file(root / "linked/new.txt", "n\n");
         return std::pair{root / "linked/src", root / "linked"};
       },
       false},
      {"a work tree that the repository's settings put elsewhere",
       [&](const fs::path& root) {
         make_repo(root / "files", base);
         fs::create_directories(root / "meta");
         fs::rename(root / "files/.git", root / "meta/.git");
         must("git --git-dir=" + quote((root / "meta/.git").string()) + " config core.worktree " +
              quote((root / "files").string()));
         write_file(root / "meta/a.txt", "not in the work tree\n");
         write_file(root / "files/src/b.txt", "moved\n");
         return std::pair{root / "meta", root / "files"};
       },
       true},
      {"a .git folder that is no repository, below the top level",
       [&](const fs::path& root) {
         make_repo(root / "r", base);
         // Everything a repository has but a HEAD git accepts.
         for (const char* part : {"objects", "refs"}) fs::create_directories(root / "r/src/.git" / part);
         fs::copy_file(root / "r/.git/index", root / "r/src/.git/index");
         write_file(root / "r/src/.git/HEAD", "not a ref\n");
         write_file(root / "r/src/b.txt", "edited\n");
         return std::pair{root / "r/src", root / "r"};
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = tmp / ("p" + std::to_string(n++));
    auto [ask, top] = c.make(root);
    (void)commands();
    auto wt = counted().work_tree(ask, scratch);
    const auto ran = commands();
    ASSERT_TRUE(wt) << c.what << ": " << wt.error();
    EXPECT_EQ(fs::canonical(wt->top), fs::canonical(top)) << c.what;
    EXPECT_EQ(wt->tree, own_tree(ask, tmp / "own-index")) << c.what;
    EXPECT_EQ(ran.count("rev-parse"), c.asks ? 1u : 0u) << c.what;
    EXPECT_EQ(scratch_files(), 0u) << c.what;
  }
}

// A clean copy's tree is HEAD's only when status compared with the commit
// whose tree rev-parse gave: here HEAD moves back one commit (the files
// stay) after status has found everything clean and before rev-parse reads
// it. (An included settings file is one reason to ask rev-parse at all.)
TEST_F(GitTest, AHeadThatMovedBetweenStatusAndRevParseIsNotTaken) {
  make_repo(repo, {{"a.txt", "a\n"}});
  git(repo, "config include.path no-such-file");
  write_file(repo / "a.txt", "second\n");
  git(repo, "commit -q -am second");
  const std::string second = git(repo, "rev-parse HEAD^{tree}");
  const fs::path mark = tmp / "status-done";
  write_script(tmp / "movinggit",
               "#!/bin/bash\n"
               "if [ \"$3\" = status ]; then git \"$@\"; rc=$?; touch " + quote(mark.string()) + "; exit $rc; fi\n"
               "if [ \"$3\" = rev-parse ] && [ \"$4\" = --show-toplevel ] && [ ! -e " + quote((tmp / "moved").string()) + " ]; then\n"
               "  while [ ! -e " + quote(mark.string()) + " ]; do sleep 0.01; done\n"
               "  touch " + quote((tmp / "moved").string()) + "\n"
               "  git -C \"$2\" reset -q --soft HEAD~1\n"
               "fi\n"
               "exec git \"$@\"\n");
  auto wt = Git((tmp / "movinggit").string()).work_tree(repo, scratch);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_NE(git(repo, "rev-parse HEAD^{tree}"), second) << "HEAD moved";
  EXPECT_EQ(wt->tree, second) << "the files did not";
  EXPECT_EQ(scratch_files(), 0u);
}
