/*
 * Checks ThoughtLog, which appends text to numbered sections of a turn's thoughts under a
 * per-section and a per-turn byte limit. It also checks the JSON written for ThoughtTrail and
 * ThoughtDigest.
 */
#include "core/thoughts.h"

#include <gtest/gtest.h>

namespace jov::core {
namespace {

TEST(ThoughtLog, SectionNumbersAndGaps) {
  ThoughtLog log;
  // Sections run from 0 to 63 and empty text is refused; a refused push returns false and leaves
  // the log unchanged.
  EXPECT_FALSE(log.push(64, "x"));
  EXPECT_FALSE(log.push(0, ""));
  EXPECT_TRUE(log.sections.empty());

  // Pushing to section 5 first grows the list with empty sections 0 to 4.
  EXPECT_TRUE(log.push(5, "five"));
  ASSERT_EQ(log.sections.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(log.sections[i], "") << i;
  EXPECT_EQ(log.sections[5], "five");

  EXPECT_TRUE(log.push(63, "last"));
  EXPECT_EQ(log.sections.size(), 64u);
  EXPECT_TRUE(log.push(5, "+"));
  EXPECT_TRUE(log.push(2, "two"));
  EXPECT_EQ(log.sections[5], "five+");
  // changed lists each section once, in the order it was first touched. total_bytes counts every
  // stored byte: 4 + 4 + 1 + 3 = 12.
  EXPECT_EQ(log.changed, (std::vector<std::uint32_t>{5, 63, 2}));
  EXPECT_EQ(log.total_bytes, 12u);
}

TEST(ThoughtLog, SectionLimitCutsAtCharacterBoundaries) {
  ThoughtLog log;
  // A section holds at most 8192 bytes and text is cut only between UTF-8 characters; push returns
  // true when any byte is stored.
  ASSERT_TRUE(log.push(0, std::string(8190, 'a')));
  // Room for two bytes: a three-byte character does not fit at all.
  EXPECT_FALSE(log.push(0, "\u20ac"));
  EXPECT_EQ(log.sections[0].size(), 8190u);
  // A two-byte character fits exactly; one byte before it is cut after it.
  EXPECT_TRUE(log.push(0, "\u00e9\u00e9"));
  EXPECT_EQ(log.sections[0].size(), 8192u);
  EXPECT_EQ(log.sections[0].substr(8190), "\u00e9");
  EXPECT_FALSE(log.push(0, "b"));
  EXPECT_EQ(log.total_bytes, 8192u);

  ThoughtLog other;
  ASSERT_TRUE(other.push(1, std::string(8189, 'a')));
  EXPECT_TRUE(other.push(1, "b\u20ac"));  // "b" fits, the euro sign does not
  EXPECT_EQ(other.sections[1].size(), 8190u);
  EXPECT_EQ(other.sections[1].back(), 'b');
}

TEST(ThoughtLog, TurnLimit) {
  ThoughtLog log;
  // Eight full sections reach the 65536-byte turn limit, after which no section accepts more.
  for (std::uint32_t s = 0; s < 8; ++s) ASSERT_TRUE(log.push(s, std::string(8192, 'x')));
  EXPECT_EQ(log.total_bytes, 65536u);
  EXPECT_FALSE(log.push(8, "y"));
  EXPECT_FALSE(log.push(63, "y"));
  EXPECT_EQ(log.changed.size(), 8u);

  ThoughtLog near;
  for (std::uint32_t s = 0; s < 7; ++s) ASSERT_TRUE(near.push(s, std::string(8192, 'x')));
  ASSERT_TRUE(near.push(7, std::string(8190, 'x')));
  // 7 × 8192 + 8190 = 65534, so only "ab" of "abc" fits.
  EXPECT_TRUE(near.push(9, "abc"));  // two bytes of turn room left
  EXPECT_EQ(near.sections[9], "ab");
  EXPECT_EQ(near.total_bytes, 65536u);
}

TEST(ThoughtJson, WrittenForms) {
  ThoughtTrail trail{TurnId("u1"), {{0, "plan", 10}, {3, "line\n\"two\"", 12}}, true};
  EXPECT_EQ(json::to_text(trail), R"({"turn_id":"u1","sections":[{"section":0,"body":"plan","updated_at_ms":10},)"
                                  R"({"section":3,"body":"line\n\"two\"","updated_at_ms":12}],"truncated":true})");
  EXPECT_EQ(json::to_text(ThoughtTrail{TurnId("u2"), {}, false}),
            R"({"turn_id":"u2","sections":[],"truncated":false})");
  // A digest writes only the number of sections, not their bodies.
  EXPECT_EQ(json::to_text(ThoughtDigest{TurnId("u1"), 2}), R"({"turn_id":"u1","sections":2})");
}

}  // namespace
}  // namespace jov::core
