// Nodes that never answer: one whose ssh says nothing (the session's own
// limit), one whose agent greets and then falls silent (the report's one
// deadline). `--status` ends cleanly although the thread asking the second
// is still waiting, and the next `--status` within a minute asks neither.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/program.hpp"
#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::test {
namespace {

TEST(SilentNode, StatusGivesUpAtTheDeadlineAndRemembers) {
  ::signal(SIGPIPE, SIG_IGN);
  kilnet::test::TmpDir t;
  kilnet::test::write_script(t / "silentssh", kilnet::test::fake_agent("for last; do host=$prev; prev=$last; done\n"
                                                          "[ \"$host\" = slow.lan ] && frame '" +
                                                          kilnet::test::welcome_json() + "'\nexec sleep 30"));
  kilnet::test::write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"mute\"\nssh = \"mute.lan\"\n"
                                        "[[node]]\nname = \"slow\"\nssh = \"slow.lan\"\n");
  const std::vector<std::string> env = kilnet_env(t.path(), (t / "silentssh").string());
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

// A node whose ssh takes long to give up: the wait is said once while it
// lasts, with the connection's own limit. Within the next minute the roads
// that pick nodes themselves (`--node auto`) do not wait for it again and
// say how to try it at once, while a fan-out that names it tries it again
// with a short limit.
TEST(SilentNode, AFailedNodeIsWaitedForOncePerMinute) {
  ::signal(SIGPIPE, SIG_IGN);
  kilnet::test::TmpDir t;
  const std::string calls = (t / "calls").string();
  // The second call says nothing at all; the others fail after a while.
  kilnet::test::write_script(t / "latessh", "#!/bin/sh\necho \"$*\" >> " + kilnet::test::quote(calls) +
                                          "\n[ \"$(wc -l < " + kilnet::test::quote(calls) +
                                          ")\" = 2 ] && exec sleep 60\n"
                                          "sleep 5\necho 'ssh: connect to host late.lan port 22: Connection timed "
                                          "out' >&2\nexit 255\n");
  // This machine cannot build cargo here: --node auto has only late to ask.
  kilnet::test::write_file(t / "config.toml", "[local]\nname = \"box\"\n[[node]]\nname = \"box\"\ntags = [\"zig\"]\n"
                                        "[[node]]\nname = \"late\"\nssh = \"late.lan\"\ntags = [\"rust\"]\n");
  kilnet::test::make_repo(t / "repo", {{"a.txt", "a\n"}});
  auto kilnet = [&](std::vector<std::string> args) {
    return run_kilnet(t / "repo", std::move(args), kilnet_env(t.path(), (t / "latessh").string()));
  };
  auto asked = [&] {
    const std::string text = kilnet::test::read_file(calls);
    return std::count(text.begin(), text.end(), '\n');
  };

  Ran first = kilnet({"--nodes", "late", "--", "true"});
  EXPECT_EQ(first.status, 69) << first.err;
  EXPECT_EQ(asked(), 1);
  EXPECT_NE(first.err.find("[late] kilnet: late: no answer yet after 3s (ssh late.lan); waiting up to 60s "
                           "(ssh gives up connecting after 20s)\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.out.find("late  ERROR "), std::string::npos) << first.out;

  // Within the minute a fan-out naming it asks again, with a short limit.
  Ran all = kilnet({"--nodes", "all", "--", "true"});
  EXPECT_EQ(all.status, 69) << all.err;
  EXPECT_EQ(asked(), 2);
  EXPECT_NE(all.out.find("  unreachable (late: no answer within 5s (ssh late.lan))\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\nbox   ok  "), std::string::npos) << all.out;
  // --node auto does not wait for it, and says how to try it now.
  Ran chosen = kilnet({"--node", "auto", "cargo", "build"});
  EXPECT_EQ(chosen.status, 69) << chosen.err;
  EXPECT_NE(chosen.err.find("kilnet: no capable node is reachable (late: unreachable (late: no answer within 5s"),
            std::string::npos)
      << chosen.err;
  EXPECT_NE(chosen.err.find("not retried yet); --node late tries it now;"), std::string::npos) << chosen.err;
  EXPECT_EQ(asked(), 2);

  // --list-nodes asks every node whatever it remembers, and says the wait.
  Ran list = kilnet({"--list-nodes"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(asked(), 3);
  // (This machine's own answer is among them only on a machine too busy to give it in 3 s.)
  EXPECT_NE(list.err.find("kilnet: no answer yet from "), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("late after 3s; waiting up to 20s\n"), std::string::npos) << list.err;
}

}  // namespace
}  // namespace kilnet::test
