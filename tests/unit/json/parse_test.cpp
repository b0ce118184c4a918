#include "json/parse.h"

#include <gtest/gtest.h>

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
      {"\"\xFF\"", "expected value"},            // invalid UTF-8
      {"\"\\ud800\"", "expected value"},           // high surrogate alone
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"// c\n1", "expected value"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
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

TEST(Describe, NamesWhatWasFound) {
  struct Case {
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {"5", "integer `5`"},       {"-5", "integer `-5`"},    {"1.5", "floating point `1.5`"},
      {"1e3", "floating point `1000.0`"},
      {"true", "boolean `true`"}, {"\"x\\n\"", "string \"x\\n\""}, {"null", "null"},
      {"{}", "map"},              {"[]", "sequence"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(describe(*v), c.description) << c.text;
  }
}

}  // namespace
}  // namespace jov::json
