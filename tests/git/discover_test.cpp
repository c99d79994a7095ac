// Repository discovery against real repositories, real cargo workspaces
// (path dependencies only, locked offline) and a fake cargo for the
// failure paths; the secret scan over real history.
#include "git/discover.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "proto/hash.hpp"
#include "support/cargo.hpp"
#include "support/gitrepo.hpp"
#include "support/envvar.hpp"

using namespace kilnet::git;
using namespace kilnet::test;

namespace {

// Sets an environment variable for one test and restores it afterwards.
using kilnet::test::EnvGuard;

// A library crate at dir; deps are (name, path relative to dir).
void crate(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& deps = {},
           const std::string& extra = "") {
  std::string toml = "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n";
  for (const auto& [dep, path] : deps) toml += dep + " = { path = \"" + path + "\" }\n";
  write_file(dir / "Cargo.toml", toml + extra);
  write_file(dir / "src/lib.rs", "");
}

void lock(const fs::path& dir) { must("cd " + quote(dir.string()) + " && cargo generate-lockfile --offline -q"); }

class Discover : public ::testing::Test {
 protected:
  TmpDir tmp;
  Git g{"git"};
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(Discover, CargoSiblingsByTopLevel) {
  if (auto why = cargo_unusable()) GTEST_SKIP() << *why;
  EnvGuard unset{{"CARGO", std::nullopt}};
  fs::path main = root / "main";
  // Two crates in one outside repository ("zeta"), one in another ("alpha"),
  // a member inside main, a crate in a separate repository nested inside main
  // (not a submodule: it must be sent on its own), and a submodule of main.
  make_repo(root / "zeta", {{"README", "x"}});
  crate(root / "zeta/one", "one");
  crate(root / "zeta/two", "two");
  git(root / "zeta", "add -A");
  git(root / "zeta", "commit -q -m crates");
  make_repo(root / "alpha", {{"README", "x"}});
  crate(root / "alpha", "alpha");
  make_repo(root / "subsrc", {{"README", "x"}});
  crate(root / "subsrc", "subc");
  git(root / "subsrc", "add -A");
  git(root / "subsrc", "commit -q -m crate");
  git(root / "alpha", "add -A");
  git(root / "alpha", "commit -q -m crate");

  make_repo(main, {{"README", "x"}});
  crate(main / "inner", "inner");
  crate(main / "vendor/nested", "nested");
  git(main / "vendor/nested", "init -q");
  git(main, "-c protocol.file.allow=always submodule add -q " + quote((root / "subsrc").string()) + " sm");
  crate(main, "main",
        {{"one", "../zeta/one"}, {"two", "../zeta/two"}, {"alpha", "../alpha"}, {"inner", "inner"},
         {"nested", "vendor/nested"}, {"subc", "sm"}});
  lock(main);

  auto s = cargo_paths(g, main);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->siblings, (std::vector<fs::path>{root / "alpha", main / "vendor/nested", root / "zeta"}));
  std::set<std::pair<std::string, std::string>> manifests;
  for (const auto& m : s->manifests) manifests.emplace(m.name, m.path.string());
  EXPECT_EQ(manifests, (std::set<std::pair<std::string, std::string>>{
                           {"main", (main / "Cargo.toml").string()},
                           {"one", (root / "zeta/one/Cargo.toml").string()},
                           {"two", (root / "zeta/two/Cargo.toml").string()},
                           {"alpha", (root / "alpha/Cargo.toml").string()},
                           {"inner", (main / "inner/Cargo.toml").string()},
                           {"nested", (main / "vendor/nested/Cargo.toml").string()},
                           {"subc", (main / "sm/Cargo.toml").string()}}));

  // Dependencies that all lie in main's own repository: nothing further.
  fs::path solo = root / "solo";
  make_repo(solo, {{"README", "x"}});
  crate(solo / "inner", "inner");
  crate(solo, "solo", {{"inner", "inner"}});
  lock(solo);
  auto none = cargo_paths(g, solo);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->siblings.empty());
  EXPECT_EQ(none->manifests.size(), 2u);
}

