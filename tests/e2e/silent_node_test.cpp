// Nodes that never answer: one whose ssh says nothing (the session's own
// limit), one whose agent greets and then falls silent (the report's one
// deadline). `--status` ends cleanly although the thread asking the second
// is still waiting, and the next `--status` within a minute asks neither.
#include <gtest/gtest.h>
#include <signal.h>

#include "proc.hpp"
#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::test {
namespace {

TEST(SilentNode, StatusGivesUpAtTheDeadlineAndRemembers) {
  ::signal(SIGPIPE, SIG_IGN);
  kntest::TmpDir t;
  kntest::write_script(t / "silentssh", kntest::fake_agent("for last; do host=$prev; prev=$last; done\n"
                                                          "[ \"$host\" = slow.lan ] && frame '" +
                                                          kntest::welcome_json() + "'\nexec sleep 30"));
  kntest::write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"mute\"\nssh = \"mute.lan\"\n"
                                        "[[node]]\nname = \"slow\"\nssh = \"slow.lan\"\n");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (t / "home").string(),
                                        "KILNET_CONFIG=" + (t / "config.toml").string(),
                                        "KILNET_STATE_DIR=" + (t / "state").string(), "KILNET_NO_DAEMON=1",
                                        "KILNET_SSH=" + (t / "silentssh").string()};
  Ran r = run_program({KILNET_BIN, "--status"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("mute (ssh mute.lan) · unreachable: mute: no answer within 3s (ssh mute.lan)\n"
                              "slow (ssh slow.lan) · unreachable: no answer within 3s\n"))
      << r.out;

  Ran again = run_program({KILNET_BIN, "--status"}, env);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("mute (ssh mute.lan) · unreachable: mute: no answer within 3s (ssh mute.lan) ("),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("slow (ssh slow.lan) · unreachable: no answer within 3s ("), std::string::npos)
      << again.out;
  EXPECT_TRUE(again.out.ends_with("s ago; retried after 60s)\n")) << again.out;
}

}  // namespace
}  // namespace kilnet::test
