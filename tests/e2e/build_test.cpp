// Builds through the kilnet executable: a real daemon (kilnet --serve), real
// lock files, real children, signals and pseudo-terminals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/msg.hpp"
#include "slots/client.hpp"
#include "localbuild/local.hpp"
#include "support/fake_daemon.hpp"
#include "support/gitrepo.hpp"

#include "roads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kilnet::test::eventually;
using kilnet::test::read_file;
using kilnet::test::write_file;
using kilnet::test::write_script;

using kilnet::test::roads::connectable;
using kilnet::test::Proc;
using kilnet::test::roads::start;

class Build : public ::testing::Test {
 protected:
  void SetUp() override {
    state = tmp.path() / "st";
    fs::create_directories(tmp.path() / "legacy");
    fs::create_directories(tmp.path() / "w");
    fs::create_directories(tmp.path() / "bin");
    write_file(tmp.path() / "config.toml", "");
  }
  void TearDown() override { stop_daemon(); }

  // The environment every kilnet here runs with; `extra` entries come last.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + (tmp.path() / "bin").string() + ":/usr/bin:/bin",
                                  "HOME=" + tmp.path().string(),
                                  "KILNET_STATE_DIR=" + state.string(),
                                  "KILNET_CONFIG=" + (tmp.path() / "config.toml").string(),
                                  "KILNET_LOCKROOT=" + (tmp.path() / "legacy").string(),
                                  "ASAN_OPTIONS=detect_leaks=0"};
    if (!daemon) e.push_back("KILNET_NO_DAEMON=1");
    for (const auto& x : extra) {
      auto name = x.substr(0, x.find('=') + 1);
      auto same = std::find_if(e.begin(), e.end(), [&](const std::string& y) { return y.starts_with(name); });
      if (same != e.end())
        *same = x;
      else
        e.push_back(x);
    }
    return e;
  }

  void start_daemon() {
    daemon = true;
    daemon_proc = start({KILNET_BIN, "--serve"}, env(), tmp.path(), tmp.path() / "daemon.out",
                        tmp.path() / "daemon.err");
    ASSERT_TRUE(eventually([&] { return connectable(state / "kilnet.sock"); }, 20s)) << read_file(tmp.path() / "daemon.err");
  }
  void stop_daemon() {
    if (daemon_proc.pid > 0) {
      ::kill(daemon_proc.pid, SIGTERM);
      daemon_proc.wait();
    }
  }

  // kilnet with these arguments, output to out.<n> and err.<n>.
  Proc kilnet(int n, const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
              std::optional<fs::path> cwd = std::nullopt) {
    std::vector<std::string> argv = {KILNET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv, env(extra), cwd.value_or(tmp.path() / "w"), out(n), err(n));
  }
  struct Ran {
    int code;
    std::string out, err;
  };
  Ran run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
          std::optional<fs::path> cwd = std::nullopt) {
    int n = ++runs;
    Proc p = kilnet(n, args, extra, cwd);
    int code = p.wait();
    return {code, read_file(out(n)), read_file(err(n))};
  }
  // A shell command line run directly (not through kilnet), in the same environment.
  Ran run_sh(const std::string& cmdline) {
    int n = ++runs;
    Proc p = start({"/bin/sh", "-c", cmdline}, env(), tmp.path() / "w", out(n), err(n));
    int code = p.wait();
    return {code, read_file(out(n)), read_file(err(n))};
  }
  fs::path out(int n) const { return tmp.path() / ("out." + std::to_string(n)); }
  fs::path err(int n) const { return tmp.path() / ("err." + std::to_string(n)); }

  // How many builds wait for a slot now.
  size_t queued() const {
    if (daemon) {
      auto st = kilnet::slots::client::status_at(state / "kilnet.sock", state);
      return st ? st->queued.size() : 0;
    }
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(state / "queue", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }

  kilnet::test::TmpDir tmp;
  fs::path state;
  bool daemon = false;
  Proc daemon_proc;
  int runs = 100;
};

// ---- the three roads

