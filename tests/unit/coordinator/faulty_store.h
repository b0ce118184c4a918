// A `Store` seen through a wrapper that records every call and fails the
// operations it is told to, over the in-memory double or a real SQLite
// store alike; a test may also run a step of its own right before or after a
// chosen call (`before`, `after`).
//
// A failing operation returns the Storage error "<op> failed" (or
// `failure_text` when set) and does not reach the store underneath. Calls are
// recorded by operation name, failed ones included.
//
// Thread-safe: one mutex guards the controls and the record (the coordinator
// calls it from its task, the test reads it from its own thread). `inner`
// is set before the coordinator starts and not changed afterwards.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/store.h"

namespace jov::coordinator::testing {

class FaultyStore final : public core::Store {
 public:
  explicit FaultyStore(std::shared_ptr<core::Store> inner = nullptr) : inner(std::move(inner)) {}

  std::shared_ptr<core::Store> inner;

  // ---- Test controls ----
  // Every later call of `op` fails until it is healed.
  void fail(const std::string& op) {
    std::lock_guard lock(mu_);
    failing_.insert(op);
  }
  void heal(const std::string& op) {
    std::lock_guard lock(mu_);
    failing_.erase(op);
  }
  // Exactly the operations in `ops` fail from now on.
  void fail_only(std::set<std::string> ops) {
    std::lock_guard lock(mu_);
    failing_ = std::move(ops);
  }
  void heal_all() { fail_only({}); }
  // The text of every later failure, in place of "<op> failed".
  void set_failure_text(std::string text) {
    std::lock_guard lock(mu_);
    failure_text_ = std::move(text);
  }

