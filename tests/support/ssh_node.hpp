#pragma once
// A test against real sshd nodes on 127.0.0.1 (see sshd.hpp): "n1".."n<count>"
// and the dead host "dead", reached by a kilnet of the test's own whose home,
// configuration (config.toml) and state live in the test's folder, with no
// daemon. Skips, with the reason, where sshd cannot run here.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/gitrepo.hpp"
#include "support/program.hpp"
#include "support/sshd.hpp"

namespace kilnet::test {

class SshNodeTest : public ::testing::Test {
 protected:
  explicit SshNodeTest(int nodes = 1) : count_(nodes) {}

  // A fixture that sets up more calls this first and stops when IsSkipped().
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    sshd = std::make_unique<SshNodes>(t.path(), count_);
    if (!sshd->skip.empty()) GTEST_SKIP() << sshd->skip;
  }

  // The home folder of node i (0 is n1).
  const fs::path& home(size_t i = 0) const { return sshd->nodes.at(i).home; }

  // kilnet's environment (see kilnet_env), some variables set (see with_env).
  std::vector<std::string> env(const std::vector<std::string>& set = {}) const {
    return kilnet_env(t.path(), sshd->kilnet_ssh(), set);
  }

  // kilnet run in `dir` (the test program's own folder when empty).
  Ran kilnet_in(const fs::path& dir, std::vector<std::string> args, const std::vector<std::string>& set = {}) const {
    return run_kilnet(dir, std::move(args), env(set));
  }

  TmpDir t;
  std::unique_ptr<SshNodes> sshd;

 private:
  int count_;
};

}  // namespace kilnet::test
