// The message and turn history the coordinator does not keep in memory: the
// snapshots read it from the store, a team member is handed the unseen tail
// of its thread read from the store, and what the rules ask of a thread's
// messages (their number, the last person's message) survives a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using core::provider_event::TextDelta;
using core::provider_event::TurnFinished;
using Strings = std::vector<std::string>;

// Builds a message record with every compared field set; the tests pass small ascending `at`
// values as creation times.
core::MessageRecord stored_message(const std::string& id, const std::string& thread, core::Author author,
                                   const std::string& body, std::uint64_t at) {
  core::MessageRecord m;
  m.id = core::MessageId(id);
  m.thread_id = core::ThreadId(thread);
  m.author = std::move(author);
  m.body = body;
  m.created_at_ms = at;
  return m;
}

Strings message_ids(const std::vector<core::MessageRecord>& messages) {
  Strings out;
  for (const core::MessageRecord& m : messages) out.push_back(m.id.str());
  return out;
}

// A missing event (already failed by `next_core_event`) or a non-snapshot fails the test and
// yields an empty snapshot, so the later expectations compare against empty lists instead of
// crashing.
core::WorkspaceSnapshot snapshot_of(const std::optional<core::CoreEvent>& event) {
  if (!event || !std::holds_alternative<core::core_event::Snapshot>(*event)) {
    ADD_FAILURE() << "expected a snapshot";
    return {};
  }
  return std::get<core::core_event::Snapshot>(*event).snapshot;
}

TEST(CoordinatorHistory, SnapshotsCarryTheStoredHistoryAndWhatWasAddedSince) {
  CoordinatorHarness h;
  h.store->agents = {fake_agent("a1", "Ada")};
  h.store->threads = {direct_thread("t1", "a1"), direct_thread("t2", "a1")};
  h.store->messages = {stored_message("m1", "t1", core::Author::user(core::UserId("u")), "old", 1),
                       stored_message("m2", "t2", core::Author::system(), "note", 2)};
  h.store->turns = {core::TurnRecord{core::TurnId("old"), core::ThreadId("t1"), core::AgentId("a1"),
                                     core::TurnState::completed, 1, 2}};
  ASSERT_TRUE(h.try_start().has_value());
  const core::WorkspaceSnapshot first = snapshot_of(h.next_core_event());
  // The first snapshot must carry exactly the stored messages, including the system note of t2,
  // even though the coordinator keeps no history in memory.
  EXPECT_EQ(first.messages, h.store->with([](FakeStore& s) { return s.messages; }));
  ASSERT_EQ(first.turns.size(), 1u);

  h.message(core::ThreadId("t1"), "new");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:new", "turn_started:a1"}));
  // No session event is pushed, so the new turn is still running when the Refresh reads the store.
  h.send(core::client_command::Refresh{});
  const core::WorkspaceSnapshot second = snapshot_of(h.next_core_event());
  // Two seeded messages plus "new", which comes last; the turns are the stored completed one
  // followed by the running one just started.
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[2].body, "new");
  ASSERT_EQ(second.turns.size(), 2u);
  EXPECT_EQ(second.turns[1].state, core::TurnState::running);
  EXPECT_EQ(second.agents.size(), 1u);
  EXPECT_EQ(second.threads.size(), 2u);
}

TEST(CoordinatorHistory, ARefreshThatCannotReadTheHistoryReportsItInsteadOfAnEmptySnapshot) {
  // Each history read fails in its own fresh harness: the Refresh publishes only the storage
  // error, and after healing the next Refresh carries the stored message again.
  for (const char* op : {"load_messages", "load_turns"}) {
    CoordinatorHarness h;
    h.store->agents = {fake_agent("a1", "Ada")};
    h.store->threads = {direct_thread("t1", "a1")};
    h.store->messages = {stored_message("m1", "t1", core::Author::system(), "kept", 1)};
    h.start();
    h.faults->fail(op);
    h.send(core::client_command::Refresh{});
    // The text names the failed operation, e.g. "error:storage error: load_turns failed".
    EXPECT_EQ(h.next_core(), std::string("error:storage error: ") + op + " failed");
    h.faults->heal(op);
    h.send(core::client_command::Refresh{});
    EXPECT_EQ(message_ids(snapshot_of(h.next_core_event()).messages), Strings{"m1"}) << op;
  }
}

