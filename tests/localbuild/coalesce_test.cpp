/*
 * Tests for how the local build decides whether it is nested and how it derives its coalescing
 * key. `held_by` is checked against real and fake process chains for a KILNET_HELD value that is a
 * pid, a "+pid" or a job id, and `nested` against environments and a running note. `coalesce_key`
 * is checked to be the 32-character BLAKE3 digest of a compact JSON document of the request, with
 * session-only variables dropped. `compute_key` and `start_key` are run against real git
 * repositories and against a hanging git, down to the scratch index and git processes they leave,
 * or do not leave, behind.
 */
#include "localbuild/coalesce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "node/layout.hpp"
#include "support/gitrepo.hpp"

using namespace kilnet::git;
using namespace kilnet::node;
using namespace kilnet::localbuild;
using namespace kilnet::test;

namespace {

// A made-up process table: parents from a map, nothing else.
class FakeTable : public kilnet::platform::ProcessTable {
 public:
  // Child pid to parent pid. A pid missing here makes parent() answer nothing, which ends any walk
  // at that pid. The other queries always return nothing.
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> children(pid_t) const override { return {}; }
  std::optional<std::string> name(pid_t) const override { return std::nullopt; }
  std::optional<uint64_t> cpu_ns(pid_t) const override { return std::nullopt; }
  std::optional<uint64_t> start_time(pid_t) const override { return std::nullopt; }
  std::optional<pid_t> parent(pid_t pid) const override {
    auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  }
};

// Gives the first 32 hex characters of the BLAKE3 digest of `text`, taken with b3sum over a
// temporary file, which is the form a coalescing key is expected to have.
std::string b3_32(const std::string& text) {
  auto f = TmpDir();
  write_file(f / "in", text);
  return must("b3sum --no-names " + quote((f / "in").string())).substr(0, 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// Nesting

TEST(Nesting, ProbeChild) {
  // Runs only as the far end of a real process chain started by the test below.
  const char* out = std::getenv("KN_PROBE_OUT");
  // Ordinary runs skip this test; it only does work in the child that RealProcessChains starts
  // with KN_PROBE_OUT set.
  if (!out) GTEST_SKIP() << "helper for Nesting.RealProcessChains";
  std::string values = std::getenv("KN_PROBE_VALUES");
  std::string lines;
  ProcTable procs;
  std::istringstream in(values);
  // Each whitespace-separated value is checked against a state folder that does not exist and the
  // host name "here". A nullopt result is written as "live" and any other result as its reason
  // text, one "value=result" line per value.
  for (std::string v; in >> v;) {
    auto r = held_by(v, "/nonexistent", "here", procs);
    lines += v + "=" + (r ? *r : "live") + "\n";
  }
  write_file(out, lines);
}

// The probe runs several processes below this test, so this test's pid is a live ancestor some
// steps up the chain, while the sibling is live but not an ancestor.
TEST(Nesting, RealProcessChains) {
  TmpDir tmp;
  // A live process that is not an ancestor of the probe.
  pid_t sibling = ::fork();
  if (sibling == 0) {
    ::execlp("sleep", "sleep", "300", (char*)nullptr);
    ::_exit(127);
  }
  pid_t dead = dead_pid();
  std::string self = std::to_string(::getpid());
  // Own pid plain and with "+", the sibling, pid 1, a dead pid, 0, 2147483648 (one past the
  // largest signed 32-bit value) and a job id, all separated by spaces.
  std::string values = self + " +" + self + " " + std::to_string(sibling) + " 1 " + std::to_string(dead) +
                       " 0 2147483648 k1-2-abcd";
  // The path of this very test binary, so the probe reruns it with a gtest filter that selects
  // ProbeChild.
  auto exe = fs::read_symlink("/proc/self/exe").string();
  // this test → sh (popen) → bash → bash → sh → probe: four processes in between.
  auto r = sh("KN_PROBE_OUT=" + quote((tmp / "out").string()) + " KN_PROBE_VALUES=" + quote(values) +
              " bash -c " + quote("sh -c " + quote(quote(exe) + " --gtest_filter=Nesting.ProbeChild; true") + "; true"));
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
  // A nonzero code means the shell chain failed; the shell output is shown with the failure.
  ASSERT_EQ(r.code, 0) << r.out;
  auto s = std::to_string(sibling), d = std::to_string(dead);
  // Pid 1 is an ancestor of every process, yet it is reported as not a parent, as the walk tested
  // below stops at parents under 2. Both 0 and 2147483648 read as not running.
  EXPECT_EQ(read_file(tmp / "out"), self + "=live\n"
                                    "+" + self + "=live\n" +
                                    s + "=pid " + s + " is not a parent of this process\n"
                                    "1=pid 1 is not a parent of this process\n" +
                                    d + "=pid " + d + " is not running\n"
                                    "0=pid 0 is not running\n"
                                    "2147483648=pid 2147483648 is not running\n"
                                    "k1-2-abcd=no job k1-2-abcd is running on here\n");
}

// Uses fake tables, so the number of parent steps from this process to the target is chosen
// exactly. The target itself is a real live pid.
TEST(Nesting, TheParentWalkStopsAfterSixtyFourStepsAndAtLoops) {
  pid_t target = ::getppid();  // live, so only the walk decides
  // chain(d) puts the target d steps up. For example, chain(3) links getpid to 500001, 500001 to
  // 500002 and 500002 to the target, while chain(1) links getpid straight to the target.
  auto chain = [&](int depth_of_target) {
    FakeTable t;
    pid_t cur = ::getpid();
    for (int i = 1; i < depth_of_target; ++i) {
      t.parents[cur] = 500000 + i;
      cur = 500000 + i;
    }
    t.parents[cur] = target;
    return t;
  };
  std::string not_parent = "pid " + std::to_string(target) + " is not a parent of this process";
  EXPECT_EQ(held_by(std::to_string(target), "/x", "h", chain(1)), std::nullopt);
  // Sixty-four steps up is still found.
  EXPECT_EQ(held_by(std::to_string(target), "/x", "h", chain(64)), std::nullopt);
  // Sixty-five steps up is past the limit, so the target counts as not an ancestor.
  EXPECT_EQ(held_by(std::to_string(target), "/x", "h", chain(65)), not_parent);

  FakeTable loop;
  loop.parents[::getpid()] = 600000;
  // The walk from this pid reaches 600000 and then keeps meeting it. It must still end with
  // not_parent.
  loop.parents[600000] = 600000;  // its own parent
  EXPECT_EQ(held_by(std::to_string(target), "/x", "h", loop), not_parent);
  FakeTable init;
  init.parents[::getpid()] = 1;  // parents below 2 end the walk
  // Never reached, because the walk ends on pid 1.
  init.parents[1] = target;
  EXPECT_EQ(held_by(std::to_string(target), "/x", "h", init), not_parent);
}

// The running note makes job k9-9-beef count as running on this machine. A parent pid or a running
// job id means nested; anything else that is non-empty yields a note and a normal queue.
TEST(Nesting, NestedReadsKilnetHeldFromTheSnapshot) {
  TmpDir tmp;
  Dirs dirs{tmp / "data", tmp / "state"};
  ProcTable procs;
  auto parent = std::to_string(::getppid());
  // A job an agent on this machine runs (this process plays the agent).
  write_running_note(dirs, running_note("k9-9-beef", "/tmp/kn-x", std::nullopt, procs));

  struct Case {
    EnvPairs env;
    bool nested;
    std::optional<std::string> note;
  };
  // The empty value and the lowercase name are both not nested with no note, so the variable's
  // name is matched case-sensitively. Pid 1 and an unknown job each give a note naming the reason.
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{{"KILNET_HELD", ""}}, false, std::nullopt},
      {{{"kilnet_held", parent}}, false, std::nullopt},
      {{{"PATH", "/bin"}, {"KILNET_HELD", parent}}, true, std::nullopt},
      {{{"KILNET_HELD", "k9-9-beef"}}, true, std::nullopt},
      {{{"KILNET_HELD", "1"}},
       false,
       "ignoring KILNET_HELD=1 (pid 1 is not a parent of this process): it was inherited from a build that is over — "
       "queueing normally"},
      {{{"KILNET_HELD", "k0-0-dead"}},
       false,
       "ignoring KILNET_HELD=k0-0-dead (no job k0-0-dead is running on mac1): it was inherited from a build that is "
       "over — queueing normally"},
  };
  for (const auto& c : cases) {
    auto n = nested(c.env, dirs.state, "mac1", procs);
    // The last variable's value names the failing case in the message.
    EXPECT_EQ(n.nested, c.nested) << (c.env.empty() ? "" : c.env.back().second);
    EXPECT_EQ(n.note, c.note);
  }
}

// ---------------------------------------------------------------------------
// Coalescing key

// Pairs of environments two builds might be started with, the rest of
// the request alike: those that can change what the build makes keep them
// apart; those that only tell the terminal or session apart do not.
TEST(CoalesceKey, EveryVariableButTheSessionsOwnSplitsBuilds) {
  // The base environment that every case changes. It holds an empty KILNET_HELD, so a case setting
  // it changes the value rather than adding the name.
  const EnvPairs base{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"LANG", "C.UTF-8"}, {"TERM", "xterm"},
                      {"SHLVL", "1"},           {"KILNET_HELD", ""}};
  // Each change replaces the value of a variable already present by name, or appends a new pair at
  // the end.
  auto with = [&](EnvPairs changes) {
    EnvPairs env = base;
    for (auto& [name, value] : changes) {
      auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
      if (it == env.end())
        env.emplace_back(name, value);
      else
        it->second = value;
    }
    return env;
  };
  // Every input but the environment is held fixed: tree "t", a 40-character head, top "/r", an
  // empty cwd, argv {"make"} and resources {"cpu"}.
  auto k = [](const EnvPairs& env) { return coalesce_key("t", std::string(40, 'c'), "/r", "", {"make"}, env, {"cpu"}); };
  struct Case {
    std::string what;
    EnvPairs changes;
    bool same;
  } cases[] = {
      {"another PATH (another toolchain)", {{"PATH", "/opt/gcc-14/bin:/usr/bin:/bin"}}, false},
      {"a variable the build reads", {{"FOO", "1"}}, false},
      {"the same variable, another value", {{"LANG", "de_DE.UTF-8"}}, false},
      {"MAKEFLAGS", {{"MAKEFLAGS", "-j1"}}, false},
      {"a malloc setting", {{"MALLOC_PERTURB_", "7"}}, false},
      {"another HOME", {{"HOME", "/home/v"}}, false},
      {"a name that differs only in case", {{"term", "vt100"}}, false},
      {"kilnet's lock name", {{"KILNET_LOCK", "db"}}, false},
      {"the build slots (a nested kilnet reads them)", {{"KILNET_SLOTS", "1"}}, false},
      {"a terminal type and size", {{"TERM", "screen-256color"}, {"COLUMNS", "80"}, {"LINES", "24"}}, true},
      {"shell level, prompt and previous folder", {{"SHLVL", "3"}, {"PS1", "$ "}, {"OLDPWD", "/tmp"}, {"_", "/bin/x"}},
       true},
      {"the folder as the shell spells it", {{"PWD", "/link/to/r"}}, true},
      {"an ssh session", {{"SSH_CONNECTION", "1.2.3.4 5 6.7.8.9 22"}, {"SSH_TTY", "/dev/pts/3"}}, true},
      {"a display and a session bus", {{"DISPLAY", ":1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}, true},
      {"a tmux pane or a screen window", {{"TMUX", "/tmp/t,1,0"}, {"TMUX_PANE", "%4"}, {"STY", "9.pts"}}, true},
      {"a login session", {{"XDG_SESSION_ID", "7"}, {"XDG_VTNR", "2"}}, true},
      {"an editor's terminal", {{"TERM_PROGRAM", "vscode"}, {"VSCODE_GIT_IPC_HANDLE", "/run/x.sock"}}, true},
      {"a stale holder, a wait limit and kilnet's debug lines",
       {{"KILNET_HELD", "4242"}, {"KILNET_TIMEOUT", "30"}, {"KILNET_DEBUG", "1"}}, true},
      {"an application opened by macOS",
       {{"__CFBundleIdentifier", "com.jetbrains.CLion"}, {"XPC_SERVICE_NAME", "application.com.jetbrains.CLion.1.2"},
        {"XPC_FLAGS", "0x0"}, {"LaunchInstanceID", "5D1C0F3A-0000-4000-8000-000000000000"}},
       true},
      {"an application opened by a Linux desktop",
       {{"GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/code.desktop"},
        {"GIO_LAUNCHED_DESKTOP_FILE_PID", "4242"}, {"DESKTOP_STARTUP_ID", "gnome-shell-1234_TIME5"},
        {"XDG_ACTIVATION_TOKEN", "abc"}, {"CHROME_DESKTOP", "code.desktop"},
        {"ORIGINAL_XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"XDG_CURRENT_DESKTOP", "Unity"}},
       true},
      {"an editor's terminal (JetBrains, Neovim, Vim, Zed)",
       {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}, {"__INTELLIJ_COMMAND_HISTFILE__", "/h/.cache/hist"},
        {"NVIM", "/run/user/1/nvim.1.0"}, {"VIM_TERMINAL", "900"}, {"ZED_TERM", "true"}},
       true},
  };
  const auto plain = k(base);
  // For each case, the key is equal to the base key exactly when the case is marked `same`; the
  // case text labels any failure.
  for (const auto& c : cases) EXPECT_EQ(k(with(c.changes)) == plain, c.same) << c.what;
  // The order the variables arrive in is not part of it.
  EnvPairs reversed(base.rbegin(), base.rend());
  // The same pairs in reverse order must give the base key, so the variables are put in a fixed
  // order before hashing.
  EXPECT_EQ(k(reversed), plain);
}

// The document has its fields in alphabetical order. Variables are sorted by name, then by value,
// so CC=a comes before CC=x, and TERM is left out. argv and resources keep the order they were
// given in.
TEST(CoalesceKey, DigestOfTheCompactDocument) {
  auto key = coalesce_key("abc", "0123", "/r", "sub", {"cargo", "build", "say \"hi\""},
                          {{"RUSTFLAGS", "-O"}, {"PATH", "/bin"}, {"TERM", "xterm"}, {"CC", "x"}, {"CC", "a"},
                           {"CFLAGS", "-DX=\"\u00e9\"\t\x01\x7f\\"}},
                          {"cpu", "cargo-target:/x"});
  EXPECT_EQ(key, b3_32(R"({"argv":["cargo","build","say \"hi\""],"cwd":"sub","env":[["CC","a"],["CC","x"],)"
                       "[\"CFLAGS\",\"-DX=\\\"\u00e9\\\"\\t\\u0001\x7f\\\\\"],"
                       R"(["PATH","/bin"],["RUSTFLAGS","-O"]],"head":"0123","resources":["cpu","cargo-target:/x"],"top":"/r",)"
                       R"("tree":"abc"})"));
  EXPECT_EQ(key.size(), 32u);
  // A missing head becomes JSON null; empty argv, env and resources become empty arrays.
  EXPECT_EQ(coalesce_key("abc", std::nullopt, "/r", "", {}, {}, {}),
            b3_32(R"({"argv":[],"cwd":"","env":[],"head":null,"resources":[],"top":"/r","tree":"abc"})"));
}

TEST(CoalesceKey, BytesThatAreNotUtf8NeverCollide) {
  auto k = [](std::string word, std::string value) {
    return coalesce_key("t", std::nullopt, "/r", "", {"make", word}, {{"CFLAGS", value}}, {"cpu"});
  };
  // Each of these would read as "make \uFFFD" if decoded with replacement.
  std::set<std::string> keys{k("\xff", "v"), k("\xfe", "v"), k("\xef\xbf\xbd", "v"), k("\xff\xff", "v"),
                             k("v", "\xff"), k("v", "\xfe"), k("v", "\xef\xbf\xbd")};
  // Seven distinct byte strings, placed in argv or in a variable, give seven distinct keys, so no
  // byte is replaced before hashing.
  EXPECT_EQ(keys.size(), 7u);
  // The same odd bytes hashed twice give the same key.
  EXPECT_EQ(k("\xff", "v"), k("\xff", "v"));
}

// Only input that every identical build sees alike lets builds coalesce.
TEST(CoalesceKey, InputIsSharedOnlyFromATerminalTheNullDeviceOrNothing) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  TmpDir tmp;
  write_file(tmp / "file", "data");
  int file = ::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  // A descriptor number that was opened and then closed.
  int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(closed);
  // A pseudo-terminal pair whose slave end is opened by name. O_NOCTTY keeps it from becoming this
  // process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct Case {
    const char* what;
    int fd;
    bool shared;
  } cases[] = {{"pipe", p[0], false},     {"file", file, false}, {"/dev/zero", zero, false},
               {"/dev/null", null, true}, {"closed", closed, true}, {"terminal", tty, true}};
  // Pipes, regular files and /dev/zero deliver data that a second identical build might see
  // differently. /dev/null, a closed descriptor and a terminal do not.
  for (const auto& c : cases) EXPECT_EQ(input_shareable(c.fd), c.shared) << c.what;
  // The write end of the pipe and the pty master are closed as well. `closed` is left out because
  // it is already closed.
  for (int fd : {p[0], p[1], file, null, zero, master, tty}) ::close(fd);
}

// A fixture holding a small Cargo-shaped repository that ignores target/. Its scratch folder
// tmp/state/tmp is checked to be empty after keys are computed.
class KeyTest : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path repo = tmp / "repo";
  Git g{"git"};

