// The coordinator's own tasks (session spawns and event relays) end with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using Strings = std::vector<std::string>;

TEST(SessionTasks, EverySpawnAndRelayEndsWhenTheCoordinatorStops) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo")};
  h.store->threads = {direct_thread("t1", "a1"), direct_thread("t2", "a2")};
  h.start();

  // A live session: its relay waits on an event queue the test keeps open.
  h.message(core::ThreadId("t1"), "hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:hi", "turn_started:a1"}));
  auto session = h.factory->next_session();
  ASSERT_TRUE(session);
  expect_start(session->next_command());

  // A spawn that never completes on its own.
  h.factory->hold_spawns(true);
  h.message(core::ThreadId("t2"), "hello");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:hello", "turn_started:a2"}));
  auto pending = h.factory->next_pending();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(session->event_queue_closed());
  EXPECT_FALSE(pending->answer.is_closed());

  h.stop();
  // The relay dropped the session's event queue; the spawn was cancelled and
  // dropped the queue its answer would come on.
  EXPECT_TRUE(session->event_queue_closed());
  EXPECT_TRUE(pending->answer.is_closed());
}

}  // namespace
}  // namespace jov::coordinator::testing
