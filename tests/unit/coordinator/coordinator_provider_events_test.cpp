// Provider events of running turns: permission requests and answers,
// reasoning sections and their saving, quiet notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using core::provider_event::PermissionRequest;
using core::provider_event::QuietNotice;
using core::provider_event::TextDelta;
using core::provider_event::ThoughtDelta;
using core::provider_event::TurnFinished;
using Strings = std::vector<std::string>;

// The thread seeded in SetUp as "t1"; every permission record built by request() names it, so
// requests always concern the fixture's one thread.
const core::ThreadId kThread("t1");

// Builds a pending permission record for kThread. The turn is a parameter so a test can ask on
// behalf of the running turn or of some other turn.
core::PermissionRecord request(const std::string& id, const core::TurnId& turn) {
  return core::PermissionRecord{core::PermissionId(id), turn, kThread, "run rm -rf build",
                                core::PermissionStatus::pending};
}

// SetUp seeds agent a1 "Ada" and the direct thread t1. Tests call begin() before touching session
// or turn; the finished-turn test instead starts the harness itself after seeding its own records.
class ProviderEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    h.store->agents = {fake_agent("a1", "Ada")};
    h.store->threads = {direct_thread("t1", "a1")};
  }
  // Starts the coordinator, sends "work" to t1, checks the message and turn events, then keeps the
  // spawned session and reads the turn id from its first StartTurn command.
  void begin() {
    h.start();
    h.message(kThread, "work");
    EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:work", "turn_started:a1"}));
    session.emplace(std::move(*h.factory->next_session()));
    turn = expect_start(session->next_command()).turn_id;
  }
  // Reads the permission's status from the fake store inside with(). An id that is not stored
  // reads as pending, so this alone cannot tell a missing record from a pending one.
  core::PermissionStatus stored_status(const std::string& id) {
    return h.store->with([&](FakeStore& s) {
      auto it = std::find_if(s.permissions.begin(), s.permissions.end(),
                             [&](const core::PermissionRecord& p) { return p.id == core::PermissionId(id); });
      return it == s.permissions.end() ? core::PermissionStatus::pending : it->status;
    });
  }
  // Reads the state of the first stored turn; at(0) throws if none is stored, so this is only used
  // after begin() has saved one.
  core::TurnState stored_turn_state() {
    return h.store->with([&](FakeStore& s) { return s.turns.at(0).state; });
  }

  CoordinatorHarness h;
  std::optional<SessionHandle> session;
  core::TurnId turn;
};

// An allow_once answer is published as resolved, forwarded to the session as AnswerPermission with
// the same decision, and stored as allowed while the turn returns to running. A second answer to
// p1, or an answer to an unknown id, each publishes exactly one error.
TEST_F(ProviderEvents, PermissionAllowedOnceGoesBackToTheSessionAndResumesTheTurn) {
  begin();
  session->push(PermissionRequest{request("p1", turn)});
  EXPECT_EQ(h.next_core(), "permission_requested:p1");
  EXPECT_EQ(stored_turn_state(), core::TurnState::waiting_permission);

  h.send(core::client_command::RespondPermission{core::PermissionId("p1"), core::PermissionDecision::allow_once});
  EXPECT_EQ(h.next_core(), "permission_resolved:p1:allow_once");
  const core::ProviderCommand answer = session->next_command();
  ASSERT_TRUE(std::holds_alternative<core::provider_command::AnswerPermission>(answer));
  EXPECT_EQ(std::get<core::provider_command::AnswerPermission>(answer).decision, core::PermissionDecision::allow_once);
  h.fence();
  EXPECT_EQ(stored_status("p1"), core::PermissionStatus::allowed);
  EXPECT_EQ(stored_turn_state(), core::TurnState::running);

  h.send(core::client_command::RespondPermission{core::PermissionId("p1"), core::PermissionDecision::deny});
  EXPECT_EQ(h.next_core(), "error:permission p1 has already been resolved");
  h.send(core::client_command::RespondPermission{core::PermissionId("zz"), core::PermissionDecision::deny});
  EXPECT_EQ(h.next_core(), "error:unknown permission request zz");
}

// A turn that finishes while its request is still pending has that request denied. The denial is
// published after the delta but before the reply message and the terminal event, and it is stored
// as denied.
TEST_F(ProviderEvents, PendingPermissionsAreDeniedBeforeTheReplyIsPosted) {
  begin();
  session->push(PermissionRequest{request("p1", turn)});
  EXPECT_EQ(h.next_core(), "permission_requested:p1");
  session->push(TextDelta{turn, "gave up"});
  session->push(TurnFinished{turn, core::TurnState::completed});
  EXPECT_EQ(h.next_core(4), (Strings{"turn_delta:gave up", "permission_resolved:p1:deny",
                                     "message_appended:Ada:gave up", "turn_terminal:completed"}));
  EXPECT_EQ(stored_status("p1"), core::PermissionStatus::denied);
}

