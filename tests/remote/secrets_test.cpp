// The names of secret-looking files; the committed-secret scan and refusal
// over real history: files in the tree, in earlier commits, in merges and
// type changes; the allow list; the scan memory (kept to
// 16 commits, newest first, skipping git entirely for a remembered commit,
// one file per allow list); several repositories in order.
#include "remote/secrets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include "proto/hash.hpp"
#include "support/gitrepo.hpp"
#include "support/repostate.hpp"
#include "support/envvar.hpp"
#include "support/nobody.hpp"

namespace config = kilnet::config;
using namespace kilnet::remote;
using namespace kilnet::test;

namespace {

using kilnet::test::EnvGuard;

void commit_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
  write_file(dir / name, bytes);
  git(dir, "add -A");
  git(dir, "commit -q -m " + quote("add " + name));
}

std::string head(const fs::path& dir) { return git(dir, "rev-parse HEAD"); }

class Secrets : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path state = root / "state";
  config::Config cfg;
  config::EnvLookup env = config::fixed_env({{"KILNET_STATE_DIR", state.string()}});
  kilnet::git::Git g{"git"};

  // The source as preparation would give it: each repository at HEAD.
  Source source(const fs::path& main, const std::vector<fs::path>& siblings = {}) {
    Source src;
    src.path = main;
    src.repo_id = main.filename().string() + "-id";
    src.snapshot.commit = head(main);
    for (const auto& s : siblings) {
      Sibling sib;
      sib.path = s;
      sib.repo_id = s.filename().string() + "-id";
      sib.snapshot.commit = head(s);
      src.siblings.push_back(sib);
    }
    return src;
  }

  std::optional<std::string> check(const Source& src) { return refuse_committed_secrets(cfg, src, "mini", env); }

  fs::path memory(const std::string& repo_id) { return scan_memory_path(state, repo_id, allow_key(cfg.secrets.allow)); }

  std::string refusal(const fs::path& dir, const std::string& files, const std::string& config_file) {
    return "refusing to send " + dir.string() +
           " to mini: its commits hold secret-looking files, which would stay in mini's mirror: " + files +
           " \u2014 take them out of the history, or if they are not secrets list them under [secrets] allow in " +
           config_file;
  }
};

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

