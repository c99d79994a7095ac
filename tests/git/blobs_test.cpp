#include "git/blobs.hpp"

#include <random>

#include "gittest.hpp"

namespace {

Oid oid_of_hex(const std::string& hex) {
  auto bin = binary_of_hex(hex, 20);
  EXPECT_TRUE(bin) << hex;
  return Oid::of(bin ? *bin : std::string(20, '\0'));
}

// Blobs of the bytes that matter here (CR, LF, NUL, letters), many of them
// edits of a few common bodies so that git stores them as deltas, some
// chains of edits long enough to make deep chains.
std::vector<std::string> random_blobs(std::mt19937& rng, int count) {
  const std::string alphabet = "ab\n\r\0xyz";
  auto pick = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    std::string body;
    const size_t lines = 20 + rng() % 200;
    for (size_t l = 0; l < lines; ++l) body += std::string(10 + rng() % 40, char('a' + rng() % 26)) + "\n";
    if (rng() % 2) body.insert(rng() % body.size(), "\r\n");
    bodies.push_back(body);
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string b = rng() % 3 && !out.empty() ? out[rng() % out.size()] : bodies[rng() % bodies.size()];
    switch (rng() % 5) {
      case 0:  // a few bytes of any kind put in
        b.insert(rng() % (b.size() + 1), pick(1 + rng() % 8));
        break;
      case 1:  // every CR taken out
        std::erase(b, '\r');
        b += std::to_string(i);
        break;
      case 2:  // a stretch cut out
        if (!b.empty()) b.erase(rng() % b.size(), rng() % 200);
        b += std::to_string(i);
        break;
      case 3:  // a new stretch of letters
        b.insert(rng() % (b.size() + 1), std::string(1 + rng() % 300, char('a' + rng() % 26)));
        break;
      default:  // something new, short
        b = pick(rng() % 64);
    }
    out.push_back(b);
  }
  return out;
}

// How git keeps the blobs: loose, packed as repack packs them (deltas on
// earlier entries of the pack), packed as an old git would (deltas naming
// their base by id).
const std::vector<std::pair<std::string, std::string>> STORES = {
    {"loose", ""},
    {"packed", "git pack-objects -q --delta-base-offset --window=50 --depth=40 .git/objects/pack/pack < ids >/dev/null && git prune-packed"},
    {"by id", "git pack-objects -q --window=50 --depth=20 .git/objects/pack/pack < ids >/dev/null && git prune-packed"},
};

}  // namespace

// Git's store is the oracle: a blob written with a CR is always found to
// hold one here, whether git keeps it loose or packs it as a delta of
// another; a loose one without is found to hold none. Every blob of a
// plain store is told here.
TEST_F(GitTest, ACrInABlobIsFoundLooseOrPackedAsGitShowsIt) {
  for (const auto& [store, how] : STORES) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(store + ", seed " + std::to_string(seed));
      fs::remove_all(repo);
      fs::create_directories(repo);
      git(repo, "init -q");
      std::mt19937 rng(seed);
      const auto blobs = random_blobs(rng, 120);
      // Written as they are (no attributes, no settings that convert): a
      // blob holds a CR where its bytes do.
      std::string names;
      std::vector<bool> cr;
      for (size_t i = 0; i < blobs.size(); ++i) {
        write_file(tmp / ("blob" + std::to_string(i)), blobs[i]);
        names += " " + quote((tmp / ("blob" + std::to_string(i))).string());
        cr.push_back(blobs[i].find('\r') != std::string::npos);
      }
      const std::string id_lines = git(repo, "hash-object -w" + names) + "\n";
      std::vector<Oid> ids;
      std::istringstream lines(id_lines);
      for (std::string hex; std::getline(lines, hex);) ids.push_back(oid_of_hex(hex));
      ASSERT_EQ(ids.size(), blobs.size());
      write_file(repo / "ids", id_lines);
      if (!how.empty()) {
        must("cd " + quote(repo.string()) + " && " + how);
        ASSERT_EQ(must("find " + quote((repo / ".git/objects").string()) + " -path '*/objects/??/*' | wc -l"), "0");
      }
      const fs::path objects = repo / ".git/objects";
      size_t with_cr = 0;
      for (size_t i = 0; i < blobs.size(); ++i) {
        const CrHere one = blobs_cr_here(objects, {ids[i]});
        EXPECT_TRUE(one.unsure.empty()) << "blob " << i;
        if (cr[i]) {
          EXPECT_TRUE(one.cr) << "blob " << i << " holds a CR";
        }
        if (how.empty()) {
          EXPECT_EQ(one.cr, cr[i]) << "blob " << i;
        }
        with_cr += cr[i];
      }
      ASSERT_GT(with_cr, 0u);
      ASSERT_LT(with_cr, blobs.size());
      // All at once, shared among threads: a CR among them is found.
      EXPECT_TRUE(blobs_cr_here(objects, ids).cr);
      std::vector<Oid> without;
      for (size_t i = 0; i < blobs.size(); ++i)
        if (!cr[i]) without.push_back(ids[i]);
      // (A delta on a base with a CR counts as one that may hold a CR.)
      const CrHere none = blobs_cr_here(objects, without);
      if (!none.cr) {
        EXPECT_TRUE(none.unsure.empty());
      }
      if (how.empty()) {
        EXPECT_FALSE(none.cr);
      }
    }
  }
}

// What is not plainly in the object folder is left to git, never told as
// holding no CR: a blob that is not there, one that is damaged, one that
// is not a blob, and any blob once a replacement may stand for it.
TEST_F(GitTest, WhatIsNotPlainlyThereIsLeftToGit) {
  make_repo(repo, {{"a.txt", "no cr\n"}, {"b.txt", "no cr either\n"}});
  const fs::path objects = repo / ".git/objects";
  const Oid a = oid_of_hex(git(repo, "rev-parse HEAD:a.txt"));
  const Oid b = oid_of_hex(git(repo, "rev-parse HEAD:b.txt"));
  const Oid tree = oid_of_hex(git(repo, "rev-parse HEAD^{tree}"));
  const Oid absent = oid_of_hex(std::string(40, 'e'));
  {
    const CrHere told = blobs_cr_here(objects, {a, b});
    EXPECT_FALSE(told.cr);
    EXPECT_TRUE(told.unsure.empty());
  }
  for (const Oid& id : {absent, tree}) {
    const CrHere told = blobs_cr_here(objects, {id});
    EXPECT_FALSE(told.cr);
    ASSERT_EQ(told.unsure.size(), 1u);
    EXPECT_TRUE(told.unsure[0] == id);
  }
  // Damaged: cut short, or its bytes no zlib stream.
  const std::string hex = hex_of(b.view());
  const fs::path file = objects / hex.substr(0, 2) / hex.substr(2);
  const std::string whole = read_file(file);
  fs::permissions(file, fs::perms::owner_all);
  for (const std::string& damaged : {whole.substr(0, whole.size() - 6), std::string("blob 3\0a\rb", 10)}) {
    write_file(file, damaged);
    EXPECT_EQ(blobs_cr_here(objects, {b}).unsure.size(), 1u);
  }
  write_file(file, whole);
  // A replacement, loose or packed, or its folder alone.
  git(repo, "replace " + git(repo, "rev-parse HEAD:a.txt") + " " + hex);
  EXPECT_EQ(blobs_cr_here(objects, {a, b}).unsure.size(), 2u);
  git(repo, "pack-refs --all");
  EXPECT_EQ(blobs_cr_here(objects, {a, b}).unsure.size(), 2u);
}