TEST_F(Build, JsonModeNamesTheRoad) {
  auto json_of = [](const std::string& out) { return nlohmann::json::parse(out); };
  // Lock files (no daemon).
  auto r = run({"--json", "sh", "-c", "echo to-out; echo to-err >&2; exit 3"});
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto doc = json_of(r.out);
  EXPECT_EQ(doc["mode"], "lockfile");
  EXPECT_EQ(doc["code"], 3);
  EXPECT_TRUE(doc["followed"].is_null());
  EXPECT_TRUE(doc["tests"].is_null());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "duration_ms", "followed", "mode", "node", "queued_ms", "tests"}));
  EXPECT_EQ(r.out.find("to-out"), std::string::npos);
  EXPECT_NE(r.err.find("to-out\n"), std::string::npos);
  EXPECT_NE(r.err.find("to-err\n"), std::string::npos);

  // No usable state folder: no slot at all.
  write_file(tmp.path() / "plain", "x");
  r = run({"--json", "true"}, {"KILNET_STATE_DIR=" + (tmp.path() / "plain" / "st").string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json_of(r.out)["mode"], "direct");
  EXPECT_NE(r.err.find("kilnet: cannot use lock-file slots ("), std::string::npos) << r.err;

  // Nested in a kilnet build that holds the only slot: runs at once.
  r = run({"sh", "-c", std::string(KILNET_BIN) + " --json true"}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"mode\":\"direct\""), std::string::npos) << r.out;

  // The daemon.
  start_daemon();
  r = run({"--json", "--then", "echo after", "true"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(json_of(r.out.substr(0, nl))["mode"], "daemon");
  EXPECT_EQ(r.out.substr(nl + 1), "after\n");  // the post-build output follows the document
}

// ---- coalescing

TEST_F(Build, IdenticalPipedBuildsRunOnce) {
  start_daemon();
  kilnet::test::make_repo(tmp.path() / "w", {{"src.txt", "source"}});
  const std::string counter = (tmp.path() / "counter").string();  // outside the repository
  std::vector<std::string> args = {"sh", "-c", "echo run >> " + counter + "; sleep 2; echo built; exit 3"};
  Proc a = kilnet(1, args);
  Proc b = kilnet(2, args);
  EXPECT_EQ(a.wait(), 3);
  EXPECT_EQ(b.wait(), 3);
  EXPECT_EQ(read_file(counter), "run\n");
  EXPECT_EQ(read_file(out(1)), "built\n");
  EXPECT_EQ(read_file(out(2)), "built\n");
  std::string errs = read_file(err(1)) + read_file(err(2));
  EXPECT_NE(errs.find("following its output instead of running it again"), std::string::npos) << errs;
}

// Piped builds that differ in a variable the build may read (one it
// prints, the toolchain's PATH) are two builds, each printing its own
// result; builds that differ only in the terminal they came from are one.
TEST_F(Build, OnlyTheTerminalsOwnVariablesLetDifferentEnvironmentsCoalesce) {
  start_daemon();
  kilnet::test::make_repo(tmp.path() / "w", {{"src.txt", "source"}});
  fs::create_directories(tmp.path() / "bin2");
  const std::string path2 = "PATH=" + (tmp.path() / "bin2").string() + ":/usr/bin:/bin";
  struct Case {
    std::string what;
    std::vector<std::string> first, second;
    bool shared;
  } cases[] = {
      {"FOO=1 and FOO=2", {"FOO=1"}, {"FOO=2"}, false},
      {"two PATHs", {"FOO=1"}, {"FOO=1", path2}, false},
      {"two terminals", {"FOO=1", "TERM=xterm", "SHLVL=1", "COLUMNS=80"}, {"FOO=1", "TERM=dumb", "SHLVL=3"}, true},
  };
  int n = 10;
  for (const auto& c : cases) {
    const std::string counter = (tmp.path() / ("counter." + std::to_string(n))).string();
    std::vector<std::string> args = {"sh", "-c", "echo run >> " + counter + "; sleep 2; echo \"FOO=$FOO\""};
    Proc a = kilnet(n, args, c.first);
    Proc b = kilnet(n + 1, args, c.second);
    EXPECT_EQ(a.wait(), 0) << c.what;
    EXPECT_EQ(b.wait(), 0) << c.what;
    EXPECT_EQ(read_file(counter), c.shared ? "run\n" : "run\nrun\n") << c.what;
    EXPECT_EQ(read_file(out(n)), "FOO=1\n") << c.what;
    const std::string second_foo = c.second.front();
    EXPECT_EQ(read_file(out(n + 1)), second_foo + "\n") << c.what;
    std::string errs = read_file(err(n)) + read_file(err(n + 1));
    EXPECT_EQ(errs.find("following its output") != std::string::npos, c.shared) << c.what << ": " << errs;
    n += 2;
  }
}

// Build A runs; the working copy or HEAD changes in a way git sees (git's
// own tree, or the commit, is another; a file of a repository inside the
// copy; a file of the repository the build's GIT_DIR names); the same
// command B then runs by itself instead of following A and printing A's
// output. Where kilnet cannot get a key at all, both run and B says why
// when asked to.
TEST_F(Build, AChangeGitSeesWhileABuildRunsMakesTheNextOneRunByItself) {
  start_daemon();
  auto in = [](const fs::path& r, const std::string& args) { kilnet::test::git(r, args); };
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> before, change;
    std::string says = {};  // in B's debug notes
    std::string dir = {};   // the folder inside the copy both start in
    std::vector<std::string> env = {};
  } cases[] = {
      {"a CR LF added to a file whose blob holds CRs, under text=auto",
       [&](const fs::path& r) {
         write_file(r / "f.txt", "a\r\nc\r\n");
         in(r, "add f.txt");
         in(r, "commit -q -m crlf");
         write_file(r / ".gitattributes", "* text=auto\n");
         in(r, "add .gitattributes");
         in(r, "commit -q -m attributes");
         write_file(r / "f.txt", "a\nc\n");
       },
       [](const fs::path& r) { write_file(r / "f.txt", "a\nc\r\n"); }},
      {"a file that a reversed range takes back",
       [&](const fs::path& r) {
         write_file(r / ".gitignore", "*.txt\n![b-a].txt\n");
         in(r, "add -f .gitignore");
         in(r, "commit -q -m ignore");
       },
       [](const fs::path& r) { write_file(r / "b.txt", "new\n"); }},
      {"a file that an exception whose literal runs into ** takes back",
       [&](const fs::path& r) {
         write_file(r / ".gitignore", "*\n!*/\n!/x**\n");
         in(r, "add -f .gitignore");
         in(r, "commit -q -m ignore");
       },
       [](const fs::path& r) { write_file(r / "xa/b/c.txt", "new\n"); }},
      {".gitmodules replaced by a link, with a split index",
       [&](const fs::path& r) {
         write_file(r / ".gitmodules", "[submodule]\n");
         in(r, "add .gitmodules");
         in(r, "commit -q -m modules");
         in(r, "update-index --split-index");
       },
       [](const fs::path& r) {
         fs::remove(r / ".gitmodules");
         fs::create_symlink("src.txt", r / ".gitmodules");
       }},
      {"a commit that leaves the tree as it was", [](const fs::path&) {},
       [&](const fs::path& r) { in(r, "commit -q --allow-empty -m again"); }},
      {"an assume-unchanged file whose folder became a file (no key at all)",
       [&](const fs::path& r) {
         write_file(r / "d/e.txt", "e\n");
         in(r, "add d/e.txt");
         in(r, "commit -q -m d");
         in(r, "update-index --assume-unchanged d/e.txt");
         fs::remove_all(r / "d");
         write_file(r / "d", "now a file\n");
       },
       [](const fs::path&) {}, "no key: "},
      {"a file of a checked-out submodule",
       [&](const fs::path& r) {
         kilnet::test::make_repo(r.parent_path() / (r.filename().string() + ".sub"), {{"s.txt", "s\n"}});
         in(r, "-c protocol.file.allow=always submodule add -q " +
                   kilnet::test::quote(r.string() + ".sub") + " sub");
         in(r, "commit -q -m sub");
       },
       [](const fs::path& r) { write_file(r / "sub/s.txt", "edited\n"); }},
      {"a file of a nested clone",
       [&](const fs::path& r) { kilnet::test::make_repo(r / "lib", {{"l.txt", "l\n"}}); },
       [](const fs::path& r) { write_file(r / "lib/l.txt", "edited\n"); }},
      {"a file the ignore file of the folder named from a subfolder would hide, not the one git reads",
       [](const fs::path& r) {
         write_file(r / "src/cfg/git/ignore", "*.c\n");
         write_file(r / "cfg/git/ignore", "*.o\n");
       },
       [](const fs::path& r) { write_file(r / "src/new.c", "int x;\n"); }, "", "src", {"XDG_CONFIG_HOME=cfg"}},
      {"a commit in the repository the build's GIT_DIR names (no key at all)",
       [](const fs::path& r) { kilnet::test::make_repo(r.string() + ".other", {{"o.txt", "o\n"}}); },
       [&](const fs::path& r) { in(r.string() + ".other", "commit -q --allow-empty -m again"); },
       "no key: the build's GIT_DIR", "", {"GIT_DIR=other"}},
  };
  int n = 10;
  for (const auto& c : cases) {
    const fs::path r = tmp.path() / "w" / ("r" + std::to_string(n));
    kilnet::test::make_repo(r, {{"src.txt", "source\n"}});
    c.before(r);
    const fs::path go = tmp.path() / ("go." + std::to_string(n));
    const std::string counter = (tmp.path() / ("counter." + std::to_string(n))).string();
    // Each run counts itself, then waits (boundedly) for the test to let it end.
    const std::vector<std::string> args = {
        "sh", "-c",
        "echo run >> " + counter + "; i=0; while [ ! -e " + go.string() +
            " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo built"};
    std::vector<std::string> env_a = c.env, env_b = c.env;
    for (std::string& e : env_a)
      if (e == "GIT_DIR=other") e = "GIT_DIR=" + r.string() + ".other/.git";
    env_b = env_a;
    env_a.push_back("KILNET_SLOTS=4");
    env_b.insert(env_b.end(), {"KILNET_SLOTS=4", "KILNET_DEBUG=1"});
    Proc a = kilnet(n, args, env_a, r / c.dir);
    ASSERT_TRUE(eventually([&] { return read_file(counter) == "run\n"; })) << c.what << ": " << read_file(err(n));
    c.change(r);
    Proc b = kilnet(n + 1, args, env_b, r / c.dir);
    EXPECT_TRUE(eventually([&] {
      return read_file(counter) == "run\nrun\n" || read_file(err(n + 1)).find("following its output") != std::string::npos;
    })) << c.what;
    write_file(go, "");
    EXPECT_EQ(a.wait(), 0) << c.what;
    EXPECT_EQ(b.wait(), 0) << c.what;
    EXPECT_EQ(read_file(counter), "run\nrun\n") << c.what;
    const std::string errs = read_file(err(n + 1));
    EXPECT_EQ(errs.find("following its output"), std::string::npos) << c.what << ": " << errs;
    EXPECT_NE(errs.find("coalescing key: " + c.says), std::string::npos) << c.what << ": " << errs;
    n += 2;
  }
}

