// Removing a folder tree never follows a link out of it.
#include "platform/tree.hpp"

#include <gtest/gtest.h>

#include "support/gitrepo.hpp"

using namespace kilnet::platform;
using namespace kilnet::test;

// Builds a tree with a link to a folder outside it and a subfolder without owner write permission,
// then checks that remove_tree deletes it all, removes a link given as the root without touching
// its target, and returns true for a path that never existed.
TEST(Tree, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  TmpDir tmp;
  auto outside = tmp / "outside";
  write_file(outside / "keep", "k");
  auto root = tmp / "t";
  write_file(root / "sub/f", "f");
  fs::create_symlink(outside, root / "sub/link");
  fs::create_directories(root / "ro/inner");
  write_file(root / "ro/inner/f", "f");
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(remove_tree(root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(read_file(outside / "keep"), "k");

  fs::create_symlink(outside, tmp / "rootlink");
  ASSERT_TRUE(remove_tree(tmp / "rootlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "rootlink")));
  EXPECT_EQ(read_file(outside / "keep"), "k");
  EXPECT_TRUE(remove_tree(tmp / "never-was"));
}
