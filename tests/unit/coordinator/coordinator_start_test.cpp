// Building the coordinator from the store, the start-up work of its task,
// and the end of the task.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using Strings = std::vector<std::string>;

// The six store loads in the order the coordinator must make them at start.
TEST(CoordinatorStart, LoadsTheStoreInOrderAndStopsAtTheFirstFailure) {
  const Strings loads = {"reconcile_interrupted_turns", "load_snapshot",     "load_delegations",
                         "load_delegation_events",      "load_team_batches", "load_delivery_cursors"};
  // Each pass fails one load; start must return that load's storage error and must have made no
  // call after it. For example, failing = 2 expects the calls reconcile_interrupted_turns,
  // load_snapshot, load_delegations.
  for (std::size_t failing = 0; failing < loads.size(); ++failing) {
    CoordinatorHarness h;
    h.faults->fail(loads[failing]);
    auto started = h.try_start();
    ASSERT_FALSE(started.has_value()) << loads[failing];
    EXPECT_EQ(started.error().to_string(), "storage error: " + loads[failing] + " failed");
    // The range runs to failing + 1 because the failing call itself is still recorded.
    EXPECT_EQ(h.faults->calls(), Strings(loads.begin(), loads.begin() + static_cast<std::ptrdiff_t>(failing) + 1));
  }
  // A fresh harness with no fault shows that all six loads run and start succeeds.
  CoordinatorHarness h;
  ASSERT_TRUE(h.try_start().has_value());
  EXPECT_EQ(h.faults->calls(), loads);
}

TEST(CoordinatorStart, RestartRepairsInterruptedTurnsAndResumesStoredBatches) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo")};
  h.store->threads = {team_thread("team1", {"a1", "a2"})};
  // A turn left running and a permission still pending on it stand for work cut off by a stop;
  // start must repair both.
  h.store->turns = {core::TurnRecord{
      core::TurnId("was-running"), core::ThreadId("team1"), core::AgentId("a1"), core::TurnState::running, 5, {}}};
  h.store->permissions = {core::PermissionRecord{core::PermissionId("p1"), core::TurnId("was-running"),
                                                 core::ThreadId("team1"), "x", core::PermissionStatus::pending}};
  // The stored batch has a2 ahead of a1 in its queue, with a1 already among those who spoke and no
  // starting actor.
  h.store->batches[core::ThreadId("team1")] =
      core::TeamBatchState{core::ThreadId("team1"),
                           {{core::AgentId("a2"), 1}, {core::AgentId("a1"), 2}},
                           {core::AgentId("a1")},
                           {core::AgentId("a2"), core::AgentId("a1"), core::AgentId("a1")},
                           std::nullopt,
                           7};
  ASSERT_TRUE(h.try_start().has_value());

  // The first event after start is the snapshot, and it already shows the repaired state: the turn
  // is interrupted and the pending permission is gone.
  auto first = h.next_core_event();
  ASSERT_TRUE(first.has_value());
  const core::WorkspaceSnapshot& snapshot = std::get<core::core_event::Snapshot>(*first).snapshot;
  ASSERT_EQ(snapshot.turns.size(), 1u);
  EXPECT_EQ(snapshot.turns[0].state, core::TurnState::interrupted);
  EXPECT_TRUE(snapshot.pending_permissions.empty());

  // The first queued member answers; the one that was answering is not asked again.
  EXPECT_EQ(h.next_core(), "turn_started:a2");
  // Starting a2 removes it from the queue, leaving only a1@2; a1 is still counted as having
  // spoken.
  auto event = h.next_cross_event();
  ASSERT_TRUE(event.has_value());
  const auto& queue = std::get<core::cross_bot_event::QueueChanged>(*event);
  EXPECT_EQ(queue.responders, (std::vector<core::QueuedResponder>{{core::AgentId("a1"), 2}}));
  EXPECT_EQ(queue.spoken, std::vector<core::AgentId>{core::AgentId("a1")});
  EXPECT_FALSE(queue.actor.has_value());  // a restored batch has no starter
  auto session = h.factory->next_session();
  // The restored turn starts with empty text because no message was posted after the restart.
  EXPECT_EQ(expect_start(session->next_command()).text, "");  // no message was ever posted
  // The stored batch is rewritten to match the advanced queue, so a second restart would not ask
  // a2 again.
  h.store->with([](FakeStore& s) {
    const core::TeamBatchState& stored = s.batches.at(core::ThreadId("team1"));
    EXPECT_EQ(stored.responders, (std::vector<core::QueuedResponder>{{core::AgentId("a1"), 2}}));
    EXPECT_EQ(stored.queued, std::vector<core::AgentId>{core::AgentId("a1")});
  });
}

