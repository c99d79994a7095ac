// Node installation's scripts run here with sh: what the probe reads, and a
// replacement that never lets a cut or foreign file take the old one's place.
#include "cli/install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "proto/hash.hpp"
#include "support/envvar.hpp"
#include "support/gitrepo.hpp"
#include "support/sshd.hpp"
#include "transport/transport.hpp"

namespace kilnet::cli::install {
namespace {

using kilnet::test::read_file;
using kilnet::test::TmpDir;

TEST(ParseProbe, ReadsTheFindingsAfterTheLastMarker) {
  const std::string body = "KILNET-PROBE-BEGIN\nos=Linux\narch=x86_64\nhome=/home/b\ngit=/usr/bin/git\n"
                           "df=/dev/sda1 100 50 5242880 50% /\ntools=cmake version 3.25.1, ninja 1.11.1\nmissing=\n";
  struct Case {
    std::string what, output;
    std::string platform, arch, home, git;
    double free_gib;
  };
  const std::vector<Case> cases = {
      {"plain", body, "linux", "x86_64", "/home/b", "/usr/bin/git", 5.0},
      {"a login shell that greets, even with a line that looks like ours",
       "Welcome!\nLast login: today\nKILNET-PROBE-BEGIN\n" + body, "linux", "x86_64", "/home/b", "/usr/bin/git", 5.0},
      {"carriage returns, arm64, no numbers in df",
       "KILNET-PROBE-BEGIN\r\nos=Darwin\r\narch=arm64\r\nhome=/Users/b\r\ngit=none\r\ndf=fs 1 2 x 4 /\r\ntools=none\r\n"
       "missing=unknown\r\n",
       "macos", "aarch64", "/Users/b", "none", 0.0},
      {"another system, amd64, a short df",
       "KILNET-PROBE-BEGIN\nos=FreeBSD\narch=amd64\nhome=/home/c\ngit=/usr/local/bin/git\ndf=short\ntools=none\n"
       "missing=unknown\n",
       "other", "x86_64", "/home/c", "/usr/local/bin/git", 0.0},
      {"a uname that prints two lines shifts nothing",
       "KILNET-PROBE-BEGIN\nos=Linux\nGNU/Linux 6.1\narch=aarch64\nsecond line\nhome=/home/d\ngit=/usr/bin/git\n"
       "df=/dev/sda1 100 50 1048576 50% /\ntools=none\nmissing=\n",
       "linux", "aarch64", "/home/d", "/usr/bin/git", 1.0},
      {"a uname that prints nothing",
       "KILNET-PROBE-BEGIN\nos=\narch=\nhome=/home/e\ngit=none\ndf=x\ntools=none\nmissing=\n", "other", "", "/home/e",
       "none", 0.0},
  };
  for (const auto& c : cases) {
    auto p = parse_probe(c.output, "h");
    ASSERT_TRUE(p) << c.what << ": " << p.error();
    EXPECT_EQ(p->platform, c.platform) << c.what;
    EXPECT_EQ(p->arch, c.arch) << c.what;
    EXPECT_EQ(p->home, c.home) << c.what;
    EXPECT_EQ(p->git, c.git) << c.what;
    EXPECT_DOUBLE_EQ(p->free_gib, c.free_gib) << c.what;
  }
  auto p = parse_probe(body, "h");
  EXPECT_EQ(p->tools, "cmake version 3.25.1, ninja 1.11.1");
  EXPECT_EQ(p->missing, "");
  EXPECT_EQ(parse_probe(cases[2].output, "h")->missing, "unknown");

  auto bad = parse_probe("Linux\nx86_64\n", "me@h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unexpected probe output from me@h: \"Linux\\nx86_64\\n\"");
  EXPECT_FALSE(parse_probe("KILNET-PROBE-BEGIN\nos=Linux\n", "h"));
}

TEST(ProbeScript, RunsUnderShHere) {
  TmpDir t;
  auto out = kilnet::test::must("HOME=" + kilnet::test::quote(t.path().string()) + " sh -c " + kilnet::test::quote(probe_script()));
  auto p = parse_probe(out + "\n", "h");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->platform, "linux");
  EXPECT_EQ(p->home, t.path().string());
  EXPECT_GT(p->free_gib, 0.0);
  EXPECT_NE(p->git, "none");

  // A uname on the node's PATH that says more than one line.
  kilnet::test::write_script(t / "bin" / "uname", "#!/bin/sh\n/bin/uname \"$@\"\necho 'a second line'\n");
  out = kilnet::test::must("HOME=" + kilnet::test::quote(t.path().string()) + " PATH=" +
                           kilnet::test::quote((t / "bin").string() + ":/usr/bin:/bin") + " sh -c " +
                           kilnet::test::quote(probe_script()));
  auto two = parse_probe(out + "\n", "h");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->platform, "linux");
  EXPECT_EQ(two->arch, p->arch);
  EXPECT_EQ(two->home, t.path().string());
  EXPECT_EQ(two->git, p->git);
  EXPECT_EQ(two->tools, p->tools);
}

