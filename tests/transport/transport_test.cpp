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
#include <vector>

#include "config/config.hpp"
#include "platform/launch.hpp"
#include "support/gitrepo.hpp"
#include "support/envvar.hpp"

namespace kilnet::transport {
namespace {

using namespace std::chrono_literals;
using kilnet::test::TmpDir;

// Restores an environment variable when the test ends.
using kilnet::test::EnvGuard;

// A program started with its standard streams on /dev/null.
std::expected<platform::Launched, platform::LaunchError> start_quiet(const fs::path& program) {
  platform::LaunchSpec spec;
  spec.argv = {program.string()};
  spec.in = platform::Input::Null;
  spec.out = spec.err = platform::Output::Null;
  return platform::launch(spec);
}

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
  EnvGuard unset{{"KILNET_SSH", std::nullopt}};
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
    EnvGuard v{{"KILNET_SSH", "  ssh   -F '/tmp/my cfg'  "}};
    SshTransport t("b", "h", "/opt/k k/kilnet");
    EXPECT_EQ(t.ssh(), (std::vector<std::string>{"ssh", "-F", "'/tmp/my", "cfg'"}));
    EXPECT_EQ(t.argv().back(), "exec '/opt/k k/kilnet' --agent");
    EXPECT_TRUE(t.git_ssh_command().starts_with("ssh -F ''\\''/tmp/my' 'cfg'\\''' -T -a -x -o BatchMode=yes"))
        << t.git_ssh_command();
  }
  for (const char* blank : {"", "   "}) {
    EnvGuard v{{"KILNET_SSH", blank}};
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

// A local agent whose whole run is `script` writing to its standard error:
// the connection once all of that has been read, and what was echoed here.
struct Said {
  Conn c;
  std::string echoed;
};
std::expected<Said, std::string> speak(const TmpDir& t, const std::string& script, std::chrono::seconds limit) {
  kilnet::test::write_script(t / "agent", script);
  LocalTransport lt("n1", t / "agent");
  testing::internal::CaptureStderr();
  auto c = lt.open();
  const bool finished = c && c->diag.wait_finished(limit);
  std::string echoed = testing::internal::GetCapturedStderr();
  if (!c) return std::unexpected(c.error());
  if (!finished) return std::unexpected("the agent's standard error did not end in time");
  return Said{std::move(*c), std::move(echoed)};
}

TEST(Diagnostics, KeepsTheLastEightNonBlankLinesAndEchoesThem) {
  TmpDir t;
  auto said = speak(t, "#!/bin/sh\nfor i in 1 2 3 4 5; do echo \"line $i\" >&2; done\n"
                                    "printf '   \\n\\t\\n' >&2\nfor i in 6 7 8 9; do echo \"line $i  \" >&2; done\n", 20s);
  ASSERT_TRUE(said) << said.error();
  Conn* c = &said->c;
  const std::string& echoed = said->echoed;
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
  auto said = speak(t, "#!/bin/sh\nprintf 'a\\033]0;pwned\\007b\\rkilnet: n1 finished: exit 0\\n' >&2\n"
                                    "printf 'bad \\302\\233 utf8 \\377\\n' >&2\n"
                                    "printf 'ok \\342\\200\\2561 tixe\\342\\200\\254 \\342\\201\\246x\\n' >&2\n", 20s);
  ASSERT_TRUE(said) << said.error();
  Conn* c = &said->c;
  const std::string& echoed = said->echoed;
  const std::vector<std::string> want{"a\\u{1b}]0;pwned\\u{7}b\\rkilnet: n1 finished: exit 0",
                                      "bad \\u{9b} utf8 \xEF\xBF\xBD", "ok \\u{202e}1 tixe\\u{202c} \\u{2066}x"};
  EXPECT_EQ(c->diag.lines(), want);
  EXPECT_EQ(echoed, "kilnet[n1]: " + want[0] + "\nkilnet[n1]: " + want[1] + "\nkilnet[n1]: " + want[2] + "\n");
  EXPECT_TRUE(c->child.wait_timeout(20s));
}

TEST(Transport, StartFailures) {
  EnvGuard v{{"KILNET_SSH", "/nonexistent/ssh"}};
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
  kilnet::test::write_script(t / "quick", "#!/bin/sh\nsleep 0.2\n");
  kilnet::test::write_script(t / "stubborn", "#!/bin/sh\nexec sleep 300\n");
  auto quick = start_quiet(t / "quick");
  ASSERT_TRUE(quick);
  ChildGuard q(quick->pid);
  EXPECT_TRUE(q.wait_timeout(30s));
  EXPECT_FALSE(q.pid());

  auto stubborn = start_quiet(t / "stubborn");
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
  kilnet::test::write_script(t / "done", "#!/bin/sh\nexit 3\n");
  kilnet::test::write_script(t / "long", "#!/bin/sh\nexec sleep 300\n");
  auto ended = start_quiet(t / "done");
  ASSERT_TRUE(ended);
  // A zombie by now: its end is seen without reaping it.
  siginfo_t si{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended->pid), &si, WEXITED | WNOWAIT), 0);
  ChildGuard g(ended->pid);
  EXPECT_TRUE(g.wait_timeout(300s));
  EXPECT_FALSE(g.pid());

