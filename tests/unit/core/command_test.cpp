/*
 * Tests how CoreCommand is read from JSON and how CoreEvent is written. Reads go through read(),
 * which reduces a result to the variant index or to the error text. The index follows the declared
 * order create_agent 0, create_direct_thread 1, create_team 2, send_user_message 3, stop_turn 4,
 * respond_permission 5 and refresh 6, so a refresh reads as "ok:6". The write tests compare exact
 * texts, including that an event body is the record's own object with the "type" tag spliced in
 * first.
 */
#include "core/command.h"

#include <gtest/gtest.h>

namespace jov::core {
namespace {

// "ok:<variant index>" or "err:<path: message>".
std::string read(std::string_view text, json::Mode mode = json::Mode::direct) {
  // Reads in direct mode unless the caller asks for another.
  auto c = json::from_text<CoreCommand>(text, mode);
  if (!c) return "err:" + c.error().to_string();
  // Reports only the variant's position in the variant list, not its fields.
  return "ok:" + std::to_string(c->index());
}

// The tag may follow the fields, and unknown keys are ignored. In the array form, the tag comes
// first and the remaining elements are counted without it. refresh takes none. send_user_message
// accepts four elements, though its error expects six, because its last two fields may be left
// off. "all" must be a JSON boolean, not the string "true".
TEST(CoreCommandRead, AcceptsAndRefusesWithExactTexts) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"title":"T","members":["a"],"type":"create_team"})", "ok:2"},
      {R"({"type":"refresh","extra":[1,2]})", "ok:6"},
      {R"(["refresh"])", "ok:6"},
      {R"(["refresh",1])", "err:invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"stop_turn"})", "err:missing field `thread_id`"},
      {R"({"type":"send_user_message","thread_id":"t","body":"b","all":false})", "err:missing field `mentions`"},
      {R"({"type":"send_user_message","thread_id":"t","body":"b","mentions":[]})", "err:missing field `all`"},
      {R"({"type":"send_user_message","thread_id":"t","body":"b","mentions":[],"all":"true"})",
       "err:all: invalid type: string \"true\", expected a boolean"},
      {R"({"type":"Refresh"})",
       "err:unknown variant `Refresh`, expected one of `create_agent`, `create_direct_thread`, `create_team`, "
       "`send_user_message`, `stop_turn`, `respond_permission`, `refresh`"},
      {R"({"type":3})", "err:invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"refresh","type":"refresh"})", "err:duplicate field `type`"},
      {R"({"thread_id":"t"})", "err:missing field `type`"},
      {R"([])", "err:missing field `type`"},
      {R"("refresh")", "err:invalid type: string \"refresh\", expected internally tagged enum CoreCommand"},
      {R"(["stop_turn"])", "err:invalid length 0, expected struct variant CoreCommand::StopTurn with 1 element"},
      {R"(["create_team","T"])",
       "err:invalid length 1, expected struct variant CoreCommand::CreateTeam with 2 elements"},
      {R"(["send_user_message","t","b",[],true])", "ok:3"},
      {R"(["send_user_message","t","b",[]])",
       "err:invalid length 3, expected struct variant CoreCommand::SendUserMessage with 6 elements"},
      {R"({"type":"respond_permission","permission_id":"p","decision":"allow"})",
       "err:decision: unknown variant `allow`, expected `allow_once` or `deny`"},
      {R"({"type":"create_direct_thread","agent_id":"a","title":"x","junk":[1,2,3]})", "ok:1"},
      {R"({"type":"create_agent","record":{"id":"a","name":5}})",
       "err:record.name: invalid type: integer `5`, expected a string"},
  };
  // Each failure is labelled with its input text.
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.outcome) << c.text;
}

// An explicit null reply_to_id reads as absent, and an omitted attachment_ids reads as an empty
// list.
TEST(CoreCommandRead, SendUserMessageDefaults) {
  auto c = json::from_text<CoreCommand>(
      R"({"type":"send_user_message","thread_id":"t","body":"hi","mentions":["a"],"all":true,"reply_to_id":null})");
  ASSERT_TRUE(c) << c.error().to_string();
  const auto& m = std::get<client_command::SendUserMessage>(*c);
  EXPECT_EQ(m.thread_id, ThreadId("t"));
  EXPECT_EQ(m.mentions, std::vector<AgentId>{AgentId("a")});
  EXPECT_TRUE(m.all);
  EXPECT_FALSE(m.reply_to_id.has_value());
  EXPECT_TRUE(m.attachment_ids.empty());
}