class Replace : public testing::Test {
 protected:
  TmpDir t;
  // Runs the replacement script with HOME=t, feeding it `sent` while it
  // expects `meant`; answers the exit code and the script's complaint.
  kilnet::test::ShOut run(const std::string& meant, const std::string& sent, bool executable) {
    kilnet::test::write_file(t / "sent", sent);
    const auto script = replace_script(".kilnet/bin/kilnet", ".kilnet/bin/.kilnet.new", meant.size(),
                                       proto::sha256_hex(meant), executable);
    return kilnet::test::sh("HOME=" + kilnet::test::quote(t.path().string()) + " sh -c " + kilnet::test::quote(script) + " < " +
                      kilnet::test::quote((t / "sent").string()));
  }
  std::string installed() { return read_file(t / ".kilnet" / "bin" / "kilnet"); }
};

TEST_F(Replace, OnlyAWholeWorkingFileReplacesTheOldOne) {
  const std::string old_bin = "#!/bin/sh\necho old\n";
  const std::string good = "#!/bin/sh\n[ \"$1\" = -V ] && echo kilnet 0.2.0\n";
  const std::string broken = "#!/bin/sh\nexit 3\n";
  struct Case {
    std::string name, meant, sent;
    std::string complaint;  // empty: replaced
  };
  const std::vector<Case> cases = {
      {"cut short", good, good.substr(0, 10), "received 10 of " + std::to_string(good.size()) + " bytes"},
      {"same size, other bytes", good, std::string(good.size(), 'x'), "the bytes received do not match"},
      {"does not run", broken, broken, "the new kilnet does not run here"},
      {"whole", good, good, ""},
  };
  for (const auto& c : cases) {
    kilnet::test::write_script(t / ".kilnet" / "bin" / "kilnet", old_bin);
    auto r = run(c.meant, c.sent, true);
    if (c.complaint.empty()) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.out;
      EXPECT_EQ(installed(), c.meant) << c.name;
      EXPECT_EQ(fs::status(t / ".kilnet" / "bin" / "kilnet").permissions() & fs::perms::all,
                static_cast<fs::perms>(0755));
    } else {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_NE(r.out.find(c.complaint), std::string::npos) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("/.kilnet/bin/kilnet is unchanged"), std::string::npos) << r.out;
      EXPECT_EQ(installed(), old_bin) << c.name;
    }
    // The scratch copy carries the shell's pid: none of any pid may stay.
    for (const auto& e : fs::directory_iterator(t / ".kilnet" / "bin"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kilnet.new")) << c.name << ": " << e.path();
  }
}

TEST_F(Replace, AConfigurationIsNotRunAndKeepsItsOwnerOnly) {
  fs::create_directories(t / ".kilnet" / "bin");
  auto r = run("[local]\nname = \"n\"\n", "[local]\nname = \"n\"\n", false);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(installed(), "[local]\nname = \"n\"\n");
  EXPECT_EQ(fs::status(t / ".kilnet" / "bin" / "kilnet").permissions() & fs::perms::all,
            static_cast<fs::perms>(0600));
}