  void SetUp() override {
    make_repo(repo, {{"src/main.rs", "fn main() {}\n"}, {".gitignore", "target/\n"}, {"Cargo.toml", "[package]\n"}});
  }

  std::optional<std::string> key(const fs::path& cwd, EnvPairs env = {{"RUSTFLAGS", "-O"}, {"PATH", "/bin"},
                                                                       {"HOME", "/h"}}) {
    // argv, resources and the scratch folder stay fixed, so only cwd and env vary between calls.
    return compute_key(g, KeyRequest{cwd, {"cargo", "build"}, env, {"cpu", "cargo-target:/t"}, tmp / "state/tmp"});
  }
};

TEST_F(KeyTest, SameStateSameKeyAndEveryInputThatMattersChangesIt) {
  auto base = key(repo);
  ASSERT_TRUE(base);
  EXPECT_EQ(key(repo), base);

  write_file(repo / "target/debug/out", "ignored");
  EXPECT_EQ(key(repo), base) << "ignored files do not count";
  // Adding TERM leaves the key alone, as it was in CoalesceKey.
  EXPECT_EQ(key(repo, {{"RUSTFLAGS", "-O"}, {"PATH", "/bin"}, {"HOME", "/h"}, {"TERM", "dumb"}}), base);

  EXPECT_NE(key(repo, {{"RUSTFLAGS", "-g"}, {"PATH", "/bin"}, {"HOME", "/h"}}), base);
  EXPECT_NE(key(repo, {{"RUSTFLAGS", "-O"}, {"PATH", "/usr/bin"}, {"HOME", "/h"}}), base);
  // The folder the build starts in is part of the key, even inside the same repository.
  EXPECT_NE(key(repo / "src"), base);

  write_file(repo / "src/main.rs", "fn main() { edit(); }\n");
  auto edited = key(repo);
  ASSERT_TRUE(edited);
  EXPECT_NE(edited, base);
  write_file(repo / "src/main.rs", "fn main() {}\n");
  // Restoring the original bytes restores the original key.
  EXPECT_EQ(key(repo), base);

  write_file(repo / "src/new.rs", "// new\n");
  EXPECT_NE(key(repo), base);
  fs::remove(repo / "src/new.rs");
  EXPECT_EQ(key(repo), base);
  // No scratch index outlives a computed key.
  EXPECT_TRUE(fs::is_empty(tmp / "state/tmp"));
}

