// The road of a person's message to a direct thread, through a scripted
// provider session, to the stored reply; stopping a turn; session failures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using core::provider_event::Failure;
using core::provider_event::PermissionRequest;
using core::provider_event::TextDelta;
using core::provider_event::ThoughtDelta;
using core::provider_event::TurnFinished;
using core::provider_event::TurnReturned;
using Strings = std::vector<std::string>;

// SetUp seeds Ada and her direct thread t1. Each test calls h.start() itself, after any extra
// seeding or fault setup.
class DirectRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    h.store->agents = {fake_agent("a1", "Ada")};
    h.store->threads = {direct_thread("t1", "a1")};
  }
  // Sends a message and returns the session with the turn it was started for;
  // the agent is given the body trimmed at both ends.
  std::pair<SessionHandle, core::TurnId> ask(const std::string& body, const std::string& prompt = {}) {
    h.message(core::ThreadId("t1"), body);
    EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:" + body, "turn_started:a1"}));
    // The session spawned for this message's turn.
    auto session = h.factory->next_session();
    auto start = expect_start(session->next_command());
    // An empty prompt means the body is expected unchanged, so callers pass a prompt only when the
    // body has spaces to trim.
    EXPECT_EQ(start.text, prompt.empty() ? body : prompt);
    return {std::move(*session), start.turn_id};
  }

  CoordinatorHarness h;
};

TEST_F(DirectRoad, MessageTurnDeltasAndReplyAreStoredAndPublishedInOrder) {
  h.start();
  const std::size_t before = h.faults->call_count();
  // The body has spaces at both ends, so the agent is expected to get "hello".
  auto [session, turn] = ask("  hello  ", "hello");

  session.push(ThoughtDelta{turn, 0, "thinking"});
  session.push(TextDelta{turn, "Hi"});
  session.push(TextDelta{turn, " there \n"});
  session.push(TurnFinished{turn, core::TurnState::completed});
  // The deltas "Hi" and " there \n" are joined and trimmed into the reply "Hi there". The reply is
  // published after the deltas and before the terminal event.
  EXPECT_EQ(h.next_core(5), (Strings{"turn_thought:0:thinking", "turn_delta:Hi", "turn_delta: there \n",
                                     "message_appended:Ada:Hi there", "turn_terminal:completed"}));

  // Store calls in order: the user message and its attribution, then the turn, and the thought
  // when its delta arrives. Then come the reply and its attribution, the snooze clearing and the
  // delivery cursor, and finally the turn saved again and the thoughts pruned.
  EXPECT_EQ(h.faults->calls_since(before),
            (Strings{"append_message", "save_message_attribution", "save_turn", "save_thought", "append_message",
                     "save_message_attribution", "clear_until_activity_snoozes", "save_delivery_cursor", "save_turn",
                     "prune_thoughts"}));
  h.store->with([&](FakeStore& s) {
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0].body, "  hello  ");  // stored as written
    EXPECT_EQ(s.messages[1].body, "Hi there");
    EXPECT_EQ(s.messages[1].turn_id, turn);
    ASSERT_EQ(s.turns.size(), 1u);
    EXPECT_EQ(s.turns[0].state, core::TurnState::completed);
    EXPECT_TRUE(s.turns[0].ended_at_ms.has_value());
    ASSERT_EQ(s.attributions.size(), 2u);
    EXPECT_EQ(s.attributions[0].recipients, std::vector<core::AgentRef>{core::AgentRef::local(core::AgentId("a1"))});
    ASSERT_TRUE(s.attributions[0].origin.has_value());
    EXPECT_EQ(s.attributions[0].origin->quote, "hello");
    EXPECT_EQ(s.attributions[1].in_reply_to, s.messages[0].id);
    EXPECT_EQ(s.attributions[1].delivery, core::DeliveryReceipt::injected);
    ASSERT_EQ(s.thoughts.size(), 1u);
    EXPECT_EQ(s.thoughts[0].body, "thinking");
    ASSERT_EQ(s.cursors.size(), 1u);
    // The cursor counts both messages of the thread.
    EXPECT_EQ(s.cursors[0].count, 2u);
  });
}

