// `kilnet --install-node` towards another kind of machine, with an ssh
// stand-in that runs the node's scripts here under the node's own home and
// a uname that says the node is a Mac on Intel; and towards a real sshd node
// of this machine's kind: installs at once, and a node entry whose own
// `kilnet` names another program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/program.hpp"
#include "roads.hpp"
#include "support/gitrepo.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class InstallElsewhere : public ::testing::Test {
 protected:
  kilnet::test::TmpDir t;
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    kilnet::test::write_script(t / "fakebin" / "uname",
                         "#!/bin/sh\ncase \"$1\" in -s) echo Darwin;; -m) echo x86_64;; *) /bin/uname \"$@\";; esac\n");
    kilnet::test::write_script(t / "fakessh", "#!/bin/bash\nfor last; do :; done\nexport HOME=" +
                                            kilnet::test::quote((t / "node").string()) + " PATH=" +
                                            kilnet::test::quote((t / "fakebin").string()) +
                                            ":/usr/bin:/bin\nexec bash -c \"$last\"\n");
    fs::create_directories(t / "node");
    kilnet::test::write_file(t / "config.toml", "[[node]]\nname = \"mac\"\nssh = \"mac.lan\"\n");
  }
  Ran kilnet(std::vector<std::string> args) const {
    args.insert(args.begin(), KILNET_BIN);
    return run_program(args, {"PATH=/usr/bin:/bin", "HOME=" + (t / "home").string(),
                              "KILNET_CONFIG=" + (t / "config.toml").string(),
                              "KILNET_STATE_DIR=" + (t / "state").string(),
                              "KILNET_SSH=" + (t / "fakessh").string()});
  }
};