// One path dependency in no repository leaves the search whole: the good
// sibling is still found, and the loose one is only among the manifests,
// for source preparation to refuse or leave behind.
TEST_F(Discover, CargoDependencyOutsideAnyRepositoryLeavesTheOthers) {
  if (auto why = cargo_unusable()) GTEST_SKIP() << *why;
  EnvGuard unset{{"CARGO", std::nullopt}};
  crate(root / "loose", "loose");
  make_repo(root / "good", {{"README", "x"}});
  crate(root / "good", "good");
  make_repo(root / "main", {{"README", "x"}});
  crate(root / "main", "main", {{"loose", "../loose"}, {"good", "../good"}});
  lock(root / "main");
  auto s = cargo_paths(g, root / "main");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->siblings, std::vector<fs::path>{root / "good"});
  std::set<std::string> names;
  for (const auto& m : s->manifests) names.insert(m.name);
  EXPECT_EQ(names, (std::set<std::string>{"main", "loose", "good"}));
}

TEST_F(Discover, CargoFailuresWithAFakeCargo) {
  make_repo(root / "main", {{"Cargo.toml", "[package]\n"}});
  fs::path log = root / "calls";
  struct Case {
    std::string name, body, want;  // want: the error, or "ok:" and the sibling count
  } cases[] = {
      {"offline-then-online",
       "case \" $* \" in *' --offline '*) echo 'warning: x' >&2; echo 'no network' >&2; exit 101;; esac\n"
       "printf '{\"packages\":[]}'\n",
       "ok:0"},
      {"both-fail",
       "case \" $* \" in *' --offline '*) echo 'offline trouble' >&2;; *) printf 'first\\r\\nlast line\\n' >&2;; esac\n"
       "exit 101\n",
       "cargo metadata --locked failed in " + (root / "main").string() + ": last line"},
      // cargo's own line, not the causes or the backtrace after it.
      {"error-then-causes",
       "printf 'warning: w\\nerror: failed to load manifest for dependency `bad`\\n\\nCaused by:\\n  "
       "No such file or directory (os error 2)\\nstack backtrace:\\n   0: frame\\n' >&2\n"
       "exit 101\n",
       "cargo metadata --locked failed in " + (root / "main").string() +
           ": error: failed to load manifest for dependency `bad`"},
      {"not-json", "echo 'this is not json'\n",
       "cargo metadata --locked failed in " + (root / "main").string() + ": "},
  };
  for (const auto& c : cases) {
    fs::path fake = root / c.name;
    write_script(fake, "#!/bin/sh\necho \"$*\" >> " + quote(log.string()) + "\n" + c.body);
    fs::remove(log);
    EnvGuard cargo{{"CARGO", fake.string()}};
    auto s = cargo_paths(g, root / "main");
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
      EXPECT_EQ(s->siblings.size(), std::stoul(c.want.substr(3))) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), c.want) << c.name;
    }
    if (c.name != "not-json") {
      EXPECT_EQ(read_file(log),
                "metadata --format-version 1 --locked --all-features --offline\n"
                "metadata --format-version 1 --locked --all-features\n")
          << c.name;
    }
  }
  {
    EnvGuard cargo{{"CARGO", (root / "absent-cargo").string()}};
    auto s = cargo_paths(g, root / "main");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "cannot run " + (root / "absent-cargo").string() + ": No such file or directory");
  }
  {
    // No Cargo.toml: cargo is not even started.
    fs::remove(log);
    write_script(root / "recorder", "#!/bin/sh\necho \"$*\" >> " + quote(log.string()) + "\n");
    EnvGuard cargo{{"CARGO", (root / "recorder").string()}};
    make_repo(root / "plain", {{"x", "1"}});
    auto s = cargo_paths(g, root / "plain");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->siblings.empty() && s->manifests.empty());
    EXPECT_FALSE(fs::exists(log));
  }
}

