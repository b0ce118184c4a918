/*
 * Checks that team, thread, member and agent request bodies read into their records, or are
 * refused with the exact "path: message" text. Each request takes either an object whose keys may
 * come in any order, with unknown keys skipped, or an array that gives the fields in declaration
 * order. The shared expect_reads helper compares each result with the case's record or refusal.
 */
#include "proto/team_requests.h"

#include <gtest/gtest.h>

#include "read_cases.h"

namespace jov::proto::cross_bot {
namespace {

using core::AgentId;
using core::FolderId;
using core::MessageId;
using core::ThreeWay;
using testing::expect_reads;
using testing::refused;

TEST(CreateTeamRequestRead, ObjectAndArrayForms) {
  // The one record that both key orders, the body with an extra nested key, and the array form
  // must all read as.
  const CreateTeamRequest two{"Crew", {AgentId("a1"), AgentId("a2")}};
  // Keys are case-sensitive, so "Title" counts as a missing title. A repeated key is refused
  // rather than taking the last value. A short array is refused with the expected length (2), and
  // a long one with trailing characters. Errors inside a field carry its path, such as members[1]
  // for the second element.
  expect_reads<CreateTeamRequest>({
      {R"({"title":"Crew","members":["a1","a2"]})", two},
      {R"({"members":["a1","a2"],"title":"Crew"})", two},
      {R"({"title":"Crew","extra":{"deep":[1,null]},"members":["a1","a2"]})", two},
      {R"(["Crew",["a1","a2"]])", two},
      // Only the shape is checked: empty title and members are the route's to judge.
      {R"({"title":"","members":[]})", CreateTeamRequest{"", {}}},
      {R"({"members":["a1"]})", refused("missing field `title`")},
      {R"({})", refused("missing field `title`")},
      {R"({"title":"Crew"})", refused("missing field `members`")},
      {R"({"Title":"Crew","members":[]})", refused("missing field `title`")},
      {R"({"title":"A","members":[],"title":"B"})", refused("duplicate field `title`")},
      {R"({"title":"Crew","members":null})", refused("members: invalid type: null, expected a sequence")},
      {R"({"title":"Crew","members":["a1",5]})", refused("members[1]: invalid type: integer `5`, expected a string")},
      {R"(["Crew"])", refused("invalid length 1, expected struct CreateTeamRequest with 2 elements")},
      {R"([])", refused("invalid length 0, expected struct CreateTeamRequest with 2 elements")},
      {R"(["Crew",[],1])", refused("trailing characters")},
      {R"("Crew")", refused("invalid type: string \"Crew\", expected struct CreateTeamRequest")},
  });
}

TEST(UpdateTeamRequestRead, EveryFieldOptional) {
  // Every field is optional, so an empty object, an empty array, and explicit nulls all read as
  // the default. A one-element array fills only the title, and a third element is one more than
  // the two fields, which gives trailing characters.
  expect_reads<UpdateTeamRequest>({
      {R"({})", UpdateTeamRequest{}},
      {R"([])", UpdateTeamRequest{}},
      {R"({"title":null,"default_responder":null})", UpdateTeamRequest{}},
      {R"({"title":"New","default_responder":"a1"})", UpdateTeamRequest{"New", AgentId("a1")}},
      {R"(["New"])", UpdateTeamRequest{"New", std::nullopt}},
      {R"({"default_responder":5})", refused("default_responder: invalid type: integer `5`, expected a string")},
      {R"(["New","a1",1])", refused("trailing characters")},
      {R"("x")", refused("invalid type: string \"x\", expected struct UpdateTeamRequest")},
  });
}

TEST(UpdateThreadRequestRead, PatchFieldsTellKeepClearAndSetApart) {
  // The default record, in which every patch field means "keep".
  const auto keep_all = UpdateThreadRequest{};
  // Builds an expected record by applying one change to the default, so each case states only what
  // differs from keep_all.
  auto with = [](auto change) {
    UpdateThreadRequest r;
    change(r);
    return r;
  };
  // folder_id, link_url and pinned_message_id are three-way: an absent key keeps the value, null
  // clears it, and a value sets it. The other four fields are two-way, so null reads the same as
  // absent.
  expect_reads<UpdateThreadRequest>({
      {R"({})", keep_all},
      {R"([])", keep_all},
      {R"({"folder_id":null})", with([](auto& r) { r.folder_id = ThreeWay<FolderId>::clear(); })},
      {R"({"folder_id":"f1"})", with([](auto& r) { r.folder_id = ThreeWay<FolderId>::set(FolderId("f1")); })},
      {R"({"link_url":"https://x.test","pinned_message_id":null})", with([](auto& r) {
         r.link_url = ThreeWay<std::string>::set("https://x.test");
         r.pinned_message_id = ThreeWay<MessageId>::clear();
       })},
      // An empty text is a value, not a clear.
      {R"({"link_url":""})", with([](auto& r) { r.link_url = ThreeWay<std::string>::set(""); })},
      // The two-state fields: null is the same as leaving the key out.
      {R"({"title":null,"description":null,"pinned":null,"archived":null})", keep_all},
      {R"({"pinned":false,"archived":true,"title":"T","description":""})", with([](auto& r) {
         r.pinned = false;
         r.archived = true;
         r.title = "T";
         r.description = "";
       })},
      {R"([null,null,null,null,null])", with([](auto& r) { r.folder_id = ThreeWay<FolderId>::clear(); })},
      {R"([null,null,null,null,"f1",null,"m1"])", with([](auto& r) {
         // In the array form the fifth to seventh slots are the three-way fields. Here "f1" is
         // fifth (set), null is sixth (link_url cleared), and "m1" is seventh (set), while the
         // four leading nulls keep the two-way fields. Five nulls alone clear folder_id, and eight
         // elements exceed the seven fields.
         r.folder_id = ThreeWay<FolderId>::set(FolderId("f1"));
         r.link_url = ThreeWay<std::string>::clear();
         r.pinned_message_id = ThreeWay<MessageId>::set(MessageId("m1"));
       })},
      {R"({"folder_id":5})", refused("folder_id: invalid type: integer `5`, expected a string")},
      {R"({"pinned":"yes"})", refused("pinned: invalid type: string \"yes\", expected a boolean")},
      {R"({"link_url":null,"link_url":"x"})", refused("duplicate field `link_url`")},
      {R"([null,null,null,null,null,null,null,null])", refused("trailing characters")},
      {R"(true)", refused("invalid type: boolean `true`, expected struct UpdateThreadRequest")},
  });
}