// One clone walked through states: committed, staged, in the working copy,
// untracked. The key meets an earlier one exactly when the files and the
// commit HEAD names are the same, however git holds them (a clean copy
// takes the short way through HEAD's tree, the others write a scratch
// tree).
TEST_F(KeyTest, KeysMeetExactlyWhenTheContentIsTheSame) {
  // Each step's content label plus HEAD's commit names a state. Keys must be equal exactly when
  // those states are equal.
  const fs::path m = repo / "src/main.rs";
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* content;
  } steps[] = {
      {"clean", [] {}, "v1"},
      {"edited", [&] { write_file(m, "fn main() { v2(); }\n"); }, "v2"},
      {"edit staged", [&] { git(repo, "add -A"); }, "v2"},
      {"edit committed", [&] { git(repo, "commit -q -m v2"); }, "v2"},
      {"commit undone softly", [&] { git(repo, "reset -q --soft HEAD~1"); }, "v2"},
      {"unstaged", [&] { git(repo, "reset -q"); }, "v2"},
      {"back to the start", [&] { git(repo, "checkout -q -- ."); }, "v1"},
      {"one byte changed", [&] { write_file(m, "fn main() {}\t"); }, "v1 byte"},
      {"and back", [&] { write_file(m, "fn main() {}\n"); }, "v1"},
      {"untracked file", [&] { write_file(repo / "src/extra.rs", "// x\n"); }, "v1 extra"},
      {"that file staged", [&] { git(repo, "add -A"); }, "v1 extra"},
      {"and committed", [&] { git(repo, "commit -q -m extra"); }, "v1 extra"},
      {"made executable", [&] { fs::permissions(m, fs::perms::owner_exec, fs::perm_options::add); }, "v1 extra exec"},
      {"executable, committed", [&] { git(repo, "commit -q -am exec"); }, "v1 extra exec"},
      {"not executable again", [&] { fs::permissions(m, fs::perms::owner_exec, fs::perm_options::remove); }, "v1 extra"},
      {"removed and untracked", [&] { git(repo, "rm -q --cached src/extra.rs"); }, "v1 extra"},
      {"removed", [&] { fs::remove(repo / "src/extra.rs"); }, "v1"},
  };
  // One entry per step already taken, so each new key is compared with every earlier one.
  std::vector<std::pair<std::string, std::string>> seen;  // (content at HEAD, key)
  for (const auto& s : steps) {
    s.act();
    auto k = key(repo);
    ASSERT_TRUE(k) << s.what;
    // For example, "commit undone softly" brings HEAD back to the first commit with content v2, so
    // its key must equal the "edited" key. "edit committed" has the same content under a new HEAD,
    // so its key must differ from both.
    const std::string state = std::string(s.content) + " at " + git(repo, "rev-parse HEAD");
    for (const auto& [content, earlier] : seen)
      EXPECT_EQ(*k == earlier, content == state) << s.what << " against the content " << content;
    seen.emplace_back(state, *k);
  }
  EXPECT_TRUE(fs::is_empty(tmp / "state/tmp"));
}

