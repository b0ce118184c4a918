// Sessions whose spawn completes after what they were for has gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using Strings = std::vector<std::string>;

// Starts a turn whose spawn is held, then stops the turn; returns the spawn.
ScriptedFactory::Pending held_then_stopped(CoordinatorHarness& h, const core::ThreadId& thread, const std::string& body,
                                           const std::string& agent) {
  // Spawns are held so that the turn is stopped while its session does not exist yet; the pending
  // spawn is what the callers complete later.
  h.factory->hold_spawns(true);
  h.message(thread, body);
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:" + body, "turn_started:" + agent}));
  // The pending spawn is taken before the stop, so it can still be completed once the thread or
  // agent it was for is gone.
  auto pending = h.factory->next_pending();
  h.send(core::client_command::StopTurn{thread});
  EXPECT_EQ(h.next_core(), "turn_terminal:cancelled");
  return std::move(*pending);
}

TEST(LateSpawn, ASessionForADeletedThreadIsShutDown) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada")};
  h.store->threads = {direct_thread("t1", "a1"), direct_thread("t2", "a1")};
  h.start();
  auto pending = held_then_stopped(h, core::ThreadId("t1"), "hi", "a1");
  // Deletion comes only after the turn was cancelled, so the spawn is the one thing left pointing
  // at t1.
  h.send_cross(core::cross_bot::DeleteThread{core::ThreadId("t1"), std::nullopt});
  EXPECT_EQ(h.next_cross(3), (Strings{"queue_changed:[] spoken:[]", "queue_changed:[] spoken:[]", "thread_deleted"}));

  // Completing the held spawn now must give a session whose first command is Shutdown rather than
  // a StartTurn.
  h.factory->succeed(pending);
  auto session = h.factory->next_session();
  EXPECT_TRUE(std::holds_alternative<core::provider_command::Shutdown>(session->next_command()));
}

TEST(LateSpawn, ASessionForADeletedAgentIsShutDownThoughItsThreadRemains) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo")};
  h.store->threads = {team_thread("team1", {"a1", "a2"})};
  h.start();
  auto pending = held_then_stopped(h, core::ThreadId("team1"), "@Bo go", "a2");
  h.send_cross(core::cross_bot::DeleteAgent{core::AgentId("a2"), std::nullopt});
  // The fence lets the coordinator handle the agent deletion before the spawn is completed, so the
  // order of the two is fixed.
  h.fence();

  h.factory->succeed(pending);
  auto session = h.factory->next_session();
  EXPECT_TRUE(std::holds_alternative<core::provider_command::Shutdown>(session->next_command()));
  // The thread's next turn (Ada's) spawns a session of its own.
  h.factory->hold_spawns(false);
  h.message(core::ThreadId("team1"), "@Ada hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada hi", "turn_started:a1"}));
  EXPECT_EQ(h.factory->next_session()->agent(), core::AgentId("a1"));
}

}  // namespace
}  // namespace jov::coordinator::testing
