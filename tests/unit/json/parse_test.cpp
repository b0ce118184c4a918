#include "json/parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "halves_shown.h"
#include "json/write.h"

namespace jov::json {
namespace {

TEST(Parse, KeepsMemberOrderDuplicatesAndNumberClasses) {
  auto v = parse(R"({"b":1,"a":-2,"b":1.5,"s":"x\u00e9\n","n":null,"t":true,"l":[18446744073709551615]})");
  ASSERT_TRUE(v) << v.error().to_string();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.kind(), Kind::unsigned_int);
  EXPECT_EQ(o[1].value.kind(), Kind::negative_int);
  EXPECT_EQ(o[1].value.as_negative(), -2);
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value.kind(), Kind::floating);
  EXPECT_EQ(o[3].value.as_string(), "x\xC3\xA9\n");
  EXPECT_TRUE(o[4].value.is_null());
  EXPECT_EQ(o[6].value.as_array()[0].as_unsigned(), 18446744073709551615ull);
  // find() answers the first of repeated keys.
  EXPECT_EQ(v->find("b")->kind(), Kind::unsigned_int);
}

TEST(Parse, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{\"a\":1", "EOF while parsing a value"},
      {"{\"a\":1} x", "trailing characters"},
      {"[1,]", "expected value"},
      {"{'a':1}", "expected value"},
      {"\"\\ud800\"", "expected value"},  // high surrogate alone
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"// c\n1", "expected value"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

// Bytes that are not UTF-8 inside a string or a key are named as such, at
// the first byte of the bad sequence; outside strings a stray byte is just
// not a value.
TEST(Parse, NamesInvalidUtf8InStringsWhereItStarts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"{\"body\":\"caf\xC3\"}", "invalid UTF-8 at line 1 column 13"},        // a sequence cut short
      {"[\"ok\",\n \"x\xC0\xAF\"]", "invalid UTF-8 at line 2 column 4"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 2"},               // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 2"},           // beyond U+10FFFF
      {"{\"k\xFE\":1}", "invalid UTF-8 at line 1 column 4"},                    // in a key
      {"\"\xE2\x82\"", "invalid UTF-8 at line 1 column 2"},                    // three bytes cut to two
      {"[\xFF]", "expected value at line 1 column 2"},                           // not in a string
      {"\"a\\q\"", "expected value at line 1 column 4"},                       // a bad escape is not UTF-8's fault
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
    DetachSlot slot;
    auto d = parse_detached(c.text, slot);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().to_string(), c.error) << c.text;
  }
  // Valid multi-byte text still reads.
  auto ok = parse("\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->as_string(), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(Parse, ReportsLineAndColumn) {
  auto v = parse("{\n  \"a\": x}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().to_string(), "expected value at line 2 column 8");
}

TEST(Parse, RefusesHostileNestingWithoutCrashing) {
  std::string deep(2 * 1024 * 1024, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");

  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  std::string over = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(over));
}

// Numbers whose nearest double is hard to find: halfway cases, long
// mantissas, the ends of the range. Each must read as the correctly rounded
// double (the bits are the reference) and survive write-then-read unchanged.
TEST(Parse, ReadsNumbersCorrectlyRoundedAndStableThroughWriting) {
  struct Case {
    std::string text;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {"0.1", 0x3FB999999999999Aull},
      {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFFull},  // largest subnormal
      {"2.2250738585072012e-308", 0x0010000000000000ull},  // smallest normal
      {"4.9406564584124654e-324", 0x0000000000000001ull},  // smallest subnormal
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFFull},   // largest double
      {"9007199254740993.0", 0x4340000000000000ull},       // 2^53 + 1: ties to even
      {"9007199254740993.0000000000000000000000000001", 0x4340000000000001ull},
      {"-1e-400", 0x8000000000000000ull},  // underflows to -0
      {"1e-400", 0x0000000000000000ull},
      // 1 + 2^-53, halfway between two doubles: ties to even; a 1 in the
      // 115th digit after the point tips it up.
      {"1.00000000000000011102230246251565404236316680908203125", 0x3FF0000000000000ull},
      {"1.00000000000000011102230246251565404236316680908203125000000000000000000000000000000000"
       "00000000000000000000000000001",
       0x3FF0000000000001ull},
      {"7.2057594037927933e16", 0x4370000000000000ull},
      {"89255.0e-22", 0x3C6494AF6CE5221Full},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    ASSERT_EQ(v->kind(), Kind::floating) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_double()), c.bits) << c.text;
    std::string written = to_text(*v);
    auto again = parse(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again->as_double()), c.bits) << written;
  }
}

TEST(Parse, RefusesNumbersBeyondTheDoubleRange) {
  for (std::string text : {"1e400", "-1e400", "[1.8e308]", "{\"v\":1e99999}"}) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, "number out of range") << text;
  }
  auto v = parse("{\"v\":\n 1e400}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
}