// Two clones (or worktrees) of one repository in the same state make their
// own products: a build in one must never report the other's as its own.
// The same folder reached through a symbolic link is the same build.
TEST_F(KeyTest, TwoClonesOrWorktreesInTheSameStateDifferAndNoRepositoryGivesNone) {
  // A clone, and a detached worktree of repo, each given the same uncommitted file so that all
  // three copies hold the same content.
  auto clone = tmp / "clone";
  must("git clone -q " + quote(repo.string()) + " " + quote(clone.string()));
  git(repo, "worktree add -q --detach " + quote((tmp / "wt").string()));
  write_file(repo / "src/lib.rs", "// wip\n");
  write_file(clone / "src/lib.rs", "// wip\n");
  write_file(tmp / "wt/src/lib.rs", "// wip\n");
  auto a = key(repo / "src"), b = key(clone / "src"), w = key(tmp / "wt/src");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_TRUE(w);
  EXPECT_NE(a, b);
  EXPECT_NE(a, w);
  fs::create_directory_symlink(repo, tmp / "via");
  // A symbolic link to repo gives the key of the real path.
  EXPECT_EQ(key(tmp / "via/src"), a);

  fs::create_directories(tmp / "plain");
  // A folder outside any repository gets no key.
  EXPECT_EQ(key(tmp / "plain"), std::nullopt);
}

