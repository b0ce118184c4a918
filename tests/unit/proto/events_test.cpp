/*
 * Checks that event envelopes write the wire version, seq and server_id, then the event as an
 * object tagged by its "type" key.
 */
#include "proto/events.h"

#include <gtest/gtest.h>

namespace jov::proto {
namespace {

TEST(EventEnvelopeWrite, NumberedAndVersioned) {
  wire::EventEnvelope e{kWireVersion, 7, ids::ServerId("srv_1"), core::core_event::Error{std::nullopt, "boom"}};
  EXPECT_EQ(json::to_text(e),
            R"({"v":5,"seq":7,"server_id":"srv_1","event":{"type":"error","thread_id":null,"message":"boom"}})");

  core::ThreadRecord thread;
  thread.id = core::ThreadId("t1");
  thread.title = "Crew";
  e.seq = 8;
  e.event = core::core_event::ThreadCreated{thread};
  // The thread's own JSON, minus its opening brace, is spliced in after the type key. This shows
  // the record's fields are flattened beside the tag.
  std::string plain = json::to_text(thread);
  EXPECT_EQ(json::to_text(e),
            R"({"v":5,"seq":8,"server_id":"srv_1","event":{"type":"thread_created",)" + plain.substr(1) + "}");
}

TEST(CrossBotEventEnvelopeWrite, NumberedAndVersioned) {
  cross_bot::CrossBotEventEnvelope e;
  // The largest 64-bit unsigned value must come out as its exact decimal digits.
  e.seq = 18446744073709551615u;
  e.server_id = ids::ServerId("srv_1");
  e.event = core::cross_bot_event::ThreadDeleted{core::ThreadId("t1")};
  EXPECT_EQ(
      json::to_text(e),
      R"({"v":5,"seq":18446744073709551615,"server_id":"srv_1","event":{"type":"thread_deleted","thread_id":"t1"}})");
}

}  // namespace
}  // namespace jov::proto
