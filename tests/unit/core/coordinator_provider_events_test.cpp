// Provider events of running turns: permission requests and answers,
// reasoning sections and their saving, quiet notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::core::testing {
namespace {

using provider_event::PermissionRequest;
using provider_event::QuietNotice;
using provider_event::TextDelta;
using provider_event::ThoughtDelta;
using provider_event::TurnFinished;
using Strings = std::vector<std::string>;

// The direct thread that SetUp seeds and every test drives.
const ThreadId kThread("t1");

PermissionRecord request(const std::string& id, const TurnId& turn) {
  // A pending request of kThread for the given turn; tests pass another turn id to model a stale
  // request.
  return PermissionRecord{PermissionId(id), turn, kThread, "run rm -rf build", PermissionStatus::pending};
}

class ProviderEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seeded before start, so the coordinator finds agent a1 and its direct thread t1 when it
    // loads the snapshot.
    h.store->agents = {agent("a1", "Ada")};
    h.store->threads = {direct_thread("t1", "a1")};
  }
  void begin() {
    // Starts the coordinator and sends one user message, and the two core events confirm a turn
    // began. The first command on the new session is then the start, whose id is kept in `turn`
    // for the events the tests push.
    h.start();
    h.message(kThread, "work");
    EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:work", "turn_started:a1"}));
    session.emplace(std::move(*h.factory->next_session()));
    turn = expect_start(session->next_command()).turn_id;
  }
  PermissionStatus stored_status(const std::string& id) {
    // A permission missing from the table reads as pending, the same as one never answered.
    return h.store->with([&](FakeStore& s) {
      auto it = std::find_if(s.permissions.begin(), s.permissions.end(),
                             [&](const PermissionRecord& p) { return p.id == PermissionId(id); });
      return it == s.permissions.end() ? PermissionStatus::pending : it->status;
    });
  }
  TurnState stored_turn_state() {
    // Assumes the only stored turn is the one begin started; at(0) throws when there is none.
    return h.store->with([&](FakeStore& s) { return s.turns.at(0).state; });
  }

  CoordinatorHarness h;
  std::optional<SessionHandle> session;
  TurnId turn;
};

TEST_F(ProviderEvents, PermissionAllowedOnceGoesBackToTheSessionAndResumesTheTurn) {
  begin();
  // allow_once is stored as allowed, the answer is forwarded to the session, and the turn goes
  // back to running. A second answer and an unknown id each yield an error event.
  session->push(PermissionRequest{request("p1", turn)});
  EXPECT_EQ(h.next_core(), "permission_requested:p1");
  EXPECT_EQ(stored_turn_state(), TurnState::waiting_permission);

  h.send(client_command::RespondPermission{PermissionId("p1"), PermissionDecision::allow_once});
  EXPECT_EQ(h.next_core(), "permission_resolved:p1:allow_once");
  const ProviderCommand answer = session->next_command();
  ASSERT_TRUE(std::holds_alternative<provider_command::AnswerPermission>(answer));
  EXPECT_EQ(std::get<provider_command::AnswerPermission>(answer).decision, PermissionDecision::allow_once);
  h.fence();
  EXPECT_EQ(stored_status("p1"), PermissionStatus::allowed);
  EXPECT_EQ(stored_turn_state(), TurnState::running);

  h.send(client_command::RespondPermission{PermissionId("p1"), PermissionDecision::deny});
  EXPECT_EQ(h.next_core(), "error:permission p1 has already been resolved");
  h.send(client_command::RespondPermission{PermissionId("zz"), PermissionDecision::deny});
  EXPECT_EQ(h.next_core(), "error:unknown permission request zz");
}

TEST_F(ProviderEvents, PendingPermissionsAreDeniedBeforeTheReplyIsPosted) {
  begin();
  session->push(PermissionRequest{request("p1", turn)});
  EXPECT_EQ(h.next_core(), "permission_requested:p1");
  session->push(TextDelta{turn, "gave up"});
  session->push(TurnFinished{turn, TurnState::completed});
  // Finishing a turn while a request is pending denies it after the last delta and before the
  // reply message is posted; then the terminal event follows.
  EXPECT_EQ(h.next_core(4), (Strings{"turn_delta:gave up", "permission_resolved:p1:deny",
                                     "message_appended:Ada:gave up", "turn_terminal:completed"}));
  EXPECT_EQ(stored_status("p1"), PermissionStatus::denied);
}