TEST(AllowKey, NamesTheListInItsOrder) {
  struct Row {
    std::vector<std::string> allow;
    std::string text;
  } rows[] = {
      {{}, "v3 []"},
      {{"fixtures/*.pem"}, "v3 [\"fixtures/*.pem\"]"},
      {{"a\"b\\c", "t\tr\rn\nz"}, std::string("v3 [\"a\\\"b\\\\c\", \"t\\tr\\rn\\nz\"]")},
      {{std::string("nul\0x", 5)}, "v3 [\"nul\\0x\"]"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(allow_key(row.allow), kilnet::proto::blake3_hex(row.text).substr(0, 8)) << row.text;
  EXPECT_NE(allow_key({"a", "b"}), allow_key({"b", "a"}));
}

TEST(ScanMemory, CountsOnlyCommitIds) {
  TmpDir tmp;
  const std::string a(40, 'a'), b(64, 'b'), c(40, 'c');
  struct Row {
    std::string text;
    std::vector<std::string> commits;
  } rows[] = {
      {a + "\n" + b + "\n" + c, {a, b, c}},
      {a + "\r\n" + c + "\r\n", {a, c}},
      {std::string(40, 'A') + "\n " + a + "\n" + a + " \n" + std::string(39, 'c') + "\n" + std::string(41, 'c') +
           "\n" + std::string(40, 'g') + "\n\n" + c,
       {c}},
      {a + "\n\xff\xfe", {}},  // not UTF-8: nothing counts
      {"", {}},
  };
  for (const auto& row : rows) {
    write_file(tmp / "m", row.text);
    EXPECT_EQ(read_scan_memory(tmp / "m"), row.commits) << row.text;
  }
  EXPECT_TRUE(read_scan_memory(tmp / "absent").empty());
  EXPECT_TRUE(read_scan_memory(tmp.path()).empty());  // a folder
}

TEST_F(Secrets, HistoryHoldingSecretsIsRefusedUntilAllowed) {
  fs::path r = root / "app";
  make_repo(r, {{"a", "1"}});
  commit_file(r, ".env", "TOKEN=1");
  git(r, "rm -q .env");
  git(r, "commit -q -m gone");
  commit_file(r, "certs/dev.pem", "cert");
  commit_file(r, ".env.example", "TOKEN=");  // an example is not a secret
  const std::string before = repo_state(r);

  // No configuration file: the default place is named.
  EXPECT_EQ(check(source(r)), refusal(r, ".env, certs/dev.pem", "~/.config/kilnet/config.toml"));
  EXPECT_FALSE(fs::exists(memory("app-id")));
  cfg.path = root / "kilnet.toml";
  EXPECT_EQ(check(source(r)), refusal(r, ".env, certs/dev.pem", (root / "kilnet.toml").string()));

  // Allowing one leaves the other; "*" crosses folders.
  cfg.secrets.allow = {"*.pem"};
  EXPECT_EQ(check(source(r)), refusal(r, ".env", (root / "kilnet.toml").string()));
  cfg.secrets.allow = {"*.pem", ".env"};
  EXPECT_EQ(check(source(r)), std::nullopt);
  EXPECT_EQ(read_file(memory("app-id")), head(r));
  EXPECT_EQ(repo_state(r), before);

  // A remembered commit runs no git at all: a git that cannot start proves it.
  {
    EnvGuard broken{{"KILNET_GIT", (root / "no-git").string()}};
    EXPECT_EQ(check(source(r)), std::nullopt);
    // The same list in another order is another memory, so it scans (and fails here).
    cfg.secrets.allow = {".env", "*.pem"};
    auto other = check(source(r));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, "cannot run " + (root / "no-git").string() + ": No such file or directory");
  }
  EXPECT_EQ(check(source(r)), std::nullopt);
  EXPECT_TRUE(fs::exists(memory("app-id")));
  EXPECT_NE(memory("app-id"), scan_memory_path(state, "app-id", allow_key({"*.pem", ".env"})));
}

TEST_F(Secrets, SecretAddedInAMergeIsFound) {
  fs::path r = root / "m";
  make_repo(r, {{"a", "1"}});
  cfg.secrets.allow = {};
  ASSERT_EQ(check(source(r)), std::nullopt);  // remembered clean
  git(r, "checkout -q -b side");
  commit_file(r, "side.txt", "s");
  git(r, "checkout -q main");
  commit_file(r, "main.txt", "m");
  git(r, "merge -q --no-ff --no-commit side");
  write_file(r / "deploy/id_rsa", "KEY");
  git(r, "add -A");
  git(r, "commit -q -m merge");
  git(r, "rm -q deploy/id_rsa");
  git(r, "commit -q -m clean");
  EXPECT_EQ(check(source(r)), refusal(r, "deploy/id_rsa", "~/.config/kilnet/config.toml"));
}

// In a state folder others can write to, another user could plant a scan
// memory naming the commit about to be sent, and wave its secrets through:
// only this user's own memory, in its own folder, is trusted.
TEST_F(Secrets, AMemoryPlantedByAnotherUserIsNotTrusted) {
  if (!kilnet::test::can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
  fs::path r = root / "leaky";
  make_repo(r, {{"a", "1"}});
  commit_file(r, ".env", "TOKEN=1");
  const std::string commit = head(r);
  ::chmod(root.c_str(), 0755);
  fs::create_directories(state);
  ::chmod(state.c_str(), 01777);
  const fs::path planted = memory("leaky-id");
  ASSERT_TRUE(kilnet::test::as_nobody([&] {
    if (::mkdir(planted.parent_path().c_str(), 0777) != 0) return false;
    FILE* f = std::fopen(planted.c_str(), "w");
    return f && std::fputs(commit.c_str(), f) >= 0 && std::fclose(f) == 0;
  }));
  EXPECT_TRUE(read_scan_memory(planted).empty());
  EXPECT_EQ(check(source(r)), refusal(r, ".env", "~/.config/kilnet/config.toml"));
}

TEST_F(Secrets, MemoryKeepsTheSixteenNewestCommits) {
  fs::path r = root / "many";
  make_repo(r, {{"a", "0"}});
  std::vector<std::string> commits{head(r)};
  ASSERT_EQ(check(source(r)), std::nullopt);
  for (int i = 1; i <= 17; ++i) {
    commit_file(r, "a", std::to_string(i));
    commits.push_back(head(r));
    ASSERT_EQ(check(source(r)), std::nullopt);
  }
  std::string expected;
  for (size_t i = 0; i < 16; ++i) expected += (i ? "\n" : "") + commits[commits.size() - 1 - i];
  EXPECT_EQ(read_file(memory("many-id")), expected);
  // Rescanning an older, forgotten commit puts it first again.
  Source old = source(r);
  old.snapshot.commit = commits[0];
  ASSERT_EQ(check(old), std::nullopt);
  auto lines = read_scan_memory(memory("many-id"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], commits[0]);
  EXPECT_EQ(lines[1], commits.back());
}

// What the memory names but this clone lacks (another clone's commits, a
// rewritten history) or holds as something else than a commit excludes
// nothing: only history a remembered commit really has is passed over.
TEST_F(Secrets, RememberedIdsThisCloneCannotUseHideNothing) {
  fs::path r = root / "clone";
  make_repo(r, {{"a", "1"}});
  ASSERT_EQ(check(source(r)), std::nullopt);
  const std::string clean = head(r);
  commit_file(r, "id_rsa", "key");
  git(r, "rm -q id_rsa");
  git(r, "commit -q -m gone");
  commit_file(r, "b", "2");
  struct Row {
    std::string name;
    std::vector<std::string> held;
    bool refused;
  } rows[] = {
      {"a commit it lacks", {std::string(40, 'd')}, true},
      {"a tree", {git(r, "rev-parse HEAD^{tree}")}, true},
      {"a blob", {git(r, "rev-parse HEAD:b")}, true},
      {"a lacking one beside the clean one", {std::string(40, 'd'), clean}, true},
      {"a commit after the secret left", {git(r, "rev-parse HEAD~1")}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    for (const auto& c : row.held) text += c + "\n";
    write_file(memory("clone-id"), text);
    auto got = check(source(r));
    if (row.refused)
      EXPECT_EQ(got, refusal(r, "id_rsa", "~/.config/kilnet/config.toml"));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST_F(Secrets, FirstRepositoryWithAFindingEndsTheCheck) {
  fs::path a = root / "a", b = root / "b", c = root / "c";
  make_repo(a, {{"x", "1"}});
  make_repo(b, {{"x", "1"}, {"credentials.json", "{}"}});
  make_repo(c, {{"x", "1"}});
  EXPECT_EQ(check(source(a, {b, c})), refusal(b, "credentials.json", "~/.config/kilnet/config.toml"));
  EXPECT_EQ(read_file(memory("a-id")), head(a));
  EXPECT_FALSE(fs::exists(memory("b-id")));
  EXPECT_FALSE(fs::exists(memory("c-id")));
}

TEST_F(Secrets, FailuresOfGitRefuseAndFailuresOfMemoryDoNot) {
  fs::path r = root / "r";
  make_repo(r, {{"x", "1"}});
  Source src = source(r);
  src.snapshot.commit = std::string(40, 'e');  // a commit the repository lacks
  auto refused = check(src);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("git ")) << *refused;
  EXPECT_NE(refused->find(" failed: "), std::string::npos) << *refused;

  // A state folder that cannot exist (a file in its way): the check passes
  // every time, scanning again.
  write_file(root / "blocked", "");
  env = config::fixed_env({{"KILNET_STATE_DIR", (root / "blocked/state").string()}});
  EXPECT_EQ(check(source(r)), std::nullopt);
  EXPECT_EQ(check(source(r)), std::nullopt);
}

// A history where c2 added a secret and c3 took it out again.
struct Hidden {
  std::string c1, c2, c3;
};
Hidden secret_in_the_middle(const fs::path& r) {
  make_repo(r, {{"a", "1"}});
  commit_file(r, ".env", "TOKEN=1");
  git(r, "rm -q .env");
  git(r, "commit -q -m gone");
  return {git(r, "rev-parse HEAD~2"), git(r, "rev-parse HEAD~1"), head(r)};
}

// The scan walks the history as stored, the one a push sends: what a
// replacement or a graft hides is still found, and nothing is remembered.
TEST_F(Secrets, ReplacementsAndGraftsHideNothing) {
  for (const std::string how : {"replace", "grafts"}) {
    SCOPED_TRACE(how);
    fs::path r = root / ("app-" + how);
    const Hidden h = secret_in_the_middle(r);
    if (how == "replace")
      git(r, "replace --graft " + h.c3 + " " + h.c1);
    else
      write_file(r / ".git/info/grafts", h.c3 + " " + h.c1 + "\n");
    // git itself, as the user runs it, no longer sees .env anywhere.
    ASSERT_EQ(sh(git_cmd(r) + "log --format= --name-only HEAD 2>/dev/null").out.find(".env"), std::string::npos);
    EXPECT_EQ(check(source(r)), refusal(r, ".env", "~/.config/kilnet/config.toml"));
    EXPECT_FALSE(fs::exists(memory(r.filename().string() + "-id")));
  }
}

// A shallow clone cannot be scanned: it is refused with what to do, and its
// commit is never remembered, neither for itself once deepened nor for a
// full clone sharing the memory.
TEST_F(Secrets, ShallowClonesAreRefusedAndNeverRemembered) {
  const fs::path origin = root / "origin";
  secret_in_the_middle(origin);
  const fs::path shallow = root / "shallow", full = root / "full";
  must("git clone -q --depth 1 file://" + origin.string() + " " + quote(shallow.string()));
  must("git clone -q file://" + origin.string() + " " + quote(full.string()));
  auto as_app = [&](const fs::path& dir) {
    Source src = source(dir);
    src.repo_id = "app-id";  // the same name and origin share one memory
    return src;
  };
  const std::string told = "refusing to send " + shallow.string() +
                           " to mini: it is a shallow clone, so kilnet cannot look through its whole history for "
                           "committed secrets \u2014 run `git fetch --unshallow` in it first";
  EXPECT_EQ(check(as_app(shallow)), told);
  EXPECT_EQ(check(as_app(shallow)), told);
  EXPECT_FALSE(fs::exists(memory("app-id")));
  EXPECT_EQ(check(as_app(full)), refusal(full, ".env", "~/.config/kilnet/config.toml"));
  git(shallow, "fetch -q --unshallow");
  EXPECT_EQ(check(as_app(shallow)), refusal(shallow, ".env", "~/.config/kilnet/config.toml"));
  EXPECT_FALSE(fs::exists(memory("app-id")));
}

// Key files keep their secret-looking names whatever follows them: a
// public half sits beside its private one, and .env.pub is an .env file.
TEST_F(Secrets, KeyFileNamesEndingInPubAreRefused) {
  fs::path r = root / "keys";
  make_repo(r, {{"README", "keys"}});
  const std::vector<std::string> added = {"deploy/id_ed25519.pub", "deploy/id_rsa.pub", "ops/.env.pub"};
  for (const auto& f : added) commit_file(r, f, "ssh-ed25519 AAAA");
  EXPECT_EQ(check(source(r)), refusal(r, "deploy/id_ed25519.pub, deploy/id_rsa.pub, ops/.env.pub",
                                      "~/.config/kilnet/config.toml"));
  // Taken out of the tree, they are still in the history.
  git(r, "rm -q -r deploy ops");
  git(r, "commit -q -m rm");
  EXPECT_EQ(check(source(r)), refusal(r, "deploy/id_ed25519.pub, deploy/id_rsa.pub, ops/.env.pub",
                                      "~/.config/kilnet/config.toml"));
  // Names that only look alike go.
  fs::path other = root / "other";
  make_repo(other, {{"deploy.pub", "x"}, {"service-account-x.json.pub", "x"}, {"keys/.envrc", "x"}});
  EXPECT_EQ(check(source(other)), std::nullopt);
  // Allowed by pattern, they go too.
  cfg.secrets.allow = {"deploy/*.pub", "ops/.env.pub"};
  EXPECT_EQ(check(source(r)), std::nullopt);
}

// A memory written while ".pub" names passed vouches for nothing now.
TEST_F(Secrets, MemoriesFromBeforeAreNotTrusted) {
  fs::path r = root / "old";
  make_repo(r, {{"id_rsa.pub", "ssh-rsa AAAA"}});
  const std::string old_key = kilnet::proto::blake3_hex("v2 []").substr(0, 8);
  const fs::path old_memory = scan_memory_path(state, "old-id", old_key);
  write_file(old_memory, head(r));
  EXPECT_EQ(check(source(r)), refusal(r, "id_rsa.pub", "~/.config/kilnet/config.toml"));
  EXPECT_FALSE(fs::exists(memory("old-id")));
}

TEST_F(Secrets, CommittedSecretsCoversHistoryMergesAndTypeChanges) {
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
