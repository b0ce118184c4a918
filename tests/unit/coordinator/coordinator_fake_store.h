// An in-memory `Store` for coordinator tests.
//
// It keeps what is written in plain tables and answers the loads from them
// (the snapshot is built from the tables, so a second coordinator over the
// same fake sees what the first one wrote). Recording calls and failing
// chosen ones is `FaultyStore`'s work (faulty_store.h).
//
// Thread-safe: one mutex guards everything (the coordinator calls it from
// its task, the test reads it from its own thread).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/store.h"

namespace jov::coordinator::testing {

class FakeStore : public core::Store {
 public:
  // ---- Seeding and inspection (any thread) ----
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(*this);
  }

  std::vector<core::AgentRecord> agents;
  std::vector<core::ThreadRecord> threads;
  std::vector<core::FolderRecord> folders;
  std::vector<core::MessageRecord> messages;
  std::vector<core::TurnRecord> turns;
  std::vector<core::PermissionRecord> permissions;
  std::vector<core::ProviderRecord> providers;
  std::vector<core::ThoughtRecord> thoughts;
  std::vector<core::AttachmentRecord> attachments;
  std::map<core::ThreadId, core::TeamBatchState> batches;
  std::vector<core::DeliveryCursor> cursors;
  std::vector<core::MessageAttribution> attributions;
  std::vector<core::Delegation> delegations;
  std::vector<core::DelegationEvent> delegation_events;
  std::vector<core::ViewerThreadState> viewer_states;
  // Off: reconcile_interrupted_turns leaves pending permissions pending.
  bool deny_pending_on_reconcile = true;
  // The batches saved, in order (a batch cleared is recorded as absent).
  std::vector<std::pair<core::ThreadId, std::optional<core::TeamBatchState>>> batch_log;

