#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace jov::base {
namespace {

TEST(ReadCount, TakesAnOptionalPlusAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},  // callers trim
      {"1 ", std::nullopt},
      {"1ms", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const Case& c : cases) {
    auto n = read_count(c.text);
    if (c.value) {
      EXPECT_EQ(n, *c.value) << c.text;
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error(), "expected a non-negative integer, got " + jov::base::quoted(c.text));
    }
  }
}

// A lenient setting takes a positive count, trimmed; anything else it was
// given keeps the default, with a warning naming the variable, the value
// and the default; unset keeps it without a word.
TEST(ReadLenient, TakesPositiveCountsAndWarnsOfEveryOtherValue) {
  constexpr LenientSetting setting{"JOV_SOME_MS", 900'000};
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t value;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, 900'000, false},
      {" 1500 ", 1500, false},
      {"\t+250\n", 250, false},
      {"18446744073709551615", UINT64_MAX, false},
      {"\u00a07\u3000", 7, false},  // Unicode white space is trimmed too
      {"0", 900'000, true},
      {"+0", 900'000, true},
      {"-1", 900'000, true},
      {"abc", 900'000, true},
      {"10m", 900'000, true},
      {"1.5", 900'000, true},
      {"+", 900'000, true},
      {"", 900'000, true},
      {"   ", 900'000, true},
      {"18446744073709551616", 900'000, true},
      {"1\xff", 900'000, true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.raw ? jov::base::quoted(*c.raw) : "unset";
    const LenientValue read = read_lenient(setting, c.raw);
    EXPECT_EQ(read.value, c.value) << shown;
    ASSERT_EQ(read.warning.has_value(), c.warned) << shown;
    if (c.warned) {
      EXPECT_EQ(*read.warning, "JOV_SOME_MS: " + jov::base::quoted(jov::base::lossy_utf8(*c.raw)) +
                                   " is not a positive whole number; the default, 900000, is used");
    }
  }
}

}  // namespace
}  // namespace jov::base
