#include "git/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "support/gitrepo.hpp"

using namespace kilnet::git;
using namespace kilnet::test;

namespace {

// "mode oid path" lines, as `git ls-files -s` gives them for stage 0.
std::string listed(const std::vector<IndexEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(e.mode));
    out += std::string(mode) + " " + hex_of(e.oid.view()) + " " + e.path + "\n";
  }
  return out;
}

std::string ls_files(const fs::path& repo) {
  std::istringstream in(git(repo, "ls-files -s"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // "mode oid stage\tpath"
    const size_t tab = line.find('\t');
    out += line.substr(0, line.rfind(' ', tab)) + " " + line.substr(tab + 1) + "\n";
  }
  return out;
}

}  // namespace

// Every index version git writes reads back as the entries git lists, with
// a tree id equal to git's own write-tree.
TEST(ReadIndex, EveryVersionReadsAsGitListsIt) {
  TmpDir tmp;
  for (int version : {2, 3, 4}) {
    const fs::path repo = tmp / ("v" + std::to_string(version));
    make_repo(repo, {{"a.txt", "a\n"}, {"d/e/f.txt", "f\n"}, {"d/e/g.txt", "g\n"}, {"d/h", "h\n"}, {"d.txt", "x\n"},
                     {"d-e", "y\n"}, {"z", "z\n"}});
    fs::create_symlink("a.txt", repo / "link");
    git(repo, "add link");
    git(repo, "update-index --index-version " + std::to_string(version));
    if (version == 3) {
      write_file(repo / "later", "l\n");
      git(repo, "add -N later");
    }
    auto entries = read_index(read_file(repo / ".git/index"), ObjectFormat::Sha1);
    ASSERT_TRUE(entries) << "version " << version;
    EXPECT_EQ(listed(entries->entries), ls_files(repo)) << "version " << version;
    if (version == 3) {
      EXPECT_EQ(std::count_if(entries->entries.begin(), entries->entries.end(), [](const auto& e) { return e.provisional; }), 1);
      continue;  // git does not write a tree with an entry only intended
    }
    EXPECT_EQ(hex_of(tree_of(entries->entries, ObjectFormat::Sha1).view()), git(repo, "write-tree")) << "version " << version;
  }
}

// Bytes cut anywhere, or with the entry count raised, never read past
// their end (the sanitizers watch) and never give a list of another length
// than git's.
TEST(ReadIndex, CutOrInflatedIndexesGiveNothing) {
  TmpDir tmp;
  const fs::path repo = tmp / "repo";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 30; ++i) files["dir" + std::to_string(i % 4) + "/file" + std::to_string(i)] = "x\n";
  make_repo(repo, files);
  for (int version : {2, 4}) {
    git(repo, "update-index --index-version " + std::to_string(version));
    const std::string bytes = read_file(repo / ".git/index");
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      // A copy of exactly `cut` bytes, so that a read past them is seen.
      std::unique_ptr<char[]> copy(new char[cut ? cut : 1]);
      std::memcpy(copy.get(), bytes.data(), cut);
      auto entries = read_index(std::string_view(copy.get(), cut), ObjectFormat::Sha1);
      if (entries) {
        EXPECT_EQ(entries->entries.size(), 30u) << "version " << version << ", cut at " << cut;
      }
    }
    std::string inflated = bytes;
    inflated[11] = static_cast<char>(inflated[11] + 1);
    EXPECT_FALSE(read_index(inflated, ObjectFormat::Sha1)) << "version " << version;
    EXPECT_FALSE(read_index(bytes, ObjectFormat::Sha256)) << "version " << version;
  }
}

