#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/service.hpp"
#include "support/envvar.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
namespace service = kilnet::cli::service;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using kilnet::test::EnvGuard;
using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;
using kilnet::test::write_script;

// Exit code from service::service, with everything it printed to stdout and stderr.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Capture starts on both streams before the call, and the Get calls end it; bin, when given, is
// passed through as the executable to install or print.
Outcome mode(const fs::path& state, std::string_view action, std::optional<std::string> bin = std::nullopt) {
  CaptureStdout();
  CaptureStderr();
  const int code = service::service(state, action, bin);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  return {code, out, err};
}

// A temporary home, state folder and a stand-in `launchctl` first on PATH
// that records every call ("arg|arg|…", one line each).
class Service : public ::testing::Test {
 protected:
  TmpDir tmp;
  fs::path root = tmp.path(), home = root / "home", state = root / "state", bin_dir = root / "bin",
           calls_file = root / "calls";
  std::optional<EnvGuard> env;
  // The launchd target for this user's agent; bootout, print and kickstart are expected to name
  // it.
  std::string target = "gui/" + std::to_string(::getuid()) + "/com.palix.kilnet";

  void SetUp() override {
    fs::create_directories(home);
    const std::string r = root.string();
    // Each call is logged as its arguments joined by '|'. bootout always fails with status 3, so
    // install and uninstall must go on past a failed bootout. bootstrap fails when fail-bootstrap
    // exists. print fails with 113 when not-loaded exists, and prints only a state when no-pid
    // exists. Otherwise print returns a block whose nested endpoints section has its own state
    // line.
    write_script(bin_dir / "launchctl",
                 "#!/bin/sh\n"
                 "cmd=$1\n"
                 "{ printf '%s' \"$1\"; shift; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> " +
                 r + "/calls\n"
                 "case $cmd in\n"
                 "  bootout) echo 'Boot-out failed: 3: No such process' >&2; exit 3 ;;\n"
                 "  bootstrap) if [ -e " + r + "/fail-bootstrap ]; then\n"
                 "      echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; fi ;;\n"
                 "  print)\n"
                 "    if [ -e " + r + "/not-loaded ]; then\n"
                 "      echo 'Could not find service \"com.palix.kilnet\" in domain for user gui: 0' >&2;"
                 " exit 113; fi\n"
                 "    if [ -e " + r + "/no-pid ]; then printf 'x = {\\n\\tstate = waiting\\n}\\n'; exit 0; fi\n"
                 "    printf 'x = {\\n\\tactive count = 1\\n\\tstate = running \\n\\tpid = 4242\\n"
                 "\\tendpoints = {\\n\\t\\tstate = active\\n\\t}\\n}\\n' ;;\n"
                 "esac\n"
                 "exit 0\n");
    // The guard is held in the fixture so that HOME and PATH stay set for the whole test.
    env.emplace();
    env->set("HOME", home.string());
    env->set("PATH", bin_dir.string() + ":/usr/bin:/bin");
  }

  // One entry per launchctl call, in the order the calls were made.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(calls_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path plist_file() { return home / "Library/LaunchAgents/com.palix.kilnet.plist"; }
  fs::path log_file() { return state / "daemon.log"; }
};

TEST_F(Service, InstallStatusRestartUninstall) {
  // No ~/.local/bin/kilnet: the agent runs this very executable.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_EQ(service::default_bin(), self);
  EXPECT_EQ(service::plist_path(), plist_file());

  auto r = mode(state, "install");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "installed " + plist_file().string() + " running " + self.string() + " --serve (log " +
                       log_file().string() + ")\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(state));
  // The file on disk must equal service::plist for the same executable and log path.
  EXPECT_EQ(read_file(plist_file()), service::plist(self, log_file()));
  const std::string domain = "gui/" + std::to_string(::getuid());
  EXPECT_EQ(calls(), (std::vector<std::string>{"bootout|" + target,
                                               "bootstrap|" + domain + "|" + plist_file().string()}));

  r = mode(state, "status");
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the top-level state and pid lines are reported; the nested endpoints state and the active
  // count are left out.
  EXPECT_EQ(r.out, "com.palix.kilnet: state = running pid = 4242\n");

  r = mode(state, "restart");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restarted com.palix.kilnet\n");

  // A second uninstall still calls bootout and finds no file, yet reports the same removal and
  // exits 0.
  for (int i = 0; i < 2; ++i) {  // the second time there is nothing to remove
    r = mode(state, "uninstall");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "removed " + plist_file().string() + "\n");
    EXPECT_FALSE(fs::exists(plist_file()));
  }
  // status maps to print, and restart to kickstart -k; each uninstall adds one bootout.
  EXPECT_EQ(calls(), (std::vector<std::string>{"bootout|" + target,
                                               "bootstrap|" + domain + "|" + plist_file().string(),
                                               "print|" + target, "kickstart|-k|" + target, "bootout|" + target,
                                               "bootout|" + target}));
}