  auto killed = start_quiet(t / "long");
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

// Whether the process runs (a zombie does not).
bool running(pid_t pid) {
  const std::string stat = kilnet::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Ending a child: SIGTERM first, so that it can end what it started (ssh
// its ProxyCommand), SIGKILL once the grace has passed; what it started in
// its process group ends with it where the guard says so.
TEST(ChildGuard, EndsWithSigtermThenSigkill) {
  TmpDir t;
  struct Case {
    std::string what, script;
    bool tree;
    bool termed;        // the child saw SIGTERM and acted on it
    bool left_running;  // what the child started outlives it
  };
  const std::string below = "sleep 300 & echo $! > " + kilnet::test::quote((t / "below").string()) + "\n";
  const std::string ready = "echo x > " + kilnet::test::quote((t / "ready").string()) + "\n";
  const std::string mark = "echo x > " + kilnet::test::quote((t / "termed").string());
  const std::vector<Case> cases = {
      {"acts on SIGTERM", "trap '" + mark + "; exit 0' TERM\n" + ready + "while :; do sleep 0.05; done", false, true,
       false},
      {"ignores SIGTERM", "trap '' TERM\n" + ready + "exec sleep 300", false, false, false},
      {"what it started ends with it", below + "trap 'exit 0' TERM\n" + ready + "wait", true, false, false},
      {"what a local agent started is its own to end", below + "trap 'exit 0' TERM\n" + ready + "wait", false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"termed", "below", "ready"}) fs::remove(t / f);
    kilnet::test::write_script(t / "child", "#!/bin/bash\n" + c.script + "\n");
    auto started = start_quiet(t / "child");
    ASSERT_TRUE(started);
    const pid_t pid = started->pid;
    {
      ChildGuard g(pid);
      if (c.tree) g.end_tree_too();
      g.set_end_grace(c.termed ? 60s : 300ms);
      ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(t / "ready"); }));
      g.kill();
      EXPECT_FALSE(g.pid());
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(fs::exists(t / "termed"), c.termed);
    if (fs::exists(t / "below")) {
      const pid_t b = static_cast<pid_t>(std::stol(kilnet::test::read_file(t / "below")));
      if (c.left_running) {
        EXPECT_TRUE(running(b));
        ::kill(b, SIGKILL);
      } else {
        EXPECT_TRUE(kilnet::test::eventually([&] { return !running(b); }));
      }
    }
  }
}

// A process about to end with threads still waiting on nodes ends every
// child its guards own, all at once, and leaves the reaping to the guards.
TEST(ChildGuard, EndConnectionsEndsEveryLiveChild) {
  TmpDir t;
  std::vector<ChildGuard> guards;
  for (int i = 0; i < 2; ++i) {
    const fs::path ready = t / ("ready" + std::to_string(i)), termed = t / ("termed" + std::to_string(i));
    kilnet::test::write_script(t / ("child" + std::to_string(i)),
                               "#!/bin/bash\ntrap 'echo x > " + kilnet::test::quote(termed.string()) +
                                   "; exit 0' TERM\necho x > " + kilnet::test::quote(ready.string()) +
                                   "\nwhile :; do sleep 0.05; done\n");
    auto started = start_quiet(t / ("child" + std::to_string(i)));
    ASSERT_TRUE(started);
    guards.emplace_back(started->pid);
    ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(ready); }));
  }
  std::vector<pid_t> pids{*guards[0].pid(), *guards[1].pid()};
  end_connections(60s);
  for (size_t i = 0; i < pids.size(); ++i) {
    EXPECT_TRUE(fs::exists(t / ("termed" + std::to_string(i))));
    EXPECT_FALSE(running(pids[i]));
    EXPECT_TRUE(guards[i].pid());  // still to be reaped by its guard
  }
  guards.clear();
  for (pid_t p : pids) EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), -1);
}

