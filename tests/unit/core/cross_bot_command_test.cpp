/*
 * Checks how cross-bot events are written as JSON and how a team-state table follows them. Golden
 * strings fix the exact text of each variant. The variants that carry a whole record must write
 * that record's own fields right after the type tag. apply_team_state is driven through a sequence
 * of events, with the table checked after each one. A ThreeWay field is read from three JSON forms
 * to show keep, set and clear.
 */
#include "core/cross_bot_command.h"

#include <gtest/gtest.h>

#include "json/shape.h"

namespace jov::core {
namespace {

using namespace cross_bot_event;

TEST(CrossBotEventWrite, GoldenForms) {
  struct Case {
    CrossBotEvent event;
    std::string json;
  };
  // Each case pairs an event with its exact text: an absent actor is written as null, empty lists
  // as [], and fields keep their declared order.
  const Case cases[] = {
      {MemberAdded{ThreadId("t"), TeamMemberRecord{AgentId("a"), 2}, std::nullopt},
       R"({"type":"member_added","thread_id":"t","member":{"agent_id":"a","position":2},"actor":null})"},
      {QueueChanged{ThreadId("t"), {}, {}, {}, std::nullopt, 42},
       R"({"type":"queue_changed","thread_id":"t","responders":[],"spoken":[],"queued":[],"actor":null,)"
       R"("updated_at_ms":42})"},
      {QueueChanged{ThreadId("t"), {QueuedResponder{AgentId("a"), 1}}, {AgentId("b")}, {AgentId("a")}, std::nullopt, 1},
       R"({"type":"queue_changed","thread_id":"t","responders":[{"agent_id":"a","hop":1}],"spoken":["b"],)"
       R"("queued":["a"],"actor":null,"updated_at_ms":1})"},
      {TeamHeld{ThreadId("t"), {AgentId("a")}, {}, std::nullopt},
       R"({"type":"team_held","thread_id":"t","held":["a"],"released":[],"actor":null})"},
      {ThreadDeleted{ThreadId("t")}, R"({"type":"thread_deleted","thread_id":"t"})"},
      {AgentDeleted{AgentId("a"), {ThreadId("t1")}}, R"({"type":"agent_deleted","agent_id":"a","thread_ids":["t1"]})"},
      {FoldersChanged{AgentId("a"), {}}, R"({"type":"folders_changed","agent_id":"a","folders":[]})"},
      {ProviderDeleted{ProviderId("p")}, R"({"type":"provider_deleted","provider_id":"p"})"},
      {MemberRemoved{ThreadId("t"), AgentId("a"), UserRef{ServerId("s"), UserId("u")}},
       R"({"type":"member_removed","thread_id":"t","agent_id":"a","actor":{"server":"s","user":"u"}})"},
      {FoldersChanged{AgentId("a"), {FolderRecord{FolderId("f"), AgentId("a"), "F", std::nullopt, 1}}},
       R"({"type":"folders_changed","agent_id":"a","folders":[{"id":"f","agent_id":"a","name":"F","emoji":null,)"
       R"("position":1}]})"},
      {ViewerThreadStateChanged{UserId("u"), ViewerThreadState{UserId("u"), ThreadId("t"), MessageId("m"), true, 0}},
       R"({"type":"viewer_thread_state_changed","user_id":"u","state":{"user_id":"u","thread_id":"t",)"
       R"("last_read_message_id":"m","marked_unread":true,"snoozed_until":0}})"},
  };
  // Compares whole strings, so any change of key order or spacing fails.
  for (const Case& c : cases) EXPECT_EQ(json::to_text(c.event), c.json);
}

TEST(CrossBotEventWrite, RecordVariantsAreFlatAfterTheTag) {
  ThreadRecord thread;
  thread.id = ThreadId("t");
  thread.title = "T";
  // substr(1) drops the record's opening brace, so the expected text is the tag followed by
  // exactly the record's own fields.
  std::string plain = json::to_text(thread);
  EXPECT_EQ(json::to_text(CrossBotEvent{ThreadUpdated{thread}}), R"({"type":"thread_updated",)" + plain.substr(1));
  EXPECT_EQ(json::to_text(CrossBotEvent{TeamUpdated{thread}}), R"({"type":"team_updated",)" + plain.substr(1));

  Delegation d;
  std::string dplain = json::to_text(d);
  EXPECT_EQ(json::to_text(CrossBotEvent{DelegationUpdated{d}}), R"({"type":"delegation_updated",)" + dplain.substr(1));

  AgentRecord agent;
  agent.id = AgentId("a");
  // A config variant is set so the agent's written form includes one.
  agent.config.value = AgentConfig::Fake{"echo"};
  std::string aplain = json::to_text(agent);
  EXPECT_EQ(json::to_text(CrossBotEvent{AgentUpdated{agent}}), R"({"type":"agent_updated",)" + aplain.substr(1));

  ProviderRecord provider;
  provider.id = ProviderId("p");
  provider.models_error = "down";
  std::string pplain = json::to_text(provider);
  // Makes sure models_error is really in the plain text, so the flat comparison below covers it.
  EXPECT_NE(pplain.find(R"("models_error":"down")"), std::string::npos) << pplain;
  EXPECT_EQ(json::to_text(CrossBotEvent{ProviderUpdated{provider}}),
            R"({"type":"provider_updated",)" + pplain.substr(1));
}

// Turns ids into strings so a mismatch prints readable values.
std::vector<std::string> ids(const std::vector<AgentId>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.str());
  return out;
}

TEST(TeamStateTable, FollowsTheEvents) {
  TeamStateTable table;
  const ThreadId t("t");

  // The first event for a thread creates a fresh state for it, written with empty lists and zero
  // counts.
  apply_team_state(table, MemberAdded{t, TeamMemberRecord{AgentId("a"), 0}, std::nullopt});
  ASSERT_EQ(table.count(t), 1u);
  EXPECT_EQ(table.at(t), TeamState::fresh(t));
  EXPECT_EQ(
      json::to_text(table.at(t)),
      R"({"thread_id":"t","held":[],"responders":[],"spoken":[],"queued":[],"held_messages":0,"updated_at_ms":0})");

  table.at(t).held = {AgentId("b")};
  // Holding a and b on top of a seeded b appends only a, keeping the order b, a; releasing b then
  // leaves a.
  apply_team_state(table, TeamHeld{t, {AgentId("a"), AgentId("b")}, {}, std::nullopt});
  EXPECT_EQ(ids(table.at(t).held), (std::vector<std::string>{"b", "a"}));
  apply_team_state(table, TeamHeld{t, {}, {AgentId("b")}, std::nullopt});
  EXPECT_EQ(ids(table.at(t).held), (std::vector<std::string>{"a"}));
  // Named in both lists of one event: held.
  apply_team_state(table, TeamHeld{t, {AgentId("c")}, {AgentId("c")}, std::nullopt});
  EXPECT_EQ(ids(table.at(t).held), (std::vector<std::string>{"a", "c"}));

  apply_team_state(
      table, QueueChanged{t, {QueuedResponder{AgentId("a"), 0}}, {AgentId("x")}, {AgentId("a")}, std::nullopt, 9});
  // A queue change replaces responders, spoken and the time, but never touches held.
  apply_team_state(table, QueueChanged{t, {}, {}, {}, std::nullopt, 10});
  EXPECT_TRUE(table.at(t).responders.empty());
  EXPECT_TRUE(table.at(t).spoken.empty());
  EXPECT_EQ(table.at(t).updated_at_ms, 10u);
  EXPECT_EQ(ids(table.at(t).held), (std::vector<std::string>{"a", "c"}));

  // A deleted agent is no longer held anywhere.
  apply_team_state(table, AgentDeleted{AgentId("a"), {}});
  EXPECT_EQ(ids(table.at(t).held), (std::vector<std::string>{"c"}));

  apply_team_state(table, ThreadDeleted{t});
  EXPECT_EQ(table.count(t), 0u);
  // After ThreadDeleted the entry is gone; a later event for the thread builds a fresh one, so
  // nothing held survives.
  apply_team_state(table, QueueChanged{t, {}, {}, {}, std::nullopt, 11});
  EXPECT_TRUE(table.at(t).held.empty());

  ThreadRecord direct;
  direct.id = ThreadId("d");
  // A thread update adds an entry, even for a direct thread, while an event naming no thread
  // leaves the table at two entries.
  apply_team_state(table, ThreadUpdated{direct});
  EXPECT_EQ(table.count(ThreadId("d")), 1u);
  apply_team_state(table, ProviderDeleted{ProviderId("p")});
  EXPECT_EQ(table.size(), 2u);
}

struct Holder {
  ThreeWay<std::string> link;
};
// defaulted lets the key be absent, which the keep case below needs.
constexpr json::Field<Holder> kHolderFields[] = {json::defaulted<&Holder::link>("link")};
constexpr json::Shape<Holder> kShape{"struct Holder", kHolderFields};

TEST(ThreeWay, KeepClearSet) {
  auto read = [](std::string_view text) {
    json::Reader r;
    auto v = json::parse(text);
    Holder h;
    EXPECT_TRUE(json::read_record(r, *v, h, kShape));
    return h.link;
  };
  std::optional<std::string> current = "old";
  // An absent key keeps the current value, a string sets it, and null clears it.
  read("{}").apply_to(current);
  EXPECT_EQ(current, "old");
  EXPECT_TRUE(read(R"({"link":"x"})").is_set());
  read(R"({"link":"new"})").apply_to(current);
  EXPECT_EQ(current, "new");
  read(R"({"link":null})").apply_to(current);
  EXPECT_FALSE(current.has_value());
}

}  // namespace
}  // namespace jov::core
