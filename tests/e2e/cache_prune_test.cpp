// `kilnet --cache-prune` run as a child: the line it prints for each case and
// what it leaves of the cache.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/tmpdir.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh scratch folder, and `prune` points HOME, the config file and the data and
// state folders into it, so the user's real cache is never touched.
class CachePrune : public ::testing::Test {
 protected:
  Ran prune(const std::string& config_text) {
    // The file is rewritten on every call, so each run of one test sees only the text passed to
    // it.
    std::ofstream(dir_ / "c.toml") << config_text;
    return run_program({KILNET_BIN, "--cache-prune"},
                       {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "KILNET_CONFIG=" + (dir_ / "c.toml").string(),
                        "KILNET_DATA_DIR=" + (dir_ / "data").string(),
                        "KILNET_STATE_DIR=" + (dir_ / "state").string()});
  }

  // A target folder holding one sparse file of `gib` GiB (no disk used).
  fs::path entry(const std::string& name, uint64_t gib) {
    fs::path d = dir_ / "data" / "cache" / name / "target-w0";
    fs::create_directories(d);
    std::ofstream(d / "big");
    // `gib << 30` gives bytes, so 3 becomes 3221225472; truncate grows the empty file into a
    // sparse one of that size.
    EXPECT_EQ(truncate((d / "big").c_str(), static_cast<off_t>(gib << 30)), 0);
    return d.parent_path();
  }

  TmpDir tmp_;
  // `tmp_` is declared first, so it is built before `dir_` reads its path.
  fs::path dir_ = tmp_.path();
};

TEST_F(CachePrune, EachCasePrintsItsOwnLineAndExitsZero) {
  entry("repo-a", 3);
  Ran none = prune("");
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("no cache budget is set"), std::string::npos) << none.out;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "cache" / "repo-a"));

  // The 4 GiB budget is above the 3 GiB entry, so nothing is removed.
  Ran within = prune("[local]\ncache_max_gib = 4\n");
  EXPECT_EQ(within.status, 0);
  EXPECT_NE(within.out.find("cache within budget"), std::string::npos) << within.out;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "cache" / "repo-a"));

  // The 1 GiB budget is below the 3 GiB entry, so the entry's target-w0 folder must go.
  Ran over = prune("[local]\ncache_max_gib = 1\n");
  EXPECT_EQ(over.status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "cache" / "repo-a" / "target-w0")) << over.out;
  EXPECT_NE(over.out.find("removed"), std::string::npos) << over.out;
  // This shows that the over-budget run printed its own line, not the within-budget one.
  EXPECT_NE(over.out, within.out);
}

}  // namespace
}  // namespace kilnet::test
