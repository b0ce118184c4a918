#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace jov::base {
namespace {

// The count, or the error's text.
std::string number_shown(const std::expected<std::uint64_t, std::string>& read) {
  return read ? std::to_string(*read) : "error: " + read.error();
}

// One optional "+", then digits, within the limit; otherwise what the text
// says is the error: no count at all, or a count past the limit, which is
// named.
TEST(ReadCount, TakesOnePlusAndDigitsAndNamesTheLimitOfOneTooLarge) {
  const std::string not_a_count = "expected a non-negative integer, got ";
  struct Case {
    std::string_view text;
    std::uint64_t most;
    std::expected<std::uint64_t, std::string> want;
  };
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"1", UINT64_MAX, 1},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"+42", UINT64_MAX, 42},
      {"+0", UINT64_MAX, 0},
      {"+18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"65535", 65535, 65535},
      {"+65535", 65535, 65535},
      {"65536", 65535, std::unexpected("too large: at most 65535, got \"65536\"")},
      {"+65536", 65535, std::unexpected("too large: at most 65535, got \"+65536\"")},
      {"18446744073709551616", UINT64_MAX,
       std::unexpected("too large: at most 18446744073709551615, got \"18446744073709551616\"")},
      {"+99999999999999999999", UINT64_MAX,
       std::unexpected("too large: at most 18446744073709551615, got \"+99999999999999999999\"")},
      {"", UINT64_MAX, std::unexpected(not_a_count + "\"\"")},
      {"+", UINT64_MAX, std::unexpected(not_a_count + "\"+\"")},
      {"-", UINT64_MAX, std::unexpected(not_a_count + "\"-\"")},
      {"-0", UINT64_MAX, std::unexpected(not_a_count + "\"-0\"")},
      {"-1", UINT64_MAX, std::unexpected(not_a_count + "\"-1\"")},
      {"++1", UINT64_MAX, std::unexpected(not_a_count + "\"++1\"")},
      {"+-1", UINT64_MAX, std::unexpected(not_a_count + "\"+-1\"")},
      {"1+", UINT64_MAX, std::unexpected(not_a_count + "\"1+\"")},
      {" 1", UINT64_MAX, std::unexpected(not_a_count + "\" 1\"")},  // callers trim
      {"+ 1", UINT64_MAX, std::unexpected(not_a_count + "\"+ 1\"")},
      {"1 ", UINT64_MAX, std::unexpected(not_a_count + "\"1 \"")},
      {"1ms", UINT64_MAX, std::unexpected(not_a_count + "\"1ms\"")},
      {"1e3", UINT64_MAX, std::unexpected(not_a_count + "\"1e3\"")},
      {"0x10", UINT64_MAX, std::unexpected(not_a_count + "\"0x10\"")},
      {"1.5", UINT64_MAX, std::unexpected(not_a_count + "\"1.5\"")},
      {"\xd9\xa1", UINT64_MAX, std::unexpected(not_a_count + jov::base::quoted("\xd9\xa1"))},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_shown(read_count(c.text, c.most)), number_shown(c.want)) << c.text << " of at most " << c.most;
    // The same reader, without the words: taken or not, and why.
    const auto parsed = parse_count(c.text, c.most);
    ASSERT_EQ(parsed.has_value(), c.want.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else {
      EXPECT_EQ(parsed.error() == CountFault::too_large, c.want.error().starts_with("too large")) << c.text;
    }
  }
}

// A lenient setting takes a positive count, trimmed, with one optional "+";
// anything else it was given keeps the default, with a warning naming the
// variable, the value, why, and the default; unset keeps it without a word.
TEST(ReadLenient, TakesPositiveCountsAndWarnsOfEveryOtherValue) {
  constexpr LenientSetting setting{"JOV_SOME_MS", 900'000};
  const std::optional<std::string> taken;
  const std::optional<std::string> not_a_count = "is not a positive whole number";
  const std::optional<std::string> too_large = "is too large: at most 18446744073709551615";
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t value;
    std::optional<std::string> why;  // of the warning
  };
  const Case cases[] = {
      {std::nullopt, 900'000, taken},
      {" 1500 ", 1500, taken},
      {"\t+250\n", 250, taken},
      {"18446744073709551615", UINT64_MAX, taken},
      {"\u00a07\u3000", 7, taken},  // Unicode white space is trimmed too
      {"0", 900'000, not_a_count},
      {"+0", 900'000, not_a_count},
      {"-1", 900'000, not_a_count},
      {"++1", 900'000, not_a_count},
      {"abc", 900'000, not_a_count},
      {"10m", 900'000, not_a_count},
      {"1.5", 900'000, not_a_count},
      {"+", 900'000, not_a_count},
      {"", 900'000, not_a_count},
      {"   ", 900'000, not_a_count},
      {"1\xff", 900'000, not_a_count},
      {"18446744073709551616", 900'000, too_large},
      {" +99999999999999999999 ", 900'000, too_large},
  };
  for (const Case& c : cases) {
    const std::string shown = c.raw ? jov::base::quoted(*c.raw) : "unset";
    const LenientValue read = read_lenient(setting, c.raw);
    EXPECT_EQ(read.value, c.value) << shown;
    ASSERT_EQ(read.warning.has_value(), c.why.has_value()) << shown;
    if (c.why) {
      EXPECT_EQ(*read.warning, "JOV_SOME_MS: " + jov::base::quoted(jov::base::lossy_utf8(*c.raw)) + " " + *c.why +
                                   "; the default, 900000, is used");
    }
  }
}

}  // namespace
}  // namespace jov::base
