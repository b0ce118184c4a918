// Team threads: a person's message queues the addressed members, who answer
// one after another; replies hand the word on; hold directives pause members;
// the post guard stops bots answering bots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using core::provider_event::TextDelta;
using core::provider_event::TurnFinished;
using Strings = std::vector<std::string>;

const core::ThreadId kTeam("team1");

// Fixture with three agents and a team of a1 and a2; Cy exists as an agent but joins the team only
// where a test replaces the thread.
class TeamRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo"), fake_agent("a3", "Cy")};
    h.store->threads = {team_thread("team1", {"a1", "a2"})};
  }
  // The member's session and the turn it was just started for.
  std::pair<SessionHandle, core::provider_command::StartTurn> started_session() {
    // This expects a session to have been spawned already and its first command to be a StartTurn.
    auto session = h.factory->next_session();
    auto start = expect_start(session->next_command());
    return {std::move(*session), std::move(start)};
  }
  // Lets a member answer `text` and finish.
  void answer(SessionHandle& session, const core::TurnId& turn, const std::string& text) {
    // Only the delta event is read here; the reply, the terminal event and any next turn are left
    // for the caller to check in order.
    session.push(TextDelta{turn, text});
    session.push(TurnFinished{turn, core::TurnState::completed});
    EXPECT_EQ(h.next_core(), "turn_delta:" + text);
  }
  std::vector<std::vector<std::string>> stored_queues() {
    // Each batch write is recorded in batch_log in order; a null batch is a clear and shows as
    // "(cleared)".
    return h.store->with([](FakeStore& s) {
      std::vector<std::vector<std::string>> out;
      for (const auto& [thread, batch] : s.batch_log) {
        std::vector<std::string> queue;
        if (!batch) {
          queue.push_back("(cleared)");
        } else {
          for (const core::QueuedResponder& r : batch->responders) queue.push_back(r.agent_id.str());
        }
        out.push_back(queue);
      }
      return out;
    });
  }

  CoordinatorHarness h;
};

TEST_F(TeamRoad, MembersAnswerOneAfterAnotherWithTheUnseenTranscript) {
  h.start();
  h.message(kTeam, "@Ada @Bo hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada @Bo hi", "turn_started:a1"}));
  // The first queue event lists both members, and the second shows a1 removed once its turn
  // starts.
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[a1@0,a2@0] spoken:[]", "queue_changed:[a2@0] spoken:[]"}));

  auto [ada, ada_turn] = started_session();
  // The transcript gives each post as a bracketed speaker line followed by its body, with a blank
  // line between posts.
  EXPECT_EQ(ada_turn.text, "[You]\n@Ada @Bo hi");
  answer(ada, ada_turn.turn_id, "hello from Ada");
  EXPECT_EQ(h.next_core(3),
            (Strings{"message_appended:Ada:hello from Ada", "turn_terminal:completed", "turn_started:a2"}));
  EXPECT_EQ(h.next_cross(), "queue_changed:[] spoken:[a1]");

  auto [bo, bo_turn] = started_session();
  // Bo gets both the user's message and Ada's reply, because it has seen neither.
  EXPECT_EQ(bo_turn.text, "[You]\n@Ada @Bo hi\n\n[Ada]\nhello from Ada");
  answer(bo, bo_turn.turn_id, "bye");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:Bo:bye", "turn_terminal:completed"}));
  EXPECT_EQ(h.next_cross(), "queue_changed:[] spoken:[]");

  // The stored queue is rewritten at each step of the batch and ends with a clear, so no stored
  // batch remains.
  EXPECT_EQ(stored_queues(), (std::vector<Strings>{{"a1", "a2"}, {"a2"}, {"a2"}, {}, {"(cleared)"}}));
  h.store->with([](FakeStore& s) {
    EXPECT_TRUE(s.batches.empty());
    // Each member's cursor covers what it has been given and its own reply.
    ASSERT_EQ(s.cursors.size(), 2u);
    // Two counts as the user's message plus Ada's own reply; three adds Ada's reply, which Bo was
    // given, to the user's message and Bo's own reply.
    EXPECT_EQ(s.cursors[0].count, 2u);
    EXPECT_EQ(s.cursors[1].count, 3u);
  });
}

