// A node reached through a ProxyCommand on a link that freezes, before the
// greeting or after it: `--status` gives up on it at its deadline, and the
// ssh it gave up on ends with its ProxyCommand instead of both running on
// after kilnet has gone.
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"
#include "support/program.hpp"
#include "support/relay.hpp"
#include "support/ssh_node.hpp"

namespace kilnet::test {
namespace {

class ProxiedNode : public SshNodeTest {
 protected:
  void SetUp() override {
    SshNodeTest::SetUp();
    if (IsSkipped()) return;
    relays = std::make_unique<Relays>(t.path(), *sshd);
    write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"r1\"\nssh = \"r1\"\nkilnet = \"" +
                                      (t / "agent").string() + "\"\n");
  }
  std::unique_ptr<Relays> relays;
};

TEST_F(ProxiedNode, StatusEndsTheSshItGaveUpOnAndItsProxyCommand) {
  struct Case {
    std::string what;
    bool frozen_first;
    std::string agent;
  };
  const std::string freeze = "touch " + quote((t / "relay" / "freeze").string());
  const std::vector<Case> cases = {
      {"frozen before the greeting", true, "exec cat >/dev/null"},
      // The welcome on its way, then nothing more either way: the status
      // question is still waiting when kilnet's deadline ends the report.
      {"frozen after the greeting", false,
       "frame '" + welcome_json() + "'\nsleep 0.3\n" + freeze + "\nexec cat >/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relays->clear("freeze");
    // Asked again although it failed a moment ago.
    fs::remove(t / "state" / "unreachable.json");
    if (c.frozen_first) relays->set("freeze");
    write_script(t / "agent", fake_agent(c.agent));
    const size_t before = relays->pids().size();
    Ran r = run_program({KILNET_BIN, "--status"}, kilnet_env(t.path(), relays->kilnet_ssh()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("r1 (ssh r1) \u00b7 unreachable: "), std::string::npos) << r.out;
    ASSERT_GT(relays->pids().size(), before);
    EXPECT_TRUE(eventually([&] {
      for (pid_t p : relays->pids())
        if (Relays::running(p)) return false;
      return true;
    }));
  }
}

}  // namespace
}  // namespace kilnet::test
