// Source preparation against real repositories: snapshots of committed,
// modified, staged and untracked files, cargo path dependencies in a
// side-by-side repository (real cargo, offline), submodules checked out or
// not, two checkouts of one repository, the secret-looking-file refusal and
// SwiftPM inputs in other repositories or none. Every case ends with the
// user's repositories exactly as they were.
#include "remote/source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/cargo.hpp"
#include "support/gitrepo.hpp"
#include "support/repostate.hpp"

namespace config = kilnet::config;
using Snapshot = kilnet::git::Snapshot;
using namespace kilnet::remote;
using namespace kilnet::test;

namespace {

// A library crate at dir; deps are (name, path relative to dir).
void crate(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& deps = {}) {
  std::string toml = "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n";
  for (const auto& [dep, path] : deps) toml += dep + " = { path = \"" + path + "\" }\n";
  write_file(dir / "Cargo.toml", toml);
  write_file(dir / "src/lib.rs", "");
}

void commit_all(const fs::path& dir, const std::string& msg = "change") {
  git(dir, "add -A");
  git(dir, "commit -q -m " + quote(msg));
}

class Prepare : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path state = root / "state";
  config::Config cfg;
  // Planning and the state folder see only this; cargo and git see the
  // process environment (no CARGO override, the real git).
  config::EnvLookup env = config::fixed_env({{"KILNET_STATE_DIR", state.string()}, {"HOME", "/nonexistent"}});

  std::expected<Source, std::string> prepare(const fs::path& cwd, std::vector<std::string> argv = {"make"},
                                             bool head = false, bool untracked = true, bool allow_missing = false) {
    return prepare_source(cfg, cwd, argv, head, untracked, allow_missing, env);
  }

  // Runs prepare with the repositories' states compared before and after.
  std::expected<Source, std::string> prepare_unchanged(const std::vector<fs::path>& repos, const fs::path& cwd,
                                                       std::vector<std::string> argv = {"make"}, bool head = false,
                                                       bool untracked = true, bool allow_missing = false) {
    std::vector<std::string> before;
    for (const auto& r : repos) before.push_back(repo_state(r));
    auto src = prepare(cwd, std::move(argv), head, untracked, allow_missing);
    for (size_t i = 0; i < repos.size(); ++i) EXPECT_EQ(repo_state(repos[i]), before[i]) << repos[i];
    return src;
  }
};

TEST_F(Prepare, SnapshotCarriesExactlyTheRequestedChanges) {
  fs::path r = root / "app";
  make_repo(r, {{"a.txt", "one"}, {"keep.txt", "k"}, {".gitignore", "*.log\n"}, {"sub/deep/x", "x"}});
  write_file(r / "keep.txt", "stashed");
  git(r, "stash -q");
  write_file(r / "a.txt", "two");          // modified
  write_file(r / "b.txt", "staged");       // staged
  git(r, "add b.txt");
  write_file(r / "c.txt", "untracked");    // untracked
  write_file(r / "d.log", "ignored");      // ignored
  const std::string head = git(r, "rev-parse HEAD");

  struct Row {
    bool head, untracked;
    bool created;
    std::vector<std::string> changed;
  } rows[] = {
      {false, true, true, {"a.txt", "b.txt", "c.txt"}},
      {false, false, true, {"a.txt", "b.txt"}},
      {true, true, false, {}},
      {true, false, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "head " << row.head << " untracked " << row.untracked);
    auto src = prepare_unchanged({r}, r / "sub/deep", {"make"}, row.head, row.untracked);
    ASSERT_TRUE(src.has_value()) << src.error();
    EXPECT_EQ(src->path, r);
    EXPECT_EQ(src->subdir, "sub/deep");
    EXPECT_EQ(src->main_path, "app");
    EXPECT_TRUE(src->siblings.empty());
    EXPECT_EQ(src->snapshot.created, row.created);
    EXPECT_EQ(src->dirty(), row.created);
    EXPECT_EQ(src->snapshot.changed, row.changed);
    EXPECT_EQ(src->snapshot.head, head);
    if (!row.created) {
      EXPECT_EQ(src->snapshot.commit, head);
      EXPECT_EQ(src->describe(), head.substr(0, 12));
      continue;
    }
    const std::string& c = src->snapshot.commit;
    EXPECT_NE(c, head);
    EXPECT_EQ(git(r, "show " + c + ":a.txt"), "two");
    EXPECT_EQ(git(r, "show " + c + ":b.txt"), "staged");
    EXPECT_EQ(git(r, "show " + c + ":keep.txt"), "k");  // the stash stays out
    EXPECT_EQ(sh(git_cmd(r) + "cat-file -e " + c + ":c.txt").code == 0, row.untracked);
    EXPECT_NE(sh(git_cmd(r) + "cat-file -e " + c + ":d.log").code, 0);
    EXPECT_EQ(git(r, "rev-parse " + c + "^"), head);
    EXPECT_EQ(src->describe(), c.substr(0, 12) + " = HEAD " + head.substr(0, 12) + " + " +
                                   std::to_string(row.changed.size()) + " uncommitted");
  }
  // Scratch indexes are gone afterwards.
  EXPECT_TRUE(fs::is_empty(state / "tmp"));
}