// The same command in two clones of one repository at the same state is two
// builds: each clone gets its own products.
TEST_F(Build, BuildsInTwoClonesAreNotCoalesced) {
  start_daemon();
  const fs::path a = tmp.path() / "w" / "a", b = tmp.path() / "w" / "b";
  kilnet::test::make_repo(a, {{".gitignore", "app\n"}, {"src.txt", "source"}});
  kilnet::test::must("git clone -q " + kilnet::test::quote(a.string()) + " " + kilnet::test::quote(b.string()));
  const std::string counter = (tmp.path() / "counter").string();
  std::vector<std::string> args = {"sh", "-c", "echo run >> " + counter + "; sleep 2; echo made > app; echo built"};
  Proc pa = kilnet(1, args, {}, a);
  Proc pb = kilnet(2, args, {}, b);
  EXPECT_EQ(pa.wait(), 0);
  EXPECT_EQ(pb.wait(), 0);
  EXPECT_EQ(read_file(counter), "run\nrun\n");
  EXPECT_EQ(read_file(a / "app"), "made\n");
  EXPECT_EQ(read_file(b / "app"), "made\n");
  std::string errs = read_file(err(1)) + read_file(err(2));
  EXPECT_EQ(errs.find("following its output"), std::string::npos) << errs;
}

