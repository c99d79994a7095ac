// Job ids: unique, sortable by time, carrying the pid.
#include "config/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "util/text.hpp"
#include "util/time.hpp"

namespace util = kilnet::util;
namespace config = kilnet::config;

namespace {

uint64_t from_base36(const std::string& s) {
  uint64_t v = 0;
  for (char c : s) v = v * 36 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

}  // namespace

TEST(JobId, ShapeTimeAndPid) {
  uint64_t before = util::now_ms();
  std::string id = config::new_job_id();
  uint64_t after = util::now_ms();
  ASSERT_EQ(id[0], 'k') << id;
  size_t d1 = id.find('-'), d2 = id.find('-', d1 + 1);
  ASSERT_NE(d2, std::string::npos) << id;
  std::string time = id.substr(1, d1 - 1), pid = id.substr(d1 + 1, d2 - d1 - 1), hex = id.substr(d2 + 1);
  EXPECT_EQ(time.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
  EXPECT_EQ(hex.size(), 4u) << id;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_LE(id.size(), 30u);
  EXPECT_TRUE(util::valid_id(id));
  uint64_t ms = from_base36(time);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(pid, std::to_string(::getpid()));
}

TEST(JobId, DigitsVaryWithinOneMillisecond) {
  // Many ids made back to back share their time part; the counter makes
  // their digests differ, so the last four digits are not all alike.
  std::map<std::string, std::set<std::string>> by_prefix;
  for (int i = 0; i < 2000; ++i) {
    std::string id = config::new_job_id();
    by_prefix[id.substr(0, id.size() - 4)].insert(id.substr(id.size() - 4));
  }
  size_t best = 0;
  for (auto& [p, s] : by_prefix) best = std::max(best, s.size());
  EXPECT_GT(best, 1u);
}

