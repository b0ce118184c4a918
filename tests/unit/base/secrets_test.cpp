/*
 * Checks the secrets helpers against fixed vectors and statistical properties: both Base64
 * alphabets in each direction, strict refusal of malformed Base64, SHA-256 in raw and hex form, an
 * equality check over full contents and length, and the random sources.
 */
#include "base/secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace jov::base {
namespace {

using namespace std::string_view_literals;

// One vector: raw bytes, their padded standard form and their unpadded URL-safe form, which is the
// standard form with '=' dropped and '+' and '/' swapped for '-' and '_'.
struct Base64Case {
  std::string_view bytes;
  std::string_view std_form;
  std::string_view url_form;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific digits.
constexpr Base64Case kBase64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\0\0\0"sv, "AAAA", "AAAA"},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const Base64Case& c : kBase64Cases) {
    SCOPED_TRACE(c.std_form);
    EXPECT_EQ(base64_std(c.bytes), c.std_form);
    EXPECT_EQ(base64url_nopad(c.bytes), c.url_form);
    EXPECT_EQ(base64_std_decode(c.std_form), std::string(c.bytes));
    EXPECT_EQ(base64url_nopad_decode(c.url_form), std::string(c.bytes));
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  // Lengths 0 to 40 cover every remainder mod 3, so each padding case (none, one '=', two '=') is
  // exercised in both alphabets.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string bytes = random_bytes(n);
    EXPECT_EQ(base64_std_decode(base64_std(bytes)), bytes);
    EXPECT_EQ(base64url_nopad_decode(base64url_nopad(bytes)), bytes);
  }
}

TEST(Base64, StdDecodeRejectsMalformed) {
  // Refused in turn: missing, short and extra padding, nonzero unused bits in the last digit,
  // URL-only digits, surrounding whitespace, padding before data, a lone digit, and characters
  // outside the alphabet.
  for (std::string_view text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9-", "Zm9_", "Zm9v\n", " Zm9v", "Zm=9", "Z", "@@@@"}) {
    EXPECT_EQ(base64_std_decode(text), std::nullopt) << text;
  }
}

TEST(Base64, UrlDecodeRejectsMalformed) {
  for (std::string_view text : {"Zg==", "Zm8=", "Zh", "Zm9+", "Zm9/", "Z", "Zm9v ", "Zm9v\n"}) {
    EXPECT_EQ(base64url_nopad_decode(text), std::nullopt) << text;
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string raw = sha256("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(raw.substr(0, 3), "\xba\x78\x16");
  // The tail holds a NUL, so the sv suffix keeps all three bytes; a plain literal would compare as
  // an empty string.
  EXPECT_EQ(raw.substr(29), "\x00\x15\xad"sv);
}

TEST(ConstantTimeEqual, ComparesWholeContentsAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last case needs its sv suffixes: plain literals would stop at the NUL, leaving both sides
  // "ab" and therefore equal.
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"Token", "token", false},
      {"tok", "token", false},
      {"token", "tok", false},
      {"", "x", false},
      {"ab\0x"sv, "ab\0y"sv, false},  // differ after a NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Random, BytesHaveRequestedLengthAndVary) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(1).size(), 1u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two independent 32-byte draws collide only with chance 2^-256 if the source is uniform.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Random, U64FillsAllBits) {
  std::uint64_t any_set = 0;
  std::uint64_t all_set = ~std::uint64_t{0};
  // Over 128 draws every bit must be seen both set (the OR) and clear (the AND); a uniform bit
  // stays fixed across all draws with chance 2^-127.
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t v = random_u64();
    any_set |= v;
    all_set &= v;
  }
  EXPECT_EQ(any_set, ~std::uint64_t{0});
  EXPECT_EQ(all_set, 0u);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t v = random_below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  // Missing one given value in 1000 draws has chance (9/10)^1000, about e^-105, so a full set of
  // ten is expected.
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace jov::base
