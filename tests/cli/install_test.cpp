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

TEST(ParseProbe, ReadsTheLinesAfterTheLastMarker) {
  const std::string body = "KILNET-PROBE-BEGIN\nLinux\nx86_64\n/home/b\n/usr/bin/git\n"
                           "/dev/sda1 100 50 5242880 50% /\ncmake version 3.25.1, ninja 1.11.1\nmissing:\n";
  struct Case {
    std::string output;
    std::string platform, arch, home;
    double free_gib;
  };
  const std::vector<Case> cases = {
      {body, "linux", "x86_64", "/home/b", 5.0},
      // A login shell that greets, even with a line that looks like ours.
      {"Welcome!\nLast login: today\nKILNET-PROBE-BEGIN\n" + body, "linux", "x86_64", "/home/b", 5.0},
      {"KILNET-PROBE-BEGIN\r\nDarwin\r\narm64\r\n/Users/b\r\nnone\r\nfs 1 2 x 4 /\r\nnone\r\nmissing: unknown\r\n",
       "macos", "aarch64", "/Users/b", 0.0},
      {"KILNET-PROBE-BEGIN\nFreeBSD\namd64\n/home/c\n/usr/local/bin/git\nshort\nnone\nmissing: unknown\n", "other",
       "x86_64", "/home/c", 0.0},
  };
  for (const auto& c : cases) {
    auto p = parse_probe(c.output, "h");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->platform, c.platform);
    EXPECT_EQ(p->arch, c.arch);
    EXPECT_EQ(p->home, c.home);
    EXPECT_DOUBLE_EQ(p->free_gib, c.free_gib);
  }
  auto p = parse_probe(body, "h");
  EXPECT_EQ(p->git, "/usr/bin/git");
  EXPECT_EQ(p->tools, "cmake version 3.25.1, ninja 1.11.1");
  EXPECT_EQ(p->missing, "");
  EXPECT_EQ(parse_probe(cases[2].output, "h")->missing, "unknown");

  auto bad = parse_probe("Linux\nx86_64\n", "me@h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unexpected probe output from me@h: \"Linux\\nx86_64\\n\"");
  EXPECT_FALSE(parse_probe("KILNET-PROBE-BEGIN\nLinux\n", "h"));
}

TEST(ProbeScript, RunsUnderShHere) {
  TmpDir t;
  auto out = kilnet::test::must("HOME=" + kilnet::test::quote(t.path().string()) + " sh -c " + kilnet::test::quote(probe_script()));
  auto p = parse_probe(out + "\n", "h");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->platform, "linux");
  EXPECT_EQ(p->home, t.path().string());
  EXPECT_GT(p->free_gib, 0.0);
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

}  // namespace
}  // namespace kilnet::cli::install
