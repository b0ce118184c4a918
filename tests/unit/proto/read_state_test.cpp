/*
 * Checks the exact text of a viewer-state response: "v" first, then "user_id" and "states", with
 * "agent_id" written last and only once it is set.
 */
#include "proto/read_state.h"

#include <gtest/gtest.h>

namespace jov::proto::read_state {
namespace {

TEST(ViewerStateResponseWrite, AgentIdOnlyWhenSet) {
  ViewerStateResponse r;
  r.user_id = ids::UserId("u1");
  EXPECT_EQ(json::to_text(r), R"({"v":5,"user_id":"u1","states":[]})");

  // A null last-read id is still written as null inside each state, while the unset agent id above
  // produced no key at all.
  r.states = {core::ViewerThreadState{core::UserId("u1"), core::ThreadId("t1"), std::nullopt, true, 1700000000000}};
  r.agent_id = core::AgentId("a1");
  EXPECT_EQ(
      json::to_text(r),
      R"({"v":5,"user_id":"u1","states":[{"user_id":"u1","thread_id":"t1","last_read_message_id":null,"marked_unread":true,"snoozed_until":1700000000000}],"agent_id":"a1"})");
}

}  // namespace
}  // namespace jov::proto::read_state