TEST_F(TeamRoad, AReplyMentioningAMemberHandsTheWordOn) {
  h.start();
  h.message(kTeam, "@Ada start");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada start", "turn_started:a1"}));
  auto [ada, ada_turn] = started_session();
  // Ada's reply mentions @Bo, so a2 is queued and starts even though the user never named Bo.
  answer(ada, ada_turn.turn_id, "@Bo your turn");
  EXPECT_EQ(h.next_core(3),
            (Strings{"message_appended:Ada:@Bo your turn", "turn_terminal:completed", "turn_started:a2"}));
  EXPECT_EQ(h.next_cross(3),
            (Strings{"queue_changed:[a1@0] spoken:[]", "queue_changed:[] spoken:[]", "queue_changed:[] spoken:[a1]"}));
  auto [bo, bo_turn] = started_session();
  EXPECT_EQ(bo_turn.text, "[You]\n@Ada start\n\n[Ada]\n@Bo your turn");
  answer(bo, bo_turn.turn_id, "done");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:Bo:done", "turn_terminal:completed"}));

  h.store->with([](FakeStore& s) {
    // There are three attributions: the user's message, Ada's reply and Bo's reply. Ada's reply
    // names a2 at hop 0.
    ASSERT_EQ(s.attributions.size(), 3u);
    EXPECT_EQ(s.attributions[1].recipients, std::vector<core::AgentRef>{core::AgentRef::local(core::AgentId("a2"))});
    EXPECT_EQ(s.attributions[1].hop, 0u);
    EXPECT_EQ(s.attributions[2].hop, 1u);  // Bo answered at hop 1
    // Bo's reply is tied back to the user's first message, not to Ada's reply.
    EXPECT_EQ(s.attributions[2].in_reply_to, s.messages[0].id);
  });
}

TEST_F(TeamRoad, TheGuardStopsBotsAnsweringEachOtherWithoutAPerson) {
  h.start();
  h.message(kTeam, "@Ada start");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada start", "turn_started:a1"}));
  auto [ada, ada_turn] = started_session();
  answer(ada, ada_turn.turn_id, "@Bo over to you");
  EXPECT_EQ(h.next_core(3),
            (Strings{"message_appended:Ada:@Bo over to you", "turn_terminal:completed", "turn_started:a2"}));
  auto [bo, bo_turn] = started_session();
  answer(bo, bo_turn.turn_id, "@Ada back to you");

  // Ada's post and Bo's post, with no person in between, make the two bot posts that close the
  // team, so Bo's mention of Ada is not acted on.
  const std::string refusal =
      "This team has already taken 2 bot posts that nobody has answered, which is as far as bots go without a "
      "person. Stop posting and ask the user what they want said in the team. Anything they write in the team "
      "re-opens it, and it also re-opens by itself after a few minutes. Do not retry this call.";
  // Bo's reply is still appended; the refusal comes after it, both as an error and as a system
  // message, and only then does the turn end.
  EXPECT_EQ(h.next_core(4),
            (Strings{"message_appended:Bo:@Ada back to you", "error:" + refusal,
                     "message_appended:system:Team post guard: " + refusal, "turn_terminal:completed"}));
  h.fence();  // nobody was queued: no further turn started
  h.store->with([](FakeStore& s) {
    // The guard's notice adds no attribution, and Bo's attributed reply names no recipient, so Ada
    // is never queued.
    ASSERT_EQ(s.attributions.size(), 3u);  // the guard's notice has none
    EXPECT_TRUE(s.attributions.back().recipients.empty());
    EXPECT_EQ(s.messages.back().body.rfind("Team post guard: ", 0), 0u);
    EXPECT_TRUE(s.batches.empty());
  });
}