TEST_F(Discover, RepoOfWalksUpCanonicallyAndRemembers) {
  make_repo(root / "repo", {{"sub/file", "x"}});
  fs::create_directory_symlink(root / "repo", root / "link");
  fs::create_directories(root / "plain");
  RepoMemo memo;
  EXPECT_EQ(repo_of(g, root / "link/sub/not/yet/there.swift", memo), root / "repo");
  ASSERT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.begin()->first, root / "link/sub");
  EXPECT_EQ(repo_of(g, root / "plain/x", memo), std::nullopt);
  EXPECT_EQ(memo.at(root / "plain"), std::nullopt);  // negative answers are remembered too
  // Later questions about a remembered folder are answered from the memo.
  memo[root / "plain"] = root / "remembered";
  EXPECT_EQ(repo_of(g, root / "plain/y", memo), root / "remembered");
  EXPECT_EQ(repo_of(g, "relative/nowhere", memo), std::nullopt);
}

TEST_F(Discover, RepoIdFollowsTheOriginElseThePath) {
  make_repo(root / "a/App", {{"x", "1"}});
  git(root / "a/App", "remote add origin git@example.com:team/app.git");
  must("git clone -q " + quote((root / "a/App").string()) + " " + quote((root / "b/App").string()));
  git(root / "b/App", "remote set-url origin git@example.com:team/app.git");
  std::string want = "App-" + kilnet::proto::blake3_hex("git@example.com:team/app.git").substr(0, 10);
  EXPECT_EQ(repo_id(g, root / "a/App"), want);
  EXPECT_EQ(repo_id(g, root / "b/App"), want);

  fs::path odd = root / "w\xff o";
  make_repo(odd, {{"x", "1"}});
  auto id = repo_id(g, odd);
  EXPECT_EQ(id, "repo-" + kilnet::proto::blake3_hex(odd.string()).substr(0, 10));
  fs::path spaced = root / "my app";
  make_repo(spaced, {{"x", "1"}});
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
  for (const auto& c : cases) EXPECT_EQ(common_base(c.paths), c.base) << ::testing::PrintToString(c.paths);
}

TEST_F(Discover, IgnoredEntries) {
  make_repo(root / "r", {{".gitignore", "*.log\nbuild/\n"}, {"src/a.swift", "x"}});
  write_file(root / "r/src/x.log", "");
  write_file(root / "r/build/out/o.o", "");
  write_file(root / "r/src/new.swift", "");  // untracked, not ignored
  auto ig = ignored_in(g, root / "r");
  std::sort(ig.begin(), ig.end());
  EXPECT_EQ(ig, (std::vector<std::string>{"build/", "src/x.log"}));
  EXPECT_EQ(ignored_in(g, root / "r/src"), (std::vector<std::string>{"x.log"}));
  EXPECT_TRUE(ignored_in(g, root / "nowhere").empty());

  EXPECT_TRUE(is_ignored(g, root / "r/src/x.log"));
  EXPECT_TRUE(is_ignored(g, root / "r/build/out/o.o"));
  EXPECT_TRUE(is_ignored(g, root / "r/src/gone.log"));  // rules, not existence
  EXPECT_FALSE(is_ignored(g, root / "r/src/a.swift"));
  EXPECT_FALSE(is_ignored(g, root / "r/src/new.swift"));
  EXPECT_FALSE(is_ignored(g, "/"));
}

TEST_F(Discover, TreeIndexIgnoresLetterCase) {
  make_repo(root / "r", {{"src/ui/main.swift", ""}, {"Res/\xC3\x84rger.strings", ""}, {"top.txt", ""}});
  auto idx = tree_index(g, root / "r", git(root / "r", "rev-parse HEAD"));
  ASSERT_TRUE(idx.has_value()) << idx.error();
  for (std::string p : {"src/ui/main.swift", "SRC/UI/Main.Swift", "src", "src/ui", "TOP.TXT", "res/\xC3\xA4rger.STRINGS"})
    EXPECT_TRUE(idx->contains(p)) << p;
  for (std::string p : {"sr", "src/u", "src/ui/main", "", "src/", "./src"}) EXPECT_FALSE(idx->contains(p)) << p;
  EXPECT_EQ(idx->size(), 6u);
  auto bad = tree_index(g, root / "r", "0000000000000000000000000000000000000000");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("git ls-tree")) << bad.error();
}

TEST(Lowercase, OneCodePointForOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC/Def.SWIFT", "abc/def.swift"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final sigma
      {"\xC4\xB0", "i"},                                            // İ: no combining dot
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                    // Deseret, four bytes
      {"a\xFF", "a\xEF\xBF\xBD"},                                   // invalid byte replaced
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase(c.in), c.out) << c.in;
}

