/*
 * Checks the JSON writer by comparing to_text output against exact expected strings. It covers
 * record field rules, tagged variants, flattened fields, map key order, string escaping, path
 * checks, pretty printing and a parse-then-write round trip. The escaping test also checks
 * detail::escaped_size_bound. The bound must never be smaller than the output, and it must equal
 * the output size when the input is valid UTF-8.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include "fixtures.h"

namespace jov::json::testing {
namespace {

TEST(Write, RecordsFollowTheirRules) {
  // Both note and tags start empty. The expected text still writes the unset note as null but
  // leaves the empty tags list out entirely, so these two kinds of emptiness follow different
  // rules.
  Sample s{"a", std::nullopt, 1, {}};
  EXPECT_EQ(to_text(s), R"({"name":"a","note":null,"count":1})");
  s.note = "n";
  s.tags = {"x", "y"};
  EXPECT_EQ(to_text(s), R"({"name":"a","note":"n","count":1,"tags":["x","y"]})");
}

TEST(Write, TaggedValuesAreFlatWithTheTagFirst) {
  // Each variant is written as one flat object whose first key is "type", followed by its own
  // fields. A field-less variant such as Blank yields only the tag, and the empty third member
  // does not appear in the expected text.
  Holder h{Square{2, "l"}, {Blank{}, Circle{1, Color::green}}, {}};
  EXPECT_EQ(to_text(h), R"({"figure":{"type":"square","side":2,"label":"l"},"items":[{"type":"blank"},)"
                        R"({"type":"circle","radius":1,"color":"green"}]})");
}

TEST(Write, WriteOnlyAndFlattenedFields) {
  // Stamp's id and hits are expected at the top level rather than nested. The optional note is
  // left out while unset, and it shows up between hits and count once it is set.
  Report x{"r", 12, Stamp{"s1", 2}, std::nullopt, 3};
  EXPECT_EQ(to_text(x), R"({"name":"r","size":12,"id":"s1","hits":2,"count":3})");
  x.note = "n";
  EXPECT_EQ(to_text(x), R"({"name":"r","size":12,"id":"s1","hits":2,"note":"n","count":3})");
}

TEST(Write, MapsInByteOrder) {
  // Keys come out sorted by byte value. B (0x42) precedes a and b, and the key starting with byte
  // 0xC3 sorts last because that byte is above every ASCII byte.
  std::map<std::string, std::string> m{{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}, {"a", "4"}};
  EXPECT_EQ(to_text(m), "{\"B\":\"2\",\"a\":\"4\",\"b\":\"1\",\"\xC3\xA9\":\"3\"}");
}

TEST(Write, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // never writes invalid UTF-8
      // One U+FFFD per maximal ill-formed subpart, as base::lossy_utf8.
      {"\xE2\x82\"", "\"\xEF\xBF\xBD\\\"\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_text(c.in), c.out) << c.in;
  // The same anywhere in a longer text (plain runs are passed over a word
  // at a time, so each case is tried at every offset of a word), never
  // taking more room than the writer makes for it, and all of it when the
  // text is valid UTF-8.
  const std::string plain = "0123456789abcdefghijklmnopqrstuv";
  for (const Case& c : cases) {
    // With a 32-byte plain run, at covers offsets 0 through 16. For example, at 3 the input is
    // "012", then the case, then all 32 plain bytes, then the case again.
    for (std::size_t at = 0; at <= 16; ++at) {
      const std::string in = plain.substr(0, at) + c.in + plain + c.in;
      // Strips the surrounding quotes from the single-case output so the expected string can be
      // rebuilt piece by piece. For example, "\"plain\"" becomes plain.
      const std::string inner = c.out.substr(1, c.out.size() - 2);
      const std::string out = to_text(in);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + inner + plain + inner + "\"") << c.in << " at " << at;
      EXPECT_LE(out.size(), detail::escaped_size_bound(in)) << c.in << " at " << at;
      // Only valid UTF-8 input is required to hit the bound exactly; inputs with invalid bytes
      // need only stay within it.
      if (base::is_valid_utf8(in)) {
        EXPECT_EQ(out.size(), detail::escaped_size_bound(in)) << c.in << " at " << at;
      }
    }
  }
}

TEST(Write, PathsMustBeUtf8) {
  // Path problems are reported through the writer's state rather than in the output. A bad byte
  // leaves failed() true and error() holding a fixed message.
  Writer ok;
  ok.path("/home/\xC3\xA9");
  EXPECT_FALSE(ok.failed());
  Writer bad;
  bad.path("/home/\xFF");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(Write, PrettyUsesTwoSpaces) {
  // The expected layout uses a two-space indent per level and a space after each colon. The empty
  // items array stays as [] on one line, and there is no trailing newline.
  Holder h{Blank{}, {}, {{"K", "v"}}};
  EXPECT_EQ(
      to_pretty_text(h),
      "{\n  \"figure\": {\n    \"type\": \"blank\"\n  },\n  \"items\": [],\n  \"env\": {\n    \"K\": \"v\"\n  }\n}");
}

TEST(Write, ParsedValuesRoundTrip) {
  // The input repeats key b and puts b before a. Writing it back unchanged shows that parsed
  // values keep duplicate keys and their input order, unlike the sorted std::map output above.
  const std::string text = R"({"b":[1,-2,1.5,true,null,"x"],"a":{},"b":[]})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), text);
}

}  // namespace
}  // namespace jov::json::testing
