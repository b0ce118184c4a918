/*
 * Checks the exact text written for cross-bot acknowledgements and resource responses. Each answer
 * starts with "v" at wire version 5, then its own keys in a fixed order, and optional keys are
 * left out while unset. Nested records are compared against their own writer's output through
 * nested, so these tests pin only the keys around them. Default-constructed answers already carry
 * version 5.
 */
#include "proto/responses.h"

#include <gtest/gtest.h>

namespace jov::proto::cross_bot {
namespace {

using core::AgentId;
using core::ThreadId;

// Nested records are written by their owners; the answers add "v" first and
// their own keys around them.
template <class T>
std::string nested(const T& x) {
  // Uses the nested record's own written text as the expected fragment, so a change in a record's
  // format does not break these envelope checks.
  return json::to_text(x);
}

// A team thread with one member at position 0, reused as the nested record in several cases below.
core::ThreadRecord team_thread() {
  core::ThreadRecord t;
  t.id = ThreadId("t1");
  t.title = "Crew";
  t.kind = core::ThreadKind::team;
  t.members = {core::TeamMemberRecord{AgentId("a1"), 0}};
  return t;
}

core::FolderRecord folder() { return core::FolderRecord{core::FolderId("f1"), AgentId("a1"), "Work", std::nullopt, 0}; }

TEST(CrossBotAckWrite, OptionalKeysLeftOut) {
  CrossBotAck ack;
  ack.user_id = ids::UserId("local");
  EXPECT_EQ(json::to_text(ack), R"({"v":5,"ok":true,"user_id":"local"})");

  ack.thread_id = ThreadId("t1");
  ack.members = {};
  // Assigning {} to members still leaves no "members" key, so the text matches an ack that only
  // has a thread id.
  EXPECT_EQ(json::to_text(ack), R"({"v":5,"ok":true,"user_id":"local","thread_id":"t1"})");

  ack.members = {core::TeamMemberRecord{AgentId("a1"), 0}};
  EXPECT_EQ(json::to_text(ack),
            R"({"v":5,"ok":true,"user_id":"local","thread_id":"t1","members":[{"agent_id":"a1","position":0}]})");

  // A fresh ack shows that "delegation_id" follows "user_id" directly when no thread keys are set.
  CrossBotAck delegated;
  delegated.user_id = ids::UserId("local");
  delegated.delegation_id = core::DelegationId("d1");
  EXPECT_EQ(json::to_text(delegated), R"({"v":5,"ok":true,"user_id":"local","delegation_id":"d1"})");
}

TEST(ProviderCheckResponseWrite, FailedAndSucceeded) {
  // failed() gives ok false, zero counts and empty arrays, and puts "error" last; the protocol and
  // agent keys are absent, not null.
  EXPECT_EQ(
      json::to_text(ProviderCheckResponse::failed("codex: not found")),
      R"({"v":5,"ok":false,"capabilities":[],"model_count":0,"thought_level_count":0,"models":[],"error":"codex: not found"})");

  ProviderCheckResponse ok;
  ok.ok = true;
  ok.protocol_version = 1;
  ok.agent_name = "agent";
  ok.agent_version = "1.2";
  ok.capabilities = {"image", "audio"};
  // With no error set, the "error" key is left out, and the three agent fields come before
  // "capabilities".
  EXPECT_EQ(
      json::to_text(ok),
      R"({"v":5,"ok":true,"protocol_version":1,"agent_name":"agent","agent_version":"1.2","capabilities":["image","audio"],"model_count":0,"thought_level_count":0,"models":[]})");

  ok.models = {core::ModelOption::create("m1", "")};
  // The counts are separate fields that the test sets beside models; the written text shows
  // whatever values they hold.
  ok.model_count = 1;
  ok.thought_level_count = 3;
  EXPECT_EQ(
      json::to_text(ok),
      R"({"v":5,"ok":true,"protocol_version":1,"agent_name":"agent","agent_version":"1.2","capabilities":["image","audio"],"model_count":1,"thought_level_count":3,"models":[)" +
          nested(ok.models[0]) + "]}");
}

TEST(ResourceResponsesWrite, VersionFirstThenTheirKeys) {
  const core::ThreadRecord thread = team_thread();
  const core::TeamState state = core::TeamState::fresh(ThreadId("t1"));
  core::Delegation delegation;
  const core::ProviderRecord provider = core::ProviderRecord::create(
      core::ProviderKind::fake, "Fake", core::ProviderConfig{core::ProviderConfig::Fake{}});
  core::AgentRecord agent;
  agent.id = AgentId("a1");
  agent.name = "Echo";
  agent.kind = core::AgentKind::fake;
  agent.config = core::AgentConfig{core::AgentConfig::Fake{"echo"}};
  core::AttachmentRecord attachment;
  attachment.id = core::AttachmentId("x1");
  attachment.thread_id = ThreadId("t1");
  attachment.filename = "note.txt";

  struct Case {
    std::string written;
    std::string want;
  };
  // Each case pairs the written text with the expected text. The empty TeamListResponse still
  // writes "v":5 and an empty "teams" array, so a default instance already holds the version.
  const Case cases[] = {
      {json::to_text(TeamResponse{kWireVersion, thread, state}),
       R"({"v":5,"team":)" + nested(thread) + R"(,"state":)" + nested(state) + "}"},
      {json::to_text(TeamListResponse{kWireVersion, {thread, thread}}),
       R"({"v":5,"teams":[)" + nested(thread) + "," + nested(thread) + "]}"},
      {json::to_text(TeamListResponse{}), R"({"v":5,"teams":[]})"},
      {json::to_text(DelegationResponse{kWireVersion, delegation}),
       R"({"v":5,"delegation":)" + nested(delegation) + "}"},
      {json::to_text(DelegationListResponse{kWireVersion, {delegation}}),
       R"({"v":5,"delegations":[)" + nested(delegation) + "]}"},
      {json::to_text(ProvidersResponse{kWireVersion, {provider}}), R"({"v":5,"providers":[)" + nested(provider) + "]}"},
      {json::to_text(ProviderResponse{kWireVersion, provider}), R"({"v":5,"provider":)" + nested(provider) + "}"},
      {json::to_text(AgentResponse{kWireVersion, agent}), R"({"v":5,"agent":)" + nested(agent) + "}"},
      {json::to_text(AgentDeletedResponse{kWireVersion, AgentId("a1"), {}, {}}),
       R"({"v":5,"agent_id":"a1","thread_ids":[],"team_ids":[]})"},
      {json::to_text(AgentDeletedResponse{kWireVersion, AgentId("a1"), {ThreadId("t2")}, {ThreadId("t1")}}),
       R"({"v":5,"agent_id":"a1","thread_ids":["t2"],"team_ids":["t1"]})"},
      {json::to_text(FoldersResponse{kWireVersion, AgentId("a1"), {folder()}}),
       R"({"v":5,"agent_id":"a1","folders":[)" + nested(folder()) + "]}"},
      {json::to_text(
           FolderDeletedResponse{kWireVersion, AgentId("a1"), core::FolderId("f2"), {folder()}, {ThreadId("t3")}}),
       R"({"v":5,"agent_id":"a1","folder_id":"f2","folders":[)" + nested(folder()) +
           R"(],"unfiled_thread_ids":["t3"]})"},
      {json::to_text(AttachmentResponse{kWireVersion, attachment}),
       R"({"v":5,"attachment":)" + nested(attachment) + "}"},
      {json::to_text(AttachmentsResponse{kWireVersion, ThreadId("t1"), {attachment}}),
       R"({"v":5,"thread_id":"t1","attachments":[)" + nested(attachment) + "]}"},
  };
  // EXPECT_EQ does not stop the test, so every case is checked and reported even after one fails.
  for (const Case& c : cases) EXPECT_EQ(c.written, c.want);
}

TEST(ResourceResponsesWrite, DefaultConstructedRecordsCarryTheWireVersion) {
  // Each answer's "v" defaults to 5 without being set, which is why the writes above never assign
  // it.
  EXPECT_EQ(CrossBotAck{}.v, 5u);
  EXPECT_EQ(ProviderCheckResponse{}.v, 5u);
  EXPECT_EQ(FolderDeletedResponse{}.v, 5u);
  EXPECT_EQ(AttachmentsResponse{}.v, 5u);
}

}  // namespace
}  // namespace jov::proto::cross_bot
