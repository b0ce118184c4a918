/*
 * Checks, against a table of cases, that render_sse turns each event or comment item into its
 * exact wire text, ended by a blank line.
 */
#include "http/sse.h"

#include <gtest/gtest.h>

namespace jov::http {
namespace {

TEST(RenderSse, WritesFieldLinesAndOneLinePerDataLine) {
  struct Case {
    SseItem item;
    std::string wire;
  };
  // An absent id or event writes no field line. Each of \n, \r\n and \r in data or a comment
  // starts a new prefixed line, so "a\n" gives a trailing empty "data: " line.
  const std::vector<Case> cases = {
      {SseEvent{"7", "core", R"({"v":5})"}, "id: 7\nevent: core\ndata: {\"v\":5}\n\n"},
      {SseEvent{std::nullopt, "resync", "{}"}, "event: resync\ndata: {}\n\n"},
      {SseEvent{std::nullopt, std::nullopt, ""}, "data: \n\n"},
      {SseEvent{std::nullopt, std::nullopt, "a\nb\r\nc\rd"}, "data: a\ndata: b\ndata: c\ndata: d\n\n"},
      {SseEvent{std::nullopt, std::nullopt, "a\n"}, "data: a\ndata: \n\n"},
      // A line break in an id or name would start a forged field.
      {SseEvent{"1\ndata: x", "co\r\nre", "y"}, "id: 1data: x\nevent: core\ndata: y\n\n"},
      {SseComment{"hb"}, ": hb\n\n"},
      {SseComment{"a\nb"}, ": a\n: b\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_sse(c.item), c.wire);
}

}  // namespace
}  // namespace jov::http
