/*
 * Checks `chain_responders`, which decides which team members are queued to answer an agent's
 * reply and at what hop. Input is a reply, its author, the member list, mentions already resolved
 * by `team::resolve_targets`, those who already spoke or are queued, the current hop and a stop
 * flag. Each queued responder gets the current hop plus one. A reply at hop 3 or beyond, or with
 * stop set, queues nobody. "@all" expands in member order.
 */
#include "core/rules/team_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jov::core {
namespace {

using team_chain::chain_responders;
using team_chain::ChainInput;

std::vector<AgentId> chain_ids(std::initializer_list<const char*> list) {
  std::vector<AgentId> out;
  for (const char* s : list) out.emplace_back(s);
  return out;
}

// "id@hop,id@hop".
std::string chain_describe(const std::vector<QueuedResponder>& queue) {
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
    // Defaults: hop 0, only the author has spoken, nobody is queued.
    std::uint32_t hop = 0;
    std::vector<AgentId> spoken = {AgentId("alice")};
    std::vector<AgentId> queued = {};
    bool stop = false;
  };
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
    in.members = chain_ids({"alice", "bob", "carol", "d1", "eve"});
    // Mentions are resolved against the candidate list as in real use, so the cases exercise
    // resolution and chain rules together.
    in.mentions = team::resolve_targets(c.reply, candidates, {});
    in.spoken = c.spoken;
    in.queued = c.queued;
    in.hop = c.hop;
    in.stop = c.stop;
    EXPECT_EQ(chain_describe(chain_responders(in)), c.want) << c.reply << " at hop " << c.hop;
  }
}

// The author is excluded even when absent from `spoken`, both from "@all" and from a direct
// mention of itself.
TEST(ChainResponders, AuthorOutsideSpokenIsStillLeftOut) {
  ChainInput in;
  in.reply = "@all and @carol";
  in.author = AgentId("carol");
  in.members = chain_ids({"alice", "carol", "bob"});
  const std::vector<team::MentionCandidate> candidates = {
      {AgentId("alice"), "Alice"}, {AgentId("bob"), "Bob"}, {AgentId("carol"), "Carol"}};
  in.mentions = team::resolve_targets(in.reply, candidates, {});
  EXPECT_EQ(chain_describe(chain_responders(in)), "alice@1,bob@1");
}

}  // namespace
}  // namespace jov::core