TEST_F(Prepare, CleanRepositoryAtItsTopLevel) {
  fs::path r = root / "clean";
  make_repo(r, {{"a", "1"}});
  auto src = prepare_unchanged({r}, r);
  ASSERT_TRUE(src.has_value()) << src.error();
  EXPECT_EQ(src->subdir, "");
  EXPECT_EQ(src->main_path, "clean");
  EXPECT_FALSE(src->dirty());
  EXPECT_EQ(src->snapshot.commit, git(r, "rev-parse HEAD"));
  EXPECT_EQ(src->repo_id.substr(0, 6), "clean-");
  EXPECT_TRUE(src->notes.empty());

  // Reached through a symbolic link, the repository is named by its real path.
  fs::create_directories(r / "sub");
  fs::create_directory_symlink(root, root / "view");
  auto viewed = prepare_unchanged({r}, root / "view/clean/sub");
  ASSERT_TRUE(viewed.has_value()) << viewed.error();
  EXPECT_EQ(viewed->path, r);
  EXPECT_EQ(viewed->subdir, "sub");
  EXPECT_EQ(viewed->main_path, "clean");
}

TEST_F(Prepare, RepositoryWithoutCommits) {
  fs::path r = root / "unborn";
  fs::create_directories(r);
  git(r, "init -q");
  write_file(r / "a", "1");
  write_file(r / "b/c", "2");
  auto src = prepare_unchanged({r}, r);
  ASSERT_TRUE(src.has_value()) << src.error();
  EXPECT_TRUE(src->dirty());
  EXPECT_EQ(src->snapshot.head, std::nullopt);
  EXPECT_EQ(src->snapshot.changed, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(src->describe(), src->snapshot.commit.substr(0, 12) + " = HEAD (none) + 2 uncommitted");
}

TEST_F(Prepare, Refusals) {
  fs::path plain = root / "plain";
  fs::create_directories(plain);
  fs::path fresh = root / "fresh";
  fs::create_directories(fresh);
  git(fresh, "init -q");
  fs::path r = root / "sec";
  make_repo(r, {{"a", "1"}});
  write_file(r / "config/.env", "TOKEN=1");
  write_file(r / "id_ed25519", "key");
  write_file(r / ".env.example", "TOKEN=");

  auto none = prepare(plain);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "a remote build needs a git repository; " + plain.string() + " is not inside one");

  auto empty = prepare(fresh, {"make"}, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "this repository has no commits yet");

  auto secret = prepare_unchanged({r}, r);
  ASSERT_FALSE(secret.has_value());
  // Committing them would only move them into the history, which the next
  // run refuses for good: the advice is to keep them out of what is sent.
  const std::string advice =
      " \u2014 keep them out of what is sent (list them in .gitignore, or move them out of the repository), or pass "
      "--head to build HEAD only; if they are meant to go, list them under [secrets] allow in "
      "~/.config/kilnet/config.toml";
  EXPECT_EQ(secret.error(), "refusing to send uncommitted changes in " + r.string() +
                                " that include secret-looking files: config/.env, id_ed25519" + advice);
  EXPECT_EQ(advice.find("commit"), std::string::npos);
  // Only the snapshot is refused: HEAD alone may go.
  auto head_only = prepare_unchanged({r}, r, {"make"}, true);
  ASSERT_TRUE(head_only.has_value()) << head_only.error();
  EXPECT_FALSE(head_only->dirty());

  // Key files ending in .pub are kept back like their private halves.
  fs::path keys = root / "keys";
  make_repo(keys, {{"a", "1"}});
  write_file(keys / "deploy/id_rsa.pub", "ssh-rsa AAAA");
  write_file(keys / ".env.pub", "K=1");
  write_file(keys / "service-account-x.json.pub", "{}");
  auto pub = prepare_unchanged({keys}, keys);
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error(), "refusing to send uncommitted changes in " + keys.string() +
                             " that include secret-looking files: .env.pub, deploy/id_rsa.pub" + advice);

  // Files the configuration allows go, as they would once committed; the
  // refusal names the configuration file the user would edit.
  cfg.secrets.allow = {"config/.env"};
  cfg.path = root / "kilnet.toml";
  auto allowed = prepare_unchanged({r}, r);
  ASSERT_FALSE(allowed.has_value());
  EXPECT_TRUE(allowed.error().ends_with(": id_ed25519 \u2014 keep them out of what is sent (list them in .gitignore, "
                                        "or move them out of the repository), or pass --head to build HEAD only; if "
                                        "they are meant to go, list them under [secrets] allow in " +
                                        (root / "kilnet.toml").string()))
      << allowed.error();
  cfg.secrets.allow.push_back("id_*");
  auto sent = prepare_unchanged({r}, r);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->snapshot.changed, (std::vector<std::string>{".env.example", "config/.env", "id_ed25519"}));
}

