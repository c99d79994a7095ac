// A daemon driven through a mixed workload (builds that coalesce, failing
// builds, named locks, clients killed while queued and mid-build, malformed
// frames, status reports) and then stopped, by SIGTERM, SIGINT or a
// `shutdown` request: it ends with status 0. In a build with
// AddressSanitizer the daemon looks for leaks before it ends, so that a
// leak fails here.
#include "roads.hpp"

#include "support/program.hpp"
#include "slots/client.hpp"
#include "support/daemon_harness.hpp"

namespace kilnet::test::roads {
namespace {

namespace tdm = kilnet::proto::to_daemon;
using kilnet::test::daemon::RawClient;
using kilnet::test::daemon::raw_frame;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheck = true;
#else
constexpr bool kLeakCheck = false;
#endif

class DaemonLife : public Roads {
 protected:
  // The environment with some variables given other values.
  std::vector<std::string> env_with(bool daemon_road, const std::vector<std::string>& set) const {
    return with_env(env(daemon_road), set);
  }
  void start_checked_daemon() {
    ++daemons;
    daemon_proc = start({KILNET_BIN, "--serve"}, env_with(true, {"ASAN_OPTIONS=detect_leaks=1"}), tmp.path(),
                        tmp.path() / "daemon.out", daemon_err());
    ASSERT_TRUE(eventually([&] { return connectable(socket()); }, 20s)) << read_file(daemon_err());
  }
  fs::path socket() const { return state / "kilnet.sock"; }
  fs::path daemon_err() const { return tmp.path() / ("daemon.err." + std::to_string(daemons)); }
  Proc build(int n, const std::vector<std::string>& args, const std::vector<std::string>& set = {}) {
    std::vector<std::string> argv = {KILNET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv, env_with(true, set), tmp.path() / "w", out(n), err(n));
  }
  size_t queued() const {
    auto s = kilnet::slots::client::status_at(socket(), state);
    return s ? s->queued.size() : 0;
  }

  // Every kind of frame the daemon must refuse without harm.
  void malformed_frames() {
    std::string too_long = raw_frame(1, std::nullopt, "");
    const uint32_t n = kilnet::proto::MAX_FRAME + 1;
    for (int i = 0; i < 4; ++i) too_long[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    const std::vector<std::vector<std::string>> sessions = {
        {too_long.substr(0, 4)},
        {raw_frame(1, std::nullopt, "{\"t\":\"hello\",")},
        {raw_frame(1, std::nullopt, R"({"t":"launch","proto":1})")},
        {raw_frame(1, std::nullopt, R"({"t":"hello","proto":99,"pid":1})")},
        {raw_frame(9, std::nullopt, "x")},
        {raw_frame(2, 1, "output before any greeting")},
        {raw_frame(1, std::nullopt, R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c",)"
                                    R"("resources":[{"key":"cpu"}],"enqueued_at_ms":0})")},
        {raw_frame(1, std::nullopt, kilnet::proto::encode(tdm::Hello{kilnet::proto::DAEMON_PROTO, 1})),
         raw_frame(1, std::nullopt, R"({"t":"acquire","pid":1,"resources":"cpu"})")},
        {raw_frame(1, std::nullopt, "{\"t\":\"status\"}").substr(0, 7)},
    };
    for (const auto& frames : sessions) {
      RawClient c(socket());
      ASSERT_TRUE(c.ok());
      for (const auto& f : frames) c.write_bytes(f);
      (void)c.closed_within(2s);
    }
  }

  // Builds of every kind, with clients killed at the worst moments.
  void workload(int round) {
    int n = 100 * round;
    // Identical piped builds at once coalesce; a failing build passes its code on.
    {
      Proc a = build(++n, {"sh", "-c", "sleep 0.5; echo same"}, {"KILNET_COALESCE=1"});
      Proc b = build(++n, {"sh", "-c", "sleep 0.5; echo same"}, {"KILNET_COALESCE=1"});
      Proc f = build(++n, {"sh", "-c", "echo failing >&2; exit 3"});
      EXPECT_EQ(a.wait(), 0) << read_file(err(n - 2));
      EXPECT_EQ(b.wait(), 0) << read_file(err(n - 1));
      EXPECT_EQ(f.wait(), 3) << read_file(err(n));
      EXPECT_EQ(read_file(out(n - 2)), "same\n");
      EXPECT_EQ(read_file(out(n - 1)), "same\n");
    }
    // Named locks, each name once.
    for (int i = 0; i < 8; ++i) {
      Proc l = build(++n, {"--lock", "life" + std::to_string(round) + "-" + std::to_string(i), "true"});
      EXPECT_EQ(l.wait(), 0) << read_file(err(n));
    }
    // Both slots taken by long builds, a third client queued: the queued
    // one and one of the running ones are killed, the other is told to end.
    {
      Proc r1 = build(++n, {"b.sh", "cpu", "300"});
      Proc r2 = build(++n, {"b.sh", "cpu", "300"});
      ASSERT_TRUE(eventually([&] { return builds().size() == 2; })) << read_file(err(n));
      Proc w = build(++n, {"b.sh", "cpu", "0"});
      ASSERT_TRUE(eventually([&] { return queued() == 1; })) << read_file(err(n));
      ::kill(w.pid, SIGKILL);
      w.wait();
      ::kill(r1.pid, SIGKILL);
      r1.wait();
      ::kill(r2.pid, SIGTERM);
      r2.wait();
      EXPECT_TRUE(eventually([&] { return builds().empty(); }, 60s));
    }
    malformed_frames();
    kilnet::test::Ran s = kilnet::test::run_program({KILNET_BIN, "--status", "--local", "--json"}, env(true));
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("\"mode\":\"daemon\""), std::string::npos) << s.out;
  }

  // The daemon's end: status 0, and no leak reported.
  void expect_clean_end() {
    const int code = daemon_proc.wait();
    const std::string said = read_file(daemon_err());
    EXPECT_EQ(code, 0) << said;
    EXPECT_EQ(said.find("LeakSanitizer"), std::string::npos) << said;
    EXPECT_FALSE(connectable(socket()));
  }
};

TEST_F(DaemonLife, AMixedWorkloadLeavesNoLeakWhicheverWayTheDaemonIsStopped) {
  if (!kLeakCheck) std::fprintf(stderr, "(no leak check in this build: the daemon's clean end is checked)\n");
  enum class Stop { Term, Int, Request };
  int round = 0;
  for (Stop stop : {Stop::Term, Stop::Int, Stop::Request}) {
    SCOPED_TRACE(round);
    start_checked_daemon();
    workload(++round);
    if (stop == Stop::Request) {
      RawClient c(socket());
      ASSERT_TRUE(c.hello());
      c.send(tdm::Shutdown{});
    } else {
      ::kill(daemon_proc.pid, stop == Stop::Term ? SIGTERM : SIGINT);
    }
    expect_clean_end();
  }
}

}  // namespace
}  // namespace kilnet::test::roads