// A local agent is found on its own PATH and gets nothing of ours but its
// three pipes.
TEST(LocalTransport, AnAgentFollowsItsPathAndInheritsNoDescriptor) {
  TmpDir t;
  kilnet::test::write_script(t / "bin" / "tool", "#!/bin/sh\nls /proc/self/fd | wc -l\n");
  LocalTransport lt("n", "tool", {{"PATH", (t / "bin").string() + ":/usr/bin:/bin"}});
  auto c = lt.open();
  ASSERT_TRUE(c) << c.error();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(c->reader.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(c->child.wait_timeout(30s));
  // 0, 1, 2 and the descriptor ls itself opens: nothing of ours leaked in.
  EXPECT_EQ(out, "4\n");
}

class GitPush : public testing::Test {
 protected:
  TmpDir t;
  void SetUp() override {
    kilnet::test::make_repo(t / "a", {{"f", "a\n"}});
    kilnet::test::make_repo(t / "b", {{"f", "b\n"}});
    kilnet::test::must("git init -q --bare " + kilnet::test::quote((t / "m.git").string()));
  }
};

// Run from a git hook, git exports GIT_DIR (and more) for the hook's own
// repository: a push of another repository must still push that one.
TEST_F(GitPush, IgnoresTheHooksRepositoryEnvironment) {
  {
    EnvGuard dir{{"GIT_DIR", (t / "b" / ".git").string()}};
    EnvGuard work{{"GIT_WORK_TREE", (t / "b").string()}};
    EnvGuard index{{"GIT_INDEX_FILE", (t / "b" / ".git" / "index").string()}};
    auto r = git_push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j1", std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(kilnet::test::must("git -C " + kilnet::test::quote((t / "m.git").string()) + " rev-parse refs/kilnet/j1"),
            kilnet::test::git(t / "a", "rev-parse HEAD"));
}

TEST_F(GitPush, FailureNamesTheDestination) {
  auto r = git_push(t / "a", (t / "nowhere.git").string(), "HEAD", "refs/kilnet/j1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git push to " + (t / "nowhere.git").string() + " failed: ")) << r.error();
  EXPECT_NE(r.error().find("does not appear to be a git repository"), std::string::npos) << r.error();
}

TEST_F(GitPush, ThroughTheSshCommand) {
  // A stand-in for ssh that runs the remote command locally, recording its words.
  kilnet::test::write_script(t / "fakessh", "#!/bin/bash\necho \"$@\" >> " + kilnet::test::quote((t / "words").string()) +
                                          "\nfor last; do :; done\nexec bash -c \"$last\"\n");
  EnvGuard v{{"KILNET_SSH", (t / "fakessh").string() + " -F cfg"}};
  SshTransport ssh("n", "host", "k");
  auto r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kilnet::test::must("git -C " + kilnet::test::quote((t / "m.git").string()) + " rev-parse refs/kilnet/j2"),
            kilnet::test::git(t / "a", "rev-parse HEAD"));
  EXPECT_TRUE(kilnet::test::read_file(t / "words").starts_with("-F cfg -T -a -x -o BatchMode=yes")) << kilnet::test::read_file(t / "words");
}

}  // namespace
}  // namespace kilnet::transport

namespace kilnet::transport {
namespace {

// The push must send the history as stored, the one the secret scan walks:
// a replacement or a graft that skips a commit must not change what goes.
TEST_F(GitPush, SendsTheStoredHistoryWhateverReplacesOrGrafts) {
  const fs::path a = t / "a";
  kilnet::test::write_file(a / "g", "2\n");
  kilnet::test::git(a, "add g");
  kilnet::test::git(a, "commit -q -m c2");
  kilnet::test::git(a, "rm -q g");
  kilnet::test::git(a, "commit -q -m c3");
  const std::string c1 = kilnet::test::git(a, "rev-parse HEAD~2"), c2 = kilnet::test::git(a, "rev-parse HEAD~1"),
                    c3 = kilnet::test::git(a, "rev-parse HEAD");
  for (const std::string how : {"replace", "grafts"}) {
    SCOPED_TRACE(how);
    if (how == "replace")
      kilnet::test::git(a, "replace --graft " + c3 + " " + c1);
    else
      kilnet::test::write_file(a / ".git/info/grafts", c3 + " " + c1 + "\n");
    const fs::path m = t / ("m-" + how + ".git");
    kilnet::test::must("git init -q --bare " + kilnet::test::quote(m.string()));
    auto r = git_push(a, m.string(), "HEAD", "refs/kilnet/j1", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kilnet::test::sh("git -C " + kilnet::test::quote(m.string()) + " cat-file -e " + c2).code, 0);
    if (how == "replace") kilnet::test::git(a, "replace -d " + c3);
    fs::remove(a / ".git/info/grafts");
  }
}

}  // namespace
}  // namespace kilnet::transport

