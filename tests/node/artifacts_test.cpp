/*
 * Tests for the artifact module. `resolve` turns a relative pattern into files under the job's
 * tree, or under a cargo target directory for `target/` paths. `glob_match` matches one name
 * against a `*`/`?` pattern, and `landing_path` checks a name before joining it to an output
 * folder. `hash_file` and `Hasher` give SHA-256 and BLAKE3 digests, which are checked against the
 * `sha256sum` and `b3sum` tools. The `Resolve` fixture builds a scratch tree with symlinks, a
 * directory named like a match, a non-UTF-8 name and a sibling folder whose path starts with the
 * tree's path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/artifacts.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
namespace art = kilnet::node::artifacts;

namespace {

using kilnet::test::TmpDir;
using kilnet::test::write_file;

// popen runs the command through the shell and reads its standard output to the end. If the
// command cannot start the result is "", which then fails the digest comparison.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The first word of a `sha256sum` or `b3sum` line.
std::string tool_digest(const std::string& tool, const fs::path& p) {
  // The path is wrapped in single quotes so spaces survive the shell. `find` returning npos makes
  // `substr` keep the whole line.
  const std::string line = run_capture(tool + " '" + p.string() + "'");
  return line.substr(0, line.find(' '));
}

std::vector<std::string> names(const std::vector<art::Resolved>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

// root/tree is the job's tree, root/cargo a target directory elsewhere,
// root/tree2 a sibling whose path starts with the tree's path.
class Resolve : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path tree, cargo;

  void SetUp() override {
    tree = tmp.path() / "tree";
    cargo = tmp.path() / "cargo";
    write_file(tree / "build/b.ipa", "b");
    write_file(tree / "build/a.ipa", "a");
    // This entry has the same name shape as a match but is a directory, so globs must skip it and
    // naming it directly must fail.
    fs::create_directories(tree / "build/c.ipa");  // a directory named like a match
    write_file(tree / "build/readme", "r");
    write_file(tree / "build/\xff.ipa", "not UTF-8");
    write_file(tree / "target/release/app", "in-tree app");
    // The in-tree and cargo copies of app hold different text, so a later test can tell which one
    // a pattern found.
    write_file(cargo / "release/app", "cargo app");
    write_file(tmp.path() / "outside/x", "x");
    // tree2 shares the "tree" prefix, so a plain string-prefix check would wrongly accept paths
    // under it.
    write_file(tmp.path() / "tree2/secret", "s");
    write_file(tree / "links/real.bin", "r");
    fs::create_directory_symlink(tree / "build", tree / "inlink");
    fs::create_directory_symlink(tmp.path() / "outside", tree / "outlink");
    // A relative link that leaves the tree through a sibling; it must be refused after it is
    // resolved.
    fs::create_directory_symlink("../tree2", tree / "sib");
    fs::create_symlink("real.bin", tree / "links/alias.bin");
  }
};

TEST_F(Resolve, Patterns) {
  struct Case {
    std::string pattern;
    bool with_target;
    std::vector<std::string> names;  // expected landing names, or
    std::string error;               // the expected error
  };
  const std::vector<Case> cases = {
      {"target/release/app", true, {"target/release/app"}, ""},
      {"target/release/app", false, {"target/release/app"}, ""},
      {"build/*.ipa", false, {"build/a.ipa", "build/b.ipa"}, ""},
      {"build/a?ipa", false, {"build/a.ipa"}, ""},
      {"build//./a.ipa", false, {"build/a.ipa"}, ""},
      {"inlink/a.ipa", false, {"inlink/a.ipa"}, ""},
      {"build/*.zip", false, {}, "build/*.zip: nothing matched"},
      {"build/c.*", false, {}, "build/c.*: nothing matched"},
      {"*/app", false, {}, "*/app: not found"},
      {"build/missing", false, {}, "build/missing: not found"},
      {"nodir/*.ipa", false, {}, "nodir/*.ipa: not found"},
      {"build/c.ipa", false, {}, "build/c.ipa: not a regular file"},
      {"build/readme/*", false, {}, "build/readme/*: Not a directory"},
      {"links/alias.bin", false, {}, "links/alias.bin: is a symlink; artifacts must be regular files"},
      {"links/*.bin", false, {}, "links/alias.bin: is a symlink; artifacts must be regular files"},
      {"outlink/x", false, {}, "outlink/x: resolves outside the job's tree"},
      {"sib/secret", false, {}, "sib/secret: resolves outside the job's tree"},
      {"../secret", false, {}, "../secret: an artifact path must be relative, without '..'"},
      {"/etc/passwd", false, {}, "/etc/passwd: an artifact path must be relative, without '..'"},
      {"./a", false, {}, "./a: an artifact path must be relative, without '..'"},
      {"build/../../x", false, {}, "build/../../x: an artifact path must be relative, without '..'"},
      {"", false, {}, ": an artifact path must be relative, without '..'"},
      {"target/", true, {}, "target/: no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.with_target ? " (target dir set)" : ""));
    auto got = art::resolve(tree, c.with_target ? std::optional(cargo) : std::nullopt, c.pattern);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(names(*got), c.names);
    } else {
      // gtest builds the message only when the assertion fails, that is when `got` holds a value,
      // so `*got` is valid there.
      ASSERT_FALSE(got.has_value()) << names(*got).size();
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(Resolve, PathsPointAtTheRightFiles) {
  auto from_cargo = art::resolve(tree, cargo, "target/release/app");
  ASSERT_TRUE(from_cargo.has_value());
  // With a cargo folder given, `target/release/app` maps to `<cargo>/release/app` instead of the
  // tree's copy.
  EXPECT_EQ(from_cargo->at(0).path, fs::canonical(cargo / "release/app"));

  auto from_tree = art::resolve(tree, std::nullopt, "target/release/app");
  ASSERT_TRUE(from_tree.has_value());
  EXPECT_EQ(from_tree->at(0).path, fs::canonical(tree / "target/release/app"));

  auto ipas = art::resolve(tree, std::nullopt, "build/*.ipa");
  ASSERT_TRUE(ipas.has_value());
  // A glob match's path is the canonical parent folder joined with the matched name.
  EXPECT_EQ(ipas->at(0).path, fs::canonical(tree / "build") / "a.ipa");
}

TEST_F(Resolve, MissingBaseNamesIt) {
  auto got = art::resolve(tree, tmp.path() / "gone", "target/app");
  ASSERT_FALSE(got.has_value());
  // The error names the missing base folder, followed by the system's message.
  EXPECT_EQ(got.error(), "target/app: " + (tmp.path() / "gone").string() + ": No such file or directory");
}

TEST(ResolveSize, LimitIsInclusive) {
  TmpDir tmp;
  // `ftruncate` sets the size without writing data, so multi-gigabyte files cost no disk writes.
  const auto sparse = [&](const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // 2147483648 bytes equals the limit in the error below, so this file must pass, and one more
  // byte must fail.
  sparse(tmp.path() / "ok/exact.bin", 2147483648LL);
  sparse(tmp.path() / "big/exact.bin", 2147483648LL);
  sparse(tmp.path() / "big/over.bin", 2147483649LL);

  auto exact = art::resolve(tmp.path(), std::nullopt, "ok/exact.bin");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(names(*exact), std::vector<std::string>{"ok/exact.bin"});

  auto over = art::resolve(tmp.path(), std::nullopt, "big/over.bin");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "big/over.bin: 2147483649 bytes is over the 2147483648-byte artifact limit");

  // One oversized match fails the whole pattern; nothing of it is returned.
  auto all = art::resolve(tmp.path(), std::nullopt, "big/*.bin");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "big/*.bin: 2147483649 bytes is over the 2147483648-byte artifact limit");
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // '*' matches empty text and a leading dot, '?' matches one character and "é" counts as one, and
  // case matters. "**" behaves like '*', and brackets are literal, not classes.
  const Case cases[] = {
      {"*.txt", "a.txt", true},  {"*.txt", ".txt", true},     {"a?c", "abc", true},
      {"a?c", "ac", false},      {"*a*b", "xxaYYb", true},    {"", "", true},
      {"", "a", false},          {"*", "", true},             {"*", "*x", true},
      {"a*", "A", false},        {"?", "é", true},            {"??", "é", false},
      {"*.tar.gz", "x.tar.gz", true}, {"*.gz", "x.gz.bak", false}, {"a*b*c", "abxbyc", true},
      {"a*b*c", "abxby", false}, {"**", "abc", true},         {"[ab]", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(art::glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(LandingPath, AcceptsNormalRelativeNames) {
  const fs::path out = "/tmp/out";
  // Nested names keep their folders. "sub/manifest.json" is allowed, because only the top-level
  // manifest name is refused.
  EXPECT_EQ(art::landing_path(out, "app"), fs::path("/tmp/out/app"));
  EXPECT_EQ(art::landing_path(out, "target/release/app"), fs::path("/tmp/out/target/release/app"));
  EXPECT_EQ(art::landing_path(out, "sub/manifest.json"), fs::path("/tmp/out/sub/manifest.json"));
}

TEST(LandingPath, RefusesEscapesAndTheManifest) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", R"(refusing artifact name "")"},
      {"../x", R"(refusing artifact name "../x")"},
      {"a/../../x", R"(refusing artifact name "a/../../x")"},
      {"/etc/passwd", R"(refusing artifact name "/etc/passwd")"},
      {"./a", R"(refusing artifact name "./a")"},
      {"manifest.json", R"(refusing artifact name "manifest.json")"},
      {"./manifest.json", R"(refusing artifact name "./manifest.json")"},
      {"Manifest.JSON", R"(refusing artifact name "Manifest.JSON")"},
      {std::string("a\0/../../x", 10), R"(refusing artifact name "a\0/../../x")"},
      {"../\n\"q\"\\\x1b", R"(refusing artifact name "../\n\"q\"\\\u{1b}")"},
      // A name that a bidirectional terminal would show reordered.
      {"app\u202egpj.exe", R"(refusing artifact name "app\u{202e}gpj.exe")"},
      {"dir\u2066/x", R"(refusing artifact name "dir\u{2066}/x")"},
      {"a\u200fb", R"(refusing artifact name "a\u{200f}b")"},
  };
  for (const auto& c : cases) {
    auto got = art::landing_path("/tmp/out", c.name);
    ASSERT_FALSE(got.has_value()) << got->string();
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(HashFile, EmptyFileHasTheStandardDigests) {
  TmpDir tmp;
  write_file(tmp.path() / "empty", "");
  auto d = art::hash_file(tmp.path() / "empty");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->bytes, 0u);
  // `bytes` is 0 and both digests are those of empty input.
  EXPECT_EQ(d->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d->blake3, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HashFile, MatchesSha256sumAndB3sumAcrossChunkBoundaries) {
  TmpDir tmp;
  // Sizes around the 256 KiB read size, several chunks with a tail, and
  // enough chunks to go round the digests' ring a few times.
  for (size_t size : {art::CHUNK - 1, art::CHUNK, art::CHUNK + 1, 3 * art::CHUNK + 12345,
                      (3 * art::Hasher::DEPTH + 1) * art::CHUNK + 777}) {
    std::string data(size, '\0');
    // Bytes vary with position, so chunks hashed in the wrong order would change the digests.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path p = tmp.path() / ("f" + std::to_string(size));
    write_file(p, data);
    auto d = art::hash_file(p);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->bytes, size);
    EXPECT_EQ(d->sha256, tool_digest("sha256sum", p)) << size;
    EXPECT_EQ(d->blake3, tool_digest("b3sum", p)) << size;

    // Fed in uneven pieces, the two-digest hasher agrees with the file pass.
    art::Hasher h;
    // A step of 7919 does not line up with CHUNK; `substr` clips the last piece to what is left.
    for (size_t off = 0; off < size; off += 7919) h.update(std::string_view(data).substr(off, 7919));
    // `finish` works on an rvalue, so the hasher is used up by it.
    auto [sha, b3] = std::move(h).finish();
    EXPECT_EQ(sha, d->sha256);
    EXPECT_EQ(b3, d->blake3);

    // Handed over in chunks of any size, mixed with copied pieces: each
    // chunk comes back emptied, and the digests still agree.
    art::Hasher taken;
    size_t off = 0;
    // `piece` runs 1, 4, 13, 40, 121 and so on, alternating odd and even, so take and update
    // alternate. `n` is that value modulo 2*CHUNK plus 1, clipped to the bytes left, which gives
    // pieces from 1 byte up to just over two chunks.
    for (size_t piece = 1; off < size; piece = piece * 3 + 1) {
      const size_t n = std::min(piece % (2 * art::CHUNK) + 1, size - off);
      std::string chunk = data.substr(off, n);
      if (piece % 2) {
        // `take` moves the string in; the test expects it left empty.
        taken.take(chunk);
        EXPECT_TRUE(chunk.empty());
      } else {
        taken.update(chunk);
      }
      off += n;
    }
    auto [sha2, b32] = std::move(taken).finish();
    EXPECT_EQ(sha2, d->sha256) << size;
    EXPECT_EQ(b32, d->blake3) << size;
  }
}

// A hasher dropped with chunks still queued (a transfer cut short) stops
// its threads and returns; one never fed gives the empty input's digests.
TEST(HashFile, AHasherDroppedUnfinishedOrNeverFedEndsCleanly) {
  {
    art::Hasher h;
    // Four times DEPTH full chunks are more than the ring holds, so work is still queued when `h`
    // goes out of scope.
    for (size_t i = 0; i < 4 * art::Hasher::DEPTH; ++i) {
      std::string chunk(art::CHUNK, static_cast<char>(i));
      h.take(chunk);
    }
  }
  art::Hasher empty;
  auto [sha, b3] = std::move(empty).finish();
  EXPECT_EQ(sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(b3, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HashFile, ReportsTheSystemError) {
  TmpDir tmp;
  auto missing = art::hash_file(tmp.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  // The error is the system's message for the failed open or read.
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto dir = art::hash_file(tmp.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "Is a directory");
}

}  // namespace