// The finished turn's session is kept. The next message's StartTurn goes to it, and only one agent
// is ever spawned.
TEST_F(DirectRoad, SecondTurnReusesTheLiveSession) {
  h.start();
  auto [session, first] = ask("one");
  session.push(TurnFinished{first, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");  // an empty reply posts nothing

  h.message(core::ThreadId("t1"), "two");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:two", "turn_started:a1"}));
  EXPECT_EQ(expect_start(session.next_command()).text, "two");
  EXPECT_EQ(h.factory->spawned_agents().size(), 1u);
}

// A message to a thread with a running turn is refused with an error naming that turn. It makes no
// store call at all, not even a message append.
TEST_F(DirectRoad, BusyThreadRefusesAndStoresNothing) {
  h.start();
  auto [session, turn] = ask("first");
  const std::size_t before = h.faults->call_count();
  h.message(core::ThreadId("t1"), "second");
  EXPECT_EQ(h.next_core(), "error:thread t1 is busy; a turn is already running (turn " + turn.str() + ")");
  EXPECT_TRUE(h.faults->calls_since(before).empty());
}

// m-other is stored in t-other, so replying to it from t1 is refused. Each case publishes exactly
// one error.
TEST_F(DirectRoad, RefusedMessagesPublishOneErrorAndChangeNothing) {
  h.store->messages = {core::MessageRecord{core::MessageId("m-other"),
                                           core::ThreadId("t-other"),
                                           std::nullopt,
                                           core::Author::user(std::nullopt),
                                           "x",
                                           1,
                                           std::nullopt,
                                           {}}};
  h.store->threads.push_back(direct_thread("t-other", "a1"));
  h.start();
  const std::size_t before = h.faults->call_count();
  struct Case {
    core::client_command::SendUserMessage command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{core::ThreadId("nope"), "hi", {}, false, std::nullopt, {}}, "error:unknown thread: nope"},
      {{core::ThreadId("t1"), " \n\t ", {}, false, std::nullopt, {}},
       "error:invalid input: message body must not be empty"},
      {{core::ThreadId("t1"), "hi", {}, false, core::MessageId("m-none"), {}}, "error:unknown message: m-none"},
      {{core::ThreadId("t1"), "hi", {}, false, core::MessageId("m-other"), {}},
       "error:message m-other does not belong to thread t1"},
      {{core::ThreadId("t1"), "hi", {}, false, std::nullopt, {core::AttachmentId("f1")}},
       "error:unknown attachment: f1"},
  };
  for (const Case& c : cases) {
    h.send(c.command);
    EXPECT_EQ(h.next_core(), c.error);
  }
  h.fence();
  // The refusals only read: the reply targets by key, then the attachment.
  EXPECT_EQ(h.faults->calls_since(before), (Strings{"load_message", "load_message", "load_attachment"}));
}

// A blank body is accepted when an attachment is given, and it is stored as written. The
// attachment is linked to the new message and handed to the agent by filename. A second send of f1
// is refused because f1 is now linked.
TEST_F(DirectRoad, AttachmentOnlyMessageIsLinkedAndHandedToTheAgent) {
  h.store->attachments = {core::AttachmentRecord{core::AttachmentId("f1"), core::ThreadId("t1"), std::nullopt,
                                                 "notes.txt", "text/plain", 12, "attachments/f1-notes.txt", "", 1}};
  h.start();
  h.send(core::client_command::SendUserMessage{
      core::ThreadId("t1"), "  ", {}, false, std::nullopt, {core::AttachmentId("f1")}});
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:  ", "turn_started:a1"}));
  auto session = h.factory->next_session();
  const auto start = expect_start(session->next_command());
  ASSERT_EQ(start.attachments.size(), 1u);
  EXPECT_EQ(start.attachments[0].filename, "notes.txt");
  EXPECT_FALSE(start.attachments[0].path.has_value());  // no workspace root: no path
  h.store->with([](FakeStore& s) {
    ASSERT_EQ(s.messages.size(), 1u);
    ASSERT_EQ(s.messages[0].attachments.size(), 1u);
    EXPECT_EQ(s.messages[0].attachments[0].message_id, s.messages[0].id);
  });
  // Sending the same attachment again is refused: it is linked now.
  h.send(core::client_command::SendUserMessage{
      core::ThreadId("t1"), "again", {}, false, std::nullopt, {core::AttachmentId("f1")}});
  EXPECT_EQ(h.next_core(), "error:attachment f1 is already linked to a message");
}

// The mention of Bo is stored in the attribution, but the only recipient is the thread's agent a1.
TEST_F(DirectRoad, MentionsInADirectThreadAreRecordedButOnlyItsAgentAnswers) {
  h.store->agents.push_back(fake_agent("a2", "Bo"));
  h.start();
  h.message(core::ThreadId("t1"), "ask @Bo and @all", {core::AgentId("a2")}, true);
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:ask @Bo and @all", "turn_started:a1"}));
  h.store->with([](FakeStore& s) {
    ASSERT_EQ(s.attributions.size(), 1u);
    EXPECT_EQ(s.attributions[0].mentions, std::vector<core::AgentRef>{core::AgentRef::local(core::AgentId("a2"))});
    EXPECT_EQ(s.attributions[0].recipients, std::vector<core::AgentRef>{core::AgentRef::local(core::AgentId("a1"))});
  });
}

// With append_message failing, only the error is published and no agent is spawned.
TEST_F(DirectRoad, FailedMessageSaveEndsTheRoadAfterItsError) {
  h.faults->fail("append_message");
  h.start();
  h.message(core::ThreadId("t1"), "hi");
  EXPECT_EQ(h.next_core(), "error:storage error: append_message failed");
  h.fence();
  EXPECT_TRUE(h.factory->spawned_agents().empty());
}

// With save_turn failing, the user message is still stored and published, then the error follows
// and no turn starts. The thread is left free for the next message.
TEST_F(DirectRoad, FailedTurnSaveStartsNoTurn) {
  h.faults->fail("save_turn");
  h.start();
  h.message(core::ThreadId("t1"), "hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:hi", "error:storage error: save_turn failed"}));
  h.faults->heal("save_turn");
  // The thread is not busy: the next message gets its turn.
  h.message(core::ThreadId("t1"), "again");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:again", "turn_started:a1"}));
}