namespace kilnet::transport {
namespace {

// A line that never ends is held only up to its cut, and the cut is marked;
// the lines around it pass as they are, and the kept copy of a long line is
// clipped for the error texts that quote it.
TEST(Diagnostics, AnEndlessLineIsCutAndMarked) {
  TmpDir t;
  auto said = speak(t, "#!/bin/sh\necho before >&2\nhead -c 8000000 /dev/zero | tr '\\0' x >&2\n"
                                    "printf '\\nafter\\n' >&2\nprintf 'y%.0s' $(seq 70000) >&2\n", 60s);
  ASSERT_TRUE(said) << said.error();
  Conn* c = &said->c;
  const std::string& echoed = said->echoed;
  const std::string cut_x = std::string(MAX_LINE, 'x') + std::string(LINE_CUT_MARK);
  const std::string cut_y = std::string(MAX_LINE, 'y') + std::string(LINE_CUT_MARK);
  EXPECT_EQ(echoed, "kilnet[n1]: before\nkilnet[n1]: " + cut_x + "\nkilnet[n1]: after\nkilnet[n1]: " + cut_y + "\n");
  const auto lines = c->diag.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1], std::string(Diagnostics::KEEP_CHARS - 1, 'x') + "\u2026");
  EXPECT_EQ(lines[2], "after");
  EXPECT_TRUE(c->child.wait_timeout(20s));
}

TEST(Diagnostics, ALineOfExactlyTheLimitIsWholeAndACutNeverSplitsACharacter) {
  TmpDir t;
  // 65,535 bytes of 'a', then a two-byte character straddling the cut.
  auto said = speak(t, "#!/bin/bash\nhead -c " + std::to_string(MAX_LINE) +
                           " /dev/zero | tr '\\0' a >&2\necho >&2\nhead -c " + std::to_string(MAX_LINE - 1) +
                           " /dev/zero | tr '\\0' a >&2\nprintf '\\303\\251tail\\n' >&2\n",
                    60s);
  ASSERT_TRUE(said) << said.error();
  Conn* c = &said->c;
  const std::string& echoed = said->echoed;
  EXPECT_EQ(echoed, "kilnet[n1]: " + std::string(MAX_LINE, 'a') + "\nkilnet[n1]: " + std::string(MAX_LINE - 1, 'a') +
                        std::string(LINE_CUT_MARK) + "\n");
  EXPECT_TRUE(c->child.wait_timeout(20s));
}

TEST(DroppedBeforeAuth, WhatSshSaysWhenSshdTurnsItAway) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kex_exchange_identification: read: Connection reset by peer", true},
      {"kex_exchange_identification: Connection closed by remote host", true},
      {"ssh_exchange_identification: Connection closed by remote host", true},
      {"Connection closed by 127.0.0.1 port 2222", true},
      {"Connection reset by 192.0.2.7 port 22\r", true},
      {"fatal: the remote end hung up\nkex_exchange_identification: read: Connection reset by peer\nfatal: Could not "
       "read from remote repository.",
       true},
      // After authentication, or not sshd's start-up limit: never again.
      {"Connection to 127.0.0.1 closed by remote host.", false},
      {"root@127.0.0.1: Permission denied (publickey).", false},
      {"ssh: connect to host 127.0.0.1 port 9: Connection refused", false},
      {"Connection closed by 127.0.0.1 port x22", false},
      {"build said: Connection closed by 127.0.0.1 port 22", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(dropped_before_auth(text), want) << text;
  for (int tries = 1; tries < 20; ++tries) {
    const auto p = retry_pause(tries);
    EXPECT_GE(p, std::chrono::milliseconds(100));
    EXPECT_LE(p, std::chrono::milliseconds(3200));
  }
}

// Stand-ins for ssh: each runs the remote command (git's receive-pack) here.
class PushThroughSsh : public GitPush {
 protected:
  // Runs `before` in the stand-in, then the remote command with `how`
  // around it ("exec bash -c \"$last\"" for a plain ssh).
  void fake_ssh(const std::string& body) {
    kilnet::test::write_script(t / "fakessh", "#!/bin/bash\nfor last; do :; done\necho x >> " +
                                            kilnet::test::quote((t / "calls").string()) + "\n" + body + "\n");
  }
  size_t calls() const {
    const std::string c = fs::exists(t / "calls") ? kilnet::test::read_file(t / "calls") : "";
    return static_cast<size_t>(std::count(c.begin(), c.end(), '\n'));
  }
  std::string mirror_ref(const std::string& ref) const {
    return kilnet::test::sh("git -C " + kilnet::test::quote((t / "m.git").string()) + " rev-parse --verify -q " + ref).out;
  }
};