// git names the top level in bytes; a folder whose name is not UTF-8 is
// still a repository with a key of its own, clean or not.
TEST_F(KeyTest, ARepositoryInAFolderNamedInOtherBytesGetsAKey) {
  // The folder name ends in bytes that are not valid UTF-8.
  const fs::path odd = tmp / "r\xff\xfe";
  make_repo(odd, {{"src/main.rs", "fn main() {}\n"}, {".gitignore", "target/\n"}, {"Cargo.toml", "[package]\n"}});
  auto clean = key(odd / "src");
  ASSERT_TRUE(clean);
  EXPECT_EQ(key(odd / "src"), clean);
  // Same files as repo, but a different top level, so the key differs.
  EXPECT_NE(clean, key(repo / "src"));
  write_file(odd / "src/new.rs", "// new\n");
  auto dirty = key(odd / "src");
  ASSERT_TRUE(dirty);
  EXPECT_NE(dirty, clean);
}

// The key can be started before other work (connecting to the daemon) and
// collected after it; a key nobody collects stops its git and leaves
// nothing behind.
TEST_F(KeyTest, AKeyStartedEarlyIsTheSameAndOneDroppedStopsItsGit) {
  // The new file makes the working copy dirty.
  write_file(repo / "src/new.rs", "// new\n");
  const KeyRequest req{repo, {"cargo", "build"}, {{"RUSTFLAGS", "-O"}}, {"cpu", "cargo-target:/t"}, tmp / "state/tmp"};
  auto pending = start_key(g, req);
  auto early = pending.wait();
  ASSERT_TRUE(early);
  EXPECT_EQ(early, key(repo, {{"RUSTFLAGS", "-O"}}));
  // A second wait() returns nothing; the key is handed out only once.
  EXPECT_EQ(pending.wait(), std::nullopt) << "a key is handed out once";

  // A changed file that git may convert (attributes apply) is hashed by
  // one git; an embedded repository (whose commit git reads) makes git
  // write the tree from a scratch index.
  write_file(repo / ".git/info/attributes", "* text=auto\n");
  struct Case {
    const char* hangs_in;
    bool scratch;
  } cases[] = {{"hash-object", false}, {"update-index", true}};
  for (const auto& c : cases) {
    // Only the scratch case adds an embedded repository, which puts the key on the path that
    // writes a tree from a scratch index.
    if (c.scratch) make_repo(repo / "nested", {{"n.txt", "n\n"}});
    auto pids = tmp / (std::string("pids-") + c.hangs_in);
    // The script used as git hangs when its third argument is the named subcommand and writes to
    // `pids`. The wait below expects two lines there.
    write_hanging_git(tmp / "slowgit", "[ \"$3\" = " + std::string(c.hangs_in) + " ]", pids);
    {
      // The pending key is destroyed at the end of this block without wait() ever being called.
      auto dropped = start_key(Git((tmp / "slowgit").string()), req);
      ASSERT_TRUE(eventually([&] {
        const std::string started = read_file(pids);
        return std::count(started.begin(), started.end(), '\n') == 2;
      })) << c.hangs_in;
      // While the scratch case is hanging, its scratch index is still present.
      if (c.scratch) EXPECT_FALSE(fs::is_empty(tmp / "state/tmp")) << "the scratch index exists while git runs";
    }
    // Once the pending key is destroyed, no scratch index is left.
    EXPECT_TRUE(fs::is_empty(tmp / "state/tmp")) << c.hangs_in;
    std::istringstream in(read_file(pids));
    // Every pid listed in the file must stop running.
    for (pid_t p; in >> p;) EXPECT_TRUE(eventually([&] { return gone(p); })) << c.hangs_in << ": pid " << p << " survived";
  }
}

TEST_F(KeyTest, ASlowGitGivesNoKeyAndLeavesNoScratchIndexOrProcess) {
  auto pids = tmp / "pids";
  write_hanging_git(tmp / "slowgit", "printf '%s\\n' \"$@\" | grep -qx status", pids);
  ::setenv("KILNET_GIT", (tmp / "slowgit").c_str(), 1);
  // Git() reads KILNET_GIT when it is constructed, so the variable can be unset again straight
  // away.
  g = Git();
  ::unsetenv("KILNET_GIT");
  leave_to_status(repo);
  // The key computation gives up once its time limit runs out, so the result is nullopt rather
  // than a key.
  EXPECT_EQ(key(repo), std::nullopt);  // waits the full 8 s
  EXPECT_TRUE(fs::is_empty(tmp / "state/tmp")) << "the scratch index must be gone when the wait ends";
  std::istringstream in(read_file(pids));
  int n = 0;
  for (pid_t p; in >> p; ++n) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p << " survived";
  // Exactly two processes were started and recorded, and each must have stopped running.
  EXPECT_EQ(n, 2);
}
