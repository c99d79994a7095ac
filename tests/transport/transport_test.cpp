// Transport: quoting, the ssh command line, the stderr echo, child guards
// and pushes.
#include "transport/transport.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "support/gitrepo.hpp"
#include "support/envvar.hpp"

namespace kilnet::transport {
namespace {

using namespace std::chrono_literals;
using kntest::TmpDir;

// Restores an environment variable when the test ends.
using kntest::EnvVar;

TEST(ShQuote, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"abcXYZ019@%+=:,./-_", "abcXYZ019@%+=:,./-_"},
      {"it's", "'it'\\''s'"},
      {"a b", "'a b'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$HOME", "'$HOME'"},
      {"a;rm -rf /", "'a;rm -rf /'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sh_quote(in), want) << in;
}

TEST(ShPath, KeepsTheTildeExpandable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "~"},
      {"~/.kilnet/bin/kilnet", "~/.kilnet/bin/kilnet"},
      {"~/my tools/kilnet", "~/'my tools/kilnet'"},
      {"~bob/kilnet", "'~bob/kilnet'"},
      {"/opt/kilnet", "/opt/kilnet"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sh_path(in), want) << in;
}

TEST(SshTransport, CommandLineWithoutKilnetSsh) {
  EnvVar unset("KILNET_SSH", std::nullopt);
  SshTransport t("b", "builder", "~/.kilnet/bin/kilnet");
  const std::vector<std::string> want = {"ssh", "-T", "-a", "-x", "-o", "BatchMode=yes", "-o", "ForwardAgent=no",
                                         "-o", "ForwardX11=no", "-o", "ClearAllForwardings=yes", "-o",
                                         "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o",
                                         "ServerAliveCountMax=4", "builder", "exec ~/.kilnet/bin/kilnet --agent"};
  EXPECT_EQ(t.argv(), want);
  EXPECT_EQ(t.describe(), "ssh builder");
  EXPECT_TRUE(t.leaves_machine());
}

TEST(SshTransport, KilnetSshWords) {
  {
    EnvVar v("KILNET_SSH", "  ssh   -F '/tmp/my cfg'  ");
    SshTransport t("b", "h", "/opt/k k/kilnet");
    EXPECT_EQ(t.ssh(), (std::vector<std::string>{"ssh", "-F", "'/tmp/my", "cfg'"}));
    EXPECT_EQ(t.argv().back(), "exec '/opt/k k/kilnet' --agent");
    EXPECT_TRUE(t.git_ssh_command().starts_with("ssh -F ''\\''/tmp/my' 'cfg'\\''' -T -a -x -o BatchMode=yes"))
        << t.git_ssh_command();
  }
  for (const char* blank : {"", "   "}) {
    EnvVar v("KILNET_SSH", blank);
    EXPECT_EQ(SshTransport("b", "h", "k").ssh(), std::vector<std::string>{"ssh"});
  }
}

TEST(TransportFor, SshOrLocal) {
  config::NodeCfg n;
  n.name = "n";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {"   ", false}, {" local ", false}, {"local", false},
      {"builder", true},     {" user@host ", true}};
  for (const auto& [ssh, remote] : cases) {
    n.ssh = ssh;
    auto t = transport_for(n);
    EXPECT_EQ(t->leaves_machine(), remote) << ssh.value_or("(none)");
    EXPECT_EQ(is_remote(n), remote);
    if (remote) {
      EXPECT_EQ(t->describe(), "ssh " + *ssh);  // as configured, untrimmed
      EXPECT_EQ(static_cast<SshTransport&>(*t).program(), "~/.kilnet/bin/kilnet");
    } else {
      EXPECT_EQ(t->describe(), "local agent (" + self_exe().string() + ")");
    }
  }
  n.ssh = "h";
  n.kilnet = "/usr/local/bin/kilnet";
  EXPECT_EQ(static_cast<SshTransport&>(*transport_for(n)).program(), "/usr/local/bin/kilnet");
}

TEST(Diagnostics, KeepsTheLastEightNonBlankLinesAndEchoesThem) {
  TmpDir t;
  kntest::write_script(t / "agent", "#!/bin/sh\nfor i in 1 2 3 4 5; do echo \"line $i\" >&2; done\n"
                                    "printf '   \\n\\t\\n' >&2\nfor i in 6 7 8 9; do echo \"line $i  \" >&2; done\n");
  LocalTransport lt("n1", t / "agent");
  testing::internal::CaptureStderr();
  auto c = lt.open();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->diag.wait_finished(20s));
  const std::string echoed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->diag.lines(), (std::vector<std::string>{"line 2", "line 3", "line 4", "line 5", "line 6", "line 7",
                                                       "line 8", "line 9"}));
  EXPECT_EQ(c->diag.summary(), "line 2 / line 3 / line 4 / line 5 / line 6 / line 7 / line 8 / line 9");
  std::string want;
  for (int i = 1; i <= 9; ++i) want += "kilnet[n1]: line " + std::to_string(i) + "\n";
  EXPECT_EQ(echoed, want);
  EXPECT_TRUE(c->child.wait_timeout(20s));
}