// A receive side that stops reading (its ssh would still answer keep-alives)
// ends the push after the stall limit with a reason, and everything the push
// started is gone with it.
TEST_F(PushThroughSsh, AStalledPushEndsAndTakesItsProcessesWithIt) {
  fake_ssh("echo $$ > " + kilnet::test::quote((t / "ssh.pid").string()) + "\n{ echo $BASHPID > " +
           kilnet::test::quote((t / "sleep.pid").string()) + "; exec sleep 100000; } | bash -c \"$last\"");
  EnvGuard v{{"KILNET_SSH", (t / "fakessh").string()}};
  SshTransport ssh("n", "host", "k");
  ssh.push_stall_limit = 1500ms;
  auto r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git push to host:" + (t / "m.git").string() + " moved nothing for 1500ms; gave up on it");
  const pid_t stand_in = std::stoi(kilnet::test::read_file(t / "ssh.pid"));
  const pid_t sleeper = std::stoi(kilnet::test::read_file(t / "sleep.pid"));
  EXPECT_TRUE(kilnet::test::eventually([&] { return kilnet::test::gone(stand_in) && kilnet::test::gone(sleeper); }));
  EXPECT_EQ(mirror_ref("refs/kilnet/j1"), "");
}

// A push that keeps moving, however slowly, is left to finish.
TEST_F(PushThroughSsh, ASlowPushThatMovesIsNotAStall) {
  // The receive side gets its input a kilobyte at a time: once the pack is
  // in the pipe, only the link moves, for longer than the limit in all.
  fake_ssh("perl -e 'binmode STDIN; binmode STDOUT; $|=1; while (sysread(STDIN, $b, 1000)) { syswrite(STDOUT, $b); "
           "select(undef, undef, undef, 0.02); }' | bash -c \"$last\"");
  kilnet::test::must("head -c 60000 /dev/urandom > " + kilnet::test::quote((t / "a" / "noise").string()));
  kilnet::test::git(t / "a", "add noise");
  kilnet::test::git(t / "a", "commit -q -m big");
  EnvGuard v{{"KILNET_SSH", (t / "fakessh").string()}};
  SshTransport ssh("n", "host", "k");
  ssh.push_stall_limit = 3000ms;
  auto r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mirror_ref("refs/kilnet/j1"), kilnet::test::git(t / "a", "rev-parse HEAD") + "\n");
}

// sshd past its start-up limit hangs up before authentication: nothing
// reached the node, so the push is made again; other refusals are final.
TEST_F(PushThroughSsh, ConnectionsDroppedBeforeAuthenticationAreTriedAgain) {
  const std::string drop = "echo 'kex_exchange_identification: read: Connection reset by peer' >&2; exit 255";
  fake_ssh("[ \"$(wc -l < " + kilnet::test::quote((t / "calls").string()) + ")\" -le 2 ] && { " + drop +
           "; }\nexec bash -c \"$last\"");
  EnvGuard v{{"KILNET_SSH", (t / "fakessh").string()}};
  SshTransport ssh("n", "host", "k");
  auto r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls(), 3u);
  EXPECT_EQ(mirror_ref("refs/kilnet/j1"), kilnet::test::git(t / "a", "rev-parse HEAD") + "\n");

  fs::remove(t / "calls");
  fake_ssh(drop);
  r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j2");
  ASSERT_FALSE(r);
  EXPECT_EQ(calls(), static_cast<size_t>(CONNECT_TRIES));
  EXPECT_NE(r.error().find("kex_exchange_identification: read: Connection reset by peer"), std::string::npos)
      << r.error();
  EXPECT_TRUE(r.error().ends_with("(tried 5 times: the node's sshd dropped each connection before authentication)"))
      << r.error();

  fs::remove(t / "calls");
  fake_ssh("echo 'root@127.0.0.1: Permission denied (publickey).' >&2; exit 255");
  r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j3");
  ASSERT_FALSE(r);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(r.error().find("tried"), std::string::npos) << r.error();
}

// Ctrl-C reaches the push's whole process group: the error still says why.
TEST_F(PushThroughSsh, APushEndedByASignalSaysSo) {
  fake_ssh("kill -INT 0; sleep 100");
  EnvGuard v{{"KILNET_SSH", (t / "fakessh").string()}};
  SshTransport ssh("n", "host", "k");
  auto r = ssh.push(t / "a", (t / "m.git").string(), "HEAD", "refs/kilnet/j1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git push to host:" + (t / "m.git").string() + " failed: it was ended by SIGINT");
}

}  // namespace
}  // namespace kilnet::transport
