// The store the route benchmark's routes read: every call goes to the real
// store underneath, except that a change the benchmark staged for the next
// request shows from the route's second read on, as if the coordinator had
// applied the route's command right after the route's checks.
//
// Only the two changes that the waiting routes of the benchmark need are
// staged: a folder that goes (DELETE /api/folders/{id}) and a team that
// appears (POST /api/teams). Everything else is forwarded unchanged.
//
// Thread-safety: none beyond the inner store's; the benchmark stages,
// requests and clears on one thread.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/store.h"

namespace jov::bench {

class StagedStore final : public core::Store {
 public:
  explicit StagedStore(std::shared_ptr<core::Store> inner) : inner_(std::move(inner)) {}

  // The next request deletes `folder`: the first folder read shows it, the
  // later ones do not.
  void stage_folder_deletion(core::FolderId folder) {
    gone_folder_ = std::move(folder);
    folder_reads_ = 0;
  }
  // The next request creates `team`: the first team read misses it, the
  // later ones show it.
  void stage_team_creation(core::ThreadId team) {
    new_team_ = std::move(team);
    team_reads_ = 0;
  }
  void clear() {
    gone_folder_.reset();
    new_team_.reset();
  }

  core::StoreResult<std::vector<core::FolderRecord>> load_folders() override {
    auto folders = inner_->load_folders();
    if (folders && gone_folder_ && folder_reads_++ > 0) {
      std::erase_if(*folders, [&](const core::FolderRecord& f) { return f.id == *gone_folder_; });
    }
    return folders;
  }
  core::StoreResult<std::vector<core::ThreadRecord>> load_team_threads() override {
    auto teams = inner_->load_team_threads();
    if (teams && new_team_ && team_reads_++ == 0) {
      std::erase_if(*teams, [&](const core::ThreadRecord& t) { return t.id == *new_team_; });
    }
    return teams;
  }

#define VIZE_FORWARD(Result, name, params, args) \
  core::StoreResult<Result> name params override { return inner_->name args; }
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
  VIZE_FORWARD(void, save_providers, (const std::vector<core::ProviderRecord>& ps), (ps))
  VIZE_FORWARD(void, delete_provider, (const core::ProviderId& id), (id))
  VIZE_FORWARD(std::vector<core::ProviderRecord>, load_providers, (), ())
  VIZE_FORWARD(void, save_attachment, (const core::AttachmentRecord& a), (a))
  VIZE_FORWARD(std::optional<core::AttachmentRecord>, load_attachment, (const core::AttachmentId& id), (id))
  VIZE_FORWARD(std::vector<core::AttachmentRecord>, load_attachments, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_folder, (const core::FolderRecord& f), (f))
  VIZE_FORWARD(void, save_folders, (const std::vector<core::FolderRecord>& f), (f))
  VIZE_FORWARD(void, delete_folder, (const core::FolderId& id), (id))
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
  VIZE_FORWARD(std::optional<core::MessageId>, latest_message_id, (const core::ThreadId& t), (t))
  VIZE_FORWARD(std::vector<core::ViewerThreadState>, clear_until_activity_snoozes, (const core::ThreadId& t), (t))
  VIZE_FORWARD(std::optional<core::AgentRecord>, load_agent, (const core::AgentId& id), (id))
  VIZE_FORWARD(std::vector<core::AgentRecord>, load_agents, (), ())
  VIZE_FORWARD(std::optional<core::ThreadRecord>, load_thread, (const core::ThreadId& id), (id))
  VIZE_FORWARD(std::vector<core::ThreadRecord>, load_threads, (), ())
  VIZE_FORWARD(std::optional<core::MessageRecord>, load_message, (const core::MessageId& id), (id))
  VIZE_FORWARD(std::vector<core::TurnRecord>, load_active_turns, (), ())
  VIZE_FORWARD(std::optional<core::Delegation>, load_delegation, (const core::DelegationId& id), (id))
  VIZE_FORWARD(std::vector<core::ThreadRecord>, load_direct_threads, (const core::AgentId& a), (a))
  VIZE_FORWARD(std::vector<core::ThreadId>, load_folder_thread_ids, (const core::FolderId& f), (f))
  VIZE_FORWARD(std::optional<core::ViewerThreadState>, load_viewer_thread_state,
               (const core::UserId& u, const core::ThreadId& t), (u, t))
  VIZE_FORWARD(std::vector<core::MessageRecord>, load_messages, (), ())
  VIZE_FORWARD(std::vector<core::MessageRecord>, load_thread_messages, (const core::ThreadId& t, std::uint64_t skip),
               (t, skip))
  VIZE_FORWARD(std::vector<core::TurnRecord>, load_turns, (), ())
#undef VIZE_FORWARD

 private:
  std::shared_ptr<core::Store> inner_;
  std::optional<core::FolderId> gone_folder_;
  int folder_reads_ = 0;
  std::optional<core::ThreadId> new_team_;
  int team_reads_ = 0;
};

}  // namespace jov::bench