  // ---- Store ----
  core::StoreResult<void> save_agent(const core::AgentRecord& agent) override {
    // Agents, threads, turns, permissions, providers, folders, attachments and delegations are all
    // upserted by `id`: a record with an id already held replaces that entry where it sits, so the
    // table keeps the order in which ids first arrived.
    return write("save_agent", [&] { upsert(agents, agent); });
  }
  core::StoreResult<void> save_thread(const core::ThreadRecord& thread) override {
    return write("save_thread", [&] { upsert(threads, thread); });
  }
  core::StoreResult<void> delete_thread(const core::ThreadId& id) override {
    // Goes through `drop_thread`, so the thread's messages, turns, permissions, delivery cursors
    // and team batch go with it.
    return write("delete_thread", [&] { drop_thread(id); });
  }
  core::StoreResult<void> delete_agent(const core::AgentId& id, const std::vector<core::ThreadId>& direct_threads,
                                       const std::vector<core::ThreadRecord>& teams_without_agent) override {
    // The agent's direct threads are dropped in full first. Team threads come back already
    // rewritten without the agent and replace the stored ones, and their team batches are dropped.
    // Only then go the agent's cursors on any thread, its folders and the agent itself.
    return write("delete_agent", [&] {
      for (const core::ThreadId& t : direct_threads) drop_thread(t);
      for (const core::ThreadRecord& t : teams_without_agent) {
        upsert(threads, t);
        batches.erase(t.id);
      }
      std::erase_if(cursors, [&](const core::DeliveryCursor& c) { return c.agent_id == id; });
      std::erase_if(folders, [&](const core::FolderRecord& f) { return f.agent_id == id; });
      std::erase_if(agents, [&](const core::AgentRecord& a) { return a.id == id; });
    });
  }
  core::StoreResult<void> append_message(const core::MessageRecord& message) override {
    // Appending is idempotent by message id: a message already held is ignored, so its attachments
    // are not linked a second time.
    return write("append_message", [&] {
      if (std::any_of(messages.begin(), messages.end(),
                      [&](const core::MessageRecord& m) { return m.id == message.id; })) {
        return;
      }
      messages.push_back(message);
      // Links the attachments named by the message, but only those of the same thread that no
      // message holds yet. For example, attachment x saved on thread t and then sent with message
      // m on t gets `message_id` m; a later message on t naming x leaves it on m.
      for (const core::AttachmentRecord& linked : message.attachments) {
        for (core::AttachmentRecord& a : attachments) {
          if (a.id == linked.id && a.thread_id == message.thread_id && !a.message_id) a.message_id = message.id;
        }
      }
    });
  }
  core::StoreResult<void> save_turn(const core::TurnRecord& turn) override {
    return write("save_turn", [&] { upsert(turns, turn); });
  }
  core::StoreResult<void> save_permission(const core::PermissionRecord& permission) override {
    return write("save_permission", [&] { upsert(permissions, permission); });
  }
  core::StoreResult<core::WorkspaceSnapshot> load_snapshot() override {
    // The snapshot is built afresh from the tables on each call, which is what lets a second
    // coordinator over the same fake see the first one's writes. The two empty slots are filled
    // just below.
    return read("load_snapshot", [&] {
      core::WorkspaceSnapshot s{agents, threads, folders, messages, turns, {}, {}, providers};
      // Thoughts reach the snapshot only as a count per turn. For example, three sections saved
      // for turn u give u a count of 3. The map hands the counts to `thought_digests` in turn-id
      // order.
      std::map<core::TurnId, std::uint32_t> counts;
      for (const core::ThoughtRecord& t : thoughts) counts[t.turn_id] += 1;
      s.thoughts = core::thought_digests(counts);
      for (const core::PermissionRecord& p : permissions) {
        // Only pending permissions go into the snapshot; answered ones stay in the table and are
        // left out.
        if (p.status == core::PermissionStatus::pending) s.pending_permissions.push_back(p);
      }
      return s;
    });
  }
  core::StoreResult<void> save_thought(const core::ThoughtRecord& thought) override {
    return write("save_thought", [&] {
      // A thought is keyed by the pair (turn, section): saving the same section of a turn again
      // replaces it, so it does not add to the turn's count.
      auto it = std::find_if(thoughts.begin(), thoughts.end(), [&](const core::ThoughtRecord& t) {
        return t.turn_id == thought.turn_id && t.section == thought.section;
      });
      if (it != thoughts.end()) {
        *it = thought;
      } else {
        thoughts.push_back(thought);
      }
    });
  }
  core::StoreResult<core::ThoughtTrail> load_thoughts(const core::TurnId& turn) override {
    return read("load_thoughts", [&] { return core::ThoughtTrail{turn, {}, false}; });
  }
  core::StoreResult<std::vector<core::TurnId>> prune_thoughts(const core::ThreadId&, std::uint32_t) override {
    return read("prune_thoughts", [&] { return std::vector<core::TurnId>{}; });
  }
  core::StoreResult<std::optional<core::ThreadScope>> thread_scope(const core::ThreadId& thread) override {
    return read("thread_scope", [&]() -> std::optional<core::ThreadScope> {
      for (const core::ThreadRecord& t : threads) {
        // Only the thread's kind and direct agent are carried. An unknown thread gives an empty
        // optional, not an error.
        if (t.id == thread) return core::ThreadScope{t.kind, t.direct_agent};
      }
      return std::nullopt;
    });
  }
  core::StoreResult<void> save_provider(const core::ProviderRecord& provider) override {
    return write("save_provider", [&] { upsert(providers, provider); });
  }
  core::StoreResult<void> save_providers(const std::vector<core::ProviderRecord>& list) override {
    return write("save_providers", [&] {
      // Upserts the given providers one by one; providers not in the list are kept.
      for (const core::ProviderRecord& p : list) upsert(providers, p);
    });
  }
  core::StoreResult<void> delete_provider(const core::ProviderId& id) override {
    return write("delete_provider",
                 [&] { std::erase_if(providers, [&](const core::ProviderRecord& p) { return p.id == id; }); });
  }
  core::StoreResult<std::vector<core::ProviderRecord>> load_providers() override {
    return read("load_providers", [&] { return providers; });
  }
  core::StoreResult<void> save_attachment(const core::AttachmentRecord& attachment) override {
    // The lock is taken here because this method does not go through `write`. The thread check and
    // the insert then happen under one lock, and a refusal leaves the table untouched.
    std::lock_guard lock(mu_);
    // As the SQLite store: a record of a thread not held is refused.
    if (std::ranges::none_of(threads, [&](const core::ThreadRecord& t) { return t.id == attachment.thread_id; })) {
      return std::unexpected(core::CoreError::unknown_thread(attachment.thread_id));
    }
    upsert(attachments, attachment);
    return {};
  }
  core::StoreResult<std::optional<core::AttachmentRecord>> load_attachment(const core::AttachmentId& id) override {
    return read("load_attachment", [&]() -> std::optional<core::AttachmentRecord> {
      for (const core::AttachmentRecord& a : attachments) {
        if (a.id == id) return a;
      }
      return std::nullopt;
    });
  }
  core::StoreResult<std::vector<core::AttachmentRecord>> load_attachments(const core::ThreadId& thread) override {
    return read("load_attachments", [&] {
      std::vector<core::AttachmentRecord> out;
      for (const core::AttachmentRecord& a : attachments) {
        // The result keeps table order, so attachments come in the order they were first saved.
        if (a.thread_id == thread) out.push_back(a);
      }
      return out;
    });
  }
  core::StoreResult<void> save_folder(const core::FolderRecord& folder) override {
    return write("save_folder", [&] { upsert(folders, folder); });
  }
  core::StoreResult<void> save_folders(const std::vector<core::FolderRecord>& list) override {
    return write("save_folders", [&] {
      // Upserts the given folders one by one; folders not in the list are kept.
      for (const core::FolderRecord& f : list) upsert(folders, f);
    });
  }
  core::StoreResult<void> delete_folder(const core::FolderId& id) override {
    return write("delete_folder", [&] {
      // Threads filed in the folder are unfiled before the folder goes, so no thread is left
      // pointing at a folder that is no longer held.
      for (core::ThreadRecord& t : threads) {
        if (t.folder_id == id) t.folder_id.reset();
      }
      std::erase_if(folders, [&](const core::FolderRecord& f) { return f.id == id; });
    });
  }
  core::StoreResult<std::vector<core::FolderRecord>> load_folders() override {
    return read("load_folders", [&] { return folders; });
  }
  core::StoreResult<std::uint64_t> reconcile_interrupted_turns() override {
    // All turns still live become interrupted. Those with no end time get their start time as end,
    // so their duration reads as zero. The count returned covers turns only. Permissions are
    // denied on the side unless `deny_pending_on_reconcile` is off. For example, two live turns
    // and one pending permission return 2.
    return read("reconcile_interrupted_turns", [&] {
      std::uint64_t changed = 0;
      for (core::TurnRecord& t : turns) {
        if (is_live(t.state)) {
          t.state = core::TurnState::interrupted;
          if (!t.ended_at_ms) t.ended_at_ms = t.started_at_ms;
          ++changed;
        }
      }
      for (core::PermissionRecord& p : permissions) {
        if (deny_pending_on_reconcile && p.status == core::PermissionStatus::pending)
          p.status = core::PermissionStatus::denied;
      }
      return changed;
    });
  }
  core::StoreResult<void> save_team_batch(const core::TeamBatchState& batch) override {
    return write("save_team_batch", [&] {
      // There is one batch per thread: saving again replaces it, while `batch_log` keeps every
      // save.
      batches[batch.thread_id] = batch;
      batch_log.emplace_back(batch.thread_id, batch);
    });
  }
  core::StoreResult<std::vector<core::TeamBatchState>> load_team_batches() override {
    return read("load_team_batches", [&] {
      std::vector<core::TeamBatchState> out;
      // Batches come out in thread-id order, the map's order, not in the order they were saved.
      for (const auto& [thread, batch] : batches) out.push_back(batch);
      return out;
    });
  }
  core::StoreResult<void> clear_team_batch(const core::ThreadId& thread) override {
    return write("clear_team_batch", [&] {
      // The log takes an absent entry even when no batch was held for the thread.
      batches.erase(thread);
      batch_log.emplace_back(thread, std::nullopt);
    });
  }
  core::StoreResult<void> save_delivery_cursor(const core::ThreadId& thread, const core::AgentId& agent,
                                               std::uint64_t count) override {
    return write("save_delivery_cursor", [&] {
      // Cursors are keyed by (thread, agent): a second save for the pair overwrites its count in
      // place.
      for (core::DeliveryCursor& c : cursors) {
        if (c.thread_id == thread && c.agent_id == agent) {
          c.count = count;
          return;
        }
      }
      cursors.push_back(core::DeliveryCursor{thread, agent, count});
    });
  }
  core::StoreResult<std::vector<core::DeliveryCursor>> load_delivery_cursors() override {
    return read("load_delivery_cursors", [&] { return cursors; });
  }
  core::StoreResult<void> save_message_attribution(const core::MessageAttribution& attribution) override {
    return write("save_message_attribution", [&] {
      // Attributions are keyed by message id, not by `id`, so this cannot use `upsert`.
      auto it = std::find_if(attributions.begin(), attributions.end(),
                             [&](const core::MessageAttribution& a) { return a.message_id == attribution.message_id; });
      if (it != attributions.end()) {
        *it = attribution;
      } else {
        attributions.push_back(attribution);
      }
    });
  }
  core::StoreResult<std::vector<core::MessageAttribution>> load_message_attributions() override {
    return read("load_message_attributions", [&] { return attributions; });
  }
  core::StoreResult<void> save_delegation(const core::Delegation& delegation) override {
    return write("save_delegation", [&] { upsert(delegations, delegation); });
  }
  core::StoreResult<std::vector<core::Delegation>> load_delegations() override {
    return read("load_delegations", [&] { return delegations; });
  }
  core::StoreResult<void> append_delegation_event(const core::DelegationEvent& event) override {
    return write("append_delegation_event", [&] {
      // Events are deduplicated by `seq`: an event whose seq is already held is dropped, even if
      // its contents differ, and the first one kept stands.
      if (std::none_of(delegation_events.begin(), delegation_events.end(),
                       [&](const core::DelegationEvent& e) { return e.seq == event.seq; })) {
        delegation_events.push_back(event);
      }
    });
  }
  core::StoreResult<std::vector<core::DelegationEvent>> load_delegation_events() override {
    return read("load_delegation_events", [&] { return delegation_events; });
  }
  core::StoreResult<void> save_viewer_state(const core::ViewerThreadState& state) override {
    return write("save_viewer_state", [&] { put_viewer(state); });
  }
  core::StoreResult<void> save_viewer_states(const std::vector<core::ViewerThreadState>& states) override {
    return write("save_viewer_states", [&] {
      for (const core::ViewerThreadState& s : states) put_viewer(s);
    });
  }
  core::StoreResult<std::vector<core::ViewerThreadState>> load_viewer_state(const core::UserId& user) override {
    return read("load_viewer_state", [&] {
      std::vector<core::ViewerThreadState> out;
      for (const core::ViewerThreadState& s : viewer_states) {
        if (s.user_id == user) out.push_back(s);
      }
      return out;
    });
  }
  core::StoreResult<std::optional<core::ViewerThreadState>> load_viewer_thread_state(
      const core::UserId& user, const core::ThreadId& thread) override {
    return read("load_viewer_thread_state", [&]() -> std::optional<core::ViewerThreadState> {
      for (const core::ViewerThreadState& s : viewer_states) {
        if (s.user_id == user && s.thread_id == thread) return s;
      }
      return std::nullopt;
    });
  }
  core::StoreResult<std::vector<core::ViewerThreadState>> clear_until_activity_snoozes(
      const core::ThreadId& thread) override {
    return read("clear_until_activity_snoozes", [&] {
      std::vector<core::ViewerThreadState> out;
      for (core::ViewerThreadState& s : viewer_states) {
        // This matches only states whose `snoozed_until` is set and equal to 0, not unset ones.
        // Each match is unsnoozed in place and returned as it now stands.
        if (s.thread_id == thread && s.snoozed_until == 0) {
          s.snoozed_until.reset();
          out.push_back(s);
        }
      }
      return out;
    });
  }
  core::StoreResult<std::optional<core::AgentRecord>> load_agent(const core::AgentId& id) override {
    return read("load_agent", [&] { return find(agents, id); });
  }
  core::StoreResult<std::vector<core::AgentRecord>> load_agents() override {
    return read("load_agents", [&] { return agents; });
  }
  core::StoreResult<std::optional<core::ThreadRecord>> load_thread(const core::ThreadId& id) override {
    return read("load_thread", [&] { return find(threads, id); });
  }
  core::StoreResult<std::vector<core::ThreadRecord>> load_threads() override {
    return read("load_threads", [&] { return threads; });
  }
  core::StoreResult<std::optional<core::MessageRecord>> load_message(const core::MessageId& id) override {
    return read("load_message", [&] { return find(messages, id); });
  }
  core::StoreResult<std::vector<core::TurnRecord>> load_active_turns() override {
    return read("load_active_turns", [&] {
      std::vector<core::TurnRecord> out;
      for (const core::TurnRecord& t : turns) {
        // Uses the same `is_live` test that reconcile uses, so after a reconcile this returns
        // nothing.
        if (core::is_live(t.state)) out.push_back(t);
      }
      return out;
    });
  }
  core::StoreResult<std::optional<core::Delegation>> load_delegation(const core::DelegationId& id) override {
    return read("load_delegation", [&] { return find(delegations, id); });
  }
  core::StoreResult<std::vector<core::ThreadRecord>> load_team_threads() override {
    return read("load_team_threads", [&] {
      std::vector<core::ThreadRecord> out;
      for (const core::ThreadRecord& t : threads) {
        if (t.kind == core::ThreadKind::team) out.push_back(t);
      }
      return out;
    });
  }
  core::StoreResult<std::vector<core::ThreadRecord>> load_direct_threads(const core::AgentId& agent) override {
    return read("load_direct_threads", [&] {
      std::vector<core::ThreadRecord> out;
      for (const core::ThreadRecord& t : threads) {
        if (t.kind == core::ThreadKind::direct && t.direct_agent == agent) out.push_back(t);
      }
      return out;
    });
  }
  core::StoreResult<std::vector<core::ThreadId>> load_folder_thread_ids(const core::FolderId& folder) override {
    return read("load_folder_thread_ids", [&] {
      std::vector<core::ThreadId> out;
      for (const core::ThreadRecord& t : threads) {
        // The comparison is between an optional and an id, so unfiled threads never match.
        if (t.folder_id == folder) out.push_back(t.id);
      }
      return out;
    });
  }
  core::StoreResult<std::vector<core::MessageRecord>> load_messages() override {
    return read("load_messages", [&] { return messages; });
  }
  core::StoreResult<std::vector<core::MessageRecord>> load_thread_messages(const core::ThreadId& thread,
                                                                           std::uint64_t skip) override {
    return read("load_thread_messages", [&] {
      std::vector<core::MessageRecord> out;
      std::uint64_t seen = 0;
      for (const core::MessageRecord& m : messages) {
        // `seen` counts only this thread's messages, because `seq++` runs after the thread check
        // passes. For example, with messages t, x, t, t and skip 2, only the last t is returned.
        if (m.thread_id == thread && seen++ >= skip) out.push_back(m);
      }
      return out;
    });
  }
  core::StoreResult<std::vector<core::TurnRecord>> load_turns() override {
    return read("load_turns", [&] { return turns; });
  }

