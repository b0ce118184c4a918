// An in-memory `Store` for coordinator tests.
//
// It keeps what is written in plain tables, answers the loads from them (the
// snapshot is built from the tables, so a second coordinator over the same
// fake sees what the first one wrote), records one line per call, and can be
// told to fail any operation by name ("save_turn", "append_message"...)
// with CoreError::storage("<op> failed").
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

namespace jov::core::testing {

class FakeStore : public Store {
 public:
  // ---- Test controls ----
  // Every later call of `op` fails until `heal`.
  void fail(const std::string& op) {
    std::lock_guard lock(mu_);
    failing_.insert(op);
  }
  void heal(const std::string& op) {
    std::lock_guard lock(mu_);
    // Erasing a name that is not failing does nothing.
    failing_.erase(op);
  }
  // The operation names called so far, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can keep it while the coordinator goes on appending.
    return calls_;
  }
  // The calls after the first `from`, without the operations in `ignored`.
  std::vector<std::string> calls_since(std::size_t from, const std::set<std::string>& ignored = {}) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // `from` is an index into the log, usually a call_count() taken earlier; a `from` at or past
    // the end gives an empty list. Example: log save_thought, save_turn, prune_thoughts with from
    // 1 and ignored {prune_thoughts} gives just save_turn.
    for (std::size_t i = from; i < calls_.size(); ++i) {
      if (!ignored.contains(calls_[i])) out.push_back(calls_[i]);
    }
    return out;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  // ---- Seeding and inspection (any thread) ----
  template <class F>
  auto with(F&& f) {
    // Runs f with the mutex held so a test can read or seed the tables while the coordinator's
    // task runs. mu_ is a plain std::mutex, so f must not call any other member of this store,
    // because each of them locks it again on the same thread.
    std::lock_guard lock(mu_);
    return f(*this);
  }

  // The tables are public so tests can seed them before start and inspect them afterwards. Reading
  // or writing them directly skips mu_, so while the coordinator is running, go through with().
  std::vector<AgentRecord> agents;
  std::vector<ThreadRecord> threads;
  std::vector<FolderRecord> folders;
  std::vector<MessageRecord> messages;
  std::vector<TurnRecord> turns;
  std::vector<PermissionRecord> permissions;
  std::vector<ProviderRecord> providers;
  std::vector<ThoughtRecord> thoughts;
  std::vector<AttachmentRecord> attachments;
  // One batch per thread: a later save for the same thread replaces the earlier one.
  std::map<ThreadId, TeamBatchState> batches;
  // Rows are keyed by the (thread, agent) pair rather than by an id.
  std::vector<DeliveryCursor> cursors;
  std::vector<MessageAttribution> attributions;
  std::vector<Delegation> delegations;
  std::vector<DelegationEvent> delegation_events;
  // Rows are keyed by the (user, thread) pair, see put_viewer.
  std::vector<ViewerThreadState> viewer_states;
  // Off: reconcile_interrupted_turns leaves pending permissions pending.
  bool deny_pending_on_reconcile = true;
  // The batches saved, in order (a batch cleared is recorded as absent).
  std::vector<std::pair<ThreadId, std::optional<TeamBatchState>>> batch_log;