// A node's stderr is its own words: echoed and kept with control characters
// escaped, so it can neither set the window title nor fake a line.
TEST(Diagnostics, NodeTextCannotDriveTheTerminal) {
  TmpDir t;
  kntest::write_script(t / "agent", "#!/bin/sh\nprintf 'a\\033]0;pwned\\007b\\rkilnet: n1 finished: exit 0\\n' >&2\n"
                                    "printf 'bad \\302\\233 utf8 \\377\\n' >&2\n");
  LocalTransport lt("n1", t / "agent");
  testing::internal::CaptureStderr();
  auto c = lt.open();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->diag.wait_finished(20s));
  const std::string echoed = testing::internal::GetCapturedStderr();
  const std::vector<std::string> want{"a\\u{1b}]0;pwned\\u{7}b\\rkilnet: n1 finished: exit 0",
                                      "bad \\u{9b} utf8 \xEF\xBF\xBD"};
  EXPECT_EQ(c->diag.lines(), want);
  EXPECT_EQ(echoed, "kilnet[n1]: " + want[0] + "\nkilnet[n1]: " + want[1] + "\n");
  EXPECT_TRUE(c->child.wait_timeout(20s));
}

TEST(Transport, StartFailures) {
  EnvVar v("KILNET_SSH", "/nonexistent/ssh");
  SshTransport t("b", "h", "k");
  auto c = t.open();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "cannot run /nonexistent/ssh: command not found");
  LocalTransport lt("n", "/nonexistent/kilnet");
  auto l = lt.open();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "command not found");
}

TEST(ChildGuard, WaitsKillsAndReaps) {
  TmpDir t;
  kntest::write_script(t / "quick", "#!/bin/sh\nsleep 0.2\n");
  kntest::write_script(t / "stubborn", "#!/bin/sh\nexec sleep 300\n");
  auto quick = launch(Launch{{(t / "quick").string()}, {}, Launch::Io::Null, Launch::Io::Null, Launch::Io::Null});
  ASSERT_TRUE(quick);
  ChildGuard q(quick->pid);
  EXPECT_TRUE(q.wait_timeout(30s));
  EXPECT_FALSE(q.pid());

  auto stubborn = launch(Launch{{(t / "stubborn").string()}, {}, Launch::Io::Null, Launch::Io::Null, Launch::Io::Null});
  ASSERT_TRUE(stubborn);
  const pid_t pid = stubborn->pid;
  {
    ChildGuard s(pid);
    EXPECT_FALSE(s.wait_timeout(100ms));
    EXPECT_TRUE(s.pid());
  }
  // Dropped: killed and reaped, so the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The wait wakes on the child's end; a child that ended before the wait
// began, or that was killed, is reaped at once all the same, whatever the
// time allowed.
TEST(ChildGuard, ReapsAChildThatEndedBeforeOrDuringTheWait) {
  TmpDir t;
  kntest::write_script(t / "done", "#!/bin/sh\nexit 3\n");
  kntest::write_script(t / "long", "#!/bin/sh\nexec sleep 300\n");
  const Launch quiet{{}, {}, Launch::Io::Null, Launch::Io::Null, Launch::Io::Null};

  Launch done = quiet;
  done.argv = {(t / "done").string()};
  auto ended = launch(done);
  ASSERT_TRUE(ended);
  // A zombie by now: its end is seen without reaping it.
  siginfo_t si{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended->pid), &si, WEXITED | WNOWAIT), 0);
  ChildGuard g(ended->pid);
  EXPECT_TRUE(g.wait_timeout(300s));
  EXPECT_FALSE(g.pid());

  Launch sleeper = quiet;
  sleeper.argv = {(t / "long").string()};
  auto killed = launch(sleeper);
  ASSERT_TRUE(killed);
  const pid_t pid = killed->pid;
  ChildGuard k(pid);
  std::jthread killer([pid] {
    std::this_thread::sleep_for(100ms);
    ::kill(pid, SIGKILL);
  });
  EXPECT_TRUE(k.wait_timeout(300s));
  EXPECT_FALSE(k.pid());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Launch, PipesAreCloseOnExecAndProgramsFollowTheChildsPath) {
  TmpDir t;
  kntest::write_script(t / "bin" / "tool", "#!/bin/sh\nls /proc/self/fd | wc -l\n");
  auto s = launch(Launch{{"tool"}, {{"PATH", (t / "bin").string() + ":/usr/bin:/bin"}}, Launch::Io::Null,
                         Launch::Io::Pipe, Launch::Io::Null});
  ASSERT_TRUE(s) << s.error().message;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(s->out.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ChildGuard g(s->pid);
  EXPECT_TRUE(g.wait_timeout(30s));
  // 0, 1, 2 and the descriptor ls itself opens: nothing of ours leaked in.
  EXPECT_EQ(out, "4\n");
}

class GitPush : public testing::Test {
 protected:
  TmpDir t;
  void SetUp() override {
    kntest::make_repo(t / "a", {{"f", "a\n"}});
    kntest::make_repo(t / "b", {{"f", "b\n"}});
    kntest::must("git init -q --bare " + kntest::quote((t / "m.git").string()));
  }
};

// Run from a git hook, git exports GIT_DIR (and more) for the hook's own
// repository: a push of another repository must still push that one.
TEST_F(GitPush, IgnoresTheHooksRepositoryEnvironment) {
  {
    EnvVar dir("GIT_DIR", (t / "b" / ".git").string());
    EnvVar work("GIT_WORK_TREE", (t / "b").string());
    EnvVar index("GIT_INDEX_FILE", (t / "b" / ".git" / "index").string());
    auto r = git_push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j1", std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(kntest::must("git -C " + kntest::quote((t / "m.git").string()) + " rev-parse refs/kilnet/j1"),
            kntest::git(t / "a", "rev-parse HEAD"));
}

TEST_F(GitPush, FailureNamesTheDestination) {
  auto r = git_push(t / "a", (t / "nowhere.git").string(), "HEAD", "refs/kilnet/j1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git push to " + (t / "nowhere.git").string() + " failed: ")) << r.error();
  EXPECT_NE(r.error().find("does not appear to be a git repository"), std::string::npos) << r.error();
}

