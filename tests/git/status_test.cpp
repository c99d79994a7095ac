// git status's list, read: bytes not of git's shape are an error.
#include "git/status.hpp"

#include "gittest.hpp"

// A git (or something standing in for it) whose status output is not what
// git writes: every malformed record ends the tree with an error at once,
// a well-formed type-2 record (name and original name) is still read, and
// the record after it too.
TEST_F(GitTest, MalformedStatusRecordsAreErrorsNotLoops) {
  make_repo(repo, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  leave_to_status(repo);
  write_file(repo / "a.txt", "edited\n");
  write_file(repo / "b.txt", "edited\n");
  const fs::path canned = tmp / "status.out";
  write_script(tmp / "oddgit",
               "#!/bin/bash\n"
               "if [ \"$3\" = status ]; then cat " + quote(canned.string()) + "; exit 0; fi\n"
               "exec git \"$@\"\n");
  const std::string head = "# branch.oid " + git(repo, "rev-parse HEAD") + std::string(1, '\0');
  const std::string fields = " N... 100644 100644 100644 " + git(repo, "rev-parse HEAD:a.txt") + " " +
                             git(repo, "rev-parse HEAD:a.txt");
  const std::string nul(1, '\0');
  struct Case {
    std::string what, bytes;
    bool ok;
  } cases[] = {
      {"a type-2 record without its original name", head + "2 .M" + fields + " R100 a.txt", false},
      {"a type-2 record whose original name has no NUL", head + "2 .M" + fields + " R100 a.txt" + nul + "a.txt", false},
      {"a type-2 record as the last bytes", head + "1 .M" + fields + " b.txt" + nul + "2 .M", false},
      {"a type-1 record with too few fields", head + "1 .M N... 100644" + nul, false},
      {"a record of a type git never writes", head + "z a.txt" + nul, false},
      {"a well-formed type-2 record, then a type-1 record",
       head + "2 .M" + fields + " R100 a.txt" + nul + "a.txt" + nul + "1 .M" + fields + " b.txt" + nul, true},
  };
  const Git odd((tmp / "oddgit").string());
  for (const auto& c : cases) {
    write_file(canned, c.bytes);
    auto wt = odd.work_tree(repo, scratch);
    if (c.ok) {
      ASSERT_TRUE(wt) << c.what << ": " << wt.error();
      EXPECT_EQ(wt->tree, reference_tree(repo, true)) << c.what;
    } else {
      ASSERT_FALSE(wt) << c.what;
      EXPECT_TRUE(wt.error().starts_with("git status gave a malformed record: ")) << c.what << ": " << wt.error();
    }
    EXPECT_EQ(scratch_files(), 0u) << c.what;
  }
}
