// How agents' replies extend the answer queue of a team thread.
//
// `team_chain::chain_responders` decides which members an agent's reply
// hands the word to; every link adds one hop and a reply at hop 3 or more
// chains nobody, so every chain ends. The queue's records
// (`QueuedResponder`, `TeamBatchState`) live in core/team_batch.h.
//
// A pure function: safe to call from any thread. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/rules/team.h"
#include "core/team_batch.h"

namespace jov::core {

namespace team_chain {

// A reply at this hop or above chains nobody.
inline constexpr std::uint32_t kHopLimit = 3;

// Everything `chain_responders` reads about one agent's reply in a team. It
// borrows the reply, which the caller has already read for its mentions: a
// reply may run to many megabytes, and is neither copied nor read again.
struct ChainInput {
  // Looked at only for being empty or "(pass)"; must outlive the call.
  std::string_view reply;
  // What the untrimmed reply mentions: team::resolve_targets over all agents
  // of the workspace, without explicit mentions.
  team::MentionTargets mentions;
  AgentId author;
  // The team's member order (team::member_order).
  std::vector<AgentId> members;
  // Agents that have answered in the batch, the author included.
  std::vector<AgentId> spoken;
  // Agents already queued in the batch.
  std::vector<AgentId> queued;
  // Hop of the reply's own turn.
  std::uint32_t hop = 0;
  // Set: nothing is chained.
  bool stop = false;
};

// The members the reply hands the word to, in answering order, each at
// `hop + 1`. Nothing is chained when `stop` is set, at hop 3 or more, for an
// empty reply or one that is only "(pass)" (ASCII case ignored), or when the
// reply mentions no known agent and not "@all". "@all" brings in every member
// in member order; otherwise the mentioned members come in order of first
// mention. Never the author, nor an agent that has spoken or is queued, nor
// one twice; remote, ambiguous and unknown mentions are ignored.
std::vector<QueuedResponder> chain_responders(const ChainInput& input);

}  // namespace team_chain

}  // namespace jov::core