// Ids as git computes them: for a blob, and for the empty tree.
TEST(ObjectId, BlobsAndTheEmptyTreeAsGitHashesThem) {
  TmpDir tmp;
  write_file(tmp / "f", "hello\n");
  EXPECT_EQ(hex_of(object_id(ObjectFormat::Sha1, "blob", "hello\n").view()),
            must("git hash-object " + quote((tmp / "f").string())));
  EXPECT_EQ(hex_of(tree_of({}, ObjectFormat::Sha1).view()), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(hex_of(tree_of({}, ObjectFormat::Sha256).view()),
            "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321");
  EXPECT_EQ(binary_of_hex("0aFf", 2), std::string("\x0a\xff", 2));
  EXPECT_FALSE(binary_of_hex("0aF", 2));
  EXPECT_FALSE(binary_of_hex("0g00", 2));
}

// The trees git recorded in the index are read (the top and every folder
// after a commit), give git's own ids, and stand in for hashing only where
// their entry count still matches: a tree record whose folder gained a
// file is not taken.
TEST(ReadIndex, TreesGitRecordedStandInOnlyForTheirOwnEntries) {
  TmpDir tmp;
  const fs::path repo = tmp / "repo";
  make_repo(repo, {{"a.txt", "a\n"}, {"d/e/f.txt", "f\n"}, {"d/g.txt", "g\n"}, {"z/y.txt", "y\n"}});
  auto index = read_index(read_file(repo / ".git/index"), ObjectFormat::Sha1);
  ASSERT_TRUE(index);
  std::map<std::string, std::string> trees;
  for (const auto& [folder, t] : index->trees) trees[folder] = hex_of(t.oid.view()) + " " + std::to_string(t.entries);
  EXPECT_EQ(trees, (std::map<std::string, std::string>{
                       {"", git(repo, "rev-parse HEAD^{tree}") + " 4"},
                       {"d", git(repo, "rev-parse HEAD:d") + " 2"},
                       {"d/e", git(repo, "rev-parse HEAD:d/e") + " 1"},
                       {"z", git(repo, "rev-parse HEAD:z") + " 1"},
                   }));
  // Stale records with the same counts would be taken: tree_of trusts its
  // caller for those. A record whose count is off is hashed again.
  auto entries = index->entries;
  entries.insert(entries.begin() + 3, IndexEntry{"d/h.txt", 0100644, object_id(ObjectFormat::Sha1, "blob", "h\n")});
  write_file(repo / "d/h.txt", "h\n");
  git(repo, "add d/h.txt");
  KnownTrees known = index->trees;
  known.erase("");
  EXPECT_EQ(hex_of(tree_of(entries, ObjectFormat::Sha1, known).view()), git(repo, "write-tree"));
}

// Paths that git never writes (empty components, a slash at either end,
// folders nested past any real tree) make the index one for git to read,
// and never a walk that exhausts the stack.
TEST(ReadIndex, PathsGitNeverWritesAreLeftToGit) {
  TmpDir tmp;
  const fs::path repo = tmp / "repo";
  const std::string name(200, 'x');
  make_repo(repo, {{name, "x\n"}});
  const std::string bytes = read_file(repo / ".git/index");
  ASSERT_TRUE(read_index(bytes, ObjectFormat::Sha1));
  const size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  // Longer by a multiple of eight bytes, so that the entry's padding still
  // ends where it did: 4,500 folders deep.
  std::string deep(name.size() + 8 * 1100, '/');
  for (size_t i = 0; i < deep.size(); i += 2) deep[i] = 'd';
  deep.back() = 'f';
  // A name this long is stored with the length's mark for "longer".
  auto with_name = [&](const std::string& path) {
    std::string changed = bytes;
    changed.replace(at, name.size(), path);
    changed[at - 2] = static_cast<char>((changed[at - 2] & 0xF0) | 0x0F);
    changed[at - 1] = static_cast<char>(0xFF);
    return changed;
  };
  {
    std::string shallow = deep;
    std::replace(shallow.begin(), shallow.end(), '/', '_');
    ASSERT_TRUE(read_index(with_name(shallow), ObjectFormat::Sha1)) << "the same length without folders reads";
  }
  for (const std::string& bad : {"/" + name.substr(1), name.substr(1) + "/", "a//" + name.substr(3)}) {
    std::string changed = bytes;
    changed.replace(at, name.size(), bad);
    EXPECT_FALSE(read_index(changed, ObjectFormat::Sha1)) << bad.substr(0, 12);
  }
  EXPECT_FALSE(read_index(with_name(deep), ObjectFormat::Sha1));
}

// git finds a name's end by its stored length, and stops at an extension
// it must understand but does not: such indexes are git's to read.
TEST(ReadIndex, ANameLengthGitReadsOtherwiseOrAnUnknownRequiredExtensionIsLeftToGit) {
  TmpDir tmp;
  const fs::path repo = tmp / "repo";
  make_repo(repo, {{"abcdefgh.txt", "x\n"}, {"b", "b\n"}});
  const std::string bytes = read_file(repo / ".git/index");
  ASSERT_TRUE(read_index(bytes, ObjectFormat::Sha1));
  const size_t at = bytes.find("abcdefgh.txt");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(static_cast<unsigned char>(bytes[at - 1]), 12u);
  for (unsigned char stored : {11u, 13u, 0u}) {
    std::string changed = bytes;
    changed[at - 1] = static_cast<char>(stored);
    EXPECT_FALSE(read_index(changed, ObjectFormat::Sha1)) << "stored length " << unsigned(stored);
  }
  {
    std::string changed = bytes;
    changed[at - 2] = static_cast<char>(changed[at - 2] | 0x0F);
    changed[at - 1] = static_cast<char>(0xFF);
    EXPECT_FALSE(read_index(changed, ObjectFormat::Sha1)) << "the mark for a long name on a short one";
  }
  // An extension appended before the checksum (which this reader, like
  // git with index.skipHash, does not check).
  auto with_extension = [&](std::string_view sig) {
    std::string changed = bytes.substr(0, bytes.size() - 20);
    changed += sig;
    changed += std::string("\0\0\0\4", 4) + "abcd";
    return changed + bytes.substr(bytes.size() - 20);
  };
  EXPECT_TRUE(read_index(with_extension("ZZZZ"), ObjectFormat::Sha1)) << "an optional extension is passed over";
  for (std::string_view sig : {"zzzz", "link", "sdir", "1abc"})
    EXPECT_FALSE(read_index(with_extension(sig), ObjectFormat::Sha1)) << sig;
  // git itself agrees: it stops at the unknown required one.
  write_file(repo / ".git/index", with_extension("zzzz"));
  EXPECT_NE(sh(git_cmd(repo) + "status").code, 0);
  write_file(repo / ".git/index", with_extension("ZZZZ"));
  EXPECT_EQ(sh(git_cmd(repo) + "status").code, 0);
}