// The nested record is read with the AgentRecord rules, so the pinned and archived fields it omits
// take their defaults.
TEST(CoreCommandRead, CreateAgentCarriesTheWholeRecord) {
  auto c = json::from_text<CoreCommand>(
      R"({"type":"create_agent","record":{"id":"a1","name":"Echo","kind":"fake","config":{"kind":"fake","profile":"echo"}}})");
  ASSERT_TRUE(c) << c.error().to_string();
  const AgentRecord& a = std::get<client_command::CreateAgent>(*c).record;
  EXPECT_EQ(a.id, AgentId("a1"));
  EXPECT_EQ(a.name, "Echo");
  EXPECT_EQ(a.kind, AgentKind::fake);
}

// Each event is written with "type" first, then its fields. TurnStarted writes the turn record's
// fields inline. Quotes in the text are escaped, and Error writes a missing thread_id as an
// explicit null.
TEST(CoreEventWrite, GoldenForms) {
  TurnRecord turn{TurnId("u"), ThreadId("t"), AgentId("a"), TurnState::running, 5, std::nullopt};
  struct Case {
    CoreEvent event;
    std::string json;
  };
  const Case cases[] = {
      {core_event::Snapshot{},
       R"({"type":"snapshot","agents":[],"threads":[],"folders":[],"messages":[],"turns":[],"thoughts":[],)"
       R"("pending_permissions":[],"providers":[]})"},
      {core_event::TurnStarted{turn},
       R"({"type":"turn_started","id":"u","thread_id":"t","agent_id":"a","state":"running","started_at_ms":5,)"
       R"("ended_at_ms":null})"},
      {core_event::TurnDelta{TurnId("u"), "he\"y"}, R"({"type":"turn_delta","turn_id":"u","text":"he\"y"})"},
      {core_event::TurnThought{ThreadId("t"), TurnId("u"), AgentId("a"), 2, "hm"},
       R"({"type":"turn_thought","thread_id":"t","turn_id":"u","agent_id":"a","section":2,"text":"hm"})"},
      {core_event::TurnActivity{ThreadId("t"), TurnId("u"), 1000, 61000, "quiet"},
       R"({"type":"turn_activity","thread_id":"t","turn_id":"u","quiet_for_ms":1000,"elapsed_ms":61000,)"
       R"("message":"quiet"})"},
      {core_event::PermissionResolved{PermissionId("p"), PermissionDecision::allow_once},
       R"({"type":"permission_resolved","permission_id":"p","decision":"allow_once"})"},
      {core_event::Error{std::nullopt, "boom"}, R"({"type":"error","thread_id":null,"message":"boom"})"},
      {core_event::Error{ThreadId("t"), "x"}, R"({"type":"error","thread_id":"t","message":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(c.event), c.json);
}

// substr(1) drops the snapshot's opening brace, so the event must be that object with only the tag
// inserted. The thoughts are sorted by turn id, and the turn with 0 sections is left out: from
// b:1, a:3, c:0 the written list is a:3, b:1.
TEST(CoreEventWrite, SnapshotEventEqualsThePlainSnapshotAfterTheTag) {
  WorkspaceSnapshot s;
  s.turns.push_back(TurnRecord{TurnId("u"), ThreadId("t"), AgentId("a"), TurnState::completed, 1, 2});
  s.thoughts =
      thought_digests(std::vector<std::pair<TurnId, int>>{{TurnId("b"), 1}, {TurnId("a"), 3}, {TurnId("c"), 0}});
  std::string plain = json::to_text(s);
  std::string event = json::to_text(CoreEvent{core_event::Snapshot{s}});
  EXPECT_EQ(event, R"({"type":"snapshot",)" + plain.substr(1));
  EXPECT_NE(plain.find(R"("thoughts":[{"turn_id":"a","sections":3},{"turn_id":"b","sections":1}])"), std::string::npos)
      << plain;
}

// The same splicing holds for record events. The permission event writes the record's five fields
// after the tag.
TEST(CoreEventWrite, RecordEventsAreTheRecordAfterTheTag) {
  AgentRecord agent;
  agent.id = AgentId("a");
  agent.name = "Echo";
  agent.config.value = AgentConfig::Fake{"echo"};
  EXPECT_EQ(json::to_text(CoreEvent{core_event::AgentCreated{agent}}),
            R"({"type":"agent_created",)" + json::to_text(agent).substr(1));
  PermissionRecord p{PermissionId("p"), TurnId("u"), ThreadId("t"), "Run", PermissionStatus::pending};
  EXPECT_EQ(
      json::to_text(CoreEvent{core_event::PermissionRequested{p}}),
      R"({"type":"permission_requested","id":"p","turn_id":"u","thread_id":"t","title":"Run","status":"pending"})");
}

}  // namespace
}  // namespace jov::core
