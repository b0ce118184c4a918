/*
 * Checks SplitChars, which receives text in pieces where a character outside the BMP may arrive as
 * two separately encoded UTF-16 halves in different pieces. join returns the part of each piece
 * that can go out as valid UTF-8: it holds a trailing high half until the next piece, joins it
 * with a following low half into one character, and turns any half without a partner into U+FFFD.
 * flush gives up a half still held as U+FFFD.
 */
#include "providers/split_chars.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace jov::providers {
namespace {

// One surrogate unit on its own, as base::append_surrogate encodes it; H and L below are built
// this way.
std::string half(char16_t unit) {
  std::string out;
  base::append_surrogate(out, unit);
  return out;
}

const std::string H = half(0xD83D);  // the first half of U+1F600
const std::string L = half(0xDE00);  // its second half
// The joined form the cases expect when H is followed by L.
const std::string kGrin = "\xF0\x9F\x98\x80";
const std::string kFffd = "\uFFFD";

// Pieces in, pieces out, then what the end of the stream flushes.
TEST(SplitChars, JoinsTheHalvesOfACharacterAcrossPiecesAndReplacesLoneOnes) {
  struct Case {
    const char* why;
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string flushed;
  };
  const Case cases[] = {
      {"plain pieces pass", {"ab", "c"}, {"ab", "c"}, ""},
      {"split between two pieces", {"J" + H, L + "K"}, {"J", kGrin + "K"}, ""},
      {"each half a piece of its own", {H, L}, {"", kGrin}, ""},
      {"an empty piece between the halves", {"a" + H, "", L}, {"a", "", kGrin}, ""},
      {"a held half whose partner does not come", {"a" + H, "b"}, {"a", kFffd + "b"}, ""},
      {"a high half that ends the stream", {"a" + H}, {"a"}, kFffd},
      {"a low half with nothing held", {L + "x"}, {kFffd + "x"}, ""},
      {"a piece that both completes and holds", {"a" + H, L + "b" + H, L}, {"a", kGrin + "b", kGrin}, ""},
      {"a low half and a high half alone", {H, L + H, L}, {"", kGrin, kGrin}, ""},
      {"two high halves", {H, H, L}, {"", kFffd, kGrin}, ""},
  };
  for (const Case& c : cases) {
    SplitChars chars;
    std::vector<std::string> out;
    // A piece that ends in a held half yields only what comes before it, so a piece that is
    // nothing but H yields "".
    for (const std::string& piece : c.in) out.push_back(chars.join(piece));
    EXPECT_EQ(out, c.out) << c.why;
    EXPECT_EQ(chars.flush(), c.flushed) << c.why;
    EXPECT_FALSE(chars.holding()) << c.why;
    // However the halves fall, no lone half reaches the output.
    for (const std::string& piece : out) EXPECT_TRUE(base::is_valid_utf8(piece)) << c.why;
  }
}

// A text of characters outside the BMP, cut at every UTF-16 boundary
// there is, comes back whole.
TEST(SplitChars, AReplyCutBetweenEveryPairOfHalvesComesBackWhole) {
  std::u32string text = U"a\U0001F600b\U0001F680\U00010348\U0001F600";
  std::string whole;
  std::vector<std::string> pieces(1);
  for (char32_t c : text) {
    if (c < 0x10000) {
      // The only BMP characters in this text are ASCII letters, so each is one byte.
      whole.push_back(static_cast<char>(c));
      pieces.back().push_back(static_cast<char>(c));
      continue;
    }
    // For U+1F600: 0x1F600 - 0x10000 = 0xF600; its top ten bits, 0x3D, give high 0xD83D and its
    // low ten bits, 0x200, give low 0xDE00, the H and L above.
    const auto high = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    const auto low = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    base::append_joined(whole, high, low);
    // The high half ends the current piece and the low half starts a new one, so each of the four
    // such characters adds one cut.
    base::append_surrogate(pieces.back(), high);
    pieces.emplace_back();
    base::append_surrogate(pieces.back(), low);
  }
  // One starting piece plus one for each character outside the BMP.
  ASSERT_EQ(pieces.size(), 5u);
  SplitChars chars;
  std::string joined;
  for (const std::string& piece : pieces) {
    std::string out = chars.join(piece);
    EXPECT_TRUE(base::is_valid_utf8(out));
    joined += out;
  }
  joined += chars.flush();
  EXPECT_EQ(joined, whole);
}

}  // namespace
}  // namespace jov::providers
