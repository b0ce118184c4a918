/*
 * Checks how TeamBatchState is written and read back. That state is a thread's list of responders
 * with their hop, the agents that have spoken, the queue order, an optional origin and an update
 * time. It also checks how TeamBatchState and QueuedResponder are read from stored JSON on the
 * direct and buffered paths.
 */
#include "core/team_batch.h"

#include <gtest/gtest.h>

#include <string>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// The expected written form of the batch built below: keys in a fixed order, with origin nested as
// an object.
const char kBatch[] =
    R"({"thread_id":"t1","responders":[{"agent_id":"a2","hop":1},{"agent_id":"a3","hop":0}],)"
    R"("spoken":["a1"],"queued":["a3","a2"],)"
    R"("origin":{"kind":"person","source":"chat","reference":"t1","quote":"@all go","server":null},"updated_at_ms":77})";

TEST(TeamBatchState, WrittenAndReadBack) {
  TeamBatchState b;
  b.thread_id = ThreadId("t1");
  b.responders = {{AgentId("a2"), 1}, {AgentId("a3"), 0}};
  b.spoken = {AgentId("a1")};
  b.queued = {AgentId("a3"), AgentId("a2")};
  b.origin = Origin::person_message(ThreadId("t1"), "@all go");
  b.updated_at_ms = 77;
  EXPECT_EQ(json::to_text(b), kBatch);
  // Reading the written text must give back an equal value, so writing and reading agree on every
  // field.
  auto back = json::from_text<TeamBatchState>(kBatch);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);

  // A cleared origin is written as null and an empty responder list as [], neither left out.
  b.origin.reset();
  b.responders.clear();
  EXPECT_EQ(
      json::to_text(b),
      R"({"thread_id":"t1","responders":[],"spoken":["a1"],"queued":["a3","a2"],"origin":null,"updated_at_ms":77})");
}

TEST(ReadTeamBatchState, StoredDocuments) {
  const std::string empty =
      R"(ok:{"thread_id":"t1","responders":[],"spoken":[],"queued":[],"origin":null,"updated_at_ms":5})";
  // Key order does not matter and unknown keys are ignored. A missing origin reads as null, but
  // every other field is required. Errors in nested values are prefixed with their path, such as
  // responders[0] or spoken[0], and the array form lists the six fields in order.
  expect_reads<TeamBatchState>({
      {R"({"updated_at_ms":5,"queued":[],"spoken":[],"responders":[],"thread_id":"t1"})", empty},
      {R"({"thread_id":"t1","responders":[],"spoken":[],"queued":[],"origin":null,"updated_at_ms":5,"v":2})", empty},
      {R"({"thread_id":"t1","responders":[],"spoken":[],"queued":[],"origin":null})",
       "err:missing field `updated_at_ms`"},
      {R"({"thread_id":"t1","spoken":[],"queued":[],"updated_at_ms":5})", "err:missing field `responders`"},
      {R"({"thread_id":"t1","thread_id":"t1"})", "err:duplicate field `thread_id`"},
      {R"({"thread_id":"t1","responders":[{"agent_id":"a1"}],"spoken":[],"queued":[],"updated_at_ms":5})",
       "err:responders[0]: missing field `hop`"},
      {R"({"thread_id":"t1","responders":[["a1",2]],"spoken":[],"queued":[],"updated_at_ms":5})",
       R"(ok:{"thread_id":"t1","responders":[{"agent_id":"a1","hop":2}],"spoken":[],"queued":[],"origin":null,"updated_at_ms":5})"},
      {R"({"thread_id":"t1","responders":[],"spoken":[],"queued":[],"origin":{"kind":"person"},"updated_at_ms":5})",
       "err:origin: missing field `source`"},
      {R"({"thread_id":"t1","responders":[],"spoken":[3],"queued":[],"updated_at_ms":5})",
       "err:spoken[0]: invalid type: integer `3`, expected a string"},
      {R"(["t1",[],[],[],null,5])", empty},
      {R"(["t1",[],[],[],null])", "err:invalid length 5, expected struct TeamBatchState with 6 elements"},
      {R"(["t1",[],[],[],null,5,6])", "err:trailing characters",
       "err:invalid length 7, expected 6 elements in sequence"},
      {R"(null)", "err:invalid type: null, expected struct TeamBatchState"},
  });
}

TEST(ReadQueuedResponder, ObjectAndArrayForms) {
  // A queued responder is an agent_id with its hop, read from an object in any key order or from a
  // two-element array.
  expect_reads<QueuedResponder>({
      {R"({"hop":3,"agent_id":"a1","x":null})", R"(ok:{"agent_id":"a1","hop":3})"},
      {R"(["a1",0])", R"(ok:{"agent_id":"a1","hop":0})"},
      {R"({"hop":1})", "err:missing field `agent_id`"},
      {R"({"agent_id":"a1","hop":1,"hop":2})", "err:duplicate field `hop`"},
      {R"(["a1"])", "err:invalid length 1, expected struct QueuedResponder with 2 elements"},
      {R"("a1")", R"(err:invalid type: string "a1", expected struct QueuedResponder)"},
  });
}

}  // namespace
}  // namespace jov::core
