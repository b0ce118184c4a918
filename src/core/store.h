// The one persistence interface of the daemon.
//
// Every record of the workspace is written and read through a `Store`. One
// store object is opened at start-up and shared (std::shared_ptr) by every
// task: the coordinator, start-up seeding, the provider catalog and the HTTP
// handlers.
//
// Thread-safety: every operation may be called from any thread at any time;
// implementations serialise calls, so they never interleave. Every operation
// is synchronous and returns its result or a `CoreError` of the Storage kind.
// An operation documented as one transaction makes all its changes or none.
//
// Saving semantics: "upsert" inserts, or replaces the stored fields of the
// record with the same key except those named as kept; "insert once" inserts
// and, when the key is already stored, changes nothing and still succeeds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/agent.h"
#include "core/attachment.h"
#include "core/attribution.h"
#include "core/delegation.h"
#include "core/error.h"
#include "core/folder.h"
#include "core/ids.h"
#include "core/provider_record.h"
#include "core/read_state.h"
#include "core/snapshot.h"
#include "core/team_batch.h"
#include "core/thoughts.h"
#include "core/thread.h"
#include "core/turn.h"

namespace jov::core {

template <class T>
using StoreResult = std::expected<T, CoreError>;

// A thread's kind and, for a direct thread, its agent.
struct ThreadScope {
  ThreadKind kind = ThreadKind::direct;
  std::optional<AgentId> direct_agent;
  friend bool operator==(const ThreadScope&, const ThreadScope&) = default;
};

// For a team thread and one of its agents: how many of the thread's
// messages, in order, that agent has already been given.
struct DeliveryCursor {
  ThreadId thread_id;
  AgentId agent_id;
  std::uint64_t count = 0;
  friend bool operator==(const DeliveryCursor&, const DeliveryCursor&) = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Upsert by agent id (everything replaced, the configuration included).
  virtual StoreResult<void> save_agent(const AgentRecord& agent) = 0;
  // One transaction: upsert by thread id (created_at_ms keeps its first
  // value), then the team members replaced by the given list.
  virtual StoreResult<void> save_thread(const ThreadRecord& thread) = 0;
  // One transaction: the thread and everything that belongs to it (members,
  // attachments, messages, turns, permissions, attributions, delivery
  // cursors, thoughts, team batch, viewer states, folder memberships).
  // Delegations and their events stay.
  virtual StoreResult<void> delete_thread(const ThreadId& id) = 0;
  // One transaction: deletes the agent's direct threads as delete_thread
  // does, saves the given teams without the agent (clearing their batches),
  // then removes the agent's cursors, thoughts, folders and the agent.
  virtual StoreResult<void> delete_agent(const AgentId& id, const std::vector<ThreadId>& direct_threads,
                                         const std::vector<ThreadRecord>& teams_without_agent) = 0;
  // One transaction: insert once by message id; only a newly inserted
  // message links its attachments (those of its thread not linked elsewhere).
  virtual StoreResult<void> append_message(const MessageRecord& message) = 0;
  // Insert, or update only state and ended_at_ms.
  virtual StoreResult<void> save_turn(const TurnRecord& turn) = 0;
  // Insert, or update only status.
  virtual StoreResult<void> save_permission(const PermissionRecord& permission) = 0;
  // The whole workspace, read at once.
  virtual StoreResult<WorkspaceSnapshot> load_snapshot() = 0;
  // Upsert keyed by (turn id, section).
  virtual StoreResult<void> save_thought(const ThoughtRecord& thought) = 0;
  // The turn's sections by number, truncated past the trail's limits; an
  // empty untruncated trail for a turn without thoughts.
  virtual StoreResult<ThoughtTrail> load_thoughts(const TurnId& turn) = 0;
  // Keeps the thoughts of the `keep` most recent turns of the thread and
  // removes the older ones'; returns the ids of the turns pruned.
  virtual StoreResult<std::vector<TurnId>> prune_thoughts(const ThreadId& thread, std::uint32_t keep) = 0;
  // None for an unknown thread.
  virtual StoreResult<std::optional<ThreadScope>> thread_scope(const ThreadId& thread) = 0;
  // Upsert by provider id (created_at_ms kept).
  virtual StoreResult<void> save_provider(const ProviderRecord& provider) = 0;
  // Each as save_provider, all in one transaction: all or none.
  virtual StoreResult<void> save_providers(const std::vector<ProviderRecord>& providers) = 0;
  virtual StoreResult<void> delete_provider(const ProviderId& id) = 0;
  // Oldest created first, ties in insertion order.
  virtual StoreResult<std::vector<ProviderRecord>> load_providers() = 0;
  // Insert, or update only filename, mime, size_bytes and storage_path.
  // A thread the store does not hold (never saved, or deleted meanwhile) is
  // refused with `CoreError::unknown_thread` and nothing is written.
  virtual StoreResult<void> save_attachment(const AttachmentRecord& attachment) = 0;
  virtual StoreResult<std::optional<AttachmentRecord>> load_attachment(const AttachmentId& id) = 0;
  // The thread's attachments, oldest first, ties in insertion order.
  virtual StoreResult<std::vector<AttachmentRecord>> load_attachments(const ThreadId& thread) = 0;
  // Upsert by folder id (agent, name, emoji and position replaced).
  virtual StoreResult<void> save_folder(const FolderRecord& folder) = 0;
  // One transaction of save_folder.
  virtual StoreResult<void> save_folders(const std::vector<FolderRecord>& folders) = 0;
  // One transaction: threads filed in it get no folder, then it goes.
  virtual StoreResult<void> delete_folder(const FolderId& id) = 0;
  // By agent id, then position, ties in insertion order.
  virtual StoreResult<std::vector<FolderRecord>> load_folders() = 0;
  // One transaction: running and waiting turns become interrupted (ended
  // now where unset), pending permissions denied; returns turns changed.
  virtual StoreResult<std::uint64_t> reconcile_interrupted_turns() = 0;
  // Upsert keyed by thread id.
  virtual StoreResult<void> save_team_batch(const TeamBatchState& batch) = 0;
  // By updated_at_ms, then thread id.
  virtual StoreResult<std::vector<TeamBatchState>> load_team_batches() = 0;
  virtual StoreResult<void> clear_team_batch(const ThreadId& thread) = 0;
  // Upsert keyed by (thread, agent).
  virtual StoreResult<void> save_delivery_cursor(const ThreadId& thread, const AgentId& agent, std::uint64_t count) = 0;
  // By thread id, then agent id.
  virtual StoreResult<std::vector<DeliveryCursor>> load_delivery_cursors() = 0;
  // Upsert keyed by message id.
  virtual StoreResult<void> save_message_attribution(const MessageAttribution& attribution) = 0;
  // By message id.
  virtual StoreResult<std::vector<MessageAttribution>> load_message_attributions() = 0;
  // Upsert by delegation id.
  virtual StoreResult<void> save_delegation(const Delegation& delegation) = 0;
  // Oldest created first, ties in insertion order.
  virtual StoreResult<std::vector<Delegation>> load_delegations() = 0;
  // Insert once, keyed by the event's sequence number.
  virtual StoreResult<void> append_delegation_event(const DelegationEvent& event) = 0;
  // In sequence-number order.
  virtual StoreResult<std::vector<DelegationEvent>> load_delegation_events() = 0;
  // Upsert keyed by (user, thread).
  virtual StoreResult<void> save_viewer_state(const ViewerThreadState& state) = 0;
  // One transaction of save_viewer_state.
  virtual StoreResult<void> save_viewer_states(const std::vector<ViewerThreadState>& states) = 0;
  // The user's states by thread id.
  virtual StoreResult<std::vector<ViewerThreadState>> load_viewer_state(const UserId& user) = 0;
  // The id of the thread's newest message (the last in the snapshot's
  // message order); none when it has none. This default reads the whole
  // snapshot; stores override it with a read of one row.
  virtual StoreResult<std::optional<MessageId>> latest_message_id(const ThreadId& thread) {
    auto snapshot = load_snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    for (auto it = snapshot->messages.rbegin(); it != snapshot->messages.rend(); ++it) {
      if (it->thread_id == thread) return it->id;
    }
    return std::nullopt;
  }
  // One transaction: every until-activity snooze of the thread is cleared;
  // returns those states as they are now.
  virtual StoreResult<std::vector<ViewerThreadState>> clear_until_activity_snoozes(const ThreadId& thread) = 0;