// An executable at ~/.local/bin/kilnet takes priority over the running binary, and it is the path
// written into the property list.
TEST_F(Service, InstallPrefersTheUsersLocalBin) {
  const fs::path local = home / ".local/bin/kilnet";
  write_script(local, "#!/bin/sh\n");
  EXPECT_EQ(service::default_bin(), local);
  auto r = mode(state, "install");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(read_file(plist_file()).find("<string>" + local.string() + "</string>"), std::string::npos);
}

TEST_F(Service, StatusWithoutPidOrNotLoaded) {
  write_file(root / "no-pid", "");
  auto r = mode(state, "status");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "com.palix.kilnet: state = waiting\n");
  // perform returns the fields with a trailing space, which service strips before printing the
  // line.
  EXPECT_EQ(*service::perform(state, "status", std::nullopt), "com.palix.kilnet: state = waiting ");

  fs::remove(root / "no-pid");
  write_file(root / "not-loaded", "");
  r = mode(state, "status");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // A failing print makes status exit 1 and relay launchctl's stderr after a "kilnet: " prefix.
  EXPECT_EQ(r.err, "kilnet: Could not find service \"com.palix.kilnet\" in domain for user gui: 0\n");
}

// A failed bootstrap exits 1 with launchctl's message but leaves the written property list in
// place.
TEST_F(Service, FailedBootstrapLeavesThePropertyList) {
  write_file(root / "fail-bootstrap", "");
  auto r = mode(state, "install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kilnet: Bootstrap failed: 5: Input/output error\n");
  EXPECT_TRUE(fs::is_regular_file(plist_file()));
}

// print writes the property list to stdout only, with no launchctl call and no file. The folder
// name's &, < and > are escaped.
TEST_F(Service, PrintEscapesTheExecutableAndNeedsNoLaunchd) {
  const fs::path odd = root / "a&b <c>" / "kilnet";
  write_script(odd, "#!/bin/sh\n");
  auto r = mode(state, "print", odd.string());
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string esc_dir = root.string() + "/a&amp;b &lt;c&gt;/kilnet";
  EXPECT_EQ(r.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.palix.kilnet</string>\n"
            "  <key>ProgramArguments</key><array>\n"
            "    <string>" + esc_dir + "</string>\n"
            "    <string>--serve</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>ThrottleInterval</key><integer>5</integer>\n"
            "  <key>StandardOutPath</key><string>" + log_file().string() + "</string>\n"
            "  <key>StandardErrorPath</key><string>" + log_file().string() + "</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(plist_file()));
  // & is escaped even when it already begins an entity, and quotes are left as they are.
  EXPECT_EQ(service::xml("a&lt;\"'<>"), "a&amp;lt;\"'&lt;&gt;");
}

TEST_F(Service, BinIsMadeAbsoluteAndMustBeAnExecutableFile) {
  const fs::path rel = root / "rel";
  write_script(rel / "kilnet", "#!/bin/sh\n");
  write_file(rel / "plain", "data");
  const fs::path old_cwd = fs::current_path();
  // The working directory is restored before any ASSERT can return early, so a failure cannot
  // leave later tests in rel.
  fs::current_path(rel);
  // A relative bin is resolved against the working directory; the check below expects rel/kilnet
  // in the property list.
  auto ok = service::perform(state, "install", "kilnet");
  auto missing = mode(state, "install", "missing");
  auto plain = mode(state, "print", "plain");
  auto dir = mode(state, "install", ".");
  fs::current_path(old_cwd);

  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_NE(read_file(plist_file()).find("<string>" + (rel / "kilnet").string() + "</string>"), std::string::npos);

  fs::remove(plist_file());
  // Counted after the successful install, so the three failing calls must add no launchctl call.
  const size_t calls_before = calls().size();
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  // Three failures, three different reasons: a missing path gives the system error text, a plain
  // file gives "not executable", and a directory gives "not a regular file". All three are
  // reported as "cannot use … as the daemon's executable".
  EXPECT_EQ(missing.err,
            "kilnet: cannot use " + (rel / "missing").string() + " as the daemon's executable: No such file or directory\n");
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "kilnet: cannot use " + (rel / "plain").string() + " as the daemon's executable: not executable\n");
  EXPECT_EQ(dir.code, 1);
  EXPECT_EQ(dir.err, "kilnet: cannot use " + (rel / ".").string() + " as the daemon's executable: not a regular file\n");
  // Nothing was written and launchd was not asked.
  EXPECT_FALSE(fs::exists(plist_file()));
  EXPECT_EQ(calls().size(), calls_before);
}