TEST_F(Prepare, CargoPathDependencyInSideBySideRepository) {
  if (auto why = cargo_unusable()) GTEST_SKIP() << *why;
  fs::path app = root / "app", lib = root / "lib";
  make_repo(lib, {{"README", "lib"}});
  crate(lib, "lib");
  commit_all(lib);
  make_repo(app, {{"README", "app"}});
  crate(app, "app", {{"lib", "../lib"}});
  must("cd " + quote(app.string()) + " && cargo generate-lockfile --offline -q");
  commit_all(app);
  write_file(lib / "src/lib.rs", "pub fn f() {}\n");  // lib carries a change

  auto src = prepare_unchanged({app, lib}, app, {"cargo", "build"});
  ASSERT_TRUE(src.has_value()) << src.error();
  EXPECT_EQ(src->main_path, "app");
  ASSERT_EQ(src->siblings.size(), 1u);
  const Sibling& s = src->siblings[0];
  EXPECT_EQ(s.path, lib);
  EXPECT_EQ(s.rel, "lib");
  EXPECT_FALSE(s.submodule);
  EXPECT_TRUE(s.snapshot.created);
  EXPECT_EQ(s.snapshot.changed, std::vector<std::string>{"src/lib.rs"});
  EXPECT_FALSE(src->snapshot.created);
  EXPECT_TRUE(src->dirty());
  EXPECT_EQ(src->describe(), src->snapshot.commit.substr(0, 12) + " with 1 sibling repo(s): lib " +
                                 s.snapshot.commit.substr(0, 12) + " = HEAD " + s.snapshot.head->substr(0, 12) +
                                 " + 1 uncommitted");

  // A workspace cargo cannot read leaves its siblings behind with a note.
  write_file(app / "Cargo.lock", "not a lock file");
  commit_all(app);
  auto noted = prepare_unchanged({app, lib}, app, {"cargo", "build"});
  ASSERT_TRUE(noted.has_value()) << noted.error();
  EXPECT_TRUE(noted->siblings.empty());
  ASSERT_EQ(noted->notes.size(), 1u);
  EXPECT_TRUE(noted->notes[0].starts_with("not sending sibling repositories: cargo metadata --locked failed in " +
                                          app.string() + ": "))
      << noted->notes[0];
}

