/*
 * Tests reading the cross-bot message, attachment, delegation and hold requests through
 * expect_reads. Each JSON text is checked against an expected struct or a refused(...) message, in
 * both object and positional array forms. A field with a default may be left out, but an explicit
 * null is refused for it; only optional fields accept null. DelegateRequest cases are built from
 * helpers that share one assignee JSON text and its matching struct.
 */
#include "proto/message_requests.h"

#include <gtest/gtest.h>

#include "read_cases.h"

namespace jov::proto::cross_bot {
namespace {

using core::AgentId;
using core::AttachmentId;
using core::DelegationId;
using core::MessageId;
using testing::expect_reads;
using testing::refused;

TEST(PostMessageRequestRead, BodyRequiredListsAndFlagDefault) {
  // Field order, both in the struct and in the array form, is body, mentions, all, reply_to_id,
  // attachment_ids.
  const PostMessageRequest hi{"hi", {}, false, std::nullopt, {}};
  const PostMessageRequest full{"hi", {AgentId("a1")}, true, MessageId("m1"), {AttachmentId("x1")}};
  // An array may stop after any position once body is present. For example, four elements fill
  // body through reply_to_id and leave attachment_ids empty. An empty body string is accepted, and
  // six elements are refused as trailing.
  expect_reads<PostMessageRequest>({
      {R"({"body":"hi"})", hi},
      {R"({"body":"hi","reply_to_id":null})", hi},
      {R"({"body":"hi","mentions":["a1"],"all":true,"reply_to_id":"m1","attachment_ids":["x1"]})", full},
      {R"(["hi"])", hi},
      {R"(["hi",["a1"],true,"m1",["x1"]])", full},
      {R"(["hi",[],false,null])", hi},
      {R"({"body":""})", PostMessageRequest{"", {}, false, std::nullopt, {}}},
      {R"({})", refused("missing field `body`")},
      {R"({"mentions":[]})", refused("missing field `body`")},
      // A default applies only to a key left out; null is refused.
      {R"({"body":"hi","mentions":null})", refused("mentions: invalid type: null, expected a sequence")},
      {R"({"body":"hi","all":null})", refused("all: invalid type: null, expected a boolean")},
      {R"({"body":"hi","attachment_ids":null})", refused("attachment_ids: invalid type: null, expected a sequence")},
      {R"({"body":"hi","reply_to_id":7})", refused("reply_to_id: invalid type: integer `7`, expected a string")},
      {R"([])", refused("invalid length 0, expected struct PostMessageRequest with 5 elements")},
      {R"(["hi",[],false,null,[],0])", refused("trailing characters")},
  });
}

TEST(UploadAttachmentRequestRead, AllThreeRequired) {
  // All three fields are required in both forms. A short array reports its actual length, 0, 1 or
  // 2, against the 3 expected.
  const UploadAttachmentRequest note{"note.txt", "text/plain", "aGk="};
  expect_reads<UploadAttachmentRequest>({
      {R"({"filename":"note.txt","mime":"text/plain","data_base64":"aGk="})", note},
      {R"(["note.txt","text/plain","aGk="])", note},
      // Held unchanged; the route judges names, types and the empty file.
      {R"({"filename":"../x","mime":"a/b","data_base64":""})", UploadAttachmentRequest{"../x", "a/b", ""}},
      {R"({"filename":"note.txt","data_base64":"aGk="})", refused("missing field `mime`")},
      {R"({})", refused("missing field `filename`")},
      {R"({"filename":"f","mime":"m"})", refused("missing field `data_base64`")},
      {R"([])", refused("invalid length 0, expected struct UploadAttachmentRequest with 3 elements")},
      {R"(["f"])", refused("invalid length 1, expected struct UploadAttachmentRequest with 3 elements")},
      {R"(["f","m"])", refused("invalid length 2, expected struct UploadAttachmentRequest with 3 elements")},
      {R"({"filename":"f","mime":"m","data_base64":null})",
       refused("data_base64: invalid type: null, expected a string")},
  });
}

// One assignee object reused across the DelegateRequest cases. Its agent has no server key, and
// assignee() below builds the struct it must read as, using a local agent reference.
constexpr std::string_view kAssigneeJson =
    R"({"agent":{"agent":"a1"},"destination":{"kind":"direct","thread_id":"t1"}})";

core::Assignee assignee() {
  return core::Assignee{core::AgentRef::local(AgentId("a1")),
                        core::DestinationRef{std::nullopt, core::DestinationKind::direct, core::ThreadId("t1")}};
}

// Builds a request with only the required assignee and brief, so every other member keeps its
// default and can be compared directly.
DelegateRequest minimal(std::string brief) {
  DelegateRequest r;
  r.assignee = assignee();
  r.brief = std::move(brief);
  return r;
}

// Wraps kAssigneeJson between two fragments, so each case spells out only the JSON around the
// assignee.
std::string with_assignee(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kAssigneeJson) + std::string(after);
}

TEST(DelegateRequestRead, ObjectForm) {
  DelegateRequest full = minimal("do it");
  full.id = DelegationId("d2");
  full.parent_id = DelegationId("d1");
  full.origin = core::Origin{core::OriginKind::person, "chat", std::nullopt, std::nullopt, std::nullopt};
  full.requester = core::Requester::user(core::UserRef{std::nullopt, core::UserId("u1")});
  full.mode = core::DelegationMode::consult;
  full.reply = core::DelegationReply::poll;
  full.done_when = "tests pass";

  DelegateRequest remote = minimal("b");
  // Only the agent's server differs from minimal("b"), and reading keeps that server id.
  remote.assignee.agent.server = core::ServerId("srv_other");

  // Every optional field given as null reads the same as leaving it out. Errors inside nested
  // objects are prefixed with a dotted path such as assignee.destination.
  expect_reads<DelegateRequest>({
      {with_assignee(R"({"assignee":)", R"(,"brief":"do it"})"), minimal("do it")},
      {with_assignee(
           R"({"id":null,"parent_id":null,"origin":null,"requester":null,"mode":null,"reply":null,"done_when":null,"brief":"do it","assignee":)",
           "}"),
       minimal("do it")},
      {with_assignee(R"({"id":"d2","parent_id":"d1","origin":{"kind":"person","source":"chat"},)"
                     R"("requester":{"kind":"user","user":{"user":"u1"}},"assignee":)",
                     R"(,"mode":"consult","reply":"poll","brief":"do it","done_when":"tests pass"})"),
       full},
      // References to other servers are the route's to refuse.
      {R"({"assignee":{"agent":{"server":"srv_other","agent":"a1"},"destination":{"kind":"direct","thread_id":"t1"}},"brief":"b"})",
       remote},
      {R"({})", refused("missing field `assignee`")},
      {R"({"brief":"b"})", refused("missing field `assignee`")},
      {with_assignee(R"({"assignee":)", "}"), refused("missing field `brief`")},
      {with_assignee(R"({"assignee":)", R"(,"brief":null})"), refused("brief: invalid type: null, expected a string")},
      {with_assignee(R"({"assignee":)", R"(,"brief":"b","mode":"later"})"),
       refused("mode: unknown variant `later`, expected one of `work`, `consult`, `notify`")},
      {R"({"assignee":{"agent":{"agent":"a1"}},"brief":"b"})", refused("assignee: missing field `destination`")},
      {R"({"assignee":{"agent":{"agent":"a1"},"destination":{"kind":"direct"}},"brief":"b"})",
       refused("assignee.destination: missing field `thread_id`")},
      {with_assignee(R"({"origin":{"kind":"person"},"assignee":)", R"(,"brief":"b"})"),
       refused("origin: missing field `source`")},
      {with_assignee(R"({"assignee":)", R"(,"brief":"b","brief":"c"})"), refused("duplicate field `brief`")},
  });
}

// Array positions are id, parent_id, origin, requester, assignee (4), mode, reply, brief (7) and
// done_when, 9 in all. The reported length is the index of the first required position not
// supplied, not the array's size. For example, [null] reports 4 because assignee at index 4 is
// missing.
TEST(DelegateRequestRead, ArrayFormNamesTheFirstRequiredPositionNotReached) {
  DelegateRequest worked = minimal("b");
  // Set so the case with "work" at index 5 has a matching expected value.
  worked.mode = core::DelegationMode::work;
  const std::string a(kAssigneeJson);
  expect_reads<DelegateRequest>({
      {"[]", refused("invalid length 4, expected struct DelegateRequest with 9 elements")},
      {"[null]", refused("invalid length 4, expected struct DelegateRequest with 9 elements")},
      {"[null,null,null,null]", refused("invalid length 4, expected struct DelegateRequest with 9 elements")},
      {"[null,null,null,null," + a + "]", refused("invalid length 7, expected struct DelegateRequest with 9 elements")},
      {"[null,null,null,null," + a + ",null]",
       refused("invalid length 7, expected struct DelegateRequest with 9 elements")},
      {"[null,null,null,null," + a + ",\"work\",null]",
       refused("invalid length 7, expected struct DelegateRequest with 9 elements")},
      {"[null,null,null,null," + a + ",null,null,\"b\"]", minimal("b")},
      {"[null,null,null,null," + a + ",\"work\",null,\"b\",null]", worked},
      {"[null,null,null,null," + a + ",null,null,\"b\",null,1]", refused("trailing characters")},
      {"[null,null,null,null,{},null,null,\"b\"]", refused("[4]: missing field `agent`")},
  });
}

TEST(SetHoldRequestRead, HoldRequired) {
  // hold is required in both forms. agents and all default to empty and false when left out but
  // refuse null, and [false,["a1"]] shows the array may stop before all.
  expect_reads<SetHoldRequest>({
      {R"({"hold":true})", SetHoldRequest{true, {}, false}},
      {R"({"hold":false,"agents":["a1","a2"],"all":true})",
       SetHoldRequest{false, {AgentId("a1"), AgentId("a2")}, true}},
      {R"([true])", SetHoldRequest{true, {}, false}},
      {R"([false,["a1"]])", SetHoldRequest{false, {AgentId("a1")}, false}},
      {R"({})", refused("missing field `hold`")},
      {R"({"agents":[]})", refused("missing field `hold`")},
      {R"({"hold":null})", refused("hold: invalid type: null, expected a boolean")},
      {R"({"hold":true,"agents":null})", refused("agents: invalid type: null, expected a sequence")},
      {R"({"hold":true,"all":null})", refused("all: invalid type: null, expected a boolean")},
      {R"([])", refused("invalid length 0, expected struct SetHoldRequest with 3 elements")},
  });
}

}  // namespace
}  // namespace jov::proto::cross_bot
