// What `kilnet --status` counts while real builds run on either road: the
// capacity the running builds were given, and one row per build whichever
// road it came by, its label apart from how it stands.
#include "roads.hpp"

#include <nlohmann/json.hpp>

#include "support/program.hpp"

namespace kilnet::test::roads {
namespace {

using kilnet::test::Ran;
using kilnet::test::run_program;

class StatusCounts : public Roads {
 protected:
  Ran status(bool daemon_road, bool json) const {
    std::vector<std::string> argv = {KILNET_BIN, "--status", "--local"};
    if (json) argv.push_back("--json");
    return run_program(argv, env(daemon_road));
  }
  nlohmann::json document(bool daemon_road) const {
    Ran r = status(daemon_road, true);
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc.is_discarded() ? nlohmann::json() : doc["nodes"][0]["status"];
  }
};

// Two builds started with KILNET_SLOTS=2 where one slot is configured run
// together, and the status says 2 of 2, not 2 of 1, on either road.
TEST_F(StatusCounts, BuildsGivenMoreSlotsShowTheCapacityTheyWereGiven) {
  config("[local]\nslots = 1\n");
  for (bool daemon_road : {true, false}) {
    SCOPED_TRACE(daemon_road ? "daemon" : "lock files");
    fs::remove(release_path());
    fs::remove(log_path());
    if (daemon_road) start_daemon();
    const std::string rel = release_path().string();
    Proc a = kilnet(1, daemon_road, {"b.sh", "cpu", "0", rel}, {"KILNET_SLOTS=2"});
    Proc b = kilnet(2, daemon_road, {"b.sh", "cpu", "0", rel}, {"KILNET_SLOTS=2"});
    ASSERT_TRUE(eventually([&] { return starts() == 2; })) << read_file(err(1)) << read_file(err(2));

    Ran text = status(daemon_road, false);
    EXPECT_TRUE(text.out.starts_with("slots: 2/2 busy\n")) << text.out;
    EXPECT_NE(text.out.find(daemon_road ? " · daemon · " : " · lockfile · "), std::string::npos) << text.out;
    const auto st = document(daemon_road);
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st["resources"][0].dump(), R"({"busy":2,"cap":2,"key":"cpu"})");

    write_file(release_path(), "");
    EXPECT_EQ(a.wait(), 0) << read_file(err(1));
    EXPECT_EQ(b.wait(), 0) << read_file(err(2));
    if (daemon_road) {
      ::kill(daemon_proc.pid, SIGTERM);
      daemon_proc.wait();
    }
  }
}

// A daemon client killed mid-build: while the daemon stops the build it
// left, the build is one row, this daemon's, whose label is the client's
// followed by "(stopping: its client is gone)", as its state says; its slot file, whose client is
// gone too, is not listed again as a lock-file client's.
TEST_F(StatusCounts, AKilledDaemonClientsBuildIsOneRow) {
  start_daemon();
  // The build ignores SIGTERM: it is being stopped for the whole grace.
  Proc a = kilnet(1, true, {"sh", "-c", "trap '' TERM; b.sh cpu 300"});
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << read_file(err(1));
  const pid_t client = a.pid;
  ::kill(client, SIGKILL);
  a.wait();

  nlohmann::json st;
  auto rows_of_client = [&](const nlohmann::json& s) {
    std::vector<nlohmann::json> rows;
    for (const char* list : {"running", "foreign", "queued"})
      for (const auto& j : s[list])
        if (j["pid"] == client) rows.push_back(j);
    return rows;
  };
  ASSERT_TRUE(eventually([&] {
    st = document(true);
    for (const auto& j : rows_of_client(st))
      if (j["state"] == "stopping: its client is gone") return true;
    return false;
  })) << st.dump() << read_file(tmp.path() / "daemon.err.1");
  const auto rows = rows_of_client(st);
  ASSERT_EQ(rows.size(), 1u) << st.dump();
  const std::string label = rows[0]["label"];
  // The label reads as scripts match it: the client's own, then how it stands, once.
  EXPECT_TRUE(label.ends_with(" (stopping: its client is gone)")) << label;
  EXPECT_EQ(label.find('('), label.rfind('(')) << label;
  EXPECT_EQ(st["resources"][0]["busy"], 1) << st.dump();
  // And it is stopped: nothing of it outlives the grace.
  EXPECT_TRUE(eventually([&] { return builds().empty(); }, 60s));
  EXPECT_TRUE(eventually([&] { return document(true)["foreign"].empty(); }, 30s));
}

}  // namespace
}  // namespace kilnet::test::roads