// Builds that read piped input may each get different input: they are never
// coalesced, and each prints what it read itself.
TEST_F(Build, BuildsWithPipedInputAreNotCoalesced) {
  start_daemon();
  kilnet::test::make_repo(tmp.path() / "w", {{"src.txt", "source"}});
  const std::string k = std::string(KILNET_BIN) + " sh -c " + kilnet::test::quote("read x; sleep 2; echo \"got $x\"");
  const std::string o = (tmp.path() / "piped").string();
  Ran r = run_sh("(echo a | " + k + ") > " + o + ".a 2>&1 & (echo b | " + k + ") > " + o + ".b 2>&1; wait");
  EXPECT_EQ(r.code, 0) << r.err;
  std::string got_a = read_file(o + ".a"), got_b = read_file(o + ".b");
  EXPECT_NE(got_a.find("got a\n"), std::string::npos) << got_a;
  EXPECT_NE(got_b.find("got b\n"), std::string::npos) << got_b;
  EXPECT_EQ((got_a + got_b).find("following its output"), std::string::npos) << got_a << got_b;
}

// ---- first come, first served

TEST_F(Build, SlotsGoInArrivalOrder) {
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon ? "daemon" : "lock files");
    stop_daemon();
    daemon = false;
    if (with_daemon) start_daemon();
    const fs::path order = tmp.path() / (with_daemon ? "order.d" : "order.l");
    const fs::path go = tmp.path() / (with_daemon ? "go.d" : "go.l");
    std::vector<Proc> procs;
    // The first holds the slot until all four wait, however slow the machine.
    procs.push_back(kilnet(1, {"sh", "-c", "echo 0 >> " + order.string() + "; while [ ! -e " + go.string() +
                                              " ]; do sleep 0.05; done"},
                           {"KILNET_SLOTS=1"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(order); }));
    for (int i = 1; i <= 4; ++i) {
      procs.push_back(kilnet(1 + i, {"sh", "-c", "echo " + std::to_string(i) + " >> " + order.string()},
                             {"KILNET_SLOTS=1"}));
      // The next one starts once this one is in the queue.
      ASSERT_TRUE(eventually([&] { return queued() == static_cast<size_t>(i); })) << i;
    }
    write_file(go, "");
    for (auto& p : procs) EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(order), "0\n1\n2\n3\n4\n");
  }
}

TEST_F(Build, SlotWaitLimitGives75) {
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon ? "daemon" : "lock files");
    stop_daemon();
    daemon = false;
    if (with_daemon) start_daemon();
    const fs::path mark = tmp.path() / (with_daemon ? "held.d" : "held.l");
    const fs::path release = tmp.path() / (with_daemon ? "release.d" : "release.l");
    Proc holder = kilnet(1, {"sh", "-c", "touch " + mark.string() + "; while [ ! -e " + release.string() +
                                             " ]; do sleep 0.05; done"},
                         {"KILNET_SLOTS=1"});
    ASSERT_TRUE(eventually([&] { return fs::exists(mark); }));
    auto r = run({"touch", (tmp.path() / "ran").string()}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=1"});
    EXPECT_EQ(r.code, 75);
    EXPECT_FALSE(fs::exists(tmp.path() / "ran"));
    if (with_daemon)
      EXPECT_NE(r.err.find("kilnet: timed out after 1s waiting for a slot on "), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find("kilnet: timed out after 1s at queue #1 (1/1 slots busy"), std::string::npos) << r.err;
    write_file(release, "");
    EXPECT_EQ(holder.wait(), 0);
  }
}