TEST_F(GitPush, ThroughTheSshCommand) {
  // A stand-in for ssh that runs the remote command locally, recording its words.
  kntest::write_script(t / "fakessh", "#!/bin/bash\necho \"$@\" >> " + kntest::quote((t / "words").string()) +
                                          "\nfor last; do :; done\nexec bash -c \"$last\"\n");
  EnvVar v("KILNET_SSH", (t / "fakessh").string() + " -F cfg");
  SshTransport ssh("n", "host", "k");
  auto r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kntest::must("git -C " + kntest::quote((t / "m.git").string()) + " rev-parse refs/kilnet/j2"),
            kntest::git(t / "a", "rev-parse HEAD"));
  EXPECT_TRUE(kntest::read_file(t / "words").starts_with("-F cfg -T -a -x -o BatchMode=yes")) << kntest::read_file(t / "words");
}

}  // namespace
}  // namespace kilnet::transport

namespace kilnet::transport {
namespace {

// The push must send the history as stored, the one the secret scan walks:
// a replacement or a graft that skips a commit must not change what goes.
TEST_F(GitPush, SendsTheStoredHistoryWhateverReplacesOrGrafts) {
  const fs::path a = t / "a";
  kntest::write_file(a / "g", "2\n");
  kntest::git(a, "add g");
  kntest::git(a, "commit -q -m c2");
  kntest::git(a, "rm -q g");
  kntest::git(a, "commit -q -m c3");
  const std::string c1 = kntest::git(a, "rev-parse HEAD~2"), c2 = kntest::git(a, "rev-parse HEAD~1"),
                    c3 = kntest::git(a, "rev-parse HEAD");
  for (const std::string how : {"replace", "grafts"}) {
    SCOPED_TRACE(how);
    if (how == "replace")
      kntest::git(a, "replace --graft " + c3 + " " + c1);
    else
      kntest::write_file(a / ".git/info/grafts", c3 + " " + c1 + "\n");
    const fs::path m = t / ("m-" + how + ".git");
    kntest::must("git init -q --bare " + kntest::quote(m.string()));
    auto r = git_push(a, m.string(), "HEAD", "refs/kilnet/j1", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kntest::sh("git -C " + kntest::quote(m.string()) + " cat-file -e " + c2).code, 0);
    if (how == "replace") kntest::git(a, "replace -d " + c3);
    fs::remove(a / ".git/info/grafts");
  }
}

}  // namespace
}  // namespace kilnet::transport
