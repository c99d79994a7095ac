// `kilnet --install-node` towards another kind of machine, with an ssh
// stand-in that runs the node's scripts here under the node's own home and
// a uname that says the node is a Mac on Intel.
#include <gtest/gtest.h>
#include <signal.h>

#include "proc.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

class InstallElsewhere : public ::testing::Test {
 protected:
  kntest::TmpDir t;
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    kntest::write_script(t / "fakebin" / "uname",
                         "#!/bin/sh\ncase \"$1\" in -s) echo Darwin;; -m) echo x86_64;; *) /bin/uname \"$@\";; esac\n");
    kntest::write_script(t / "fakessh", "#!/bin/bash\nfor last; do :; done\nexport HOME=" +
                                            kntest::quote((t / "node").string()) + " PATH=" +
                                            kntest::quote((t / "fakebin").string()) +
                                            ":/usr/bin:/bin\nexec bash -c \"$last\"\n");
    fs::create_directories(t / "node");
    kntest::write_file(t / "config.toml", "[[node]]\nname = \"mac\"\nssh = \"mac.lan\"\n");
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
  kntest::make_repo(t / "proj", {{"CMakeLists.txt", "project(other)\n"}, {"main.c", "int main(){}\n"}});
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
  kntest::make_repo(t / "src", {{"CMakeLists.txt", "project(kilnet)\n"},
                                {"app/main.cpp", "int main(){}\n"},
                                {"deploy/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n"}});
  Ran r = kilnet({"--install-node", "mac", "--source", (t / "src").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to send"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("deploy/id_rsa"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("building kilnet"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t / "node" / ".kilnet" / "src" / "kilnet.git"));

  // A history without one goes out, uncommitted changes included.
  kntest::make_repo(t / "clean", {{"CMakeLists.txt", "project(kilnet)\n"}, {"app/main.cpp", "int main(){}\n"}});
  kntest::write_file(t / "clean" / "app" / "main.cpp", "int main(){return 0;}\n");
  Ran clean = kilnet({"--install-node", "mac", "--source", (t / "clean").string()});
  EXPECT_NE(clean.err.find("(with uncommitted changes)"), std::string::npos) << clean.err;
  EXPECT_TRUE(fs::exists(t / "node" / ".kilnet" / "src" / "kilnet.git" / "HEAD"));
}

}  // namespace
}  // namespace kilnet::test
