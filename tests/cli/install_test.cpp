// Node installation's scripts run here with sh: what the probe reads, and a
// replacement that never lets a cut or foreign file take the old one's place.
#include "cli/install.hpp"

#include <gtest/gtest.h>

#include "proto/hash.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::cli::install {
namespace {

using kilnet::test::read_file;
using kilnet::test::TmpDir;

TEST(ParseProbe, ReadsTheFindingsAfterTheLastMarker) {
  // The df line's fourth field is read as KiB: 5242880 / 1048576 gives the 5.0 GiB expected below.
  const std::string body = "KILNET-PROBE-BEGIN\nos=Linux\narch=x86_64\nhome=/home/b\ngit=/usr/bin/git\n"
                           "df=/dev/sda1 100 50 5242880 50% /\ntools=cmake version 3.25.1, ninja 1.11.1\nmissing=\n";
  struct Case {
    std::string what, output;
    std::string platform, arch, home, git;
    double free_gib;
  };
  // Lines ahead of the last marker are skipped and carriage returns are dropped. Darwin is read as
  // macos and any other system as other, and arm64 and amd64 become aarch64 and x86_64. A df with
  // a short line or no number in its fourth field gives 0.0 GiB. Fields are found by key, so an
  // extra line after os= or arch= shifts nothing.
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
  // tools and missing are taken word for word, and an empty missing stays empty.
  auto p = parse_probe(body, "h");
  EXPECT_EQ(p->tools, "cmake version 3.25.1, ninja 1.11.1");
  EXPECT_EQ(p->missing, "");
  EXPECT_EQ(parse_probe(cases[2].output, "h")->missing, "unknown");

  // Without the marker the error names the host and quotes the output with its newlines escaped.
  auto bad = parse_probe("Linux\nx86_64\n", "me@h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unexpected probe output from me@h: \"Linux\\nx86_64\\n\"");
  // A marker followed by only some of the keys is refused too.
  EXPECT_FALSE(parse_probe("KILNET-PROBE-BEGIN\nos=Linux\n", "h"));
}

TEST(ProbeScript, RunsUnderShHere) {
  TmpDir t;
  // The probe runs on this machine with HOME in a scratch directory; the checks below expect a
  // Linux host with git and free disk.
  auto out = kilnet::test::must("HOME=" + kilnet::test::quote(t.path().string()) + " sh -c " + kilnet::test::quote(probe_script()));
  auto p = parse_probe(out + "\n", "h");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->platform, "linux");
  EXPECT_EQ(p->home, t.path().string());
  EXPECT_GT(p->free_gib, 0.0);
  EXPECT_NE(p->git, "none");

