#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace jov::base {
namespace {

TEST(ParsePositive, TakesOnlyPositiveDecimalCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"1", 1},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},  // callers trim
      {"1 ", std::nullopt},
      {"1ms", std::nullopt},
      {"1.5", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_positive(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace jov::base