// Stopping posts the partial text as Ada's reply, then cancels the turn, and sends the session an
// Interrupt for that turn. The second stop and the late TurnFinished add no core event; only two
// queue_changed cross-bot events with empty lists follow.
TEST_F(DirectRoad, StopTurnInterruptsTheSessionAndCancels) {
  h.start();
  auto [session, turn] = ask("long job");
  session.push(TextDelta{turn, "partial"});
  EXPECT_EQ(h.next_core(), "turn_delta:partial");
  h.send(core::client_command::StopTurn{core::ThreadId("t1")});
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:Ada:partial", "turn_terminal:cancelled"}));
  const core::ProviderCommand command = session.next_command();
  ASSERT_TRUE(std::holds_alternative<core::provider_command::Interrupt>(command));
  EXPECT_EQ(std::get<core::provider_command::Interrupt>(command).turn_id, turn);
  // Stopping twice (and a late TurnFinished) changes nothing more.
  h.send(core::client_command::StopTurn{core::ThreadId("t1")});
  session.push(TurnFinished{turn, core::TurnState::completed});
  h.fence();
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[] spoken:[]", "queue_changed:[] spoken:[]"}));
}

// hold_spawns keeps the spawn pending. The stop cancels the turn without sending the session
// anything, so once the spawn succeeds, the session's first command is the next turn's StartTurn.
// Only one agent is spawned.
TEST_F(DirectRoad, StopWhileSpawningSendsNothingAndTheLateSessionStaysIdle) {
  h.factory->hold_spawns(true);
  h.start();
  h.message(core::ThreadId("t1"), "hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:hi", "turn_started:a1"}));
  auto pending = h.factory->next_pending();
  h.send(core::client_command::StopTurn{core::ThreadId("t1")});
  EXPECT_EQ(h.next_core(), "turn_terminal:cancelled");

  h.factory->succeed(*pending);
  auto session = h.factory->next_session();
  // The next turn uses the stored session: its StartTurn is the first command.
  h.message(core::ThreadId("t1"), "next");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:next", "turn_started:a1"}));
  EXPECT_EQ(expect_start(session->next_command()).text, "next");
  EXPECT_EQ(h.factory->spawned_agents().size(), 1u);
}