TEST_F(ProviderEvents, ARequestOfAnotherTurnIsDeniedQuietly) {
  begin();
  // A request naming a turn other than the running one publishes no permission event. The first
  // core event is the later delta, the session is answered with deny, and the turn stays running.
  session->push(PermissionRequest{request("p-old", TurnId("some-old-turn"))});
  session->push(TextDelta{turn, "after"});
  EXPECT_EQ(h.next_core(), "turn_delta:after");
  const ProviderCommand answer = session->next_command();
  ASSERT_TRUE(std::holds_alternative<provider_command::AnswerPermission>(answer));
  EXPECT_EQ(std::get<provider_command::AnswerPermission>(answer).decision, PermissionDecision::deny);
  EXPECT_EQ(stored_status("p-old"), PermissionStatus::denied);
  EXPECT_EQ(stored_turn_state(), TurnState::running);
}

TEST_F(ProviderEvents, AnsweringAPermissionOfAFinishedTurnRecordsADenial) {
  // Turned off so the pending p9 survives the reconcile at start and can be answered after its
  // turn completed.
  h.store->deny_pending_on_reconcile = false;
  h.store->turns = {TurnRecord{TurnId("old"), kThread, AgentId("a1"), TurnState::completed, 1, 2}};
  h.store->permissions = {PermissionRecord{PermissionId("p9"), TurnId("old"), kThread, "x", PermissionStatus::pending}};
  h.start();
  h.send(client_command::RespondPermission{PermissionId("p9"), PermissionDecision::allow_once});
  // The decision sent is ignored: the permission is resolved as deny, and an error says why.
  EXPECT_EQ(h.next_core(2), (Strings{"permission_resolved:p9:deny",
                                     "error:permission p9 belongs to a finished turn; recorded as denied"}));
  EXPECT_EQ(stored_status("p9"), PermissionStatus::denied);
}

TEST_F(ProviderEvents, ThoughtSectionsAreSavedOnChangeAndEveryDeltaIsPublished) {
  begin();
  const std::size_t before = h.store->call_count();
  session->push(ThoughtDelta{turn, 0, "plan"});
  session->push(ThoughtDelta{turn, 1, "check"});
  session->push(ThoughtDelta{turn, 64, "beyond the last section"});  // refused by the log
  // All three deltas are published, but the calls below show only two saves, one per section the
  // log accepted.
  EXPECT_EQ(h.next_core(3), (Strings{"turn_thought:0:plan", "turn_thought:1:check",
                                     "turn_thought:64:beyond the last section"}));
  session->push(TurnFinished{turn, TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");
  // The section saves come first, then the turn's own save and the prune at the end.
  EXPECT_EQ(h.store->calls_since(before), (Strings{"save_thought", "save_thought", "save_turn", "prune_thoughts"}));

  // The snapshot counts the turn's two sections.
  h.send(client_command::Refresh{});
  auto snapshot = h.next_core_event();
  ASSERT_TRUE(snapshot.has_value());
  const auto& thoughts = std::get<core_event::Snapshot>(*snapshot).snapshot.thoughts;
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_EQ(thoughts[0].turn_id, turn);
  // Two sections are counted for the one turn, because section 64 was never stored.
  EXPECT_EQ(thoughts[0].sections, 2u);
}

TEST_F(ProviderEvents, AFailedThoughtSaveIsReportedAndRetriedAtTheEnd) {
  begin();
  h.store->fail("save_thought");
  session->push(ThoughtDelta{turn, 0, "plan"});
  // The storage error is published before the delta itself, and the delta is still published.
  EXPECT_EQ(h.next_core(2), (Strings{"error:storage error: save_thought failed", "turn_thought:0:plan"}));
  h.store->heal("save_thought");
  const std::size_t before = h.store->call_count();
  session->push(TurnFinished{turn, TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");
  // After heal, finishing the turn retries the failed section save first, before save_turn and
  // prune_thoughts.
  EXPECT_EQ(h.store->calls_since(before), (Strings{"save_thought", "save_turn", "prune_thoughts"}));
}

TEST_F(ProviderEvents, QuietNoticeOfTheRunningTurnIsPublished) {
  begin();
  // The fields are the turn, message, quiet time and elapsed time, in that order, as the checks
  // below show.
  session->push(QuietNotice{turn, "still compiling", 30'000, 45'000});
  auto event = h.next_core_event();
  ASSERT_TRUE(event.has_value());
  const auto& activity = std::get<core_event::TurnActivity>(*event);
  EXPECT_EQ(activity.thread_id, kThread);
  EXPECT_EQ(activity.quiet_for_ms, 30'000u);
  EXPECT_EQ(activity.elapsed_ms, 45'000u);
  EXPECT_EQ(activity.message, "still compiling");
}

}  // namespace
}  // namespace jov::core::testing