  // ---- Store ----
  StoreResult<void> save_agent(const AgentRecord& agent) override {
    // Upsert by id: saving an agent twice keeps one row, in its first position.
    return write("save_agent", [&] { upsert(agents, agent); });
  }
  StoreResult<void> save_thread(const ThreadRecord& thread) override {
    return write("save_thread", [&] { upsert(threads, thread); });
  }
  StoreResult<void> delete_thread(const ThreadId& id) override {
    // Removes the thread and the rows that hang off it, see drop_thread.
    return write("delete_thread", [&] { drop_thread(id); });
  }
  StoreResult<void> delete_agent(const AgentId& id, const std::vector<ThreadId>& direct_threads,
                                 const std::vector<ThreadRecord>& teams_without_agent) override {
    // The agent's direct threads go, along with everything under them. The team threads are
    // replaced by the versions passed in and lose their pending batch. Then the agent's cursors,
    // folders and its own row are removed.
    return write("delete_agent", [&] {
      for (const ThreadId& t : direct_threads) drop_thread(t);
      for (const ThreadRecord& t : teams_without_agent) {
        upsert(threads, t);
        batches.erase(t.id);
      }
      std::erase_if(cursors, [&](const DeliveryCursor& c) { return c.agent_id == id; });
      std::erase_if(folders, [&](const FolderRecord& f) { return f.agent_id == id; });
      std::erase_if(agents, [&](const AgentRecord& a) { return a.id == id; });
    });
  }
  StoreResult<void> append_message(const MessageRecord& message) override {
    return write("append_message", [&] {
      // Appending an id already stored does nothing, so a replayed message neither duplicates nor
      // relinks attachments.
      if (std::any_of(messages.begin(), messages.end(), [&](const MessageRecord& m) { return m.id == message.id; })) {
        return;
      }
      messages.push_back(message);
      // Links each attachment named by the message to it, but only a stored attachment of the same
      // thread that no message owns yet; one in another thread or already linked is left as it is.
      for (const AttachmentRecord& linked : message.attachments) {
        for (AttachmentRecord& a : attachments) {
          if (a.id == linked.id && a.thread_id == message.thread_id && !a.message_id) a.message_id = message.id;
        }
      }
    });
  }
  StoreResult<void> save_turn(const TurnRecord& turn) override {
    return write("save_turn", [&] { upsert(turns, turn); });
  }
  StoreResult<void> save_permission(const PermissionRecord& permission) override {
    return write("save_permission", [&] { upsert(permissions, permission); });
  }
  StoreResult<WorkspaceSnapshot> load_snapshot() override {
    return read("load_snapshot", [&] {
      // The snapshot copies the tables, so later writes do not change a snapshot already handed
      // out; thoughts and pending permissions are filled in below instead of copied.
      WorkspaceSnapshot s{agents, threads, folders, messages, turns, {}, {}, providers};
      std::map<TurnId, std::uint32_t> counts;
      // Counts saved rows per turn. Since save_thought keeps one row per (turn, section), this is
      // the number of distinct sections. Example: sections 0 and 1 of turn T give T -> 2.
      for (const ThoughtRecord& t : thoughts) counts[t.turn_id] += 1;
      s.thoughts = thought_digests(counts);
      // Only pending permissions reach the snapshot; allowed and denied ones stay in the table.
      for (const PermissionRecord& p : permissions) {
        if (p.status == PermissionStatus::pending) s.pending_permissions.push_back(p);
      }
      return s;
    });
  }
  StoreResult<void> save_thought(const ThoughtRecord& thought) override {
    return write("save_thought", [&] {
      // Keyed by (turn, section): a second delta for the same section overwrites the row, and a
      // new section adds one.
      auto it = std::find_if(thoughts.begin(), thoughts.end(), [&](const ThoughtRecord& t) {
        return t.turn_id == thought.turn_id && t.section == thought.section;
      });
      if (it != thoughts.end()) {
        *it = thought;
      } else {
        thoughts.push_back(thought);
      }
    });
  }
  StoreResult<ThoughtTrail> load_thoughts(const TurnId& turn) override {
    // Logged and failable; the answer does not depend on the tables.
    return read("load_thoughts", [&] { return ThoughtTrail{turn, {}, false}; });
  }
  StoreResult<std::vector<TurnId>> prune_thoughts(const ThreadId&, std::uint32_t) override {
    // Nothing is removed from the tables here; the call only shows up in the log.
    return read("prune_thoughts", [&] { return std::vector<TurnId>{}; });
  }
  StoreResult<std::optional<ThreadScope>> thread_scope(const ThreadId& thread) override {
    // The explicit return type lets the loop return a ThreadScope and the fallback return nullopt.
    // An unknown thread gives an empty optional, not an error.
    return read("thread_scope", [&]() -> std::optional<ThreadScope> {
      for (const ThreadRecord& t : threads) {
        if (t.id == thread) return ThreadScope{t.kind, t.direct_agent};
      }
      return std::nullopt;
    });
  }
  StoreResult<void> save_provider(const ProviderRecord& provider) override {
    return write("save_provider", [&] { upsert(providers, provider); });
  }
  StoreResult<void> delete_provider(const ProviderId& id) override {
    // Deleting an unknown id still succeeds and still logs the call.
    return write("delete_provider", [&] { std::erase_if(providers, [&](const ProviderRecord& p) { return p.id == id; }); });
  }
  StoreResult<std::vector<ProviderRecord>> load_providers() override {
    return read("load_providers", [&] { return providers; });
  }
  StoreResult<void> save_attachment(const AttachmentRecord& attachment) override {
    return write("save_attachment", [&] { upsert(attachments, attachment); });
  }
  StoreResult<std::optional<AttachmentRecord>> load_attachment(const AttachmentId& id) override {
    return read("load_attachment", [&]() -> std::optional<AttachmentRecord> {
      for (const AttachmentRecord& a : attachments) {
        if (a.id == id) return a;
      }
      return std::nullopt;
    });
  }
  StoreResult<std::vector<AttachmentRecord>> load_attachments(const ThreadId& thread) override {
    return read("load_attachments", [&] {
      std::vector<AttachmentRecord> out;
      for (const AttachmentRecord& a : attachments) {
        if (a.thread_id == thread) out.push_back(a);
      }
      return out;
    });
  }
  StoreResult<void> save_folder(const FolderRecord& folder) override {
    return write("save_folder", [&] { upsert(folders, folder); });
  }
  StoreResult<void> save_folders(const std::vector<FolderRecord>& list) override {
    return write("save_folders", [&] {
      for (const FolderRecord& f : list) upsert(folders, f);
    });
  }
  StoreResult<void> delete_folder(const FolderId& id) override {
    return write("delete_folder", [&] {
      // Threads filed in the folder are unfiled before the folder row goes, so no thread is left
      // pointing at a removed folder.
      for (ThreadRecord& t : threads) {
        if (t.folder_id == id) t.folder_id.reset();
      }
      std::erase_if(folders, [&](const FolderRecord& f) { return f.id == id; });
    });
  }
  StoreResult<std::vector<FolderRecord>> load_folders() override {
    return read("load_folders", [&] { return folders; });
  }
  StoreResult<std::uint64_t> reconcile_interrupted_turns() override {
    // Goes through read so the count of changed turns comes back as the result; it still edits the
    // turn and permission tables in place under the lock.
    return read("reconcile_interrupted_turns", [&] {
      std::uint64_t changed = 0;
      for (TurnRecord& t : turns) {
        // Each live turn becomes interrupted, and a turn with no end time is given its start time
        // as its end. Example: two running turns and one completed turn give a result of 2.
        if (is_live(t.state)) {
          t.state = TurnState::interrupted;
          if (!t.ended_at_ms) t.ended_at_ms = t.started_at_ms;
          ++changed;
        }
      }
      // Permissions do not add to the returned count. With deny_pending_on_reconcile off they stay
      // pending, which is how a test keeps one alive for a finished turn.
      for (PermissionRecord& p : permissions) {
        if (deny_pending_on_reconcile && p.status == PermissionStatus::pending) p.status = PermissionStatus::denied;
      }
      return changed;
    });
  }
  StoreResult<void> save_team_batch(const TeamBatchState& batch) override {
    return write("save_team_batch", [&] {
      // The table keeps only the latest batch per thread, while batch_log keeps every save in
      // order.
      batches[batch.thread_id] = batch;
      batch_log.emplace_back(batch.thread_id, batch);
    });
  }
  StoreResult<std::vector<TeamBatchState>> load_team_batches() override {
    return read("load_team_batches", [&] {
      std::vector<TeamBatchState> out;
      // Comes out in std::map order of thread id, not in the order the batches were saved.
      for (const auto& [thread, batch] : batches) out.push_back(batch);
      return out;
    });
  }
  StoreResult<void> clear_team_batch(const ThreadId& thread) override {
    return write("clear_team_batch", [&] {
      batches.erase(thread);
      // Clearing is logged even when the thread had no batch.
      batch_log.emplace_back(thread, std::nullopt);
    });
  }
  StoreResult<void> save_delivery_cursor(const ThreadId& thread, const AgentId& agent, std::uint64_t count) override {
    return write("save_delivery_cursor", [&] {
      // An existing cursor for the pair gets the new count; otherwise a new row is appended.
      for (DeliveryCursor& c : cursors) {
        if (c.thread_id == thread && c.agent_id == agent) {
          c.count = count;
          return;
        }
      }
      cursors.push_back(DeliveryCursor{thread, agent, count});
    });
  }
  StoreResult<std::vector<DeliveryCursor>> load_delivery_cursors() override {
    return read("load_delivery_cursors", [&] { return cursors; });
  }
  StoreResult<void> save_message_attribution(const MessageAttribution& attribution) override {
    return write("save_message_attribution", [&] {
      // Keyed by message id, so a later attribution for the same message replaces the earlier one.
      auto it = std::find_if(attributions.begin(), attributions.end(),
                             [&](const MessageAttribution& a) { return a.message_id == attribution.message_id; });
      if (it != attributions.end()) {
        *it = attribution;
      } else {
        attributions.push_back(attribution);
      }
    });
  }
  StoreResult<std::vector<MessageAttribution>> load_message_attributions() override {
    return read("load_message_attributions", [&] { return attributions; });
  }
  StoreResult<void> save_delegation(const Delegation& delegation) override {
    return write("save_delegation", [&] { upsert(delegations, delegation); });
  }
  StoreResult<std::vector<Delegation>> load_delegations() override {
    return read("load_delegations", [&] { return delegations; });
  }
  StoreResult<void> append_delegation_event(const DelegationEvent& event) override {
    return write("append_delegation_event", [&] {
      // Deduplicated by seq, and unlike upsert the first event stored for a seq wins: a later one
      // with the same seq is dropped.
      if (std::none_of(delegation_events.begin(), delegation_events.end(),
                       [&](const DelegationEvent& e) { return e.seq == event.seq; })) {
        delegation_events.push_back(event);
      }
    });
  }
  StoreResult<std::vector<DelegationEvent>> load_delegation_events() override {
    return read("load_delegation_events", [&] { return delegation_events; });
  }
  StoreResult<void> save_viewer_state(const ViewerThreadState& state) override {
    return write("save_viewer_state", [&] { put_viewer(state); });
  }
  StoreResult<void> save_viewer_states(const std::vector<ViewerThreadState>& states) override {
    return write("save_viewer_states", [&] {
      for (const ViewerThreadState& s : states) put_viewer(s);
    });
  }
  StoreResult<std::vector<ViewerThreadState>> load_viewer_state(const UserId& user) override {
    return read("load_viewer_state", [&] {
      std::vector<ViewerThreadState> out;
      // Only the given user's rows are returned, in their stored order.
      for (const ViewerThreadState& s : viewer_states) {
        if (s.user_id == user) out.push_back(s);
      }
      return out;
    });
  }
  StoreResult<std::vector<ViewerThreadState>> clear_until_activity_snoozes(const ThreadId& thread) override {
    return read("clear_until_activity_snoozes", [&] {
      std::vector<ViewerThreadState> out;
      for (ViewerThreadState& s : viewer_states) {
        // Comparing the optional with 0 is true only when it holds 0, so states with no snooze or
        // a timed one are untouched. Matching states have the snooze removed and are returned as
        // changed.
        if (s.thread_id == thread && s.snoozed_until == 0) {
          s.snoozed_until.reset();
          out.push_back(s);
        }
      }
      return out;
    });
  }