// One path dependency in no repository does not drop the others: the
// build is refused before anything is sent, naming it, and with
// --allow-missing the good sibling still goes and the note names the one
// left behind. A dependency that is in a sibling repository but not in
// what would be sent (untracked under --tracked-only, or ignored) is
// refused the same way.
TEST_F(Prepare, CargoDependenciesThatCannotGoAreRefusedAndTheOthersStillGo) {
  if (auto why = cargo_unusable()) GTEST_SKIP() << *why;
  fs::path app = root / "app", lib = root / "lib", loose = root / "loose";
  make_repo(lib, {{"README", "lib"}});
  crate(lib, "lib");
  commit_all(lib);
  crate(loose, "loose");
  make_repo(app, {{"README", "app"}});
  crate(app, "app", {{"lib", "../lib"}, {"loose", "../loose"}});
  must("cd " + quote(app.string()) + " && cargo generate-lockfile --offline -q");
  commit_all(app);

  const std::string loose_blocker =
      (loose / "Cargo.toml").string() + " \u2014 not inside any git repository (cargo package loose)";
  auto refused = prepare_unchanged({app, lib}, app, {"cargo", "build"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("1 input(s) this build reads cannot go with it:\n  " + loose_blocker))
      << refused.error();

  auto allowed = prepare_unchanged({app, lib}, app, {"cargo", "build"}, false, true, true);
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  ASSERT_EQ(allowed->siblings.size(), 1u);
  EXPECT_EQ(allowed->siblings[0].path, lib);
  ASSERT_EQ(allowed->notes.size(), 1u);
  EXPECT_EQ(allowed->notes[0], "sending it anyway (--allow-missing); 1 input(s) stay behind:\n  " + loose_blocker);

  // A new crate in lib that only the working copy has, and one git ignores.
  crate(app, "app", {{"lib", "../lib"}, {"fresh", "../lib/fresh"}, {"gen", "../lib/gen"}});
  crate(lib / "fresh", "fresh");
  crate(lib / "gen", "gen");
  write_file(lib / ".gitignore", "gen/\n");
  commit_all(lib);
  fs::remove(app / "Cargo.lock");
  must("cd " + quote(app.string()) + " && cargo generate-lockfile --offline -q");
  commit_all(app);
  git(lib, "rm -q --cached -r fresh");
  git(lib, "commit -q -m untrack");
  auto tracked_only = prepare_unchanged({app, lib}, app, {"cargo", "build"}, false, false);
  ASSERT_FALSE(tracked_only.has_value());
  EXPECT_EQ(tracked_only.error(),
            "2 input(s) this build reads cannot go with it:\n  " + (lib / "fresh/Cargo.toml").string() +
                " \u2014 left out of the snapshot (--head or --tracked-only) (cargo package fresh)\n  " +
                (lib / "gen/Cargo.toml").string() +
                " \u2014 ignored by git here (cargo package gen)\n\u2014 commit them (or have the build make them on "
                "the node), or pass --allow-missing to send it anyway");
  // With untracked files the fresh crate goes; the ignored one never does.
  auto with_untracked = prepare_unchanged({app, lib}, app, {"cargo", "build"});
  ASSERT_FALSE(with_untracked.has_value());
  EXPECT_TRUE(with_untracked.error().starts_with("1 input(s) this build reads cannot go with it:\n  " +
                                                 (lib / "gen/Cargo.toml").string()))
      << with_untracked.error();
}

TEST_F(Prepare, Submodules) {
  fs::path up = root / "up", main = root / "main";
  make_repo(up, {{"lib.c", "v1"}});
  make_repo(main, {{"main.c", "m"}});
  git(main, "-c protocol.file.allow=always submodule add -q " + quote(up.string()) + " dep");
  git(main, "-c protocol.file.allow=always submodule add -q " + quote(up.string()) + " gone");
  commit_all(main, "submodules");
  git(main, "submodule deinit -q -f gone");
  const std::string pinned = git(main, "rev-parse HEAD:dep");
  // The checkout moves ahead of the pin and carries an uncommitted change.
  write_file(main / "dep/lib.c", "v2");
  commit_all(main / "dep", "ahead");
  write_file(main / "dep/new.c", "n");
  const std::string ahead = git(main / "dep", "rev-parse HEAD");
  const std::vector<fs::path> repos{main, main / "dep"};

  const std::string note = "submodule gone of " + main.string() + " is not checked out here, so it is not sent";
  auto src = prepare_unchanged(repos, main);
  ASSERT_TRUE(src.has_value()) << src.error();
  EXPECT_EQ(src->notes, std::vector<std::string>{note});
  ASSERT_EQ(src->siblings.size(), 1u);
  Sibling s = src->siblings[0];
  EXPECT_EQ(s.path, main / "dep");
  EXPECT_EQ(s.rel, "main/dep");
  EXPECT_EQ(src->main_path, "main");
  EXPECT_TRUE(s.submodule);
  EXPECT_TRUE(s.snapshot.created);
  EXPECT_EQ(s.snapshot.head, ahead);
  EXPECT_EQ(s.snapshot.changed, std::vector<std::string>{"new.c"});
  // The parent's own snapshot records the moved submodule.
  EXPECT_TRUE(src->snapshot.created);
  EXPECT_EQ(src->snapshot.changed, std::vector<std::string>{"dep"});
  EXPECT_EQ(src->describe(), commit_text(src->snapshot) + " with 1 submodule(s): main/dep " + commit_text(s.snapshot));

  // With head, the submodule goes at the commit the parent's HEAD pins.
  auto at_head = prepare_unchanged(repos, main, {"make"}, true);
  ASSERT_TRUE(at_head.has_value()) << at_head.error();
  ASSERT_EQ(at_head->siblings.size(), 1u);
  EXPECT_EQ(at_head->siblings[0].snapshot.commit, pinned);
  EXPECT_FALSE(at_head->siblings[0].snapshot.created);
  EXPECT_FALSE(at_head->dirty());
  EXPECT_EQ(at_head->notes, std::vector<std::string>{note});
}

TEST_F(Prepare, SubmodulePinnedToACommitItLacks) {
  fs::path up = root / "up", main = root / "main";
  make_repo(up, {{"lib.c", "v1"}});
  make_repo(main, {{"main.c", "m"}});
  git(main, "-c protocol.file.allow=always submodule add -q " + quote(up.string()) + " dep");
  commit_all(main, "submodule");
  // The parent pins a commit that only exists in another clone.
  write_file(up / "lib.c", "v2");
  commit_all(up, "elsewhere");
  const std::string elsewhere = git(up, "rev-parse HEAD");
  git(main, "update-index --cacheinfo 160000," + elsewhere + ",dep");
  git(main, "commit -q -m pin");
  auto src = prepare_unchanged({main, main / "dep"}, main, {"make"}, true);
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error(), "submodule " + (main / "dep").string() + ": commit " + elsewhere + " is not in " +
                             (main / "dep").string() + " (git submodule update)");
}

