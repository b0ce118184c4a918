/*
 * Tests the JSON form of MessageAttribution: the empty records its constructors make, a full
 * record that writes and reads back to an equal value, and how stored documents are accepted or
 * refused. Reads are checked through expect_reads tables of "ok:"/"err:" outcomes.
 */
#include "core/attribution.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// user() and bot() both start with every optional field null, empty mentions and recipients, and
// hop 0.
TEST(MessageAttribution, ConstructorsStartEmptyRecords) {
  EXPECT_EQ(json::to_text(MessageAttribution::user(MessageId("m1"), ThreadId("t1"))),
            R"({"message_id":"m1","thread_id":"t1","sender":null,"author":null,"mentions":[],"recipients":[],)"
            R"("in_reply_to":null,"hop":0,"origin":null,"delivery":null})");
  // With no author, bot() gives exactly the record that user() gives.
  EXPECT_EQ(json::to_text(MessageAttribution::bot(MessageId("m1"), ThreadId("t1"), std::nullopt)),
            json::to_text(MessageAttribution::user(MessageId("m1"), ThreadId("t1"))));
  // An AgentRef made by AgentRef::local is written with "server":null.
  EXPECT_EQ(json::to_text(MessageAttribution::bot(MessageId("m2"), ThreadId("t1"), AgentRef::local(AgentId("a1")))),
            R"({"message_id":"m2","thread_id":"t1","sender":null,"author":{"server":null,"agent":"a1"},)"
            R"("mentions":[],"recipients":[],"in_reply_to":null,"hop":0,"origin":null,"delivery":null})");
}

// The quote here is "hi @a1", although the test passes " hi @a1 ". The read-back record still
// compares equal to the built one, which shows that person_message stores the trimmed text.
const char kFull[] =
    R"({"message_id":"m3","thread_id":"t1","sender":{"server":null,"user":"u1"},"author":null,)"
    R"("mentions":[{"server":null,"agent":"a1"},{"server":"s","agent":"a2"}],"recipients":[{"server":null,"agent":"a1"}],)"
    R"("in_reply_to":"m2","hop":2,"origin":{"kind":"person","source":"chat","reference":"t1","quote":"hi @a1",)"
    R"("server":null},"delivery":"injected"})";

// Builds every field and then checks both directions: writing gives kFull exactly, and reading
// kFull gives back an equal record.
TEST(MessageAttribution, FullRecordRoundTrips) {
  MessageAttribution a = MessageAttribution::user(MessageId("m3"), ThreadId("t1"));
  a.sender = UserRef{std::nullopt, UserId("u1")};
  a.mentions = {AgentRef::local(AgentId("a1")), AgentRef{ServerId("s"), AgentId("a2")}};
  a.recipients = {AgentRef::local(AgentId("a1"))};
  a.in_reply_to = MessageId("m2");
  a.hop = 2;
  a.origin = Origin::person_message(ThreadId("t1"), " hi @a1 ");
  a.delivery = DeliveryReceipt::injected;
  EXPECT_EQ(json::to_text(a), kFull);
  auto back = json::from_text<MessageAttribution>(kFull);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
}

// Only message_id, thread_id, mentions, recipients and hop are required. The other fields default
// to null, and unknown keys are ignored. Delivery also accepts the map form {"failed":null}. The
// array form needs all ten fields, so nine are refused.
TEST(ReadMessageAttribution, StoredDocuments) {
  const std::string minimal =
      R"(ok:{"message_id":"m1","thread_id":"t1","sender":null,"author":null,"mentions":[],"recipients":[],)"
      R"("in_reply_to":null,"hop":0,"origin":null,"delivery":null})";
  expect_reads<MessageAttribution>({
      {R"({"message_id":"m1","thread_id":"t1","mentions":[],"recipients":[],"hop":0})", minimal},
      {R"({"hop":0,"recipients":[],"mentions":[],"thread_id":"t1","message_id":"m1","sender":null,"later":1})",
       minimal},
      {R"({"message_id":"m1","thread_id":"t1","mentions":[],"recipients":[]})", "err:missing field `hop`"},
      {R"({"message_id":"m1","thread_id":"t1","hop":0})", "err:missing field `mentions`"},
      {R"({"message_id":"m1","message_id":"m1"})", "err:duplicate field `message_id`"},
      {R"({"message_id":"m1","thread_id":"t1","mentions":null,"recipients":[],"hop":0})",
       "err:mentions: invalid type: null, expected a sequence"},
      {R"({"message_id":"m1","thread_id":"t1","mentions":[{"server":null}],"recipients":[],"hop":0})",
       "err:mentions[0]: missing field `agent`"},
      {R"({"message_id":"m1","thread_id":"t1","mentions":[],"recipients":[],"hop":-1})",
       "err:hop: invalid value: integer `-1`, expected u32"},
      {R"({"message_id":"m1","thread_id":"t1","mentions":[],"recipients":[],"hop":0,"delivery":"delivered"})",
       "err:delivery: unknown variant `delivered`, expected one of `queued`, `injected`, `failed`"},
      {R"({"message_id":"m1","thread_id":"t1","mentions":[],"recipients":[],"hop":0,"delivery":{"failed":null}})",
       R"(ok:{"message_id":"m1","thread_id":"t1","sender":null,"author":null,"mentions":[],"recipients":[],)"
       R"("in_reply_to":null,"hop":0,"origin":null,"delivery":"failed"})"},
      {R"(["m1","t1",null,null,[],[],null,0,null,"queued"])",
       R"(ok:{"message_id":"m1","thread_id":"t1","sender":null,"author":null,"mentions":[],"recipients":[],)"
       R"("in_reply_to":null,"hop":0,"origin":null,"delivery":"queued"})"},
      {R"(["m1","t1",null,null,[],[],null,0,null])",
       "err:invalid length 9, expected struct MessageAttribution with 10 elements"},
      {R"([])", "err:invalid length 0, expected struct MessageAttribution with 10 elements"},
      {R"("m1")", R"(err:invalid type: string "m1", expected struct MessageAttribution)"},
  });
}

}  // namespace
}  // namespace jov::core
