// The whole workspace in one value.
//
// Built by the store's snapshot load and by the coordinator from its live
// state; a client reads it once and then follows events. Written only, as a
// plain object (GET /api/snapshot) or flattened after the tag of the core
// event "snapshot". Every list is always written, [] when empty.
//
// A plain value that owns copies of its records.
#pragma once

#include <vector>

#include "core/agent.h"
#include "core/folder.h"
#include "core/provider_record.h"
#include "core/thoughts.h"
#include "core/thread.h"
#include "core/turn.h"
#include "json/write.h"

namespace jov::core {

struct WorkspaceSnapshot {
  std::vector<AgentRecord> agents;
  std::vector<ThreadRecord> threads;
  std::vector<FolderRecord> folders;
  std::vector<MessageRecord> messages;
  std::vector<TurnRecord> turns;
  std::vector<ThoughtDigest> thoughts;  // one per turn with stored thoughts, by turn id
  std::vector<PermissionRecord> pending_permissions;
  std::vector<ProviderRecord> providers;
};

void write_json(json::Writer& w, const WorkspaceSnapshot& s);
void write_json_fields(json::Writer& w, const WorkspaceSnapshot& s);

// The thought digests of the given per-turn section counts, sorted by turn id
// in byte order (turns with no sections are left out).
template <class Counts>
std::vector<ThoughtDigest> thought_digests(const Counts& counts);

}  // namespace jov::core

#include <algorithm>

template <class Counts>
std::vector<jov::core::ThoughtDigest> jov::core::thought_digests(const Counts& counts) {
  std::vector<ThoughtDigest> out;
  for (const auto& [turn, sections] : counts) {
    if (sections > 0) out.push_back(ThoughtDigest{turn, static_cast<std::uint32_t>(sections)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ThoughtDigest& a, const ThoughtDigest& b) { return a.turn_id < b.turn_id; });
  return out;
}
