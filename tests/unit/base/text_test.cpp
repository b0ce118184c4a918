/*
 * Pins down the UTF-8 text helpers with table-driven cases: counting, trimming, cutting and
 * truncating by whole code points, ASCII-only case folding, strict validation, lossy repair with
 * one U+FFFD per maximal subpart, single-character decoding, debug quoting, and the three-byte
 * encoding of lone surrogates. The view-returning functions are also checked to stay inside their
 * argument. Failure messages pass inputs through quoted() so ill-formed bytes print readably.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace jov::base {
namespace {

using namespace std::string_view_literals;

TEST(CharCount, CountsCodePointsNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t chars;
  };
  for (const Case& c :
       {Case{"", 0}, Case{"abc", 3}, Case{"h\u00e9llo", 5}, Case{"\u65e5\u672c\u8a9e", 3}, Case{"\U0001F600a", 2}}) {
    EXPECT_EQ(char_count(c.text), c.chars) << quoted(c.text);
  }
}

TEST(TrimUnicode, RemovesOnlyWhiteSpaceAtEitherEnd) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {" \t\r\n a b \n", "a b"},
      {"\v\fx\v\f", "x"},            // vertical tab, form feed
      {"\u00a0x\u00a0", "x"},        // no-break space
      {"\u3000x\u3000", "x"},        // ideographic space
      {"\u2028\u2029x\u2028", "x"},  // line and paragraph separators
      {"\u0085\u1680\u2003x\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},      // zero width space is not White_Space
      {"\ufeffx", "\ufeffx"},                  // nor is the byte order mark
      {"a\u00a0 \u3000b", "a\u00a0 \u3000b"},  // inner spaces stay
      {" \u00a0\u3000 ", ""},
      {"\u00a0\u65e5\u00a0", "\u65e5"},
      // Ill-formed bytes are not white space; a space right after them goes.
      {" \xe2\x80 ", "\xe2\x80"},
      {"x\xe2\x80\u2028", "x\xe2\x80"},          // a cut character, then U+2028
      {"\u2028\xa8x\xa8\u2028", "\xa8x\xa8"},     // stray continuation bytes
      {"\xf0\x9f\u3000", "\xf0\x9f"},             // a cut four-byte character
      {"x\xe2\x80\xa8\xa8", "x\xe2\x80\xa8\xa8"},  // U+2028 with an extra byte is no space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << quoted(c.in);
    // The view form agrees and points into its argument.
    const std::string_view view = trim_unicode_view(c.in);
    EXPECT_EQ(view, c.out) << quoted(c.in);
    // An empty result is exempt because an empty view's data pointer need not lie inside the input
    // at all.
    EXPECT_TRUE(view.empty() || (view.data() >= c.in.data() && view.data() + view.size() <= c.in.data() + c.in.size()));
  }
}

// Mixes one-, two-, three- and four-byte characters.
constexpr std::string_view kMixed = "a\u00e9\u65e5\U0001F600b\u00e9";

// Byte length a lead byte announces: below 0x80 one, below 0xE0 two, below 0xF0 three, else four.
// Continuation bytes would wrongly map to 2, so it is only applied where a valid prefix of the
// valid kMixed ends, which is always a character boundary.
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

TEST(CutAtCharBoundary, ReturnsLongestWholeCharacterPrefix) {
  // kMixed is 1+2+3+4+1+2 = 13 bytes; max runs to 14 so both the exact fit and a limit past the
  // end are covered.
  for (std::size_t max = 0; max <= kMixed.size() + 1; ++max) {
    const std::string_view cut = cut_at_char_boundary(kMixed, max);
    SCOPED_TRACE(max);
    EXPECT_EQ(cut.data(), kMixed.data());
    EXPECT_LE(cut.size(), max);
    EXPECT_TRUE(is_valid_utf8(cut));
    if (cut.size() < kMixed.size()) {
      // The next character would not have fitted.
      EXPECT_GT(cut.size() + sequence_length(kMixed[cut.size()]), max);
    }
  }
}

TEST(CutAtCharBoundary, Examples) {
  EXPECT_EQ(cut_at_char_boundary("abc", 0), "");
  // Each character here is three bytes, so a limit of 5 keeps only the first; at 3 the four-byte
  // character does not fit at all and the result is empty rather than a partial sequence.
  EXPECT_EQ(cut_at_char_boundary("\u65e5\u672c", 5), "\u65e5");
  EXPECT_EQ(cut_at_char_boundary("\U0001F600", 3), "");
  EXPECT_EQ(cut_at_char_boundary("\U0001F600", 4), "\U0001F600");
  EXPECT_EQ(cut_at_char_boundary("abc", 100), "abc");
}

TEST(TakeChars, TakesWholeCodePoints) {
  struct Case {
    std::size_t n;
    std::string_view out;
  };
  // Counts are code points of kMixed: 4 takes a, é, the CJK character and the four-byte one (10
  // bytes); 6 is the whole text and 100 simply stops at its end.
  for (const Case& c : {Case{0, ""}, Case{1, "a"}, Case{2, "a\u00e9"}, Case{4, "a\u00e9\u65e5\U0001F600"},
                        Case{6, kMixed}, Case{100, kMixed}}) {
    EXPECT_EQ(take_chars(kMixed, c.n), c.out) << c.n;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower('A'), 'a');
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('@'), '@');  // neighbours of 'A' and 'Z'
  EXPECT_EQ(ascii_lower('['), '[');
  // Only A-Z change; the two-byte Latin capitals pass through byte for byte.
  EXPECT_EQ(ascii_lowercase("HeLLo-World 42 \u00c4\u00d6"), "hello-world 42 \u00c4\u00d6");
}

TEST(AsciiCase, IEquals) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@[", "`{", false},          // differ only in bit 0x20 but are not letters
      {"\u00c4", "\u00e4", false},  // non-ASCII letters are not folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << quoted(c.a) << " vs " << quoted(c.b);
  }
}

TEST(IsValidUtf8, AcceptsWellFormedRejectsIllFormed) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Covers each way a sequence can be ill-formed: stray, truncated, overlong, surrogate and out of
  // range; the NUL case uses sv so it is one byte of input rather than an empty literal.
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"\0"sv, true},
      {"\u00e9\u65e5\U0001F600", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // stray continuation byte
      {"a\xC3", false},             // truncated two-byte sequence
      {"\xE6\x97", false},          // truncated three-byte sequence
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << quoted(c.text);
  }
}

// Hard inputs for the replacement rule: one U+FFFD per maximal subpart, the
// way the WHATWG Encoding standard and ICU decode (Unicode 15, table 3-8).
struct LossyCase {
  std::string_view in;
  std::string_view out;
  const char* why;
};
// Tracing one case: E0 80 AF yields three replacements because E0 only accepts A0..BF next, so E0
// alone is a subpart, then 80 and AF are each stray. The cut four-byte case followed by ASCII is
// split into two literals because a \x escape would otherwise swallow the following 'a' as a hex
// digit.
const LossyCase kLossyCases[] = {
    {"", "", "empty"},
    {"ok \u00e9\u65e5\U0001F600", "ok \u00e9\u65e5\U0001F600", "valid text is kept"},
    {"\xE2\x82", "\xEF\xBF\xBD", "a cut 3-byte sequence is one subpart"},
    {"a\xE2\x82z", "a\xEF\xBF\xBDz", "cut in the middle of a text"},
    {"\xF0\x9F\x98", "\xEF\xBF\xBD", "a cut 4-byte sequence"},
    {"\xF0\x9F\x98" "a", "\xEF\xBF\xBD" "a", "a cut 4-byte sequence, then ASCII"},
    {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "C0 never starts a character (overlong NUL)"},
    {"\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD", "C1 is overlong too"},
    {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "overlong 3-byte: E0 takes A0..BF only"},
    {"\xF0\x80\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "overlong 4-byte"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "a surrogate is three subparts"},
    {"\xED\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "the last surrogate"},
    {"\xED\x9F\xBF", "\xED\x9F\xBF", "U+D7FF just below the surrogates is valid"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "above U+10FFFF: four"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "U+10FFFF is valid"},
    {"\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "F5 never starts a character"},
    {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", "FE and FF are no UTF-8"},
    {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD", "stray continuation bytes, one each"},
    {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC", "a cut sequence, then a whole one"},
    {"\xF0\x9F\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9", "a cut sequence ends where a lead byte begins"},
    {"\xE2\x82\x41", "\xEF\xBF\xBD\x41", "ASCII after a cut sequence is kept"},
};

TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  for (const LossyCase& c : kLossyCases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.why << ": " << quoted(c.in);
    // The output is revalidated too, so every repair must produce well-formed UTF-8, not just
    // match the table.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in))) << c.why;
  }
}

TEST(DecodeChar, ReadsOneCharacterOrOneMaximalSubpart) {
  struct Case {
    std::string_view in;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  // size is how far a caller advances: a cut but otherwise valid prefix (E2 82) is taken whole,
  // while a lead byte whose next byte can never follow it (C0, ED then A0, F4 then 90) takes one
  // byte, matching the per-subpart rule of lossy_utf8. Empty input yields size 0, so a decoding
  // loop must stop on empty input, not on size.
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\u00e9x", U'\u00e9', 2, true},
      {"\u65e5", U'\u65e5', 3, true},
      {"\U0001F600", U'\U0001F600', 4, true},
      {"\xE2\x82", U'\uFFFD', 2, false},
      {"\xF0\x9F\x98", U'\uFFFD', 3, false},
      {"\xC0\x80", U'\uFFFD', 1, false},
      {"\xED\xA0\x80", U'\uFFFD', 1, false},
      {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},
      {"\x80", U'\uFFFD', 1, false},
      {"", U'\uFFFD', 0, false},
  };
  for (const Case& c : cases) {
    const DecodedChar d = decode_char(c.in);
    EXPECT_EQ(d.value, c.value) << quoted(c.in);
    EXPECT_EQ(d.size, c.size) << quoted(c.in);
    EXPECT_EQ(d.valid, c.valid) << quoted(c.in);
  }
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  // The ellipsis U+2026 is added only when characters were dropped: 600 e's become 512 plus the
  // ellipsis, exactly 512 stay untouched, n = 0 on a nonempty text gives the ellipsis alone, and
  // the empty text stays empty. Two é are 4 bytes but count as 2.
  const Case cases[] = {
      {std::string(600, 'e'), 512, std::string(512, 'e') + "\u2026"},
      {std::string(512, 'e'), 512, std::string(512, 'e')},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"abc", 0, "\u2026"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << quoted(c.in) << " " << c.n;
}

TEST(Quoted, EscapesControlsQuotesAndBackslashes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\t\r", R"("\t\r")"},
      {"a\0b"sv, R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f", R"("\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"a\u0085b", R"("a\u{85}b")"},
      {"\u0080\u009b[0m", R"("\u{80}\u{9b}[0m")"},
      {"\u00a0\u00c2", "\"\u00a0\u00c2\""},
      {"\xc2", "\"\xc2\""},
      {"\xc2\x41", "\"\xc2\x41\""},
      {"\u00e9\u65e5\U0001F600 ~", "\"\u00e9\u65e5\U0001F600 ~\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.in), c.out);
  }
}

// Halves of characters are kept as their three bytes: read back, joined,
// and replaced (all of them, or all but the edges that may belong to the
// texts around).
TEST(Surrogates, AreReadJoinedAndSettled) {
  // A surrogate is written as a generic three-byte sequence: 0xD83D splits into bits 1101, 100000,
  // 111101, giving ED A0 BD.
  std::string high;
  append_surrogate(high, 0xD83D);
  std::string low;
  append_surrogate(low, 0xDE00);
  EXPECT_EQ(high, "\xED\xA0\xBD");
  EXPECT_EQ(surrogate_at(high, 0), 0xD83D);
  EXPECT_EQ(surrogate_at("x" + low, 1), 0xDE00);
  // surrogate_at returns 0 when no surrogate starts at the offset: ED 9F BF is U+D7FF, and offset
  // 1 lands inside a sequence.
  EXPECT_EQ(surrogate_at("\xED\x9F\xBF", 0), 0);  // U+D7FF is a character
  EXPECT_EQ(surrogate_at(high, 1), 0);
  std::string joined;
  // Joining matches the UTF-16 rule 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00): D83D with
  // DE00 gives 0x1F600, and DBFF with DFFF gives 0x10FFFF, the last code point.
  append_joined(joined, 0xD83D, 0xDE00);
  EXPECT_EQ(joined, "\xF0\x9F\x98\x80");
  append_joined(joined, 0xDBFF, 0xDFFF);
  EXPECT_EQ(joined, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");

  struct Case {
    std::string in;
    bool keep_edges;
    std::string out;
  };
  // With keep_edges, only a low surrogate at the very start and a high one at the very end
  // survive; every other surrogate becomes U+FFFD, including an adjacent high-then-low pair inside
  // the text, which settle_surrogates does not join.
  const Case cases[] = {
      {"plain \xED\x9F\xBF", true, "plain \xED\x9F\xBF"},
      {low + "a" + high, true, low + "a" + high},
      {low + "a" + high, false, "\uFFFD" "a\uFFFD"},
      {high + "a" + low, true, "\uFFFD" "a\uFFFD"},  // edges of the wrong kind
      {"a" + high + low + "b", true, "a\uFFFD\uFFFD" "b"},
      {high, true, high},
      {low, true, low},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    settle_surrogates(s, c.keep_edges);
    EXPECT_EQ(s, c.out) << quoted(c.in) << " " << c.keep_edges;
  }
}

}  // namespace
}  // namespace jov::base
