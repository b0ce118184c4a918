/*
 * Covers the identifier types. A default-constructed or generated id is a fresh random UUID
 * version 4. An id built from text keeps that text byte for byte for comparison, sorting, hashing
 * and display. In JSON an id is a bare string.
 */
#include "core/ids.h"

#include <algorithm>
#include <unordered_set>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"

namespace jov::core {
namespace {

TEST(Ids, NewAndDefaultAreFreshUuidV4) {
  // A default-constructed id is not empty: it draws a new UUID just as generate does, so the two
  // ids differ.
  ThreadId a;
  ThreadId b = ThreadId::generate();
  EXPECT_NE(a, b);
  for (const ThreadId& id : {a, b}) {
    const std::string& s = id.str();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[i], '-') << s;
    // Position 14 holds the version digit 4 and position 19 the variant digit, one of 8, 9, a or
    // b. All hex letters must be lowercase.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_TRUE(
        std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  }
}

TEST(Ids, TextIsKeptExactlyAndComparedByBytes) {
  EXPECT_NE(ThreadId("Thread-A"), ThreadId("thread-a"));
  EXPECT_EQ(ThreadId("").str(), "");
  EXPECT_EQ(fmt::format("{}", AgentId(" x ")), " x ");
  EXPECT_EQ(TurnId("t\"1").debug(), R"(TurnId("t\"1"))");

  std::vector<ThreadId> ids{ThreadId("b"), ThreadId("a1"), ThreadId("a"), ThreadId("B")};
  // Byte order puts upper case before lower case and a prefix before its longer form, giving B, a,
  // a1, b.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"B", "a", "a1", "b"}));
  // Bytes above 0x7f sort after ASCII.
  EXPECT_LT(ThreadId("z"), ThreadId("\xC3\xA9"));

  EXPECT_TRUE(contains(ids, ThreadId("a1")));
  EXPECT_FALSE(contains(ids, ThreadId("a1 ")));
  std::unordered_set<ThreadId> set{ThreadId("x"), ThreadId("x")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Ids, JsonIsABareString) {
  auto id = json::from_text<MessageId>(R"("abc")");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->str(), "abc");
  EXPECT_EQ(json::to_text(*id), R"("abc")");
  for (const char* text : {"5", "true", "{}", "null"}) {
    auto bad = json::from_text<MessageId>(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().message.ends_with(", expected a string")) << bad.error().message;
  }
}

}  // namespace
}  // namespace jov::core