TEST_F(TeamRoad, HoldingTheAnsweringMemberCancelsItsTurnAndBuffersTheMessage) {
  h.start();
  h.message(kTeam, "@Bo go");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Bo go", "turn_started:a2"}));
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[a2@0] spoken:[]", "queue_changed:[] spoken:[]"}));
  auto [bo, bo_turn] = started_session();

  // "@Bo stop" sent while Bo is answering holds a2; Bo's turn is cancelled before the stop message
  // itself is appended.
  h.message(kTeam, "@Bo stop");
  EXPECT_EQ(h.next_core(2), (Strings{"turn_terminal:cancelled", "message_appended:user:@Bo stop"}));
  EXPECT_EQ(h.next_cross(4), (Strings{"queue_changed:[] spoken:[]", "queue_changed:[] spoken:[]",
                                      "team_held:held[a2] released[]", "queue_changed:[] spoken:[]"}));
  // The interrupt sent to Bo's session names the turn that was just cancelled.
  const core::ProviderCommand interrupt = bo.next_command();
  ASSERT_TRUE(std::holds_alternative<core::provider_command::Interrupt>(interrupt));
  EXPECT_EQ(std::get<core::provider_command::Interrupt>(interrupt).turn_id, bo_turn.turn_id);
  h.fence();  // no turn started for the stop message
  h.store->with([](FakeStore& s) {
    // The stop message is still attributed to a2, although no turn ran for it.
    EXPECT_EQ(s.attributions.back().recipients,
              std::vector<core::AgentRef>{core::AgentRef::local(core::AgentId("a2"))});
  });

  // While Bo is held, a message to nobody is kept without an error.
  h.message(kTeam, "just a note");
  // Unlike AMessageToNobodyIsRefused, a message with no recipients is only appended here, with no
  // error.
  EXPECT_EQ(h.next_core(), "message_appended:user:just a note");
  // Releasing Bo starts a batch for Bo again.
  h.message(kTeam, "@Bo go on");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Bo go on", "turn_started:a2"}));
  // The release is published first; only then is a2 queued again at hop 0.
  EXPECT_EQ(h.next_cross(3),
            (Strings{"team_held:held[] released[a2]", "queue_changed:[] spoken:[]", "queue_changed:[a2@0] spoken:[]"}));
}

// While Ada is answering, the hold on Bo still takes effect, but the message carrying it is
// refused as busy and Ada's turn gets no command.
TEST_F(TeamRoad, HoldingAnotherMemberWhileOneAnswersHoldsThenRefusesAsBusy) {
  h.start();
  h.message(kTeam, "@Ada go");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada go", "turn_started:a1"}));
  auto [ada, ada_turn] = started_session();
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[a1@0] spoken:[]", "queue_changed:[] spoken:[]"}));

  h.message(kTeam, "@Bo stop");
  EXPECT_EQ(h.next_core(),
            "error:thread team1 is busy; a turn is already running (turn " + ada_turn.turn_id.str() + ")");
  EXPECT_EQ(h.next_cross(2), (Strings{"team_held:held[a2] released[]", "queue_changed:[] spoken:[]"}));
  EXPECT_FALSE(ada.try_command().has_value());
}

TEST_F(TeamRoad, AQueuedMemberHeldBeforeItsTurnIsDroppedFromTheQueue) {
  // The fixture's team is replaced with one of three members before start.
  h.store->threads = {team_thread("team1", {"a1", "a2", "a3"})};
  h.start();
  h.message(kTeam, "@Ada @Bo @Cy hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada @Bo @Cy hi", "turn_started:a1"}));
  EXPECT_EQ(h.next_cross(2),
            (Strings{"queue_changed:[a1@0,a2@0,a3@0] spoken:[]", "queue_changed:[a2@0,a3@0] spoken:[]"}));
  auto [ada, ada_turn] = started_session();

  // Bo is held while Ada answers; the message itself is refused as busy.
  h.message(kTeam, "@Bo stop");
  EXPECT_EQ(h.next_core(),
            "error:thread team1 is busy; a turn is already running (turn " + ada_turn.turn_id.str() + ")");
  // The held a2 stays in the queue until its turn would come.
  EXPECT_EQ(h.next_cross(2), (Strings{"team_held:held[a2] released[]", "queue_changed:[a2@0,a3@0] spoken:[]"}));

  // When Ada is done, Bo is skipped and Cy answers next.
  answer(ada, ada_turn.turn_id, "hello from Ada");
  // When Ada finishes, the held a2 is passed over and a3 starts straight away.
  EXPECT_EQ(h.next_core(3),
            (Strings{"message_appended:Ada:hello from Ada", "turn_terminal:completed", "turn_started:a3"}));
  EXPECT_EQ(h.next_cross(), "queue_changed:[] spoken:[a1]");
  auto [cy, cy_turn] = started_session();
  EXPECT_EQ(cy.agent(), core::AgentId("a3"));
  answer(cy, cy_turn.turn_id, "hello from Cy");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:Cy:hello from Cy", "turn_terminal:completed"}));
  h.fence();  // Bo never started
  // The batch is cleared after Cy, since nobody left in the queue can answer.
  EXPECT_EQ(stored_queues().back(), Strings{"(cleared)"});
}

