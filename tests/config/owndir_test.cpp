// Whether a folder that kilnet keeps its own folders in is the user's alone.
#include "config/owndir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/nobody.hpp"
#include "support/tmpdir.hpp"

using kilnet::config::not_users_own;
using kilnet::test::TmpDir;

// Each case makes one thing under a fresh folder, either a folder with a given mode, a plain file,
// a link or nothing, and checks how `not_users_own` words its refusal. The expected text is a
// prefix of the real message, which starts with the path.
TEST(OwnDir, AFolderOthersCanChangeIsNotTheUsersOwn) {
  TmpDir t;
  // Giving a folder to uid 65534 needs root, so without it the cases owned by nobody are skipped.
  const bool root = kilnet::test::can_be_nobody();
  struct Case {
    const char* name;
    mode_t mode;  // 0: a plain file
    bool nobodys;
    const char* link_to;  // a link to this case's folder instead
    std::string why;      // empty: the user's own
  } cases[] = {
      {"mine", 0700, false, nullptr, ""},
      {"mine-readable", 0755, false, nullptr, ""},
      {"group-writable", 0770, false, nullptr, "can be written by other users (mode 770;"},
      {"tmp-like", 01777, false, nullptr, "can be written by other users (mode 1777;"},
      {"theirs", 0700, true, nullptr, "belongs to another user (uid 65534)"},
      {"a-file", 0, false, nullptr, "is not a folder"},
      {"link-to-mine", 0, false, "mine", ""},
      {"link-to-theirs", 0, false, "theirs", "belongs to another user (uid 65534)"},
      {"missing", 0, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nobodys && !root) continue;
    const std::filesystem::path p = t / c.name;
    if (c.link_to) {
      // An empty `link_to` creates nothing: a missing path is not refused.
      if (*c.link_to) ASSERT_EQ(::symlink((t / c.link_to).c_str(), p.c_str()), 0);
    } else if (c.mode == 0) {
      kilnet::test::write_file(p, "");
    } else {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      // `mkdir` masks its mode with the umask, so `chmod` sets the exact bits afterwards,
      // including the sticky bit for `tmp-like`.
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
      if (c.nobodys) ASSERT_EQ(::chown(p.c_str(), kilnet::test::kNobody, kilnet::test::kNobody), 0);
    }
    // Without root, the folder named `theirs` was never made, so the link to it is left unjudged.
    if (c.link_to && std::string_view(c.link_to) == "theirs" && !root) continue;
    const auto why = not_users_own(p);
    if (c.why.empty()) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_TRUE(why->starts_with(p.string() + " " + c.why)) << *why;
    }
    // Judging changes nothing.
    struct stat st {};
    // After judging, the mode still reads back as the case set it.
    if (c.mode != 0 && ::stat(p.c_str(), &st) == 0) EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}