TEST(AddMemberRequestRead, OneRequiredId) {
  // Only the shape is checked, so an empty id is accepted. Because the field is required, null is
  // refused as "not a string". An empty array gets the singular "1 element" wording.
  expect_reads<AddMemberRequest>({
      {R"({"agent_id":"a1"})", AddMemberRequest{AgentId("a1")}},
      {R"(["a1"])", AddMemberRequest{AgentId("a1")}},
      {R"({"agent_id":""})", AddMemberRequest{AgentId("")}},
      {R"({})", refused("missing field `agent_id`")},
      {R"({"agent_id":null})", refused("agent_id: invalid type: null, expected a string")},
      {R"([])", refused("invalid length 0, expected struct AddMemberRequest with 1 element")},
  });
}

TEST(UpdateAgentRequestRead, NullMeansUnchanged) {
  // The config a body with kind "fake" and profile "echo" reads as, in either key order.
  const core::AgentConfig echo{core::AgentConfig::Fake{"echo"}};
  // Null reads as unchanged for every field. The array order is name, pinned, archived, config.
  // config is an internally tagged enum: "kind" picks the variant, and the variant's own required
  // keys are refused under the "config:" path, while a plain string is refused as a whole.
  expect_reads<UpdateAgentRequest>({
      {R"({})", UpdateAgentRequest{}},
      {R"([])", UpdateAgentRequest{}},
      {R"({"name":null,"pinned":null,"archived":null,"config":null})", UpdateAgentRequest{}},
      {R"({"pinned":false})", UpdateAgentRequest{std::nullopt, false, std::nullopt, std::nullopt}},
      {R"({"name":"Echo","config":{"kind":"fake","profile":"echo"}})",
       UpdateAgentRequest{"Echo", std::nullopt, std::nullopt, echo}},
      {R"(["Echo",true,false,{"profile":"echo","kind":"fake"}])", UpdateAgentRequest{"Echo", true, false, echo}},
      {R"({"config":{"kind":"fake"}})", refused("config: missing field `profile`")},
      {R"({"config":"fake"})",
       refused("config: invalid type: string \"fake\", expected internally tagged enum AgentConfig")},
      {R"({"archived":1})", refused("archived: invalid type: integer `1`, expected a boolean")},
  });
}

}  // namespace
}  // namespace jov::proto::cross_bot