TEST_F(TeamRoad, AHeldMemberAloneInTheQueueEndsTheBatch) {
  h.start();
  h.message(kTeam, "@Ada @Bo hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada @Bo hi", "turn_started:a1"}));
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[a1@0,a2@0] spoken:[]", "queue_changed:[a2@0] spoken:[]"}));
  auto [ada, ada_turn] = started_session();
  h.message(kTeam, "@Bo stop");
  EXPECT_EQ(h.next_core(),
            "error:thread team1 is busy; a turn is already running (turn " + ada_turn.turn_id.str() + ")");
  EXPECT_EQ(h.next_cross(2), (Strings{"team_held:held[a2] released[]", "queue_changed:[a2@0] spoken:[]"}));

  // With only the held a2 left, Ada's finish starts no turn and ends the batch.
  answer(ada, ada_turn.turn_id, "hello from Ada");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:Ada:hello from Ada", "turn_terminal:completed"}));
  EXPECT_EQ(h.next_cross(), "queue_changed:[] spoken:[]");
  h.fence();  // no turn for Bo
  EXPECT_EQ(stored_queues().back(), Strings{"(cleared)"});
  h.store->with([](FakeStore& s) { EXPECT_TRUE(s.batches.empty()); });
}

TEST_F(TeamRoad, AMessageToNobodyIsRefused) {
  h.start();
  // The store call count is taken before the message so the check below sees only the calls that
  // message made.
  const std::size_t before = h.faults->call_count();
  h.message(kTeam, "hello everyone?");
  EXPECT_EQ(h.next_core(), "error:invalid input: no team recipients: mention an @member or @all");
  h.fence();
  // The refused message makes no store call at all.
  EXPECT_TRUE(h.faults->calls_since(before).empty());
}

TEST_F(TeamRoad, EveryoneFlagQueuesAllMembersInMemberOrder) {
  h.start();
  // The last argument asks for every member, so the members are queued in team order without any
  // mention.
  h.message(kTeam, "status please", {}, true);
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:status please", "turn_started:a1"}));
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[a1@0,a2@0] spoken:[]", "queue_changed:[a2@0] spoken:[]"}));
}

TEST_F(TeamRoad, StoppingATeamTurnDropsTheWholeQueue) {
  h.start();
  h.message(kTeam, "@Ada @Bo hi");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada @Bo hi", "turn_started:a1"}));
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[a1@0,a2@0] spoken:[]", "queue_changed:[a2@0] spoken:[]"}));
  // Stopping cancels the running turn and empties the rest of the queue in one step.
  h.send(core::client_command::StopTurn{kTeam});
  EXPECT_EQ(h.next_core(), "turn_terminal:cancelled");
  EXPECT_EQ(h.next_cross(2), (Strings{"queue_changed:[] spoken:[]", "queue_changed:[] spoken:[]"}));
  h.fence();  // Bo's turn never starts
  EXPECT_TRUE(h.store->with([](FakeStore& s) { return s.batches.empty(); }));
}

}  // namespace
}  // namespace jov::coordinator::testing