TEST(SecretLike, Table) {
  struct Case {
    const char* path;
    bool secret;
  } cases[] = {
      {".env", true},          {".ENV", true},           {".env.production", true}, {".env.example", false},
      {".envrc", false},       {"prod.env", false},      {"server.key", true},      {"cert.PEM", true},
      {"app.mobileprovision", true}, {"key.pem.sample", false}, {"id_rsa", true},   {"id_rsa.pub", true},
      {"id_ed25519", true},    {"id_ed25519.PUB", true}, {"id_ecdsa_sk.pub", true}, {".env.pub", true},
      {"service-account-x.json.pub", false},  // ends in neither .json nor a secret's ending
      {"deploy.pub", false}, {"credentials", true},    {"credentials.json", true}, {"credentials.yml", false},
      {".git-credentials", true}, {"service-account-ci.json", true}, {"service-account.yaml", false},
      {".netrc", true},        {".npmrc", true},         {"secrets.yml", true},     {"secrets.toml", true},
      {"secrets.txt", false},  {"config/secrets.yml", true}, {"secrets.yml/readme", false},
      {"a/.env.tpl", false},   {"", false},              {"dir/.env/", true},       {"main.swift", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_like(c.path), c.secret) << c.path;
}

TEST_F(Discover, CommittedSecretsCoversHistoryMergesAndTypeChanges) {
  fs::path r = root / "r";
  make_repo(r, {{"main.swift", ""}, {"keys/server.key", "k"}});
  std::string base = git(r, "rev-parse HEAD");
  // A .env committed and deleted later.
  write_file(r / ".env", "A=1");
  git(r, "add -A");
  git(r, "commit -q -m env");
  std::string with_env = git(r, "rev-parse HEAD");
  git(r, "rm -q .env");
  git(r, "commit -q -m rm");
  std::string head = git(r, "rev-parse HEAD");

  auto all = committed_secrets(g, r, head, {});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, (std::vector<std::string>{".env", "keys/server.key"}));
  auto since = committed_secrets(g, r, head, {with_env});
  ASSERT_TRUE(since.has_value()) << since.error();
  EXPECT_EQ(*since, (std::vector<std::string>{"keys/server.key"}));
  // A scanned commit this repository lacks is left out instead of failing git.
  auto unknown = committed_secrets(g, r, head, {std::string(40, 'a'), base});
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_EQ(*unknown, (std::vector<std::string>{".env", "keys/server.key"}));

  // A merge resolution that adds .env, deleted in the next commit.
  git(r, "checkout -q -b side");
  write_file(r / "side.txt", "s");
  git(r, "add -A");
  git(r, "commit -q -m side");
  git(r, "checkout -q main");
  write_file(r / "main.txt", "m");
  git(r, "add -A");
  git(r, "commit -q -m main");
  std::string before_merge = git(r, "rev-parse HEAD");
  git(r, "merge -q --no-ff --no-commit side");
  write_file(r / "cfg/.env.local", "B=2");
  git(r, "add -A");
  git(r, "commit -q -m merge");
  git(r, "rm -q cfg/.env.local");
  git(r, "commit -q -m clean");
  auto merged = committed_secrets(g, r, git(r, "rev-parse HEAD"), {before_merge, git(r, "rev-parse side")});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(*merged, (std::vector<std::string>{"cfg/.env.local", "keys/server.key"}));

  // A link named id_rsa (scanned) turned into a real key file, then deleted.
  fs::create_symlink("/dev/null", r / "id_rsa");
  git(r, "add -A");
  git(r, "commit -q -m link");
  std::string link = git(r, "rev-parse HEAD");
  fs::remove(r / "id_rsa");
  write_file(r / "id_rsa", "PRIVATE");
  git(r, "add -A");
  git(r, "commit -q -m typechange");
  git(r, "rm -q id_rsa");
  git(r, "commit -q -m gone");
  auto typed = committed_secrets(g, r, git(r, "rev-parse HEAD"), {link});
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(*typed, (std::vector<std::string>{"id_rsa", "keys/server.key"}));

  auto bad = committed_secrets(g, root / "nowhere", head, {});
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