  // A uname on the node's PATH that says more than one line.
  kilnet::test::write_script(t / "bin" / "uname", "#!/bin/sh\n/bin/uname \"$@\"\necho 'a second line'\n");
  // The wrapping uname comes first on PATH and adds a line after the real output, yet every field
  // must match the plain run.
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
  // t is the HOME directory the scripts run under.
  TmpDir t;
  // Runs the replacement script with HOME=t, feeding it `sent` while it
  // expects `meant`; answers the exit code and the script's complaint.
  kilnet::test::ShOut run(const std::string& meant, const std::string& sent, bool executable) {
    kilnet::test::write_file(t / "sent", sent);
    // The script is told the expected length and sha256 of meant, and whether to run the result
    // before keeping it.
    const auto script = replace_script(".kilnet/bin/kilnet", ".kilnet/bin/.kilnet.new", meant.size(),
                                       proto::sha256_hex(meant), executable);
    // The bytes from `sent` reach the script on its standard input.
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
  // good answers -V with a version line, while broken exits 3 whatever it is asked, so it fails
  // the run check even though its size and hash match.
  const std::vector<Case> cases = {
      {"cut short", good, good.substr(0, 10), "received 10 of " + std::to_string(good.size()) + " bytes"},
      {"same size, other bytes", good, std::string(good.size(), 'x'), "the bytes received do not match"},
      {"does not run", broken, broken, "the new kilnet does not run here"},
      {"whole", good, good, ""},
  };
  for (const auto& c : cases) {
    // The old file is rewritten each round, so every case starts from the same installed file.
    kilnet::test::write_script(t / ".kilnet" / "bin" / "kilnet", old_bin);
    auto r = run(c.meant, c.sent, true);
    if (c.complaint.empty()) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.out;
      EXPECT_EQ(installed(), c.meant) << c.name;
      // A replaced program ends up with mode 0755.
      EXPECT_EQ(fs::status(t / ".kilnet" / "bin" / "kilnet").permissions() & fs::perms::all,
                static_cast<fs::perms>(0755));
    } else {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_NE(r.out.find(c.complaint), std::string::npos) << c.name << ": " << r.out;
      // Every refusal also says the installed file is unchanged, and its bytes are still the old
      // ones.
      EXPECT_NE(r.out.find("/.kilnet/bin/kilnet is unchanged"), std::string::npos) << r.out;
      EXPECT_EQ(installed(), old_bin) << c.name;
    }
    // The scratch copy carries the shell's pid: none of any pid may stay.
    for (const auto& e : fs::directory_iterator(t / ".kilnet" / "bin"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kilnet.new")) << c.name << ": " << e.path();
  }
}

TEST_F(Replace, AConfigurationIsNotRunAndKeepsItsOwnerOnly) {
  // The directory is made because no earlier file exists here.
  fs::create_directories(t / ".kilnet" / "bin");
  // A file that is not executable is put in place without being run.
  auto r = run("[local]\nname = \"n\"\n", "[local]\nname = \"n\"\n", false);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(installed(), "[local]\nname = \"n\"\n");
  EXPECT_EQ(fs::status(t / ".kilnet" / "bin" / "kilnet").permissions() & fs::perms::all,
            static_cast<fs::perms>(0600));
}

TEST(PathScript, LinksKeepsAndLeaves) {
  TmpDir t;
  const fs::path h = t / "h";
  // The home holds an installed kilnet, a plain file at ~/bin/kilnet, a directory at
  // ~/.local/bin/kilnet and a dangling link at ~/.cargo/bin/kilnet, while one more kilnet lies
  // outside the home on PATH.
  kilnet::test::write_script(h / ".kilnet" / "bin" / "kilnet", "#!/bin/sh\n");
  fs::create_directories(h / ".kilnet" / "state");
  kilnet::test::write_script(h / "bin" / "kilnet", "#!/bin/sh\necho old\n");
  fs::create_directories(h / ".local" / "bin" / "kilnet");  // a directory in the way
  fs::create_directories(h / ".cargo" / "bin");
  fs::create_symlink("/nowhere/kilnet", h / ".cargo" / "bin" / "kilnet");
  kilnet::test::write_script(t / "outside" / "kilnet", "#!/bin/sh\n");
  // env -i leaves only HOME, SHELL and PATH, so the script sees no other variable.
  const std::string run = "env -i HOME=" + kilnet::test::quote(h.string()) + " SHELL=/bin/sh PATH=" +
                          kilnet::test::quote((t / "outside").string() + ":/usr/bin:/bin") + " sh -c " +
                          kilnet::test::quote(path_script());
  auto first = kilnet::test::must(run);
  // The file and the dangling link are replaced by links to the installed kilnet, the file being
  // kept under a new name; the directory and the outside copy are only reported.
  EXPECT_EQ(first,
            "KILNET-LINKS-BEGIN\n"
            "left " + (t / "outside" / "kilnet").string() +
                ": outside the home directory, and a login shell's `kilnet` runs it\n"
                "left ~/.local/bin/kilnet: a directory\n"
                "linked ~/bin/kilnet to ~/.kilnet/bin/kilnet (was a file, kept as ~/bin/kilnet.before-install-node)\n"
                "linked ~/.cargo/bin/kilnet to ~/.kilnet/bin/kilnet (was a link to /nowhere/kilnet)");
  EXPECT_EQ(read_file(h / "bin" / "kilnet.before-install-node"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(fs::read_symlink(h / "bin" / "kilnet"), h / ".kilnet" / "bin" / "kilnet");
  // A second run finds the links already in place and only says so.
  auto second = kilnet::test::must(run);
  EXPECT_NE(second.find("~/bin/kilnet is already the installed kilnet\n~/.cargo/bin/kilnet is already the installed "
                        "kilnet"),
            std::string::npos)
      << second;
  EXPECT_TRUE(fs::is_empty(h / ".kilnet" / "state"));  // the login PATH file is gone
}

}  // namespace
}  // namespace kilnet::cli::install