TEST(Describe, NamesWhatWasFound) {
  struct Case {
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1e3", "floating point `1000.0`"},
      {"true", "boolean `true`"},
      {"\"x\\n\"", "string \"x\\n\""},
      {"null", "null"},
      {"{}", "map"},
      {"[]", "sequence"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(describe(*v), c.description) << c.text;
  }
}

// One large string member kept out of the document: a view of the source
// when it had no escapes, its unescaped text otherwise; an empty string in
// its place; everything else as `parse` reads it.
TEST(ParseDetached, KeepsTheSlotsStringAside) {
  struct Case {
    std::string_view text;
    std::optional<std::string> detached;  // unset: nothing detached
    bool in_source;
    std::string_view document;  // the rest, as written
  };
  const Case cases[] = {
      {R"({"a":"x","data":"aGk=","b":1})", "aGk=", true, R"({"a":"x","data":"","b":1})"},
      {R"({"data":"aG\/k\u003d"})", "aG/k=", false, R"({"data":""})"},
      {R"({"data":""})", "", true, R"({"data":""})"},
      {R"(["a","b","third","d"])", "third", true, R"(["a","b","","d"])"},
      {R"({"x":{"data":"inner"},"data":"top"})", "top", true, R"({"x":{"data":"inner"},"data":""})"},
      {R"([["a","b","c"],1,"two"])", "two", true, R"([["a","b","c"],1,""])"},
      {R"({"data":"first","data":"last"})", "last", true, R"({"data":"","data":""})"},
      {R"({"data":5})", std::nullopt, false, R"({"data":5})"},
      {R"("data")", std::nullopt, false, R"("data")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_detached(c.text, DetachSlot{"data", 2});
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->document, *parse(c.document));
    ASSERT_EQ(parsed->value.has_value(), c.detached.has_value());
    if (!c.detached) continue;
    EXPECT_EQ(parsed->value->text(), *c.detached);
    EXPECT_EQ(parsed->value->in_source, c.in_source);
    if (c.in_source && !c.detached->empty()) {
      EXPECT_GE(parsed->value->text().data(), c.text.data()) << "a view of the source";
      EXPECT_LE(parsed->value->text().data() + parsed->value->text().size(), c.text.data() + c.text.size());
    }
  }
  // Syntax errors are parse's.
  EXPECT_EQ(parse_detached(R"({"data":"x",})", DetachSlot{"data", 2}).error().to_string(),
            parse(R"({"data":"x",})").error().to_string());
}

// What agents write is read where `parse` refuses it: bytes that are not
// UTF-8 become U+FFFD, and a lone half of a character escaped alone is kept
// as its three bytes (shown <D83D> here) for the reader to join or replace.
// A text `parse` accepts comes out the same; anything else is refused.
TEST(ParseAgentLine, ReadsHalvesOfCharactersAndBadBytesAndRefusesTheRest) {
  struct Case {
    const char* why;
    std::string text;
    std::string value;  // the top-level string, or the error's text
    bool halves = false;
  };
  const Case cases[] = {
      {"a high half at the end", R"("J\ud83d")", "J<D83D>", true},
      {"a low half at the start", R"("\ude00K")", "<DE00>K", true},
      {"a half alone", R"("\ud83d")", "<D83D>", true},
      {"a pair is one character", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", false},
      {"a half inside", R"("a\ud83db")", "a<D83D>b", true},
      {"a high half before a pair", R"("\ud83d\ud83d\ude00")", "<D83D>\xF0\x9F\x98\x80", true},
      {"the halves in the wrong order", R"("\ude00\ud83d")", "<DE00><D83D>", true},
      {"a high half before another escape", R"("\ud83d\u0041\n")", "<D83D>A\n", true},
      {"an escaped backslash is no escape", R"("\\ud83d")", "\\ud83d", false},
      {"after an escaped quote", R"("\"\ud83d")", "\"<D83D>", true},
      {"bytes that are not UTF-8", "\"caf\xC3\"", "caf\uFFFD", false},
      {"both", "\"\xFF\\ud83d\"", "\uFFFD<D83D>", true},
      {"still refused: the end of the text", R"("\ud83d)", "!EOF while parsing a value at line 1 column 5", false},
      {"still refused: a bad escape", R"("\uZZZZ")", "!invalid escape at line 1 column 4", false},
      {"still refused, as parse says", "[1,]", "!expected value at line 1 column 4", false},
  };
  for (const Case& c : cases) {
    auto line = parse_agent_line(c.text);
    if (c.value.starts_with("!")) {
      ASSERT_FALSE(line) << c.why;
      EXPECT_EQ("!" + line.error().to_string(), c.value) << c.why;
      continue;
    }
    ASSERT_TRUE(line) << c.why << ": " << line.error().to_string();
    ASSERT_TRUE(line->value.is_string()) << c.why;
    EXPECT_EQ(jov::test::halves_shown(line->value.as_string()), c.value) << c.why;
    EXPECT_EQ(line->halves, c.halves) << c.why;
    if (!c.halves && base::is_valid_utf8(c.text)) {
      EXPECT_EQ(parse(c.text).value_or(Value("refused")), line->value) << c.why;
    }
  }
}

// The halves kept are replaced by U+FFFD in every string and key but the one
// kept, where only a low half at its front and a high half at its back stay.
TEST(ParseAgentLine, SettlingLeavesHalvesOnlyAtTheEdgesOfTheStringKept) {
  auto line = parse_agent_line(
      R"({"keep":"\ude00a\ud83d\ude00b\udc00c\ud83d","k\ud83d":["\ude00x\ud83d",{"in\udc00":"\ud83d"}]})");
  ASSERT_TRUE(line) << line.error().to_string();
  ASSERT_TRUE(line->halves);
  const std::string* keep = &line->value.find("keep")->as_string();
  settle_halves(line->value, keep);
  EXPECT_EQ(*keep, "\xED\xB8\x80" "a\xF0\x9F\x98\x80" "b\uFFFD" "c\xED\xA0\xBD");
  const Member& other = line->value.as_object()[1];
  EXPECT_EQ(other.key, "k\uFFFD");
  EXPECT_EQ(to_text(other.value), "[\"\uFFFDx\uFFFD\",{\"in\uFFFD\":\"\uFFFD\"}]");
}

}  // namespace
}  // namespace jov::json