// A tree may name a submodule outside its repository (git mktree and
// fetches without fsck let such trees in): that path is never followed.
TEST_F(Prepare, SubmodulePathsThatLeaveTheRepositoryAreNotFollowed) {
  fs::path main = root / "main", victim = root / "victim";
  make_repo(victim, {{"private.txt", "mine"}});
  make_repo(main, {{"main.c", "m"}});
  const std::string v = git(victim, "rev-parse HEAD");
  const std::string inner = must("printf '160000 commit " + v + "\\tvictim\\n' | " + git_cmd(main) + "mktree");
  const std::string outer = must("printf '040000 tree " + inner + "\\t..\\n100644 blob " +
                                 git(main, "rev-parse HEAD:main.c") + "\\tmain.c\\n' | " + git_cmd(main) + "mktree");
  git(main, "update-ref refs/heads/main " + git(main, "commit-tree " + outer + " -p HEAD -m escape"));
  ASSERT_EQ(git(main, "ls-tree -r --name-only HEAD"), "../victim\nmain.c");

  auto src = prepare_unchanged({main, victim}, main, {"make"}, true);
  ASSERT_TRUE(src.has_value()) << src.error();
  EXPECT_TRUE(src->siblings.empty());
  EXPECT_EQ(src->notes, std::vector<std::string>{"submodule ../victim of " + main.string() +
                                                 " is not checked out here, so it is not sent"});
}