// A command that is not there, or cannot run (a folder, a file without
// execute permission, found so on PATH), is reported at once, not after
// waiting for the slot that a long build holds.
TEST_F(Build, ACommandThatCannotStartIsReportedWithoutWaitingForASlot) {
  write_file(tmp.path() / "w" / "noexec", "#!/bin/sh\necho ran\n");
  fs::create_directories(tmp.path() / "w" / "adir");
  write_file(tmp.path() / "bin" / "kn-noexec", "#!/bin/sh\necho ran\n");
  struct Case {
    std::string word;
    int code;
    std::string err;
  } cases[] = {
      {"kn-no-such-command", 127, "command not found"},
      {"./kn-missing", 127, "command not found"},
      {"sub/kn-missing", 127, "command not found"},
      {"./noexec", 126, "Permission denied"},
      {"./adir", 126, "Permission denied"},
      {(tmp.path() / "w" / "adir").string(), 126, "Permission denied"},
      {"kn-noexec", 126, "Permission denied"},
  };
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon ? "daemon" : "lock files");
    stop_daemon();
    daemon = false;
    if (with_daemon) start_daemon();
    const fs::path mark = tmp.path() / (with_daemon ? "held.d" : "held.l");
    const fs::path release = tmp.path() / (with_daemon ? "release.d" : "release.l");
    Proc holder = kilnet(1, {"sh", "-c", "touch " + mark.string() + "; while [ ! -e " + release.string() +
                                             " ]; do sleep 0.05; done"},
                         {"KILNET_SLOTS=1"});
    ASSERT_TRUE(eventually([&] { return fs::exists(mark); }));
    // Had any of these waited, it would end with 75 once the wait ran out.
    for (const auto& c : cases) {
      auto r = run({c.word, "arg"}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=20"});
      EXPECT_EQ(r.code, c.code) << c.word;
      EXPECT_EQ(r.err, "kilnet: " + c.word + ": " + c.err + "\n");
      EXPECT_EQ(r.out, "");
    }
    write_file(release, "");
    EXPECT_EQ(holder.wait(), 0);
  }
}

// ---- --then runs outside the slot

TEST_F(Build, ThenRunsAfterTheSlotIsFree) {
  for (bool with_daemon : {false, true}) {
    SCOPED_TRACE(with_daemon ? "daemon" : "lock files");
    if (with_daemon) start_daemon();
    // A post-build step still holding the only slot would make the inner build time out (75).
    auto r = run({"--then", std::string(KILNET_BIN) + " true", "true"}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("kilnet: running post-build UNLOCKED: " + std::string(KILNET_BIN) + " true\n"),
              std::string::npos);
  }
}

