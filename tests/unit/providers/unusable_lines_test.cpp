// UnusableLines: the first lines of a session told in full, the rest counted
// and told as a summary at most every period and whenever flushed; every
// line told one way or the other.
#include "providers/unusable_lines.h"

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace jov::providers {
namespace {

using namespace std::chrono_literals;

const rt::TimePoint t0 = rt::TimePoint{} + 1000s;

std::string shown(const std::optional<UnusableLines::Report>& r) {
  if (!r) return "-";
  return (r->to_thread ? "thread: " : "log: ") + r->text;
}

TEST(UnusableLines, TellsTheFirstInFullThenCountsUntilTheSummaryIsDue) {
  UnusableLines lines("agent", {3, 5s});
  // One step: a line taken (`line`) or the summary asked for (`due`, or
  // `flush` when `at` is max), and what it tells.
  struct Step {
    rt::Duration at;
    const char* line;  // nullptr: no line, ask for the summary
    bool turn;
    std::string want;
  };
  constexpr auto flush = rt::Duration::max();
  const std::vector<Step> steps = {
      {0s, "l1", true, "thread: l1"},
      {0s, "l2", false, "log: l2"},
      {1s, nullptr, false, "-"},  // nothing counted: no summary
      {1s, "l3", true, "thread: l3"},
      // Past the three in full: counted, due 5 s after the first counted.
      {2s, "l4", false, "-"},
      {3s, "l5", false, "-"},
      {6s, nullptr, false, "-"},
      {7s, nullptr, false, "log: agent sent 2 more lines that could not be read or used; the last of them: l5"},
      {7s, nullptr, false, "-"},
      // A new count starts with its first line; a line during a turn sends
      // the summary to the thread too.
      {8s, "l6", false, "-"},
      {9s, "l7", true, "-"},
      {10s, "l8", false, "-"},
      {12s, nullptr, false, "-"},
      {13s, nullptr, false, "thread: agent sent 3 more lines that could not be read or used; the last of them: l8"},
      // A flush tells what is counted whether due or not, and only that.
      {14s, "l9", false, "-"},
      {flush, nullptr, false, "log: agent sent 1 more line that could not be read or used; the last of them: l9"},
      {flush, nullptr, false, "-"},
      {15s, nullptr, false, "-"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::optional<UnusableLines::Report> told;
    if (s.line != nullptr) {
      told = lines.take(s.line, t0 + s.at, s.turn);
    } else if (s.at == flush) {
      told = lines.flush();
    } else {
      told = lines.due(t0 + s.at);
    }
    EXPECT_EQ(shown(told), s.want) << "step " << i;
  }
}

TEST(UnusableLines, TheSummaryFallsDueOnePeriodAfterTheFirstLineItCounts) {
  UnusableLines lines("agent", {1, 5s});
  EXPECT_EQ(lines.due_at(), std::nullopt);
  (void)lines.take("told", t0, true);
  EXPECT_EQ(lines.due_at(), std::nullopt) << "nothing counted yet";
  (void)lines.take("counted", t0 + 1s, true);
  (void)lines.take("counted", t0 + 3s, true);
  EXPECT_EQ(lines.due_at(), t0 + 6s);
  EXPECT_TRUE(lines.due(t0 + 6s));
  EXPECT_EQ(lines.due_at(), std::nullopt);
  (void)lines.take("counted", t0 + 20s, false);
  EXPECT_EQ(lines.due_at(), t0 + 25s);
  // A period near the clock's range saturates instead of wrapping into the past.
  UnusableLines never("agent", {0, rt::Duration::max()});
  (void)never.take("counted", t0, false);
  EXPECT_EQ(never.due_at(), rt::TimePoint::max());
  EXPECT_FALSE(never.due(t0 + 1000000s));
}

// 100,000 lines in one turn, read over 60 s, the session asking for the
// summary after every line (as often as it could): 10 told in full, at most
// one summary per 5 s and one at the turn's end, and together they tell of
// every line.
TEST(UnusableLines, AFloodIsToldInABoundedNumberOfReportsThatAccountForEveryLine) {
  UnusableLines lines("agent", {});
  const std::regex summary(R"(^agent sent (\d+) more lines? that could not be read or used; the last of them: .+$)");
  std::uint64_t told = 0;
  std::size_t reports = 0;
  auto count = [&](const std::optional<UnusableLines::Report>& r) {
    if (!r) return;
    ++reports;
    EXPECT_TRUE(r->to_thread);
    std::smatch m;
    if (std::regex_match(r->text, m, summary)) {
      told += std::stoull(m[1]);
    } else {
      EXPECT_EQ(r->text.rfind("line ", 0), 0u) << r->text;
      ++told;
    }
  };
  constexpr int flood = 100000;
  for (int i = 0; i < flood; ++i) {
    const rt::TimePoint now = t0 + std::chrono::microseconds(600) * i;
    count(lines.take(fmt::format("line {}", i), now, true));
    count(lines.due(now));
  }
  count(lines.flush());
  EXPECT_EQ(told, static_cast<std::uint64_t>(flood));
  EXPECT_LE(reports, 10u + 60u / 5u + 1u);
  EXPECT_EQ(lines.told_in_full(), 10u);
  EXPECT_EQ(lines.counted(), 0u);
}

TEST(UnusableLines, NamesTheNotificationAndWhatItLacks) {
  EXPECT_EQ(unusable_notification("codex app-server", "item/agentMessage/delta", "agent delta without turnId"),
            "codex app-server sent a notification that could not be used (item/agentMessage/delta: agent delta "
            "without turnId)");
}

}  // namespace
}  // namespace jov::providers
