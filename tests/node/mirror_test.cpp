// A node's mirrors and worktree slots, with real git repositories.
#include "node/mirror.hpp"

#include <gtest/gtest.h>

#include "support/gitrepo.hpp"

using namespace kilnet::node;
using kilnet::git::Git;
using namespace kilnet::test;

namespace {

// Git runs the git found on PATH. Each test gets its own temporary folder.
class MirrorTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path repo = tmp / "repo";
  Git g{"git"};
};

}  // namespace

TEST_F(MirrorTest, EnsureBareMakesAMirrorOnceAndFinishesHalfMadeOnes) {
  auto mirror = tmp / "data/mirrors/r.git";
  // A new mirror is bare, with reflogs turned off.
  ASSERT_TRUE(ensure_bare(g, mirror));
  EXPECT_EQ(git(mirror, "rev-parse --is-bare-repository"), "true");
  EXPECT_EQ(git(mirror, "config core.logAllRefUpdates"), "false");
  // An existing mirror runs no git at all.
  EXPECT_TRUE(ensure_bare(Git("/nonexistent/git"), mirror));

  auto half = tmp / "data/mirrors/half.git";
  fs::create_directories(half);
  write_file(half / "stray", "x");
  // A folder that exists but holds no repository is turned into a bare mirror.
  ASSERT_TRUE(ensure_bare(g, half));
  EXPECT_EQ(git(half, "rev-parse --is-bare-repository"), "true");

  write_file(tmp / "file", "x");
  // The parent path is a regular file, so the mirror folder cannot be created.
  auto under_file = ensure_bare(g, tmp / "file/m.git");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("cannot create " + (tmp / "file/m.git").string() + ": "))
      << under_file.error();
}

TEST_F(MirrorTest, PrepareWorktreeLeavesSlotsCleanAtTheCommit) {
  make_repo(repo, {{"a.txt", "a\n"}, {".gitignore", "*.o\n"}, {"src/m.c", "int m;\n"}});
  auto c1 = git(repo, "rev-parse HEAD");
  write_file(repo / "a.txt", "second\n");
  git(repo, "commit -q -am second");
  auto c2 = git(repo, "rev-parse HEAD");
  auto mirror = tmp / "data/mirrors/r.git";
  ASSERT_TRUE(ensure_bare(g, mirror));
  // Pushing to main makes both commits reachable in the mirror.
  git(repo, "push -q " + quote(mirror.string()) + " HEAD:refs/heads/main");
  auto slot = tmp / "data/work/r/s0";

  // The slot folder does not exist yet, so it is created as a worktree at c1.
  ASSERT_TRUE(prepare_worktree(g, mirror, slot, c1));
  EXPECT_EQ(read_file(slot / "a.txt"), "a\n");

  // Leftovers of every kind, then a reuse at another commit.
  write_file(slot / "a.txt", "modified\n");
  // Ignored build output, which a plain checkout would keep.
  write_file(slot / "src/m.o", "object");
  write_file(slot / "untracked/x.txt", "u");
  // A nested repository inside the slot, which ordinary cleaning can skip; it must go too.
  fs::create_directories(slot / "nested");
  git(slot / "nested", "init -q");
  write_file(slot / "nested/f", "n");
  // Reusing the slot at c2 must discard modified, ignored, untracked and nested leftovers.
  ASSERT_TRUE(prepare_worktree(g, mirror, slot, c2));
  EXPECT_EQ(read_file(slot / "a.txt"), "second\n");
  EXPECT_FALSE(fs::exists(slot / "src/m.o"));
  EXPECT_FALSE(fs::exists(slot / "untracked"));
  EXPECT_FALSE(fs::exists(slot / "nested"));
  EXPECT_TRUE(verify_clean(g, slot, c2));

  // A slot folder without .git holding junk is replaced.
  auto plain = tmp / "data/work/r/s1";
  write_file(plain / "junk/j", "j");
  ASSERT_TRUE(prepare_worktree(g, mirror, plain, c1));
  EXPECT_FALSE(fs::exists(plain / "junk"));
  EXPECT_TRUE(verify_clean(g, plain, c1));

  // A slot whose registration in the mirror is gone cannot be reused: recreated.
  fs::remove_all(mirror / "worktrees/s0");
  ASSERT_TRUE(prepare_worktree(g, mirror, slot, c1));
  EXPECT_TRUE(verify_clean(g, slot, c1));

  auto other = verify_clean(g, slot, c2);
  ASSERT_FALSE(other);
  // Reports a HEAD mismatch with both commits.
  EXPECT_EQ(other.error(), "worktree is at " + c1 + ", not " + c2);
  write_file(slot / "dirty.txt", "d");
  auto dirty = verify_clean(g, slot, c1);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error(), "worktree is not clean after checkout: ?? dirty.txt");

  // A commit id the mirror does not have makes worktree creation fail.
  auto missing = prepare_worktree(g, mirror, tmp / "data/work/r/s2", std::string(40, '9'));
  ASSERT_FALSE(missing);
  // The error begins with the failing git command line.
  EXPECT_TRUE(missing.error().starts_with("git -c submodule.recurse=false worktree add -q -f --detach ")) << missing.error();
}

TEST_F(MirrorTest, RelativeFoldersMeanTheCallersWorkingDirectoryNotGits) {
  // KILNET_DATA_DIR is used verbatim and may be relative.
  make_repo(repo, {{"a.txt", "a\n"}});
  auto c1 = git(repo, "rev-parse HEAD");
  auto cwd = fs::current_path();
  // The working folder is changed and restored before the assertions, so a failing ASSERT cannot
  // leave it changed for later tests.
  fs::current_path(tmp.path());
  auto mirror_ok = ensure_bare(g, "data/m.git");
  if (mirror_ok) git(repo, "push -q " + quote((tmp / "data/m.git").string()) + " HEAD:refs/heads/main");
  auto slot_ok = prepare_worktree(g, "data/m.git", "data/work/s0", c1);
  fs::current_path(cwd);
  ASSERT_TRUE(mirror_ok) << mirror_ok.error();
  ASSERT_TRUE(slot_ok) << slot_ok.error();
  EXPECT_EQ(read_file(tmp / "data/work/s0/a.txt"), "a\n");
  // No data folder nested inside the mirror, so the relative slot path was not taken relative to
  // the mirror.
  EXPECT_FALSE(fs::exists(tmp / "data/m.git/data"));
}