class TeamHistory : public ::testing::Test {
 protected:
  // A team thread with three stored messages of which Bo has seen the first.
  void SetUp() override {
    h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo")};
    h.store->threads = {team_thread("team1", {"a1", "a2"})};
    // The reply quotes m1, which lies before Bo's cursor, so the quote must be read by its key
    // rather than taken from the unseen tail.
    core::MessageRecord reply = stored_message("m3", "team1", core::Author::user(core::UserId("u")), "@Bo news", 3);
    reply.reply_to_id = core::MessageId("m1");
    h.store->messages = {stored_message("m1", "team1", core::Author::user(core::UserId("u")), "first words", 1),
                         stored_message("m2", "team1", core::Author::agent(core::AgentId("a1"), "Ada"), "answer", 2),
                         reply, stored_message("elsewhere", "t9", core::Author::system(), "not this thread", 4)};
    // The cursor counts the messages of team1 already handed to a2: a count of 1 covers m1 only.
    h.store->cursors = {core::DeliveryCursor{core::ThreadId("team1"), core::AgentId("a2"), 1}};
  }

  // Returns 0 when the store holds no cursor for that agent in team1.
  std::uint64_t stored_cursor(const std::string& agent_id) {
    return h.store->with([&](FakeStore& s) {
      for (const core::DeliveryCursor& c : s.cursors) {
        if (c.thread_id == core::ThreadId("team1") && c.agent_id == core::AgentId(agent_id)) return c.count;
      }
      return std::uint64_t{0};
    });
  }

  CoordinatorHarness h;
};

TEST_F(TeamHistory, AMemberIsHandedTheStoredMessagesAfterItsCursor) {
  h.start();
  h.message(core::ThreadId("team1"), "@Bo go");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Bo go", "turn_started:a2"}));
  auto session = h.factory->next_session();
  auto start = expect_start(session->next_command());
  // The first message is not handed again, but its quote is: the reply
  // target is read by key.
  EXPECT_EQ(start.text, "[Ada]\nanswer\n\n[You]\n> [You] first words\n@Bo news\n\n[You]\n@Bo go");
  // The three stored messages plus "@Bo go" make four.
  EXPECT_EQ(stored_cursor("a2"), 4u);

  // Bo's reply counts as well: its cursor covers every message of the thread.
  session->push(TextDelta{start.turn_id, "ok"});
  session->push(TurnFinished{start.turn_id, core::TurnState::completed});
  EXPECT_EQ(h.next_core(3), (Strings{"turn_delta:ok", "message_appended:Bo:ok", "turn_terminal:completed"}));
  // Settles first, so the reply and its cursor write have reached the store before it is read.
  h.fence();
  // Four handed messages plus Bo's own reply.
  EXPECT_EQ(stored_cursor("a2"), 5u);
  h.store->with([](FakeStore& s) {
    ASSERT_EQ(s.attributions.size(), 2u);
    // The reply answers the newest message a person wrote.
    EXPECT_EQ(s.attributions[1].in_reply_to, std::optional(s.messages[4].id));
  });
}

TEST_F(TeamHistory, AnUnreadableTailLeavesTheCursorForTheNextTurn) {
  h.start();
  // Only the tail read fails; the turn still starts, with empty text.
  h.faults->fail("load_thread_messages");
  h.message(core::ThreadId("team1"), "@Bo go");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Bo go", "turn_started:a2"}));
  auto session = h.factory->next_session();
  EXPECT_EQ(expect_start(session->next_command()).text, "");
  // The cursor stays at 1, so m2 and everything after it still count as unseen.
  EXPECT_EQ(stored_cursor("a2"), 1u);
}

}  // namespace
}  // namespace jov::coordinator::testing
