#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/env.hpp"

using kilnet::cli::env_u64;
using kilnet::config::fixed_env;

TEST(EnvU64, ReadsTrimmedUnsignedDecimalOrNothing) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"60", 60},
      {"+60", 60},
      {" \t60\n", 60},
      {"\u00a0 7 ", 7},  // Unicode white space trims too
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1m", std::nullopt},
      {"1 2", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["KILNET_TIMEOUT"] = *c.value;
    EXPECT_EQ(env_u64("KILNET_TIMEOUT", fixed_env(vars)), c.want) << c.value.value_or("(unset)");
  }
}