// Two clones of one origin under one name are one repository: both go when they agree on
// the commit, and preparation stops when they do not.
TEST_F(Prepare, TwoCheckoutsOfOneRepository) {
  if (auto why = cargo_unusable()) GTEST_SKIP() << *why;
  fs::path origin = root / "origin", a = root / "one/repo", b = root / "two/repo";
  make_repo(origin, {{"README", "x"}});
  // The top-level crate reads its sub-crate through the other clone.
  crate(origin, "top", {{"sub", "../../two/repo/sub"}});
  crate(origin / "sub", "sub");
  commit_all(origin, "crates");
  must("git clone -q " + quote(origin.string()) + " " + quote(a.string()));
  must("git clone -q " + quote(origin.string()) + " " + quote(b.string()));
  must("cd " + quote(a.string()) + " && cargo generate-lockfile --offline -q");
  git(a, "add -A");
  // The lock file is staged in a; b gets the same change so both trees agree.
  fs::copy_file(a / "Cargo.lock", b / "Cargo.lock");
  git(b, "add -A");

  auto same = prepare_unchanged({a, b}, a / "src", {"cargo", "build"}, true);
  ASSERT_TRUE(same.has_value()) << same.error();
  ASSERT_EQ(same->siblings.size(), 1u);
  EXPECT_EQ(same->siblings[0].repo_id, same->repo_id);
  EXPECT_EQ(same->siblings[0].snapshot.commit, same->snapshot.commit);
  EXPECT_EQ(same->subdir, "src");
  EXPECT_EQ(same->main_path, "one/repo");
  EXPECT_EQ(same->siblings[0].rel, "two/repo");

  write_file(b / "sub/src/lib.rs", "pub fn g() {}\n");
  commit_all(b, "diverge");
  auto split = prepare_unchanged({a, b}, a / "src", {"cargo", "build"}, true);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error(), a.string() + " and " + b.string() +
                               " are the same repository at different commits; a remote build carries one commit of "
                               "each repository");
}