 private:
  template <class Record>
  static void upsert(std::vector<Record>& list, const Record& record) {
    // Matches on the record's id member, so any Record used here needs one. An update keeps the
    // row's position, and a new record goes to the end.
    auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; });
    if (it != list.end()) {
      *it = record;
    } else {
      list.push_back(record);
    }
  }
  // Same rule as upsert, but keyed by (user, thread).
  void put_viewer(const ViewerThreadState& state) {
    for (ViewerThreadState& s : viewer_states) {
      if (s.user_id == state.user_id && s.thread_id == state.thread_id) {
        s = state;
        return;
      }
    }
    viewer_states.push_back(state);
  }
  // Removes the thread row and every row of that thread in messages, turns, permissions and
  // cursors, plus its batch.
  void drop_thread(const ThreadId& id) {
    std::erase_if(threads, [&](const ThreadRecord& t) { return t.id == id; });
    std::erase_if(messages, [&](const MessageRecord& m) { return m.thread_id == id; });
    std::erase_if(turns, [&](const TurnRecord& t) { return t.thread_id == id; });
    std::erase_if(permissions, [&](const PermissionRecord& p) { return p.thread_id == id; });
    std::erase_if(cursors, [&](const DeliveryCursor& c) { return c.thread_id == id; });
    batches.erase(id);
  }

  template <class F>
  StoreResult<void> write(const std::string& op, F&& apply) {
    std::lock_guard lock(mu_);
    // The call is logged before the failure check, so a failed call still appears in calls() and a
    // test can see it was attempted.
    calls_.push_back(op);
    // A failing op returns before apply, so the tables stay unchanged. The message is the op name
    // plus " failed", for example "save_thought failed".
    if (failing_.contains(op)) return std::unexpected(CoreError::storage(op + " failed"));
    apply();
    return {};
  }
  template <class F>
  auto read(const std::string& op, F&& produce) -> StoreResult<decltype(produce())> {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
    // Same logging and failure rule as write; produce does not run when the op fails.
    if (failing_.contains(op)) return std::unexpected(CoreError::storage(op + " failed"));
    return produce();
  }

  // Mutable so the const calls(), calls_since() and call_count() can lock it.
  mutable std::mutex mu_;
  // Names of the operations that currently fail, added by fail and removed by heal.
  std::set<std::string> failing_;
  // Every operation name in call order, including calls that failed.
  std::vector<std::string> calls_;
};

}  // namespace jov::core::testing