TEST(CoordinatorStart, ClosingTheCommandQueueShutsEverySessionDownOnce) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo")};
  h.store->threads = {direct_thread("t1", "a1"), direct_thread("t2", "a2")};
  h.start();
  std::vector<SessionHandle> sessions;
  for (const char* thread : {"t1", "t2"}) {
    h.message(core::ThreadId(thread), "hi");
    // rfind with position 0 returns 0 only when the string begins with the prefix.
    EXPECT_EQ(h.next_core(2)[1].rfind("turn_started:", 0), 0u);
    sessions.push_back(std::move(*h.factory->next_session()));
    expect_start(sessions.back().next_command());
  }
  // Stopping closes the command queue; every live session must then get exactly one Shutdown and
  // nothing after it.
  h.stop();
  for (SessionHandle& session : sessions) {
    EXPECT_TRUE(std::holds_alternative<core::provider_command::Shutdown>(session.next_command()));
    EXPECT_FALSE(session.try_command().has_value());
  }
}

TEST(CoordinatorStart, RefreshPublishesTheLiveRecordsWithoutTheWholeSnapshotRead) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada")};
  h.store->threads = {direct_thread("t1", "a1")};
  // The turn ids b, a1 and a are stored out of order on purpose, and their thoughts are pushed in
  // that same order.
  h.store->turns = {
      core::TurnRecord{core::TurnId("b"), core::ThreadId("t1"), core::AgentId("a1"), core::TurnState::completed, 1, 2},
      core::TurnRecord{core::TurnId("a1"), core::ThreadId("t1"), core::AgentId("a1"), core::TurnState::completed, 1, 2},
      core::TurnRecord{core::TurnId("a"), core::ThreadId("t1"), core::AgentId("a1"), core::TurnState::completed, 1, 2}};
  for (const char* turn : {"b", "a1", "a"}) {
    h.store->thoughts.push_back(
        core::ThoughtRecord{core::TurnId(turn), core::ThreadId("t1"), core::AgentId("a1"), 0, "x", 1});
  }
  h.start();
  // load_snapshot is made to fail after start, so a snapshot can only come back if Refresh builds
  // it without that read.
  h.faults->fail("load_snapshot");
  h.send(core::client_command::Refresh{});
  auto event = h.next_core_event();
  ASSERT_TRUE(event.has_value());
  const core::WorkspaceSnapshot& s = std::get<core::core_event::Snapshot>(*event).snapshot;
  ASSERT_EQ(s.thoughts.size(), 3u);
  // The thoughts come back ordered by turn id (a, a1, b), not in the order they were stored.
  EXPECT_EQ(s.thoughts[0].turn_id, core::TurnId("a"));
  EXPECT_EQ(s.thoughts[1].turn_id, core::TurnId("a1"));
  EXPECT_EQ(s.thoughts[2].turn_id, core::TurnId("b"));
  EXPECT_EQ(s.agents.size(), 1u);
}

TEST(CoordinatorStart, WorkspaceWarningsFollowTheSnapshot) {
  // A fresh ThreadId gives each run its own temporary directory.
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("coord-ws-" + core::ThreadId().str());
  std::filesystem::create_directories(root);
  CoordinatorHarness h;
  // The id ../escape would point outside the agents root, so building its workspace must fail with
  // a warning rather than a directory.
  core::AgentRecord unsafe = fake_agent("../escape", "Bad");
  unsafe.config.value = core::AgentConfig::Codex{};
  h.store->agents = {unsafe, fake_agent("a1", "Ada")};
  ASSERT_TRUE(h.try_start(root / "agents").has_value());
  // The warning comes after the snapshot, never before it.
  EXPECT_EQ(h.next_core(), "snapshot");
  const std::string warning = h.next_core();
  EXPECT_EQ(warning.rfind("error:workspace for agent ../escape: ", 0), 0u) << warning;
  // The fence waits for the workspace work to finish before the filesystem and the store calls are
  // checked.
  h.fence();
  // Only the fake agent got a workspace; it is not saved (it has no working directory).
  EXPECT_TRUE(std::filesystem::is_directory(root / "agents" / "a1"));
  const Strings calls = h.faults->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "save_agent"), 0);
  h.stop();
  // The temporary tree is removed after the coordinator has stopped using it.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace jov::coordinator::testing