// A SwiftPM build names a package in another repository (sent with it) and
// one in no repository (blocks the build unless it may stay behind).
TEST_F(Prepare, SwiftInputsBringTheirRepositories) {
  fs::path pkg = root / "Pkg", shared = root / "Shared", loose = root / "Loose";
  make_repo(shared, {{"Package.swift", "let p = Package(name: \"Shared\")\n"}, {"Sources/S/s.swift", ""}});
  make_repo(pkg, {{"Package.swift", "let p = Package(name: \"Pkg\", dependencies: [.package(path: \"../Shared\")])\n"},
                  {"Sources/P/p.swift", ""}});
  auto src = prepare_unchanged({pkg, shared}, pkg, {"swift", "build"});
  ASSERT_TRUE(src.has_value()) << src.error();
  ASSERT_EQ(src->siblings.size(), 1u);
  EXPECT_EQ(src->siblings[0].path, shared);
  EXPECT_EQ(src->siblings[0].rel, "Shared");
  EXPECT_EQ(src->main_path, "Pkg");

  write_file(loose / "Package.swift", "let p = Package(name: \"Loose\")\n");
  write_file(pkg / "Package.swift",
             "let p = Package(name: \"Pkg\", dependencies: [.package(path: \"../Shared\"), .package(path: "
             "\"../Loose\")])\n");
  commit_all(pkg);
  const std::string blocker = (loose / "Package.swift").string() + " \u2014 not inside any git repository (package Pkg (path dependency))";
  auto refused = prepare_unchanged({pkg, shared}, pkg, {"swift", "build"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find(blocker), std::string::npos) << refused.error();
  EXPECT_TRUE(refused.error().starts_with("1 input(s) this build reads cannot go with it:\n  ")) << refused.error();

  auto allowed = prepare_unchanged({pkg, shared}, pkg, {"swift", "build"}, false, true, true);
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  ASSERT_FALSE(allowed->notes.empty());
  EXPECT_TRUE(allowed->notes.back().starts_with("sending it anyway (--allow-missing); 1 input(s) stay behind:"));
  EXPECT_NE(allowed->notes.back().find(blocker), std::string::npos) << allowed->notes.back();
}

// A committed link in the package, Vendor -> ../Other, puts what the build
// reads through it in Other's repository: Other goes along, and what it
// lacks is refused; when Other is in no repository at all, the build is
// refused instead of building without it.
TEST_F(Prepare, InputsThroughACommittedLinkArePlacedWhereTheyReallyLie) {
  fs::path pkg = root / "Pkg", other = root / "Other";
  make_repo(other, {{"Dep/Package.swift", "let p = Package(name: \"Dep\")\n"}, {"Dep/Sources/D/d.swift", ""}});
  make_repo(pkg, {{"Package.swift", "let p = Package(name: \"Pkg\", dependencies: [.package(path: \"Vendor/Dep\")])\n"},
                  {"Sources/P/p.swift", ""}});
  fs::create_directory_symlink("../Other", pkg / "Vendor");
  commit_all(pkg, "link");
  ASSERT_EQ(git(pkg, "ls-files -s Vendor").substr(0, 6), "120000");
  // (The state comparison cannot read through the link: Other's alone.)

  auto src = prepare_unchanged({other}, pkg, {"swift", "build"});
  ASSERT_TRUE(src.has_value()) << src.error();
  ASSERT_EQ(src->siblings.size(), 1u);
  EXPECT_EQ(src->siblings[0].path, other);
  EXPECT_EQ(src->siblings[0].rel, "Other");
  EXPECT_EQ(src->main_path, "Pkg");

  // Other's manifest only in the working copy, and left out by --head.
  write_file(other / "Dep/Package.swift", "let p = Package(name: \"Dep\")\n");
  git(other, "rm -q --cached Dep/Package.swift");
  git(other, "commit -q -m drop");
  auto lacking = prepare_unchanged({other}, pkg, {"swift", "build"}, true);
  ASSERT_FALSE(lacking.has_value());
  EXPECT_TRUE(lacking.error().starts_with("1 input(s) this build reads cannot go with it:\n  " +
                                          (pkg / "Vendor/Dep/Package.swift").string() +
                                          " \u2014 left out of the snapshot (--head or --tracked-only)"))
      << lacking.error();

  // Other in no repository: refused, not built without it.
  fs::remove_all(other / ".git");
  auto loose = prepare(pkg, {"swift", "build"});
  ASSERT_FALSE(loose.has_value());
  EXPECT_NE(loose.error().find((pkg / "Vendor/Dep/Package.swift").string() + " \u2014 not inside any git repository"),
            std::string::npos)
      << loose.error();
}

// The comparison every case above relies on sees each kind of change.
TEST(RepoState, NoticesEveryKindOfChange) {
  struct Row {
    const char* what;
    std::string git_args;  // run in the repository with the test identity
    std::string file;      // or a file written
  } rows[] = {
      {"index", "add b", ""},
      {"index stat data", "update-index -q --really-refresh", ""},
      {"HEAD", "checkout -q -b other", ""},
      {"a ref", "branch side", ""},
      {"a reflog", "update-ref -m moved refs/heads/main HEAD", ""},
      {"stash", "stash -q", ""},
      {"an untracked file", "", "new"},
      {"an ignored file", "", "x.log"},
      {"a tracked file", "", "a"},
  };
  for (const auto& row : rows) {
    TmpDir tmp;
    fs::path r = tmp / "r";
    make_repo(r, {{"a", "1"}, {".gitignore", "*.log\n"}});
    write_file(r / "a", "2");
    write_file(r / "b", "b");
    std::string before = repo_state(r);
    EXPECT_EQ(repo_state(r), before) << row.what;
    if (!row.git_args.empty()) {
      // Stat data must differ for a refresh to rewrite the index.
      if (std::string(row.what) == "index stat data") must("touch -d '2001-01-01' " + quote((r / ".gitignore").string()));
      git(r, row.git_args);
    } else {
      write_file(r / row.file, "changed");
    }
    EXPECT_NE(repo_state(r), before) << row.what;
  }
}

TEST(Describe, Texts) {
  const std::string c(40, 'c'), h(40, 'h'), s1(40, '1'), s2(40, '2');
  Snapshot clean{c, "t", c, {}, false};
  Snapshot dirty{c, "t", h, {"a", "b", "c"}, true};
  Snapshot unborn{c, "t", std::nullopt, {"a"}, true};
  Snapshot sib1{s1, "t", s1, {}, false};
  Snapshot sib2{s2, "t", h, {"x"}, true};
  auto sib = [](std::string rel, Snapshot snap, bool sub) { return Sibling{"/x", rel, snap, "id", sub}; };
  const std::string c12 = c.substr(0, 12), h12 = h.substr(0, 12), a12 = s1.substr(0, 12), b12 = s2.substr(0, 12);
  struct Row {
    Snapshot main;
    std::vector<Sibling> siblings;
    std::string text;
    bool dirty;
  } rows[] = {
      {clean, {}, c12, false},
      {dirty, {}, c12 + " = HEAD " + h12 + " + 3 uncommitted", true},
      {unborn, {}, c12 + " = HEAD (none) + 1 uncommitted", true},
      {clean, {sib("lib", sib1, false)}, c12 + " with 1 sibling repo(s): lib " + a12, false},
      {clean,
       {sib("lib", sib1, false), sib("w/sm", sib2, true)},
       c12 + " with 1 sibling repo(s): lib " + a12 + " and 1 submodule(s): w/sm " + b12 + " = HEAD " + h12 +
           " + 1 uncommitted",
       true},
      {clean,
       {sib("w/a", sib1, true), sib("x", sib2, false), sib("w/b", sib1, true)},
       c12 + " with 1 sibling repo(s): x " + b12 + " = HEAD " + h12 + " + 1 uncommitted and 2 submodule(s): w/a " +
           a12 + ", w/b " + a12,
       true},
      {clean, {sib("w/a", sib1, true), sib("w/b", sib1, true)}, c12 + " with 2 submodule(s): w/a " + a12 + ", w/b " + a12,
       false},
  };
  for (const auto& row : rows) {
    Source src;
    src.snapshot = row.main;
    src.siblings = row.siblings;
    EXPECT_EQ(src.describe(), row.text);
    EXPECT_EQ(src.dirty(), row.dirty) << row.text;
  }
}

}  // namespace
