// The plain bookkeeping of an ACP turn: reasoning sections split at reply
// text, and the quiet notice's text and figures.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/acp/turn_bookkeeping.h"

namespace jov::providers::acp {
namespace {

using namespace std::chrono_literals;

TEST(AcpTurnTest, ReasoningSectionsSplitAtReplyText) {
  ThoughtSections sections;
  std::vector<std::uint32_t> seen;
  seen.push_back(sections.next());
  sections.close();  // reply text
  seen.push_back(sections.next());
  seen.push_back(sections.next());
  sections.close();
  sections.close();  // reply text twice: still one new section
  seen.push_back(sections.next());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 1, 2}));

  // Reply text before any reasoning opens no section of its own.
  ThoughtSections reply_first;
  reply_first.close();
  EXPECT_EQ(reply_first.next(), 0u);
}

TEST(AcpTurnTest, AQuietNoticeUnderAMinuteSaysSeconds) {
  EXPECT_EQ(quiet_notice_text(59s, 59s),
            "ACP agent has sent nothing for 59s; the turn is still running (59s elapsed). Press Stop to end it.");
}

}  // namespace
}  // namespace jov::providers::acp