TEST(PathScript, LinksKeepsAndLeaves) {
  TmpDir t;
  const fs::path h = t / "h";
  kilnet::test::write_script(h / ".kilnet" / "bin" / "kilnet", "#!/bin/sh\n");
  fs::create_directories(h / ".kilnet" / "state");
  kilnet::test::write_script(h / "bin" / "kilnet", "#!/bin/sh\necho old\n");
  fs::create_directories(h / ".local" / "bin" / "kilnet");  // a directory in the way
  fs::create_directories(h / ".cargo" / "bin");
  fs::create_symlink("/nowhere/kilnet", h / ".cargo" / "bin" / "kilnet");
  kilnet::test::write_script(t / "outside" / "kilnet", "#!/bin/sh\n");
  const std::string run = "env -i HOME=" + kilnet::test::quote(h.string()) + " SHELL=/bin/sh PATH=" +
                          kilnet::test::quote((t / "outside").string() + ":/usr/bin:/bin") + " sh -c " +
                          kilnet::test::quote(path_script());
  auto first = kilnet::test::must(run);
  EXPECT_EQ(first,
            "KILNET-LINKS-BEGIN\n"
            "left " + (t / "outside" / "kilnet").string() +
                ": outside the home directory, and a login shell's `kilnet` runs it\n"
                "left ~/.local/bin/kilnet: a directory\n"
                "linked ~/bin/kilnet to ~/.kilnet/bin/kilnet (was a file, kept as ~/bin/kilnet.before-install-node)\n"
                "linked ~/.cargo/bin/kilnet to ~/.kilnet/bin/kilnet (was a link to /nowhere/kilnet)");
  EXPECT_EQ(read_file(h / "bin" / "kilnet.before-install-node"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(fs::read_symlink(h / "bin" / "kilnet"), h / ".kilnet" / "bin" / "kilnet");
  auto second = kilnet::test::must(run);
  EXPECT_NE(second.find("~/bin/kilnet is already the installed kilnet\n~/.cargo/bin/kilnet is already the installed "
                        "kilnet"),
            std::string::npos)
      << second;
  EXPECT_TRUE(fs::is_empty(h / ".kilnet" / "state"));  // the login PATH file is gone
}

// A node's scripts through an ssh stand-in that runs them here, in the
// node's home, after writing its own pid down.
class RemoteSh : public testing::Test {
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
    transport::SshTransport tr("n1", "n1.lan", "kilnet");
    return remote_sh(tr, script, input, streamed, step);
  }
  static bool gone(pid_t pid) {
    return kilnet::test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  }
  pid_t pid_in(const std::string& file) { return std::stoi(read_file(t / file)); }
};

// A node that never answers, one that stops while it takes the input, one
// whose build prints and then stalls: each is given up after its step's
// silence, naming the node and the step, and nothing it started lives on.
TEST_F(RemoteSh, SilenceEndsTheStepAndEverythingItStarted) {
  using namespace std::chrono_literals;
  struct Case {
    std::string what, stand_in, script;
    bool streamed;
    std::optional<std::string> input;
  };
  const std::string sleeper = "sleep 600 & echo $! > " + kilnet::test::quote((t / "child.pid").string()) + "; wait";
  const std::vector<Case> cases = {
      {"the probe", sleeper, "", false, {}},
      {"the copy of this binary", "exec bash -c \"$last\"", "read -r x; " + sleeper, false,
       std::string(4 << 20, 'x')},
      {"the build", "exec bash -c \"$last\"", "echo compiling; " + sleeper, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(t / "child.pid", ec);
    stand_in(c.stand_in);
    auto r = run(c.script.empty() ? probe_script() : c.script, c.streamed, {c.what, 2s, c.streamed}, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "n1: nothing heard from " + c.what + " for 2s (ssh n1.lan); gave up on it");
    EXPECT_TRUE(gone(pid_in("ssh.pid")));
    ASSERT_TRUE(kilnet::test::eventually([&] { return fs::exists(t / "child.pid"); }));
    EXPECT_TRUE(gone(pid_in("child.pid")));
  }
}

// A node that floods: what is held stays bounded whatever it sends, a line
// without end is cut and marked, and the lines that count still arrive.
TEST_F(RemoteSh, AFloodIsHeldInBoundedPieces) {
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
    EXPECT_LE(r->size(), (size_t{1} << 20) + transport::MAX_LINE + 100);
    EXPECT_TRUE(r->ends_with("\n" + c.last_line + "\n")) << r->substr(r->size() - std::min<size_t>(r->size(), 200));
  }
  auto one = run("head -c 200000 /dev/zero | tr '\\0' x; echo", false, {"the probe", 60s});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, std::string(transport::MAX_LINE, 'x') + std::string(transport::LINE_CUT_MARK) + "\n");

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
TEST_F(RemoteSh, AFailureNamesTheNodeAndTheStep) {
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
TEST_F(RemoteSh, StreamedLinesAreEscaped) {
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
TEST(RemoteShOverSsh, AStalledBuildOnTheNodeEndsWithTheConnection) {
  using namespace std::chrono_literals;
  ::signal(SIGPIPE, SIG_IGN);
  TmpDir t;
  kilnet::test::SshNodes sshd(t.path(), 1);
  if (!sshd.skip.empty()) GTEST_SKIP() << sshd.skip;
  kilnet::test::EnvGuard ssh{{"KILNET_SSH", sshd.kilnet_ssh()}};
  transport::SshTransport tr("n1", "n1", "kilnet");
  const fs::path pid_file = t / "stalled.pid";
  auto r = remote_sh(tr,
                     hangup_watch() + "echo compiling\nsleep 600 & echo $! > " + kilnet::test::quote(pid_file.string()) +
                         "\nwait\n",
                     {}, true, {"the build", 3s, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "n1: nothing heard from the build for 3s (ssh n1); gave up on it");
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t stalled = std::stoi(read_file(pid_file));
  EXPECT_TRUE(kilnet::test::eventually([&] { return ::kill(stalled, 0) != 0 && errno == ESRCH; }));

  // A build that finishes leaves nothing behind either.
  auto ok = remote_sh(tr, hangup_watch() + "echo built\n", {}, true, {"the build", 60s, true});
  EXPECT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace kilnet::cli::install
