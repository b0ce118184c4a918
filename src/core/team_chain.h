// The answer queue of a team thread and how agents' replies extend it.
//
// `TeamBatchState` is what survives a restart of one team thread's answer
// batch; the store keeps it whole as a JSON document and the coordinator
// resumes it at start. `QueuedResponder` is one place in the queue.
// `team_chain::chain_responders` decides which members an agent's reply
// hands the word to; every link adds one hop and a reply at hop 3 or more
// chains nobody, so every chain ends.
//
// JSON, keys in declaration order:
//   QueuedResponder {"agent_id","hop"}, both required when read;
//   TeamBatchState  {"thread_id","responders","spoken","queued","origin",
//                    "updated_at_ms"}, every key required when read except
//                    "origin" (absent or null: none), written as null when
//                    unset.
// Both also read from arrays of all their values in declaration order.
//
// Plain values and a pure function: safe to copy, move and call from any
// thread. Nothing here fails except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/origin.h"
#include "core/team.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

struct QueuedResponder {
  AgentId agent_id;
  // Agent-to-agent links that led here: 0 when a person's message chose the
  // agent, one more than the chaining reply's otherwise.
  std::uint32_t hop = 0;

  friend bool operator==(const QueuedResponder&, const QueuedResponder&) = default;
};

bool read_json(json::Reader& r, json::Value& v, QueuedResponder& out);
void write_json(json::Writer& w, const QueuedResponder& x);

struct TeamBatchState {
  ThreadId thread_id;
  // The queue in answering order, front first.
  std::vector<QueuedResponder> responders;
  // Agents that have answered in this batch.
  std::vector<AgentId> spoken;
  // Agents recorded as queued in this batch; the order means nothing.
  std::vector<AgentId> queued;
  // Where the request that started the batch came from.
  std::optional<Origin> origin;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const TeamBatchState&, const TeamBatchState&) = default;
};

bool read_json(json::Reader& r, json::Value& v, TeamBatchState& out);
void write_json(json::Writer& w, const TeamBatchState& x);

namespace team_chain {

// A reply at this hop or above chains nobody.
inline constexpr std::uint32_t kHopLimit = 3;

// Everything `chain_responders` reads about one agent's reply in a team.
struct ChainInput {
  std::string reply;
  AgentId author;
  // The team's member order (team::member_order).
  std::vector<AgentId> members;
  // All agents of the workspace, as for team::resolve_targets.
  std::vector<team::MentionCandidate> candidates;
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
