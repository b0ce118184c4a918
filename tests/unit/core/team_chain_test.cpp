/*
 * Checks TeamBatchState and QueuedResponder as the batch tests do, then
 * team_chain::chain_responders, which turns an agent's reply in a team thread into the queue of
 * agents who answer next. Its input carries the reply, the author, the members in order, the
 * mention candidates with labels, who has spoken, who is queued, the current hop and a stop flag.
 * Each result entry is an agent whose hop is one past the input's.
 */
#include "core/team_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// The same written batch as in the batch test, read back and rewritten the same way.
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
  auto back = json::from_text<TeamBatchState>(kBatch);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);

  b.origin.reset();
  b.responders.clear();
  EXPECT_EQ(
      json::to_text(b),
      R"({"thread_id":"t1","responders":[],"spoken":["a1"],"queued":["a3","a2"],"origin":null,"updated_at_ms":77})");
}

TEST(ReadTeamBatchState, StoredDocuments) {
  const std::string empty =
      R"(ok:{"thread_id":"t1","responders":[],"spoken":[],"queued":[],"origin":null,"updated_at_ms":5})";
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
  expect_reads<QueuedResponder>({
      {R"({"hop":3,"agent_id":"a1","x":null})", R"(ok:{"agent_id":"a1","hop":3})"},
      {R"(["a1",0])", R"(ok:{"agent_id":"a1","hop":0})"},
      {R"({"hop":1})", "err:missing field `agent_id`"},
      {R"({"agent_id":"a1","hop":1,"hop":2})", "err:duplicate field `hop`"},
      {R"(["a1"])", "err:invalid length 1, expected struct QueuedResponder with 2 elements"},
      {R"("a1")", R"(err:invalid type: string "a1", expected struct QueuedResponder)"},
  });
}

using team_chain::chain_responders;
using team_chain::ChainInput;

std::vector<AgentId> ids(std::initializer_list<const char*> list) {
  std::vector<AgentId> out;
  for (const char* s : list) out.emplace_back(s);
  return out;
}

// "id@hop,id@hop".
std::string describe(const std::vector<QueuedResponder>& queue) {
  // An empty queue describes as the empty string, which the cases use for "nobody answers".
  std::string out;
  for (const QueuedResponder& q : queue)
    out += (out.empty() ? "" : ",") + q.agent_id.str() + "@" + std::to_string(q.hop);
  return out;
}

TEST(ChainResponders, Table) {
  // The workspace's agents; dana and Dana make "@dana" ambiguous, zed is no member.
  const std::vector<team::MentionCandidate> candidates = {
      {AgentId("alice"), "Alice"}, {AgentId("bob"), "Bob"}, {AgentId("carol"), "Carol"}, {AgentId("d1"), "dana"},
      {AgentId("d2"), "Dana"},     {AgentId("zed"), "Zed"}, {AgentId("eve"), "Ève"},
  };
  struct Case {
    std::string reply;
    std::string want;
    std::uint32_t hop = 0;
    // The author alice counts as having spoken unless a case lists its own spoken agents.
    std::vector<AgentId> spoken = {AgentId("alice")};
    std::vector<AgentId> queued = {};
    bool stop = false;
  };
  // Mentions are taken in the order they first appear, each only once. The new hop is one past the
  // input hop, and nothing is queued once that would exceed 3 or when stop is set. A reply that is
  // only "(pass)" queues nobody, in any letter case and with surrounding whitespace of any script;
  // so does a reply with no mention.
  const std::vector<Case> cases = {
      {"@bob over to you", "bob@1"},
      {"@carol @bob @carol", "carol@1,bob@1"},
      {"@bob", "bob@3", 2},
      {"@bob", "", 3},
      {"@bob", "", 7},
      {"@bob", "", 0, {AgentId("alice")}, {}, true},
      // Passing.
      {"  (pass)  ", ""},
      {"(PASS)", ""},
      {"\n(Pass)\u3000", ""},
      {"(pass) @bob", "bob@1"},
      {"(pass).", ""},  // no mention
      {" \t\n ", ""},
      // Everyone: member order, without the author and those who spoke.
      {"@all", "bob@1,carol@1,d1@1,eve@1"},
      {"@ALL please", "carol@2,eve@2", 1, {AgentId("alice"), AgentId("d1")}, {AgentId("bob")}},
      {"@all", "", 0, {AgentId("alice"), AgentId("bob"), AgentId("carol"), AgentId("d1"), AgentId("eve")}},
      // Who never comes in.
      {"@alice, me again", ""},
      {"@zed you too", ""},
      {"@bob", "", 0, {AgentId("alice"), AgentId("bob")}},
      {"@bob @carol", "carol@1", 0, {AgentId("alice")}, {AgentId("bob")}},
      {"@dana", ""},
      {"@bob@elsewhere", ""},
      {"@nobody", ""},
      {"@dana @Ève", "eve@1"},
      {"mail bob@example.com", ""},
  };
  for (const Case& c : cases) {
    ChainInput in;
    in.reply = c.reply;
    in.author = AgentId("alice");
    in.members = ids({"alice", "bob", "carol", "d1", "eve"});
    in.candidates = candidates;
    in.spoken = c.spoken;
    in.queued = c.queued;
    in.hop = c.hop;
    in.stop = c.stop;
    EXPECT_EQ(describe(chain_responders(in)), c.want) << c.reply << " at hop " << c.hop;
  }
}

TEST(ChainResponders, AuthorOutsideSpokenIsStillLeftOut) {
  // carol is the author although spoken is empty, and is still dropped from both @all and her own
  // explicit mention; the others keep member order.
  ChainInput in;
  in.reply = "@all and @carol";
  in.author = AgentId("carol");
  in.members = ids({"alice", "carol", "bob"});
  in.candidates = {{AgentId("alice"), "Alice"}, {AgentId("bob"), "Bob"}, {AgentId("carol"), "Carol"}};
  EXPECT_EQ(describe(chain_responders(in)), "alice@1,bob@1");
}

}  // namespace
}  // namespace jov::core
