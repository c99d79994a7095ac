// Scripts on a node through an ssh stand-in that runs them here (and a
// real sshd on loopback): silence, floods, failures and the terminal's view
// of what a node says.
#include "transport/script.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/envvar.hpp"
#include "support/gitrepo.hpp"
#include "support/sshd.hpp"
#include "transport/transport.hpp"

namespace kilnet::transport {
namespace {

namespace fs = std::filesystem;
using kilnet::test::read_file;
using kilnet::test::TmpDir;

// A node's scripts through an ssh stand-in that runs them here, in the
// node's home, after writing its own pid down.
class RunScript : public testing::Test {
 protected:
  TmpDir t;
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(t / "node");
    stand_in("exec bash -c \"$last\"");
  }
  // What the stand-in does with the script in $last.
  void stand_in(const std::string& body) {
    kilnet::test::write_script(t / "ssh", "#!/bin/bash\nfor last; do :; done\necho $$ > " +
                                        kilnet::test::quote((t / "ssh.pid").string()) + "\nexport HOME=" +
                                        kilnet::test::quote((t / "node").string()) + "\n" + body + "\n");
  }
  std::expected<std::string, std::string> run(const std::string& script, bool streamed, const Step& step,
                                              const std::optional<std::string>& input = {}) {
    kilnet::test::EnvGuard ssh{{"KILNET_SSH", (t / "ssh").string()}};
    SshTransport tr("n1", "n1.lan", "kilnet");
    return run_script(tr, script, input, streamed, step);
  }
  static bool gone(pid_t pid) {
    return kilnet::test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  }
  pid_t pid_in(const std::string& file) { return std::stoi(read_file(t / file)); }
};

// A node that never answers, one that stops while it takes the input, one
// whose build prints and then stalls, an ssh that closes its output but
// never ends: each is given up after its step's silence, naming the node
// and the step, and nothing it started lives on.
TEST_F(RunScript, SilenceEndsTheStepAndEverythingItStarted) {
  using namespace std::chrono_literals;
  struct Case {
    std::string what, stand_in, script;
    bool streamed;
    std::optional<std::string> input;
  };
  const std::string sleeper = "sleep 600 & echo $! > " + kilnet::test::quote((t / "child.pid").string()) + "; wait";
  const std::vector<Case> cases = {
      {"the probe", sleeper, "echo probed", false, {}},
      {"the copy of this binary", "exec bash -c \"$last\"", "read -r x; " + sleeper, false,
       std::string(4 << 20, 'x')},
      {"the build", "exec bash -c \"$last\"", "echo compiling; " + sleeper, true, {}},
      // Both streams closed, and still no end: the wait for it has the same limit.
      {"the linking of other kilnet programs", "exec >/dev/null 2>&1; " + sleeper, "echo linked", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(t / "child.pid", ec);
    stand_in(c.stand_in);
    auto r = run(c.script, c.streamed, {c.what, 2s, c.streamed}, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "n1: nothing heard from " + c.what + " for 2s (ssh n1.lan); gave up on it");
    EXPECT_TRUE(gone(pid_in("ssh.pid")));
    ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(t / "child.pid"); }));
    EXPECT_TRUE(gone(pid_in("child.pid")));
  }
}

// A node that floods: what is held stays bounded whatever it sends, a line
// without end is cut and marked, and the lines that count still arrive.
TEST_F(RunScript, AFloodIsHeldInBoundedPieces) {
  using namespace std::chrono_literals;
  auto peak = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<long>(u.ru_maxrss) * 1024;
  };
  const long before = peak();
  struct Case {
    std::string what, script;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"one line of 200 MB", "head -c 200000000 /dev/zero | tr '\\0' x; echo; echo done", "done"},
      {"three million lines", "yes 'a line of the flood' | head -n 3000000; echo done", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.script, false, {"the probe", 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_LE(r->size(), (size_t{1} << 20) + MAX_LINE + 100);
    EXPECT_TRUE(r->ends_with("\n" + c.last_line + "\n")) << r->substr(r->size() - std::min<size_t>(r->size(), 200));
  }
  auto one = run("head -c 200000 /dev/zero | tr '\\0' x; echo", false, {"the probe", 60s});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, std::string(MAX_LINE, 'x') + std::string(LINE_CUT_MARK) + "\n");

  // A failure quotes the last lines of its standard error, clipped and
  // escaped; the flood before them is not kept.
  auto failed = run("head -c 100000000 /dev/zero | tr '\\0' y >&2; printf '\\nno \\033[31mspace\\n' >&2; exit 3",
                    false, {"the probe", 60s});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("n1: the probe failed: yyy")) << failed.error().substr(0, 100);
  EXPECT_TRUE(failed.error().ends_with(" / no \\u{1b}[31mspace")) << failed.error().substr(0, 100);
  EXPECT_LT(failed.error().size(), 1000u);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer holds freed memory back for a while: no measure there.)
  EXPECT_LT(peak() - before, 64l << 20);
#endif
}

// A script that fails names the node and the step, and quotes what it
// said on standard error, each line once.
TEST_F(RunScript, AFailureNamesTheNodeAndTheStep) {
  using namespace std::chrono_literals;
  kilnet::test::write_file(t / "node" / "home-file", "");
  struct Case {
    std::string what, script;
    bool streamed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the creation of ~/.kilnet", "LC_ALL=C mkdir -p ~/home-file/bin ~/home-file/state ~/home-file/src", false,
       "n1: the creation of ~/.kilnet failed: mkdir: cannot create directory '" +
           (t / "node" / "home-file").string() + "': Not a directory"},
      {"the probe", "echo out; exit 4", false, "n1: the probe failed (exit status: 4)"},
      {"the build", "echo compiling; echo broken >&2; exit 101", true, "n1: the build failed (exit status: 101)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script, c.streamed, {c.what, 60s});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
}

// The build's output reaches the terminal line by line, escaped.
TEST_F(RunScript, StreamedLinesAreEscaped) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  auto r = run("printf '[1/2] cc a.c\\n\\033]0;owned\\007\\tb\\n'", true, {"the build", 60s});
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(r) << r.error();
  char buf[512];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
            "[1/2] cc a.c\n\\u{1b}]0;owned\\u{7}\tb\n");
}

// Over a real ssh connection the node cannot be killed from here: a script
// that watches its held input ends what it started once this side gives up.
TEST(RunScriptOverSsh, AStalledBuildOnTheNodeEndsWithTheConnection) {
  using namespace std::chrono_literals;
  ::signal(SIGPIPE, SIG_IGN);
  TmpDir t;
  kilnet::test::SshNodes sshd(t.path(), 1);
  if (!sshd.skip.empty()) GTEST_SKIP() << sshd.skip;
  kilnet::test::EnvGuard ssh{{"KILNET_SSH", sshd.kilnet_ssh()}};
  SshTransport tr("n1", "n1", "kilnet");
  const fs::path pid_file = t / "stalled.pid";
  auto r = run_script(tr,
                     hangup_watch() + "echo compiling\nsleep 600 & echo $! > " + kilnet::test::quote(pid_file.string()) +
                         "\nwait\n",
                     {}, true, {"the build", 3s, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "n1: nothing heard from the build for 3s (ssh n1); gave up on it");
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t stalled = std::stoi(read_file(pid_file));
  EXPECT_TRUE(kilnet::test::eventually([&] { return ::kill(stalled, 0) != 0 && errno == ESRCH; }));

  // A build that finishes leaves nothing behind either.
  auto ok = run_script(tr, hangup_watch() + "echo built\n", {}, true, {"the build", 60s, true});
  EXPECT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace kilnet::transport
