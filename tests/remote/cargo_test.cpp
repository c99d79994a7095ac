// What a cargo workspace reads through path dependencies, against real
// repositories, real cargo workspaces (path dependencies only, locked
// offline) and a fake cargo for the failure paths.
#include "remote/cargo.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/cargo.hpp"
#include "support/envvar.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::remote;
using namespace kilnet::test;

namespace {

// A library crate at dir; deps are (name, path relative to dir).
void crate(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& deps = {},
           const std::string& extra = "") {
  std::string toml = "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n";
  for (const auto& [dep, path] : deps) toml += dep + " = { path = \"" + path + "\" }\n";
  write_file(dir / "Cargo.toml", toml + extra);
  write_file(dir / "src/lib.rs", "");
}

void lock(const fs::path& dir) { must("cd " + quote(dir.string()) + " && cargo generate-lockfile --offline -q"); }

class Cargo : public ::testing::Test {
 protected:
  TmpDir tmp;
  kilnet::git::Git g{"git"};
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(Cargo, SiblingsByTopLevel) {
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
TEST_F(Cargo, DependencyOutsideAnyRepositoryLeavesTheOthers) {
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

TEST_F(Cargo, FailuresWithAFakeCargo) {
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

}  // namespace