// A file named Library makes folder creation fail with ENOTDIR; the empty call log shows the
// folder is made before launchctl is ever run.
TEST_F(Service, UnwritableLaunchAgentsFolder) {
  write_file(home / "Library", "a file where a folder belongs");
  auto r = mode(state, "install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kilnet: cannot create " + (home / "Library/LaunchAgents").string() + ": Not a directory\n");
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(Service, WithoutLaunchctlOnPath) {
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  // This guard replaces the fixture's PATH for the rest of the test, so launchctl cannot be found.
  EnvGuard path{{"PATH", empty.string()}};

  auto r = mode(state, "install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kilnet: cannot run \"launchctl\": No such file or directory\n");
  // The property list is written before launchctl is run, so the failed install leaves it behind.
  EXPECT_TRUE(fs::is_regular_file(plist_file()));  // nothing is rolled back

  for (const char* action : {"restart", "status"}) {
    r = mode(state, action);
    EXPECT_EQ(r.code, 1) << action;
    EXPECT_EQ(r.err, "kilnet: cannot run \"launchctl\": No such file or directory\n") << action;
  }
  // Uninstall still removes the file and exits 0 even though bootout could not be run.
  r = mode(state, "uninstall");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed " + plist_file().string() + "\n");
  EXPECT_FALSE(fs::exists(plist_file()));
}

TEST(ServiceRun, OutputsAndFailures) {
  struct Case {
    std::string script;
    std::optional<std::string> ok;
    std::string error;
  };
  // On success stdout comes first, then stderr ("o\ne"), with surrounding whitespace kept. A byte
  // that is not valid UTF-8 is replaced with the bytes the second case lists. On a non-zero exit
  // with output, the error is that output with trailing whitespace removed; leading spaces stay.
  // With no output, the error names the program and its status, or the signal that killed it.
  const std::vector<Case> cases = {
      {"printf e >&2; printf 'o\\n'", "o\ne", ""},
      {"printf '\\377x'", "\xEF\xBF\xBDx", ""},
      {"printf '  spaced  \\n'", "  spaced  \n", ""},
      {"echo out; echo '  bad thing  ' >&2; exit 3", std::nullopt, "out\n  bad thing"},
      {"exit 4", std::nullopt, "\"sh\" exited with status 4"},
      {"kill -9 $$", std::nullopt, "\"sh\" was killed by signal 9"},
  };
  for (const auto& c : cases) {
    auto r = service::run({"sh", {"-c", c.script}});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error();
      EXPECT_EQ(*r, *c.ok) << c.script;
    } else {
      ASSERT_FALSE(r.has_value()) << c.script;
      EXPECT_EQ(r.error(), c.error) << c.script;
    }
  }
  // A program that cannot be started gives an error with "cannot run" and the system error text,
  // not an exit status.
  auto missing = service::run({"/nonexistent/prog", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot run \"/nonexistent/prog\": No such file or directory");
}

TEST(ServiceRun, BothStreamsDrainWithoutDeadlock) {
  // A million bytes on each stream is far more than a pipe buffer holds. Reading one stream to its
  // end before the other would leave the child blocked writing, so both must be drained together.
  auto r = service::run({"sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 2000000u);
}

TEST(ServiceRun, ChildGetsDefaultSigpipeAndEmptyInput) {
  struct sigaction ign {}, old {};
  // The parent ignores SIGPIPE while these two children start; the old action is restored before
  // any assertion can return early.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // exec makes grep the process whose /proc/self/status is read, so the mask belongs to the child
  // itself.
  auto r = service::run({"sh", {"-c", "exec grep SigIgn /proc/self/status; "}});
  auto in = service::run({"sh", {"-c", "wc -c"}});
  ::sigaction(SIGPIPE, &old, nullptr);

  ASSERT_TRUE(r.has_value()) << r.error();
  // The SigIgn field is a hex mask after the colon, and bit SIGPIPE-1 set would mean the child
  // inherited the ignore.
  const auto mask = std::stoull(r->substr(r->find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *r;
  ASSERT_TRUE(in.has_value()) << in.error();
  // wc -c counting 0 bytes shows the child's stdin is empty at once, not inherited from the test.
  EXPECT_EQ(*in, "0\n");
}

}  // namespace