 private:
  // Linear scan by `.id`. It returns a copy of the first match, or an empty optional.
  template <class Record, class Key>
  static std::optional<Record> find(const std::vector<Record>& list, const Key& id) {
    for (const Record& r : list) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
  template <class Record>
  static void upsert(std::vector<Record>& list, const Record& record) {
    // Replacing in place keeps the record's first position, which the tests read as insertion
    // order.
    auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; });
    if (it != list.end()) {
      *it = record;
    } else {
      list.push_back(record);
    }
  }
  // Viewer states are keyed by (user, thread) and replaced in place when the pair is already held.
  void put_viewer(const core::ViewerThreadState& state) {
    for (core::ViewerThreadState& s : viewer_states) {
      if (s.user_id == state.user_id && s.thread_id == state.thread_id) {
        s = state;
        return;
      }
    }
    viewer_states.push_back(state);
  }
  // The thread's attachments, thoughts, attributions and viewer states are left as they are here.
  void drop_thread(const core::ThreadId& id) {
    std::erase_if(threads, [&](const core::ThreadRecord& t) { return t.id == id; });
    std::erase_if(messages, [&](const core::MessageRecord& m) { return m.thread_id == id; });
    std::erase_if(turns, [&](const core::TurnRecord& t) { return t.thread_id == id; });
    std::erase_if(permissions, [&](const core::PermissionRecord& p) { return p.thread_id == id; });
    std::erase_if(cursors, [&](const core::DeliveryCursor& c) { return c.thread_id == id; });
    batches.erase(id);
  }

  template <class F>
  core::StoreResult<void> write(const std::string& /*op*/, F&& apply) {
    std::lock_guard lock(mu_);
    apply();
    return {};
  }
  template <class F>
  auto read(const std::string& /*op*/, F&& produce) -> core::StoreResult<decltype(produce())> {
    std::lock_guard lock(mu_);
    return produce();
  }

  // The one lock for all tables. `with`, `read`, `write` and `save_attachment` each take it.
  mutable std::mutex mu_;
};

}  // namespace jov::coordinator::testing
