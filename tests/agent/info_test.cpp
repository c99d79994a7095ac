// The probe answer (disk rule, tool versions and their time limit) and the
// artifact streaming that must keep to the size it announced.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/finish.hpp"
#include "agent/harness.hpp"
#include "agent/info.hpp"
#include "config/config.hpp"

namespace {

using namespace kilnet::test;
using namespace std::chrono_literals;
using kilnet::agent::low_disk;

TEST(LowDisk, WholeGibBelowTheMinimum) {
  struct Case {
    std::optional<double> free;
    std::optional<uint64_t> min;
    std::optional<std::string> want;
  } cases[] = {
      {19.9, 20, "low on disk: 19.9 GiB free, minimum 20 GiB"},
      {20.0, 20, std::nullopt},
      {20.7, 20, std::nullopt},
      {0.04, 1, "low on disk: 0.0 GiB free, minimum 1 GiB"},
      {19.9, std::nullopt, std::nullopt},  // no minimum: never low
      {std::nullopt, 20, std::nullopt},    // unknown free space: not low
      {0.0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(low_disk(c.free, c.min), c.want) << c.free.value_or(-1);
}

TEST(Toolchains, FirstTrimmedLineOfTheToolsThatAnswer) {
  Node node;
  node.tool("cargo", "printf '  cargo 1.2.3 (abc)\\r\\nmore\\n'");
  node.tool("rustc", "echo rustc 1.2.3 >&2; echo; echo late");  // first line empty
  node.tool("node", "echo v20.1.0");
  node.tool("zig", "[ \"$1\" = version ] && echo 0.13.0");
  node.tool("xcodebuild", "echo \"Xcode $1\"");
  auto cfg = kilnet::config::Config::load_from(node.config);
  ASSERT_TRUE(cfg) << cfg.error();
  auto tools = kilnet::agent::toolchains(*cfg, 10s);
  EXPECT_EQ(tools.at("cargo"), "cargo 1.2.3 (abc)");
  EXPECT_EQ(tools.count("rustc"), 0u);
  EXPECT_EQ(tools.at("node"), "v20.1.0");
  EXPECT_EQ(tools.at("zig"), "0.13.0");
  EXPECT_EQ(tools.at("xcodebuild"), "Xcode -version");
}

TEST(Toolchains, LocalEnvIsSetForTheProbes) {
  Node node;
  node.extra_local = "[local.env]\nFAKE_NODE_VERSION = \"v9.9.9\"\n";
  node.write_config();
  node.tool("node", "echo \"$FAKE_NODE_VERSION\"");
  auto cfg = kilnet::config::Config::load_from(node.config);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(kilnet::agent::toolchains(*cfg, 10s).at("node"), "v9.9.9");
}

// A tool that never answers costs the probe its time limit, once, and is
// left out; what it started dies with it.
TEST(Toolchains, AHangingToolIsKilledWithItsGroupAndLeftOut) {
  Node node;
  fs::path pidfile = node.root / "bg.pid";
  node.tool("zig", "sleep 1000 & echo $! > " + pidfile.string() + "; wait");
  node.tool("node", "sleep 1000");
  node.tool("cargo", "echo cargo 1");
  auto cfg = kilnet::config::Config::load_from(node.config);
  ASSERT_TRUE(cfg) << cfg.error();
  auto tools = kilnet::agent::toolchains(*cfg, 3s);  // room for the answering tool on a loaded machine
  EXPECT_EQ(tools.count("zig"), 0u);
  EXPECT_EQ(tools.count("node"), 0u);
  EXPECT_EQ(tools.at("cargo"), "cargo 1");
  ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
  pid_t bg = std::stoi(read_file(pidfile));
  EXPECT_TRUE(eventually([&] { return gone(bg); }));
}

TEST(NodeInfo, LowDiskStopsAcceptingJobs) {
  Node node;
  node.extra_local = "min_free_gib = 1000000000\nsigning = \"adhoc\"\n";
  node.write_config();
  auto cfg = kilnet::config::Config::load_from(node.config);
  ASSERT_TRUE(cfg) << cfg.error();
  ::setenv("KILNET_DATA_DIR", node.data.c_str(), 1);
  ::setenv("KILNET_STATE_DIR", node.state.c_str(), 1);
  ::setenv("KILNET_NO_DAEMON", "1", 1);
  auto info = kilnet::agent::node_info(*cfg, 5s);
  ::unsetenv("KILNET_DATA_DIR");
  ::unsetenv("KILNET_STATE_DIR");
  ::unsetenv("KILNET_NO_DAEMON");
  EXPECT_FALSE(info.accepting);
  ASSERT_TRUE(info.reason.has_value());
  EXPECT_TRUE(info.reason->starts_with("low on disk: ")) << *info.reason;
  EXPECT_TRUE(info.reason->ends_with(" GiB free, minimum 1000000000 GiB")) << *info.reason;
  EXPECT_EQ(info.min_free_gib, 1000000000u);
  EXPECT_EQ(info.signing, "adhoc");
}

}  // namespace

namespace {

// A fresh node has no data folder yet (and may name it relative to where
// the agent runs): the free space is that of the nearest folder above it.
TEST(FreeSpace, MeasuredAtTheNearestExistingFolder) {
  TmpDir dir;
  const auto here = fs::current_path();
  fs::current_path(dir.path());
  auto relative = kilnet::agent::free_gib_near("not-yet/data");
  auto absolute = kilnet::agent::free_gib_near(dir / "not-yet" / "data");
  fs::current_path(here);
  ASSERT_TRUE(relative.has_value());
  ASSERT_TRUE(absolute.has_value());
  EXPECT_GT(*absolute, 0.0);
}

}  // namespace

namespace {

// The announced size is what the requester counts on: a file that changed
// since it was hashed still comes as exactly that many bytes.
TEST(StreamFile, ExactlyTheAnnouncedBytes) {
  TmpDir dir;
  write_file(dir / "f", std::string(300000, 'x'));
  struct Case {
    uint64_t size;
    std::vector<size_t> frames;
  } cases[] = {{300000, {262144, 37856}}, {400000, {262144, 37856, 100000}}, {1000, {1000}}, {0, {}}};
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::string got;
    std::vector<size_t> frames;
    std::thread reader([&] {
      for (;;) {
        auto f = kilnet::proto::frame::read_frame(p[0]);
        if (!f || !*f) return;
        EXPECT_EQ((*f)->stream, 3);
        frames.push_back((*f)->bytes.size());
        got += (*f)->bytes;
      }
    });
    kilnet::agent::Writer w(p[1]);
    EXPECT_EQ(kilnet::agent::stream_file(w, dir / "f", c.size), std::nullopt);
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(frames, c.frames) << c.size;
    EXPECT_EQ(got.size(), c.size);
    EXPECT_EQ(got.find_first_not_of('x'), c.size > 300000 ? 300000 : std::string::npos);
    if (c.size > 300000) {
      EXPECT_EQ(got.find_first_not_of('\0', 300000), std::string::npos);
    }
  }
}

}  // namespace