// Another kind of machine builds kilnet from source, and only from a kilnet
// source: any other project is refused before anything is sent.
TEST_F(InstallElsewhere, RefusesToBuildAnotherProjectAsKilnet) {
  kilnet::test::make_repo(t / "proj", {{"CMakeLists.txt", "project(other)\n"}, {"main.c", "int main(){}\n"}});
  Ran r = kilnet({"--install-node", "mac", "--source", (t / "proj").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kilnet: mac (mac.lan): macos x86_64, home " + (t / "node").string()), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("kilnet: " + (t / "proj").string() + " is not a kilnet source folder\n")) << r.err;
  EXPECT_FALSE(fs::exists(t / "node" / ".kilnet" / "src" / "kilnet.git"));
  EXPECT_FALSE(fs::exists(t / "node" / ".kilnet" / "bin" / "kilnet"));

  Ran nowhere = kilnet({"--install-node", "mac", "--source", (t / "nothing").string()});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("is not a git work tree"), std::string::npos) << nowhere.err;
}

// The node's bare repository keeps the whole history behind what is pushed,
// so a kilnet source whose commits hold a secret-looking file is refused
// before anything is sent, as any remote build's source would be.
TEST_F(InstallElsewhere, RefusesASourceWithCommittedSecrets) {
  kilnet::test::make_repo(t / "src", {{"CMakeLists.txt", "project(kilnet)\n"},
                                {"app/main.cpp", "int main(){}\n"},
                                {"deploy/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n"}});
  Ran r = kilnet({"--install-node", "mac", "--source", (t / "src").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to send"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("deploy/id_rsa"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("building kilnet"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t / "node" / ".kilnet" / "src" / "kilnet.git"));

  // A history without one goes out, uncommitted changes included.
  kilnet::test::make_repo(t / "clean", {{"CMakeLists.txt", "project(kilnet)\n"}, {"app/main.cpp", "int main(){}\n"}});
  kilnet::test::write_file(t / "clean" / "app" / "main.cpp", "int main(){return 0;}\n");
  Ran clean = kilnet({"--install-node", "mac", "--source", (t / "clean").string()});
  EXPECT_NE(clean.err.find("(with uncommitted changes)"), std::string::npos) << clean.err;
  EXPECT_TRUE(fs::exists(t / "node" / ".kilnet" / "src" / "kilnet.git" / "HEAD"));
}

class InstallOverSsh : public SshNodeTest {
 protected:
  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    configure("");
  }
  void configure(const std::string& extra) {
    kilnet::test::write_file(t / "config.toml", "[[node]]\nname = \"n1\"\nssh = \"n1\"\n" + extra);
  }
  std::vector<std::string> env(const std::string& state = "state") const {
    return SshNodeTest::env({"KILNET_STATE_DIR=" + (t / state).string()});
  }
  fs::path bin() const { return home() / ".kilnet" / "bin"; }
  // Scratch files an install left in the node's bin folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin(), ec))
      if (e.path().filename() != "kilnet") out.push_back(e.path().filename().string());
    return out;
  }
};

// Two installs of one node at once, from this machine (they take turns)
// and from two machines (separate state folders: each writes a scratch file
// of its own): both succeed, the installed program is whole, nothing is
// left behind, and no text shows an empty byte count.
TEST_F(InstallOverSsh, TwoInstallsAtOnceBothSucceed) {
  for (bool shared_state : {true, false}) {
    SCOPED_TRACE(shared_state ? "one requester" : "two requesters");
    const std::string tag = shared_state ? "a" : "b";
    Proc first = roads::start({KILNET_BIN, "--install-node", "n1"}, env("state"), t.path(),
                                                     t / ("out1" + tag), t / ("err1" + tag));
    Proc second =
        roads::start({KILNET_BIN, "--install-node", "n1"}, env(shared_state ? "state" : "state2"), t.path(),
                             t / ("out2" + tag), t / ("err2" + tag));
    EXPECT_EQ(first.wait(), 0) << kilnet::test::read_file(t / ("err1" + tag));
    EXPECT_EQ(second.wait(), 0) << kilnet::test::read_file(t / ("err2" + tag));
    for (const auto& e : {"err1", "err2"}) {
      const std::string err = kilnet::test::read_file(t / (e + tag));
      EXPECT_EQ(err.find("received  of"), std::string::npos) << err;
      EXPECT_NE(err.find("kilnet: n1 answers: "), std::string::npos) << err;
    }
    EXPECT_EQ(kilnet::test::read_file(bin() / "kilnet"), kilnet::test::read_file(KILNET_BIN));
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// From this machine, a second install waits for the one in progress and
// says so.
TEST_F(InstallOverSsh, ASecondInstallWaitsForTheFirst) {
  fs::create_directories(t / "state");
  // An install in progress holds the node's install lock.
  int held = ::open((t / "state" / "install-n1.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Proc k =
      roads::start({KILNET_BIN, "--install-node", "n1"}, env(), t.path(), t / "out", t / "err");
  EXPECT_TRUE(kilnet::test::eventually([&] {
    return kilnet::test::read_file(t / "err").find("kilnet: another install to n1 is running; waiting for it\n") !=
           std::string::npos;
  })) << kilnet::test::read_file(t / "err");
  EXPECT_FALSE(fs::exists(bin() / "kilnet"));  // nothing sent while it waits
  ::close(held);
  EXPECT_EQ(k.wait(), 0) << kilnet::test::read_file(t / "err");
  EXPECT_EQ(kilnet::test::read_file(bin() / "kilnet"), kilnet::test::read_file(KILNET_BIN));
}

// The program remote builds start on the node is the one installed: an
// entry whose own `kilnet` names another program fails the install with a
// text naming both, instead of checking that other program.
TEST_F(InstallOverSsh, AnEntryNamingAnotherProgramFails) {
  struct Case {
    std::string key;
    int code;
    std::string err;
  } cases[] = {
      {"kilnet = \"" KILNET_BIN "\"\n", 1,
       "kilnet: n1's entry names kilnet = \"" KILNET_BIN "\", which is \"" KILNET_BIN
       "\" on n1, not the kilnet installed at ~/.kilnet/bin/kilnet; builds on n1 would run that program: remove the "
       "kilnet key or point it at ~/.kilnet/bin/kilnet\n"},
      {"kilnet = \"~/no/such/kilnet\"\n", 1, "kilnet: n1's entry names kilnet = \"~/no/such/kilnet\", which is"},
      {"kilnet = \"~/.kilnet/bin/kilnet\"\n", 0, "kilnet: n1 answers: "},
      {"", 0, "kilnet: n1 answers: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    configure(c.key);
    Ran r = run_program({KILNET_BIN, "--install-node", "n1"}, env());
    EXPECT_EQ(r.status, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.code != 0) EXPECT_EQ(r.err.find("answers:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kilnet::test