// A request naming a turn other than the running one publishes nothing: the next core event is the
// delta. The session still receives a deny answer, the store records a denial, and the running
// turn keeps its state.
TEST_F(ProviderEvents, ARequestOfAnotherTurnIsDeniedQuietly) {
  begin();
  session->push(PermissionRequest{request("p-old", core::TurnId("some-old-turn"))});
  session->push(TextDelta{turn, "after"});
  EXPECT_EQ(h.next_core(), "turn_delta:after");
  const core::ProviderCommand answer = session->next_command();
  ASSERT_TRUE(std::holds_alternative<core::provider_command::AnswerPermission>(answer));
  EXPECT_EQ(std::get<core::provider_command::AnswerPermission>(answer).decision, core::PermissionDecision::deny);
  EXPECT_EQ(stored_status("p-old"), core::PermissionStatus::denied);
  EXPECT_EQ(stored_turn_state(), core::TurnState::running);
}

// Turning off deny_pending_on_reconcile keeps p9 pending through start, so the answer really
// reaches a permission of a completed turn. The allow_once is then recorded as a deny, and an
// error says so.
TEST_F(ProviderEvents, AnsweringAPermissionOfAFinishedTurnRecordsADenial) {
  h.store->deny_pending_on_reconcile = false;
  h.store->turns = {
      core::TurnRecord{core::TurnId("old"), kThread, core::AgentId("a1"), core::TurnState::completed, 1, 2}};
  h.store->permissions = {core::PermissionRecord{core::PermissionId("p9"), core::TurnId("old"), kThread, "x",
                                                 core::PermissionStatus::pending}};
  h.start();
  h.send(core::client_command::RespondPermission{core::PermissionId("p9"), core::PermissionDecision::allow_once});
  EXPECT_EQ(h.next_core(2), (Strings{"permission_resolved:p9:deny",
                                     "error:permission p9 belongs to a finished turn; recorded as denied"}));
  EXPECT_EQ(stored_status("p9"), core::PermissionStatus::denied);
}

// All three thought deltas are published, but only two save_thought calls reach the log, because
// section 64 is refused. The finish then saves the turn and prunes thoughts, and the snapshot
// counts the two saved sections.
TEST_F(ProviderEvents, ThoughtSectionsAreSavedOnChangeAndEveryDeltaIsPublished) {
  begin();
  // Marks the position in the store call log so that calls_since lists only the calls made from
  // here on.
  const std::size_t before = h.faults->call_count();
  session->push(ThoughtDelta{turn, 0, "plan"});
  session->push(ThoughtDelta{turn, 1, "check"});
  session->push(ThoughtDelta{turn, 64, "beyond the last section"});  // refused by the log
  EXPECT_EQ(h.next_core(3),
            (Strings{"turn_thought:0:plan", "turn_thought:1:check", "turn_thought:64:beyond the last section"}));
  session->push(TurnFinished{turn, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");
  EXPECT_EQ(h.faults->calls_since(before), (Strings{"save_thought", "save_thought", "save_turn", "prune_thoughts"}));

  // The snapshot counts the turn's two sections.
  h.send(core::client_command::Refresh{});
  auto snapshot = h.next_core_event();
  ASSERT_TRUE(snapshot.has_value());
  const auto& thoughts = std::get<core::core_event::Snapshot>(*snapshot).snapshot.thoughts;
  // One entry, because only the running turn has thoughts.
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_EQ(thoughts[0].turn_id, turn);
  EXPECT_EQ(thoughts[0].sections, 2u);
}

// When save_thought fails, the error is published before the delta itself. After healing, the
// finish retries the save once, before save_turn and prune_thoughts.
TEST_F(ProviderEvents, AFailedThoughtSaveIsReportedAndRetriedAtTheEnd) {
  begin();
  h.faults->fail("save_thought");
  session->push(ThoughtDelta{turn, 0, "plan"});
  EXPECT_EQ(h.next_core(2), (Strings{"error:storage error: save_thought failed", "turn_thought:0:plan"}));
  h.faults->heal("save_thought");
  const std::size_t before = h.faults->call_count();
  session->push(TurnFinished{turn, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");
  EXPECT_EQ(h.faults->calls_since(before), (Strings{"save_thought", "save_turn", "prune_thoughts"}));
}

// A quiet notice of the running turn becomes a TurnActivity event for the turn's thread, with its
// message and both durations (30000 quiet, 45000 elapsed) passed through unchanged.
TEST_F(ProviderEvents, QuietNoticeOfTheRunningTurnIsPublished) {
  begin();
  session->push(QuietNotice{turn, "still compiling", 30'000, 45'000});
  auto event = h.next_core_event();
  ASSERT_TRUE(event.has_value());
  const auto& activity = std::get<core::core_event::TurnActivity>(*event);
  EXPECT_EQ(activity.thread_id, kThread);
  EXPECT_EQ(activity.quiet_for_ms, 30'000u);
  EXPECT_EQ(activity.elapsed_ms, 45'000u);
  EXPECT_EQ(activity.message, "still compiling");
}

}  // namespace
}  // namespace jov::coordinator::testing