// A spawn failure publishes the provider's error without any turn name, and fails the running
// turn. The next message spawns again.
TEST_F(DirectRoad, SpawnFailureFailsTheRunningTurnWithTheBareError) {
  h.factory->fail_next_spawn(core::ProviderError::process("no such program"));
  h.start();
  h.message(core::ThreadId("t1"), "hi");
  EXPECT_EQ(h.next_core(4), (Strings{"message_appended:user:hi", "turn_started:a1",
                                     "error:provider process failed: no such program", "turn_terminal:failed"}));
  // A new message spawns again.
  h.message(core::ThreadId("t1"), "retry");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:retry", "turn_started:a1"}));
  EXPECT_TRUE(h.factory->next_session().has_value());
}

// When a pending spawn fails after its turn was stopped, the error names that cancelled turn.
TEST_F(DirectRoad, SpawnFailureAfterStopNamesTheTurn) {
  h.factory->hold_spawns(true);
  h.start();
  h.message(core::ThreadId("t1"), "hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:hi", "turn_started:a1"}));
  auto pending = h.factory->next_pending();
  h.send(core::client_command::StopTurn{core::ThreadId("t1")});
  EXPECT_EQ(h.next_core(), "turn_terminal:cancelled");
  // The turn id is read from the store because no StartTurn was ever seen.
  const core::TurnId turn = h.store->with([](FakeStore& s) { return s.turns.at(0).id; });
  h.factory->fail(*pending, core::ProviderError::unavailable("gone"));
  EXPECT_EQ(h.next_core(), "error:provider unavailable: gone (spawn for turn " + turn.str() + ")");
}

// A second message while the first spawn is still pending spawns nothing new. The arriving
// session's first command starts the second turn.
TEST_F(DirectRoad, SecondTurnWhileSpawningGetsTheArrivingSession) {
  h.factory->hold_spawns(true);
  h.start();
  h.message(core::ThreadId("t1"), "first");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:first", "turn_started:a1"}));
  auto pending = h.factory->next_pending();
  h.send(core::client_command::StopTurn{core::ThreadId("t1")});
  EXPECT_EQ(h.next_core(), "turn_terminal:cancelled");
  h.message(core::ThreadId("t1"), "second");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:second", "turn_started:a1"}));

  h.factory->succeed(*pending);
  auto session = h.factory->next_session();
  EXPECT_EQ(expect_start(session->next_command()).text, "second");
  EXPECT_EQ(h.factory->spawned_agents().size(), 1u);
}