  // The operation names called so far, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls after the first `from`, without the operations in `ignored`.
  std::vector<std::string> calls_since(std::size_t from, const std::set<std::string>& ignored = {}) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls_.size(); ++i) {
      if (!ignored.contains(calls_[i])) out.push_back(calls_[i]);
    }
    return out;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // `fn` runs once, outside the lock, right before the next call of `op`
  // reaches the store underneath, or right after it returned: a test's way
  // to put another writer between two calls of the code under test.
  void before(const std::string& op, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    before_[op] = std::move(fn);
  }
  void after(const std::string& op, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    after_[op] = std::move(fn);
  }

#define VIZE_FORWARD(Result, name, params, args)                                 \
  core::StoreResult<Result> name params override {                               \
    if (auto refused = call(#name)) return std::unexpected(std::move(*refused)); \
    run_hook(before_, #name);                                                    \
    core::StoreResult<Result> result = inner->name args;                         \
    run_hook(after_, #name);                                                     \
    return result;                                                               \
  }
  VIZE_FORWARD(void, save_agent, (const core::AgentRecord& a), (a))
  VIZE_FORWARD(void, save_thread, (const core::ThreadRecord& t), (t))
  VIZE_FORWARD(void, delete_thread, (const core::ThreadId& id), (id))
  VIZE_FORWARD(void, delete_agent,
               (const core::AgentId& id, const std::vector<core::ThreadId>& direct,
                const std::vector<core::ThreadRecord>& teams),
               (id, direct, teams))
  VIZE_FORWARD(void, append_message, (const core::MessageRecord& m), (m))
  VIZE_FORWARD(void, save_turn, (const core::TurnRecord& t), (t))
  VIZE_FORWARD(void, save_permission, (const core::PermissionRecord& p), (p))
  VIZE_FORWARD(core::WorkspaceSnapshot, load_snapshot, (), ())
  VIZE_FORWARD(void, save_thought, (const core::ThoughtRecord& t), (t))
  VIZE_FORWARD(core::ThoughtTrail, load_thoughts, (const core::TurnId& t), (t))
  VIZE_FORWARD(std::vector<core::TurnId>, prune_thoughts, (const core::ThreadId& t, std::uint32_t keep), (t, keep))
  VIZE_FORWARD(std::optional<core::ThreadScope>, thread_scope, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_provider, (const core::ProviderRecord& p), (p))
  VIZE_FORWARD(void, save_providers, (const std::vector<core::ProviderRecord>& p), (p))
  VIZE_FORWARD(void, delete_provider, (const core::ProviderId& id), (id))
  VIZE_FORWARD(std::vector<core::ProviderRecord>, load_providers, (), ())
  VIZE_FORWARD(void, save_attachment, (const core::AttachmentRecord& a), (a))
  VIZE_FORWARD(std::optional<core::AttachmentRecord>, load_attachment, (const core::AttachmentId& id), (id))
  VIZE_FORWARD(std::vector<core::AttachmentRecord>, load_attachments, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_folder, (const core::FolderRecord& f), (f))
  VIZE_FORWARD(void, save_folders, (const std::vector<core::FolderRecord>& f), (f))
  VIZE_FORWARD(void, delete_folder, (const core::FolderId& id), (id))
  VIZE_FORWARD(std::vector<core::FolderRecord>, load_folders, (), ())
  VIZE_FORWARD(std::uint64_t, reconcile_interrupted_turns, (), ())
  VIZE_FORWARD(void, save_team_batch, (const core::TeamBatchState& b), (b))
  VIZE_FORWARD(std::vector<core::TeamBatchState>, load_team_batches, (), ())
  VIZE_FORWARD(void, clear_team_batch, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_delivery_cursor, (const core::ThreadId& t, const core::AgentId& a, std::uint64_t n),
               (t, a, n))
  VIZE_FORWARD(std::vector<core::DeliveryCursor>, load_delivery_cursors, (), ())
  VIZE_FORWARD(void, save_message_attribution, (const core::MessageAttribution& m), (m))
  VIZE_FORWARD(std::vector<core::MessageAttribution>, load_message_attributions, (), ())
  VIZE_FORWARD(void, save_delegation, (const core::Delegation& d), (d))
  VIZE_FORWARD(std::vector<core::Delegation>, load_delegations, (), ())
  VIZE_FORWARD(void, append_delegation_event, (const core::DelegationEvent& e), (e))
  VIZE_FORWARD(std::vector<core::DelegationEvent>, load_delegation_events, (), ())
  VIZE_FORWARD(void, save_viewer_state, (const core::ViewerThreadState& s), (s))
  VIZE_FORWARD(void, save_viewer_states, (const std::vector<core::ViewerThreadState>& s), (s))
  VIZE_FORWARD(std::vector<core::ViewerThreadState>, load_viewer_state, (const core::UserId& u), (u))
  VIZE_FORWARD(std::optional<core::ViewerThreadState>, load_viewer_thread_state,
               (const core::UserId& u, const core::ThreadId& t), (u, t))
  VIZE_FORWARD(std::vector<core::ViewerThreadState>, clear_until_activity_snoozes, (const core::ThreadId& t), (t))
  VIZE_FORWARD(std::optional<core::AgentRecord>, load_agent, (const core::AgentId& id), (id))
  VIZE_FORWARD(std::vector<core::AgentRecord>, load_agents, (), ())
  VIZE_FORWARD(std::optional<core::ThreadRecord>, load_thread, (const core::ThreadId& id), (id))
  VIZE_FORWARD(std::vector<core::ThreadRecord>, load_threads, (), ())
  VIZE_FORWARD(std::optional<core::MessageRecord>, load_message, (const core::MessageId& id), (id))
  VIZE_FORWARD(std::vector<core::TurnRecord>, load_active_turns, (), ())
  VIZE_FORWARD(std::optional<core::Delegation>, load_delegation, (const core::DelegationId& id), (id))
  VIZE_FORWARD(std::vector<core::ThreadRecord>, load_team_threads, (), ())
  VIZE_FORWARD(std::vector<core::ThreadRecord>, load_direct_threads, (const core::AgentId& a), (a))
  VIZE_FORWARD(std::vector<core::ThreadId>, load_folder_thread_ids, (const core::FolderId& f), (f))
  VIZE_FORWARD(std::vector<core::MessageRecord>, load_messages, (), ())
  VIZE_FORWARD(std::vector<core::MessageRecord>, load_thread_messages, (const core::ThreadId& t, std::uint64_t skip),
               (t, skip))
  VIZE_FORWARD(std::vector<core::TurnRecord>, load_turns, (), ())
#undef VIZE_FORWARD

 private:
  // Records the call; the error to return when `op` fails.
  std::optional<core::CoreError> call(const std::string& op) {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
    if (!failing_.contains(op)) return std::nullopt;
    return core::CoreError::storage(failure_text_ ? *failure_text_ : op + " failed");
  }

  using Hooks = std::map<std::string, std::function<void()>>;

  // Takes the hook of `op` out of `hooks` and runs it.
  void run_hook(Hooks& hooks, const std::string& op) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto found = hooks.find(op);
      if (found == hooks.end()) return;
      fn = std::move(found->second);
      hooks.erase(found);
    }
    fn();
  }

  mutable std::mutex mu_;
  Hooks before_;
  Hooks after_;
  std::set<std::string> failing_;
  std::optional<std::string> failure_text_;
  std::vector<std::string> calls_;
};

}  // namespace jov::coordinator::testing