  // --- Single records and short lists ---
  // Each reads only the rows it returns, so its cost does not grow with the
  // number of messages; each record is the one load_snapshot() would give.
  //
  // The agent; none when not stored.
  virtual StoreResult<std::optional<AgentRecord>> load_agent(const AgentId& id) = 0;
  // Every agent, in the snapshot's order (insertion).
  virtual StoreResult<std::vector<AgentRecord>> load_agents() = 0;
  // The thread with its members by position; none when not stored.
  virtual StoreResult<std::optional<ThreadRecord>> load_thread(const ThreadId& id) = 0;
  // Every thread with its members, in the snapshot's order (creation time,
  // then insertion).
  virtual StoreResult<std::vector<ThreadRecord>> load_threads() = 0;
  // The message with its linked attachments; none when not stored.
  virtual StoreResult<std::optional<MessageRecord>> load_message(const MessageId& id) = 0;
  // The running and permission-waiting turns, in the snapshot's order (start
  // time, then insertion).
  virtual StoreResult<std::vector<TurnRecord>> load_active_turns() = 0;
  // The delegation; none when not stored.
  virtual StoreResult<std::optional<Delegation>> load_delegation(const DelegationId& id) = 0;
  // The team threads with their members, in the snapshot's order; through
  // an index, so direct threads cost nothing.
  virtual StoreResult<std::vector<ThreadRecord>> load_team_threads() = 0;
  // The direct threads of the agent, in the snapshot's order; through an
  // index.
  virtual StoreResult<std::vector<ThreadRecord>> load_direct_threads(const AgentId& agent) = 0;
  // The ids of the threads filed in the folder, in the snapshot's order;
  // through an index.
  virtual StoreResult<std::vector<ThreadId>> load_folder_thread_ids(const FolderId& folder) = 0;
  // The user's state of the thread (one row by key); none when not stored.
  virtual StoreResult<std::optional<ViewerThreadState>> load_viewer_thread_state(const UserId& user,
                                                                                 const ThreadId& thread) = 0;

  // --- Message and turn history ---
  // The lists that grow with the workspace's history, for a reader that
  // needs them whole (the coordinator's snapshot) or a thread's tail.
  //
  // Every message with its linked attachments, in the snapshot's order.
  virtual StoreResult<std::vector<MessageRecord>> load_messages() = 0;
  // The thread's messages from the `skip`-th on (0: every one), in the
  // snapshot's order, with their linked attachments. Reads only the thread's
  // rows, walking its index past the skipped ones.
  virtual StoreResult<std::vector<MessageRecord>> load_thread_messages(const ThreadId& thread, std::uint64_t skip) = 0;
  // Every turn, in the snapshot's order (start time, then insertion).
  virtual StoreResult<std::vector<TurnRecord>> load_turns() = 0;
};

}  // namespace jov::core
