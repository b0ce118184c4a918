// The answer queue of a team thread as it survives a restart.
//
// `TeamBatchState` is what survives a restart of one team thread's answer
// batch; the store keeps it whole as a JSON document and the coordinator
// resumes it at start. `QueuedResponder` is one place in the queue. How a
// reply extends the queue is core/rules/team_chain.h.
//
// JSON, keys in declaration order:
//   QueuedResponder {"agent_id","hop"}, both required when read;
//   TeamBatchState  {"thread_id","responders","spoken","queued","origin",
//                    "updated_at_ms"}, every key required when read except
//                    "origin" (absent or null: none), written as null when
//                    unset.
// Both also read from arrays of all their values in declaration order.
//
// Plain values: safe to copy and move between threads. Nothing here fails
// except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/origin.h"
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

}  // namespace jov::core