// A turn sent to a session whose queue is closed never reached it: it starts
// on a fresh session instead of failing.
TEST_F(DirectRoad, ATurnSentToAClosedSessionStartsOnAFreshOne) {
  // After the session is closed, the next turn goes to a fresh session and does not fail.
  h.start();
  auto [session, first] = ask("one");
  session.push(TurnFinished{first, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");
  session.close();

  h.message(core::ThreadId("t1"), "two");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:two", "turn_started:a1"}));
  auto fresh = h.factory->next_session();
  EXPECT_EQ(expect_start(fresh->next_command()).text, "two");
}

// An ending session gives back the turns it never started: each starts on a
// fresh session once; given back a second time it fails with the reason. A
// failure that ends the session without naming a turn fails none.
TEST_F(DirectRoad, ATurnGivenBackByAnEndingSessionStartsOnAFreshOneOnce) {
  // The first give-back publishes the failure's error and restarts the same turn id on a fresh
  // session. The second give-back publishes both texts as errors and fails the turn. Two agents
  // are spawned in all.
  h.start();
  auto [session, first] = ask("one");
  session.push(TurnFinished{first, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");

  h.message(core::ThreadId("t1"), "two");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:two", "turn_started:a1"}));
  const core::TurnId second = expect_start(session.next_command()).turn_id;
  session.push(Failure{"agent went", std::nullopt, true});
  session.push(TurnReturned{second, "closed before the turn started"});
  EXPECT_EQ(h.next_core(), "error:agent went");
  auto fresh = h.factory->next_session();
  EXPECT_EQ(expect_start(fresh->next_command()).turn_id, second);

  fresh->push(Failure{"agent went again", std::nullopt, true});
  fresh->push(TurnReturned{second, "closed before the turn started"});
  EXPECT_EQ(h.next_core(3),
            (Strings{"error:agent went again", "error:closed before the turn started", "turn_terminal:failed"}));
  EXPECT_EQ(h.factory->spawned_agents().size(), 2u);
}

// A session that has ended says so late, after a newer session of the same
// thread and agent took over (the next turn found the old one closed): its
// late words, a permission request of its old turn and its end, concern it
// alone. The newer session stays, gets nothing of them, and serves the next
// turn.
TEST_F(DirectRoad, ALateEndOfAnOldSessionLeavesTheNewerOneServing) {
  // The old session's permission request for its old turn publishes nothing, and its failure only
  // publishes the error. The fresh session finishes its turn and also serves the third one, so no
  // third spawn happens.
  h.start();
  auto [old_session, first] = ask("one");
  old_session.push(TurnFinished{first, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");
  old_session.close();

  h.message(core::ThreadId("t1"), "two");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:two", "turn_started:a1"}));
  auto fresh = h.factory->next_session();
  ASSERT_TRUE(fresh);
  const core::TurnId second = expect_start(fresh->next_command()).turn_id;

  old_session.push(PermissionRequest{core::PermissionRecord{core::PermissionId("p-late"), first,
                                                            core::ThreadId("t1"), "rm -rf build",
                                                            core::PermissionStatus::pending}});
  old_session.push(Failure{"agent went", std::nullopt, true});
  EXPECT_EQ(h.next_core(), "error:agent went");
  fresh->push(TurnFinished{second, core::TurnState::completed});
  EXPECT_EQ(h.next_core(), "turn_terminal:completed");

  h.message(core::ThreadId("t1"), "three");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:three", "turn_started:a1"}));
  EXPECT_EQ(expect_start(fresh->next_command()).text, "three");
  EXPECT_EQ(h.factory->spawned_agents().size(), 2u) << "no third session";
}

// A failure naming the running turn publishes its text and fails that turn. The same session still
// gets the next turn's StartTurn.
TEST_F(DirectRoad, FailureWithATurnIdFailsThatTurnAndKeepsTheSession) {
  h.start();
  auto [session, turn] = ask("one");
  session.push(Failure{"model overloaded", turn});
  EXPECT_EQ(h.next_core(2), (Strings{"error:model overloaded", "turn_terminal:failed"}));
  h.message(core::ThreadId("t1"), "two");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:two", "turn_started:a1"}));
  EXPECT_EQ(expect_start(session.next_command()).text, "two");
}

// A failure naming no turn only publishes its text; the turn keeps running and its next delta is
// published.
TEST_F(DirectRoad, FailureWithoutATurnIdOnlyReports) {
  h.start();
  auto [session, turn] = ask("one");
  session.push(Failure{"late approval ignored", std::nullopt});
  session.push(TextDelta{turn, "still here"});
  EXPECT_EQ(h.next_core(2), (Strings{"error:late approval ignored", "turn_delta:still here"}));
}

// Ending with the live state running fails the turn. After that, its deltas, thoughts and quiet
// notice publish nothing, and a failure naming it publishes only its error.
TEST_F(DirectRoad, LateEventsOfAnEndedTurnAreDropped) {
  h.start();
  auto [session, turn] = ask("one");
  session.push(TurnFinished{turn, core::TurnState::running});  // a live state as an end counts as failed
  EXPECT_EQ(h.next_core(), "turn_terminal:failed");
  session.push(TextDelta{turn, "late"});
  session.push(ThoughtDelta{turn, 1, "late"});
  session.push(core::provider_event::QuietNotice{turn, "still working", 1, 2});
  session.push(Failure{"after the end", turn});  // publishes, ends nothing
  EXPECT_EQ(h.next_core(), "error:after the end");
}

}  // namespace
}  // namespace jov::coordinator::testing
