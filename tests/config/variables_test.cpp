#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/variables.hpp"

using kilnet::config::env_u64;
using kilnet::config::fixed_env;

using Vars = std::map<std::string, std::string, std::less<>>;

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

// Every road reads KILNET_LOCK through one rule: set, not empty, valid
// UTF-8, and used exactly as written (blanks included).
TEST(LockName, CountsOnlyWhenSetNonEmptyAndUnicode) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"db", "db"}, {" db ", " db "}, {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    Vars vars;
    if (c.value) vars["KILNET_LOCK"] = *c.value;
    EXPECT_EQ(kilnet::config::lock_name(fixed_env(vars)), c.want) << c.value.value_or("(unset)");
  }
}

// A number that does not read takes the table's default, and only a set,
// non-blank value that does not read gets a note.
TEST(Numbers, UnreadableValueFallsBackAndIsNamed) {
  using kilnet::config::kWait;
  EXPECT_EQ(kilnet::config::number(kWait, fixed_env({})), 1800u);
  EXPECT_EQ(kilnet::config::number(kWait, fixed_env({{"KILNET_TIMEOUT", "soon"}})), 1800u);
  EXPECT_EQ(kilnet::config::number(kWait, fixed_env({{"KILNET_TIMEOUT", " 5 "}})), 5u);
  EXPECT_EQ(kilnet::config::number_note(kWait, "1800", fixed_env({{"KILNET_TIMEOUT", "soon"}})),
            "KILNET_TIMEOUT=soon is not a number of seconds; using 1800");
  EXPECT_EQ(kilnet::config::number_note(kWait, "1800", fixed_env({{"KILNET_TIMEOUT", " "}})), std::nullopt);
  EXPECT_EQ(kilnet::config::number_note(kWait, "1800", fixed_env({{"KILNET_TIMEOUT", "5"}})), std::nullopt);
}