TEST_F(Build, ThenFollowsOnlyASuccessfulBuild) {
  auto r = run({"--then", "echo then-ran", "sh", "-c", "exit 3"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kilnet: build failed (exit 3) \u2014 skipping --then run\n"), std::string::npos) << r.err;
  r = run({"--then", "echo then-ran; exit 6", "true"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.out, "then-ran\n");
  r = run({"--then", "kill -9 $$", "true"});
  EXPECT_EQ(r.code, 137);
  // Without bash on PATH the step cannot start.
  fs::create_directories(tmp.path() / "empty");
  r = run({"--then", "true", "/bin/true"}, {"PATH=" + (tmp.path() / "empty").string()});
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.err.find("kilnet: cannot run --then command: No such file or directory\n"), std::string::npos) << r.err;
}

// ---- exit codes

TEST_F(Build, ExitCodes) {
  write_file(tmp.path() / "w" / "noexec", "#!/bin/sh\n");
  write_script(tmp.path() / "bin" / "xcodebuild", "#!/bin/sh\nsleep 60\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  } cases[] = {
      {{"kn-no-such-command"}, {}, 127, "kilnet: kn-no-such-command: command not found\n"},
      {{"./noexec"}, {}, 126, "kilnet: ./noexec: Permission denied\n"},
      {{"sh", "-c", "kill -HUP $$"}, {}, 129, ""},
      {{"sh", "-c", "kill -INT $$"}, {}, 130, ""},
      {{"sh", "-c", "kill -KILL $$"}, {}, 137, ""},
      {{"sh", "-c", "kill -TERM $$"}, {}, 143, ""},
      {{"-scheme", "App", "build"}, {"KILNET_HANG_AFTER=1"}, 79, "kilnet: build hung (no CPU for "},
      {{"-scheme", "App", "build"}, {"PATH=/usr/bin:/bin"}, 1,
       "kilnet: these arguments imply xcodebuild, which isn't installed\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(read_file(state / "hangs.log").find(" exit 79\n"), std::string::npos);
}

TEST_F(Build, DeletedWorkingDirectoryGives64) {
  fs::create_directories(tmp.path() / "doomed");
  const fs::path doomed = tmp.path() / "doomed";
  Proc p = kilnet::test::start_process({.argv = {KILNET_BIN, "true"},
                                        .env = env(),
                                        .cwd = doomed,
                                        .out = {out(1)},
                                        .err = {err(1)},
                                        .before_exec = [&] { return ::rmdir(doomed.c_str()) == 0; }});
  EXPECT_EQ(p.wait(), 64);
  EXPECT_EQ(read_file(err(1)), "kilnet: no working directory: No such file or directory\n");
}

// ---- signals sent to kilnet itself

TEST_F(Build, SigtermEndsTheBuildKeepsItsOutputAndFreesTheSlot) {
  struct Case {
    bool daemon;
    bool piped;
  } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.daemon ? "daemon" : "lock files") + (c.piped ? ", piped" : ", not piped"));
    stop_daemon();
    daemon = false;
    if (c.daemon) start_daemon();
    ++n;
    const fs::path pidf = tmp.path() / ("child." + std::to_string(n));
    std::vector<std::string> extra = {"KILNET_SLOTS=1"};
    if (!c.piped) extra.push_back("KILNET_COALESCE=0");  // output to files, coalescing off: not piped
    Proc k = kilnet(n, {"sh", "-c", "trap 'echo bye; exit 9' TERM; echo $$ > " + pidf.string() +
                                         "; while :; do sleep 0.1; done"},
                    extra);
    ASSERT_TRUE(eventually([&] { return !read_file(pidf).empty(); }));
    pid_t child = std::stoi(read_file(pidf));
    ::kill(k.pid, SIGTERM);
    EXPECT_EQ(k.wait(), 143);
    // kilnet ended after its build did, and the build's last words were kept.
    EXPECT_TRUE(kilnet::test::gone(child));
    EXPECT_EQ(read_file(out(n)), "bye\n");
    auto r = run({"true"}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=1"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A leader interrupted through kilnet (SIGTERM to it, or Ctrl-C to it and its
// build) never hands its interruption to its followers as their result: it
// leaves as a lost leader. A follower that has shown nothing yet runs the
// build itself; one that has already shown part of the lost run ends with 75
// rather than print a second run after the first one's start.
TEST_F(Build, AnInterruptedLeaderLeavesTheBuildToItsFollowers) {
  start_daemon();
  kilnet::test::make_repo(tmp.path() / "w", {{"src.txt", "source"}});
  struct Case {
    const char* what;
    bool ctrl_c;
    bool prints_first;
    int leader_code;
    int follower_code;
    std::string follower_out;
  } cases[] = {
      {"SIGTERM", false, false, 143, 0, "complete\n"},
      {"Ctrl-C", true, false, 7, 0, "complete\n"},
      {"SIGTERM after output", false, true, 143, 75, "part\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    n += 2;
    const std::string runs = (tmp.path() / ("runs." + std::to_string(n))).string();  // outside the repository
    // The first run waits to be stopped; a second one completes.
    const std::vector<std::string> args = {
        "sh", "-c",
        "echo $$ >> " + runs + (c.prints_first ? "; echo part" : "") + "; if [ $(wc -l < " + runs +
            ") -ge 2 ]; then echo complete; exit 0; fi; trap 'exit 7' INT; while :; do sleep 0.1; done"};
    Proc leader = kilnet(n, args);
    ASSERT_TRUE(eventually([&] { return !read_file(runs).empty(); }));
    const pid_t child = std::stoi(read_file(runs));
    Proc follower = kilnet(n + 1, args);
    ASSERT_TRUE(eventually([&] {
      return read_file(err(n + 1)).find("following its output") != std::string::npos &&
             read_file(out(n + 1)) == (c.prints_first ? "part\n" : "");
    })) << read_file(err(n + 1));
    if (c.ctrl_c) ::kill(child, SIGINT);  // the terminal signals the whole foreground group
    ::kill(leader.pid, c.ctrl_c ? SIGINT : SIGTERM);
    EXPECT_EQ(leader.wait(), c.leader_code);
    EXPECT_EQ(follower.wait(), c.follower_code) << read_file(err(n + 1));
    EXPECT_EQ(read_file(out(n + 1)), c.follower_out);
    const std::string ferr = read_file(err(n + 1));
    if (c.follower_code == 0) {
      EXPECT_NE(ferr.find("was abandoned; it will run again"), std::string::npos) << ferr;
      EXPECT_NE(read_file(err(n)).find("builds following this one will run it themselves"), std::string::npos);
    } else {
      EXPECT_NE(ferr.find("output was already passed on, so it is not run again here"), std::string::npos) << ferr;
      // The leader says so rather than promising a run that will not come.
      const std::string lerr = read_file(err(n));
      EXPECT_NE(lerr.find("builds following this one that already showed part of its output stop with exit 75"),
                std::string::npos)
          << lerr;
      EXPECT_EQ(lerr.find("will run it themselves"), std::string::npos) << lerr;
      const std::string ran = read_file(runs);
      EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << "never run again";
    }
  }
}

// SIGINT reaches the build whoever sends it (a script's kill, `timeout -s
// INT`, not only the terminal's Ctrl-C): kilnet passes it on to the whole
// build, grandchildren included, waits for it to end, answers its status,
// and the slot is free afterwards. A build that catches it may finish.
TEST_F(Build, SigintFromAnySenderStopsTheWholeBuild) {
  struct Case {
    const char* what;
    bool via_timeout;
    bool caught;
    int code;
    std::string out;
  } cases[] = {
      {"kill -INT", false, false, 130, ""},
      {"timeout -s INT", true, false, 130, ""},
      {"kill -INT, the build catches it", false, true, 5, "caught\n"},
      {"timeout -s INT, the build catches it", true, true, 5, "caught\n"},
  };
  if (!kilnet::localbuild::which("timeout", std::string("/usr/bin:/bin"))) GTEST_SKIP() << "timeout is not installed";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const fs::path gpid = tmp.path() / ("grandchild." + std::to_string(n));
    const std::string build = std::string(c.caught ? "trap 'echo caught; exit 5' INT; " : "") +
                              "sh -c 'echo $$ > " + gpid.string() + "; exec sleep 300'; echo after";
    std::vector<std::string> argv = {KILNET_BIN, "sh", "-c", build};
    // timeout signals the command when its timer goes off, which SIGALRM
    // brings forward: no waiting for a duration.
    if (c.via_timeout) argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "INT", "--preserve-status", "600"});
    Proc k = start(argv, env({"KILNET_SLOTS=1"}), tmp.path() / "w", out(n), err(n));
    ASSERT_TRUE(eventually([&] { return !read_file(gpid).empty(); }));
    const pid_t grandchild = std::stoi(read_file(gpid));
    ::kill(k.pid, c.via_timeout ? SIGALRM : SIGINT);
    EXPECT_EQ(k.wait(), c.code) << read_file(err(n));
    EXPECT_EQ(read_file(out(n)), c.out);
    EXPECT_TRUE(kilnet::test::gone(grandchild));
    auto r = run({"true"}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=5"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A signal ignored when kilnet starts (nohup, a background job of a script)
// stays ignored for the build too: kilnet's own relay must not turn it back on.
TEST_F(Build, SignalsIgnoredOnEntryStayIgnoredForTheBuild) {
  const std::string k = std::string(KILNET_BIN) + " sh -c " + kilnet::test::quote("kill -INT $$; kill -HUP $$; echo survived");
  Ran r = run_sh("trap '' INT HUP; exec " + k);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "survived\n");
}

// A kilnet that a signal ended dies by that signal once its build has
// ended, as the build did: a shell loop of builds stops at Ctrl-C (bash
// goes on only when its child exited on its own), and so does every other
// caller that tells a death by signal from an exit. A build that catches
// the signal and finishes is still a build that finished.
TEST_F(Build, KilnetEndedByASignalDiesByIt) {
  // The first run waits to be stopped; a later one (a loop that went on)
  // ends at once. One that catches the signal does so before it says it runs.
  write_script(tmp.path() / "b.sh",
               "#!/bin/sh\n"
               "if [ \"$2\" = catch ]; then trap 'exit 0' INT; fi\n"
               "echo $$ >> \"$1\"\n"
               "[ $(wc -l < \"$1\") -ge 2 ] && exit 0\n"
               "if [ \"$2\" = catch ]; then sleep 300; exit 0; fi\n"
               "exec sleep 300\n");
  const std::string b = (tmp.path() / "b.sh").string();
  struct Case {
    const char* what;
    bool daemon;
    bool loop;  // a bash loop whose whole process group gets the signal, as from a terminal
    int sig;
    std::vector<std::string> args;  // {runs} and {catch} stand for the script's arguments
    bool dies;
  } cases[] = {
      {"Ctrl-C, lock files", false, true, SIGINT, {"sh", b, "{runs}"}, true},
      {"Ctrl-C, daemon", true, true, SIGINT, {"sh", b, "{runs}"}, true},
      {"Ctrl-C during --then", false, true, SIGINT, {"--then", "exec sh " + b + " {runs}", "true"}, true},
      {"Ctrl-C caught by the build", false, true, SIGINT, {"sh", b, "{runs}", "catch"}, false},
      {"SIGTERM, lock files", false, false, SIGTERM, {"sh", b, "{runs}"}, true},
      {"SIGHUP, daemon", true, false, SIGHUP, {"sh", b, "{runs}"}, true},
      {"SIGQUIT, lock files", false, false, SIGQUIT, {"sh", b, "{runs}"}, true},
      {"SIGQUIT, daemon", true, false, SIGQUIT, {"sh", b, "{runs}"}, true},
      // The --then program keeps kilnet's process group: a signal sent to
      // kilnet alone is passed to it, where the terminal's would reach it.
      {"SIGTERM to kilnet alone during --then", false, false, SIGTERM, {"--then", "exec sh " + b + " {runs}", "true"}, true},
      {"SIGINT to kilnet alone during --then", false, false, SIGINT, {"--then", "exec sh " + b + " {runs}", "true"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stop_daemon();
    daemon = false;
    if (c.daemon) start_daemon();
    ++n;
    const fs::path runs = tmp.path() / ("runs." + std::to_string(n));
    std::vector<std::string> argv = {KILNET_BIN};
    for (std::string a : c.args) {
      if (auto at = a.find("{runs}"); at != std::string::npos) a.replace(at, 6, runs.string());
      argv.push_back(a);
    }
    std::string line;
    for (const auto& a : argv) line += kilnet::test::quote(a) + " ";
    if (c.loop) argv = {"/bin/bash", "-c", "for i in 1 2 3; do " + line + "; done; echo loop-finished"};
    Proc p = kilnet::test::start_process({.argv = argv,
                                          .env = env({"KILNET_SLOTS=1"}),
                                          .cwd = tmp.path() / "w",
                                          .out = {out(n)},
                                          .err = {err(n)},
                                          .own_group = true,
                                          .before_exec = [] {
                                            const rlimit none{0, 0};  // SIGQUIT leaves no core file
                                            return ::setrlimit(RLIMIT_CORE, &none) == 0;
                                          }});
    ASSERT_TRUE(eventually([&] { return !read_file(runs).empty(); })) << read_file(err(n));
    const pid_t build = std::stoi(read_file(runs));
    const auto fields = kilnet::test::ProcTable::fields(build);
    ASSERT_GE(fields.size(), 2u);
    const pid_t client = static_cast<pid_t>(std::stol(fields[1]));  // the kilnet that runs it
    ::kill(c.loop ? -p.pid : p.pid, c.sig);
    int st = 0;
    bool reaped = false;
    const auto ended = [&] { return reaped = reaped || ::waitpid(p.pid, &st, WNOHANG) == p.pid; };
    // Where a handler may never run, kilnet is asked again while its build runs.
    while (kilnet::test::kHandlersMayBeSkipped && !eventually(ended, 10s) && !kilnet::test::gone(build))
      ::kill(client, c.sig);
    while (!reaped && ::waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {
    }
    p.pid = -1;
    // Nothing of the build outlives kilnet.
    EXPECT_TRUE(kilnet::test::gone(build));
    const std::string ran = read_file(runs);
    if (c.dies) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << kilnet::test::status_code(st) << "\n" << read_file(err(n));
      EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << "the loop went on";
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kilnet::test::status_code(st) << "\n" << read_file(err(n));
      EXPECT_EQ(read_file(out(n)), "loop-finished\n");
    }
    auto r = run({"true"}, {"KILNET_SLOTS=1", "KILNET_TIMEOUT=5"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// ---- the piped decision

TEST_F(Build, PipedOnlyWithoutATerminal) {
  const std::string probe = "if [ -t 1 ]; then echo TTY; elif [ -p /dev/stdout ]; then echo PIPE; else echo FILE; fi";
  // Both streams redirected: piped when coalescing is on.
  EXPECT_EQ(run({"sh", "-c", probe}).out, "PIPE\n");
  EXPECT_EQ(run({"sh", "-c", probe}, {"KILNET_COALESCE=0"}).out, "FILE\n");
  EXPECT_EQ(run({"--no-coalesce", "sh", "-c", probe}).out, "FILE\n");

  if (!kilnet::localbuild::which("script", std::string("/usr/bin:/bin"))) GTEST_SKIP() << "script is not installed";
  auto under_pty = [&](const std::string& cmdline) {
    return run_sh("exec script -qec " + kilnet::test::quote(cmdline) + " /dev/null").out;
  };
  const std::string k = std::string(KILNET_BIN) + " sh -c " + kilnet::test::quote(probe);
  // A terminal: the child has it.
  EXPECT_EQ(under_pty(k + " 2>/dev/null"), "TTY\r\n");
  // --json: always through the sink, which writes the build's output to standard error.
  EXPECT_NE(under_pty(std::string(KILNET_BIN) + " --json sh -c " + kilnet::test::quote(probe) + " 2>&1 >/dev/null")
                .find("\nPIPE\r\n"),
            std::string::npos);
  // Standard output to a file, standard error still a terminal: not piped.
  const fs::path file = tmp.path() / "redirected";
  under_pty(k + " > " + file.string());
  EXPECT_EQ(read_file(file), "FILE\n");
}

TEST_F(Build, NoCoalescingKeyForATerminalBuild) {
  if (!kilnet::localbuild::which("script", std::string("/usr/bin:/bin"))) GTEST_SKIP() << "script is not installed";
  kilnet::test::make_repo(tmp.path() / "w", {{"src.txt", "source"}});
  daemon = true;
  for (bool terminal : {true, false}) {
    kilnet::test::FakeDaemon fake(state / "kilnet.sock", "fakenode", [](auto& p) {
      p.send(kilnet::proto::from_daemon::Granted{true, std::nullopt, std::nullopt, "1/1"});
      p.template until<kilnet::proto::to_daemon::Finished>();
    });
    ASSERT_TRUE(fake.ok());
    const std::string k = std::string(KILNET_BIN) + " true";
    auto r = terminal ? run_sh("exec script -qec " + kilnet::test::quote(k + " >/dev/null") + " /dev/null") : run({"true"});
    EXPECT_EQ(r.code, 0) << r.err;
    fake.join();
    auto req = fake.acquired();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->coalesce_key.has_value(), !terminal);
  }
}

}  // namespace
