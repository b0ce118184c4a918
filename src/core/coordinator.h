// The coordinator: the one task that owns all live workspace state.
//
// Everything that changes agents, threads, messages, turns, permissions,
// folders, providers, teams and delegations is decided on the coordinator's
// task and written through the `Store` from that task. Other tasks reach it
// only through bounded queues: client commands (`CoreCommand`), management
// commands (`CrossBotCommand`), provider events tagged with their session's
// key, and the outcomes of session spawns. It answers nobody directly: every
// outcome is published as a `CoreEvent` or a `CrossBotEvent`.
//
// Life: `create` (loads the store) -> `with_workspace_root` ->
// `take_cross_bot_events` -> `spawn_with_cross_bot` (consumes the object and
// starts `run`). The task ends when every core-command sender is gone; it
// then sends Shutdown to every live session and drops its event senders.
//
// Thread-safety: after `spawn_with_cross_bot` only the coordinator's task
// touches the object; there are no locks. Store calls are synchronous calls
// on that task. Each handler runs to completion, publications included,
// before the next input is taken.
//
// Failure: construction returns the first store error. Afterwards nothing
// ends the task but the closing of the core-command queue: refusals, store
// and provider failures become core "error" events. Publishing on a closed
// event queue drops the event silently.
//
// Writing coroutines here: GCC 12 destroys an aggregate temporary that is
// brace-initialised inside a co_await expression twice (for example
// `co_await emit(core_event::TurnStarted{turn})`). Build such a value in a
// named local first and move it into the call.
//
// Files: coordinator.cpp (construction, start-up, main loop, spawn outcomes),
// coordinator_events.cpp (publication and persistence helpers),
// coordinator_commands.cpp (client commands), coordinator_messages.cpp (a
// person's message), coordinator_turns.cpp (dispatch, sessions, provider
// events, turn end), coordinator_teams.cpp (team batches),
// coordinator_state.cpp (live-state bookkeeping), coordinator_checks.cpp
// (checks and message context); the management commands and the delegation
// machinery live in the files named in their section below.
#pragma once

// GCC 12 takes Asio's recycled coroutine frames (allocated with aligned_alloc
// inside the frame's operator new, released by the matching operator delete)
// for a mismatched new/delete pair in every large coroutine; the pair is
// Asio's own and matches. Set before the includes: the coroutines of the
// runtime's headers are instantiated in the files that include this one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agent.h"
#include "core/attachment_rules.h"
#include "core/command.h"
#include "core/cross_bot_command.h"
#include "core/delegation.h"
#include "core/delegation_ledger.h"
#include "core/error.h"
#include "core/folder.h"
#include "core/holds.h"
#include "core/ids.h"
#include "core/origin.h"
#include "core/provider.h"
#include "core/provider_record.h"
#include "core/read_state.h"
#include "core/refs.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "core/team.h"
#include "core/team_chain.h"
#include "core/team_guard.h"
#include "core/thoughts.h"
#include "core/thread.h"
#include "core/turn.h"
#include "core/workspace.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace jov::core {

// Capacities of the queues the coordinator makes.
inline constexpr std::size_t kCoordinatorQueueCapacity = 64;
// Spacing of the delegation scheduling tick.
inline constexpr std::uint64_t kCoordinatorTickMs = 250;
// Repeated thought deltas of one section are saved at most this often.
inline constexpr std::uint64_t kThoughtFlushSpacingMs = 500;
// The recent turns of a thread whose thoughts are kept.
inline constexpr std::uint32_t kThoughtTurnsKept = 32;
// The budget of the transcript handed to a team member.
inline constexpr std::size_t kTeamTranscriptBudget = 8000;
// The newest held messages kept per team thread.
inline constexpr std::size_t kHeldMessagesKept = 20;

// The running turn of one busy thread; made only by `dispatch_turn_with`.
struct ActiveTurn {
  TurnRecord turn;  // as saved at its start; state waiting_permission while a request is open
  std::string text;  // the input sent with StartTurn
  std::vector<ProviderAttachment> attachments;  // sent with StartTurn
  std::string reply;  // the text deltas received so far
  ThoughtLog thoughts;
  std::optional<Origin> origin;
  std::optional<DelegationId> delegation;  // the delegation the turn serves
  std::optional<std::uint32_t> flushed_section;  // section of the delta that last triggered a thought save
  std::uint64_t flushed_at_ms = 0;  // when a thought save last succeeded
  std::uint32_t hop = 0;  // team answer chain hop
  bool chain = false;  // started by the team answer chain (`advance_team`)
};

// The live answer queue of one team thread; stored as `TeamBatchState`.
struct TeamBatch {
  std::deque<QueuedResponder> responders;  // front answers next
  std::vector<AgentId> spoken;  // answered in this batch, in order, each once
  std::unordered_set<AgentId> queued;  // the agents in `responders`
  std::optional<Origin> origin;  // carried by every turn the batch starts
  std::optional<UserRef> actor;  // the person who started it; none after a restart

  // The batch of a stored state (no actor).
  static TeamBatch from_state(const TeamBatchState& state);
  // The stored form at `now_ms`.
  TeamBatchState to_state(const ThreadId& thread, std::uint64_t now_ms) const;
};

// The report of one session spawn: the new session or the spawn error's text.
struct SpawnOutcome {
  ThreadId thread_id;
  AgentId agent_id;
  TurnId turn_id;  // the turn the spawn was started for
  std::expected<std::unique_ptr<Provider>, std::string> session;
};

// A provider event with the key of the session that reported it.
struct TaggedProviderEvent {
  SessionKey key;
  ProviderEvent event;
};

// A thread's title trimmed at both ends, or `fallback` when nothing is left.
std::string normalize_title(std::string_view title, std::string_view fallback);

// A folder's name trimmed (1 to 60 characters) and its emoji trimmed (blank
// means none, at most 16 characters).
std::expected<std::pair<std::string, std::optional<std::string>>, FolderError> validated_folder_fields(
    std::string_view name, const std::optional<std::string>& emoji);

class Coordinator {
 public:
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator();

  // Builds the coordinator from the store: repairs interrupted turns, then
  // loads the snapshot, delegations, delegation events, team batches and
  // delivery cursors, in this order; the first store failure is returned and
  // no further call is made. Makes the four internal queues.
  static std::expected<std::unique_ptr<Coordinator>, CoreError> create(boost::asio::any_io_executor ex,
                                                                       std::shared_ptr<Store> store,
                                                                       std::shared_ptr<ProviderFactory> factory,
                                                                       rt::Sender<CoreEvent> events);

  // Sets the agent workspace root (the data directory's "agents").
  Coordinator& with_workspace_root(const std::filesystem::path& root);

  // The cross-bot event receiver; a second call aborts the process with
  // "cross-bot event receiver taken once".
  rt::Receiver<CrossBotEvent> take_cross_bot_events();

  struct Started {
    rt::Sender<CoreCommand> commands;
    rt::Sender<CrossBotCommand> cross_bot;
    rt::Task<void> task;
  };
  // Makes the core-command queue (64) and starts `run` on the coordinator's
  // executor; consumes the coordinator.
  static Started spawn_with_cross_bot(std::unique_ptr<Coordinator> self);

  // The workspace as the live state holds it; reads no store.
  WorkspaceSnapshot snapshot() const;

 private:
  struct Queues;  // both ends of the four internal queues
  Coordinator(boost::asio::any_io_executor ex, std::shared_ptr<Store> store,
              std::shared_ptr<ProviderFactory> factory, rt::Sender<CoreEvent> events, Queues&& queues);

  // ---- Task and main loop (coordinator.cpp) ----
  // The task body; consumes the coordinator through `self`.
  static boost::asio::awaitable<void> run(std::unique_ptr<Coordinator> self, rt::Receiver<CoreCommand> commands);
  // Start-up work before the first input: workspaces, snapshot, warnings,
  // delegation repairs, stored batches, schedulers.
  boost::asio::awaitable<void> start_up();
  boost::asio::awaitable<void> handle_spawn_outcome(SpawnOutcome outcome);
  // Sends Shutdown to every live session and forgets them.
  boost::asio::awaitable<void> shutdown_sessions();
  // Warnings of the agent workspace and team directory pass.
  std::vector<std::string> reconcile_workspaces();

  // ---- Client commands (coordinator_commands.cpp) ----
  boost::asio::awaitable<void> handle_command(CoreCommand command);
  boost::asio::awaitable<void> create_agent(AgentRecord record);
  boost::asio::awaitable<void> create_direct_thread(const AgentId& agent_id, std::string_view title);
  boost::asio::awaitable<void> create_team(std::string_view title, const std::vector<AgentId>& members);
  boost::asio::awaitable<void> create_thread(ThreadRecord record);
  boost::asio::awaitable<void> stop_turn(const ThreadId& thread_id);
  boost::asio::awaitable<void> respond_permission(const PermissionId& permission_id, PermissionDecision decision);

  // ---- Publication and persistence helpers (coordinator_events.cpp) ----
  boost::asio::awaitable<void> emit(CoreEvent event);
  boost::asio::awaitable<void> emit_cross_bot(CrossBotEvent event);
  boost::asio::awaitable<void> emit_error(std::optional<ThreadId> thread_id, std::string message);
  boost::asio::awaitable<void> emit_viewer_state(ViewerThreadState state);
  boost::asio::awaitable<void> emit_queue_changed(const ThreadId& thread_id);
  boost::asio::awaitable<void> emit_folders_changed(const AgentId& agent_id);
  // The local user a person reference stands for; none after publishing the
  // refusal of a reference to another server.
  boost::asio::awaitable<std::optional<UserId>> local_viewer(const UserRef& person);
  boost::asio::awaitable<void> persist_thread(ThreadRecord record);
  boost::asio::awaitable<void> persist_delegations();
  boost::asio::awaitable<void> shutdown_thread_sessions(const ThreadId& thread_id);

  // ---- A person's message (coordinator_messages.cpp) ----
  boost::asio::awaitable<void> send_user_message_from(ThreadId thread_id, std::string body,
                                                      std::vector<AgentId> mentions, bool all,
                                                      std::optional<MessageId> reply_to_id,
                                                      std::vector<AttachmentId> attachment_ids,
                                                      std::optional<UserRef> actor);
  // Stores a person's message with its attribution and publishes it; none
  // when the store refused it (already published).
  boost::asio::awaitable<std::optional<MessageRecord>> persist_user_line(
      const ThreadId& thread_id, const std::string& body, const team::MentionTargets& targets,
      const std::vector<AgentId>& responders, const Origin& origin, const std::optional<UserRef>& actor,
      const std::optional<MessageId>& reply_to_id, std::vector<AttachmentRecord> attachments);
  // Cancels the thread's running turn when its agent is among `held`.
  boost::asio::awaitable<void> interrupt_held(const ThreadId& thread_id, const std::vector<AgentId>& held);
  boost::asio::awaitable<void> start_team_batch(const ThreadId& thread_id, const std::vector<AgentId>& responders,
                                                std::optional<Origin> origin, std::optional<UserRef> actor);

  // ---- Turns, sessions and provider events (coordinator_turns.cpp) ----
  // Starts one turn; false only when the turn could not be saved.
  boost::asio::awaitable<bool> dispatch_turn_with(ThreadId thread_id, AgentId agent_id, std::string text,
                                                  std::vector<ProviderAttachment> attachments,
                                                  std::optional<Origin> origin,
                                                  std::optional<DelegationId> delegation, std::uint32_t hop,
                                                  bool chain);
  // Starts a session spawn for the running turn `turn_id` of the key.
  boost::asio::awaitable<void> start_provider_turn(const SessionKey& key, const TurnId& turn_id);
  boost::asio::awaitable<void> handle_provider_event(SessionKey key, ProviderEvent event);
  boost::asio::awaitable<void> on_thought_delta(provider_event::ThoughtDelta delta);
  boost::asio::awaitable<void> on_permission_requested(const SessionKey& key, PermissionRecord record);
  boost::asio::awaitable<void> on_provider_error(const SessionKey& key, provider_event::Failure failure);
  boost::asio::awaitable<void> resolve_permission_as(const PermissionId& permission_id, PermissionDecision decision);
  boost::asio::awaitable<void> fail_active_turn(const ThreadId& thread_id, const TurnId& turn_id,
                                                std::string message);
  // The one place where a running turn ends; ignores a turn not running.
  boost::asio::awaitable<void> finish_turn(const TurnId& turn_id, TurnState state);

  // ---- Team batches (coordinator_teams.cpp) ----
  // Counts and guards a completed team reply and queues the members it hands
  // on to; returns the queued responders and the guard's refusal text.
  struct TeamHandOff {
    std::vector<QueuedResponder> queued;
    std::optional<std::string> refusal;
  };
  TeamHandOff team_hand_off(const ThreadRecord& thread, const AgentId& author, const std::string& reply,
                            std::uint32_t hop, const std::vector<AgentId>& members,
                            const std::vector<team::MentionCandidate>& candidates);
  boost::asio::awaitable<void> persist_batch(const ThreadId& thread_id);
  boost::asio::awaitable<void> advance_team(const ThreadId& thread_id);
  // Removes the thread's batch from memory and the store (failure ignored)
  // and publishes the empty queue.
  boost::asio::awaitable<void> end_team_batch(const ThreadId& thread_id);

  // ---- Live-state bookkeeping (coordinator_state.cpp) ----
  void upsert_agent(AgentRecord record);
  void upsert_thread(ThreadRecord record);
  void upsert_folder(FolderRecord record);
  void upsert_permission(PermissionRecord record);
  void replace_turn(const TurnRecord& record);
  void buffer_message(const ThreadId& thread_id, const MessageId& message_id);
  void forget_thread(const ThreadId& thread_id);
  void forget_thought_digests(const std::optional<AgentId>& agent_id);
  // Removes the agent from the live tables of `thread_ids`; saves and
  // publishes the team batches it touches.
  boost::asio::awaitable<void> purge_agent_live_state(const AgentId& agent_id,
                                                      const std::unordered_set<ThreadId>& thread_ids);
  // Writes the turn's changed thought sections; the first failure stops it.
  // Reads the log only: the caller clears the changed list on success.
  static std::expected<void, CoreError> flush_thoughts(Store& store, const ActiveTurn& active, std::uint64_t now);
  void remove_thread_files(const ThreadRecord& thread);
  std::optional<std::filesystem::path> attachment_root_for(const ThreadId& thread_id) const;
  // Looks up a live record by id; null when there is none. Not valid across
  // a change of the list.
  const ThreadRecord* find_thread(const ThreadId& thread_id) const;
  const AgentRecord* find_agent(const AgentId& agent_id) const;
  // The running turn with this id, in any thread; null when none runs.
  ActiveTurn* find_active(const TurnId& turn_id);
  // The (id, name) pair of every agent, in list order.
  std::vector<team::MentionCandidate> mention_candidates() const;

  // ---- Checks and message context (coordinator_checks.cpp) ----
  std::optional<std::string> validate_agent_config(const AgentConfig& config) const;
  std::expected<std::vector<AttachmentRecord>, AttachmentRefError> resolve_attachments_for_send(
      const ThreadId& thread_id, const std::vector<AttachmentId>& ids);
  std::pair<std::string, std::vector<ProviderAttachment>> take_team_context(const ThreadId& thread_id,
                                                                            const AgentId& agent_id);
  std::optional<ViewerThreadState> viewer_state_for(const UserId& user, const ThreadId& thread_id);
  std::optional<MessageId> newest_message_id(const ThreadId& thread_id) const;
  std::string agent_label(const AgentId& agent_id) const;
  std::string requester_display(const Requester& requester) const;
  bool is_active(const TurnId& turn_id) const;
  std::optional<ThreadId> thread_of(const TurnId& turn_id) const;
  // The ids of the open delegations that involve the agent or one of the
  // threads, sorted as text.
  std::vector<std::string> open_delegations_for_agent(const AgentId& agent_id,
                                                      const std::vector<ThreadId>& thread_ids) const;

  // ---- Management commands ----
  // Owned by the management side: coordinator_management.cpp (dispatch and
  // thread updates), coordinator_folders.cpp, coordinator_providers.cpp,
  // coordinator_agents.cpp, coordinator_threads.cpp,
  // coordinator_read_state.cpp, coordinator_members.cpp and
  // coordinator_delegations.cpp. The main loop, the start-up work and
  // `finish_turn` call the first five entry points below.
  //
  // One management command, to completion.
  boost::asio::awaitable<void> handle_cross_bot(CrossBotCommand command);
  // Start-up: fails the delegations left open by a restart (a queued one
  // stays queued), persists and publishes them.
  boost::asio::awaitable<void> reconcile_delegations();
  // Starts the admitted delegations that may start now.
  boost::asio::awaitable<void> schedule_delegations();
  // Delivers finished delegation results waiting on `resume_queue`.
  boost::asio::awaitable<void> schedule_resumes();
  // Settles the delegation served by a turn that ended in `state`, with the
  // turn's reply (trailing white space removed): closes it in the ledger,
  // persists, publishes "delegation_updated" and queues a resume.
  boost::asio::awaitable<void> finish_delegation(const DelegationId& delegation_id, TurnState state,
                                                 std::string reply);

  // Thread and team settings (coordinator_management.cpp). All or nothing:
  // the first refusal publishes one "error" for the thread.
  boost::asio::awaitable<void> update_team(cross_bot::UpdateTeam command);
  // `default_responder` (teams only) moves that member to the front.
  boost::asio::awaitable<void> update_thread(cross_bot::UpdateThread command,
                                             std::optional<AgentId> default_responder = std::nullopt);

  // Folders (coordinator_folders.cpp); refusals carry no thread.
  boost::asio::awaitable<void> create_folder(AgentId agent_id, std::string name, std::optional<std::string> emoji);
  boost::asio::awaitable<void> update_folder(FolderId folder_id, std::optional<std::string> name,
                                             std::optional<std::string> emoji);
  boost::asio::awaitable<void> delete_folder(FolderId folder_id);
  boost::asio::awaitable<void> reorder_folders(AgentId agent_id, std::vector<FolderId> folder_ids);

  // Providers (coordinator_providers.cpp); refusals carry no thread.
  boost::asio::awaitable<void> upsert_provider(ProviderRecord record);
  boost::asio::awaitable<void> delete_provider(ProviderId provider_id);

  // Agents (coordinator_agents.cpp); refusals carry no thread.
  boost::asio::awaitable<void> update_agent(cross_bot::UpdateAgent command);
  boost::asio::awaitable<void> duplicate_agent(cross_bot::DuplicateAgent command);
  boost::asio::awaitable<void> delete_agent(AgentId agent_id);

  // Thread deletion (coordinator_threads.cpp).
  boost::asio::awaitable<void> delete_thread(ThreadId thread_id);

  // Read state and snoozes (coordinator_read_state.cpp).
  boost::asio::awaitable<void> set_thread_read_state(ThreadId thread_id, UserRef viewer, bool read);
  boost::asio::awaitable<void> set_thread_snooze(ThreadId thread_id, UserRef viewer, SnoozeSetting snooze);
  boost::asio::awaitable<void> mark_agent_read(AgentId agent_id, UserRef viewer);
  // The person's stored state of the thread, none when there is none; the
  // store's error when it could not be read.
  std::expected<std::optional<ViewerThreadState>, CoreError> stored_viewer_state(const UserId& user,
                                                                                 const ThreadId& thread_id);

  // Team members and holds (coordinator_members.cpp).
  boost::asio::awaitable<void> add_member(ThreadId thread_id, AgentId agent_id, std::optional<UserRef> actor);
  boost::asio::awaitable<void> remove_member(ThreadId thread_id, AgentId agent_id, std::optional<UserRef> actor);
  boost::asio::awaitable<void> set_hold(ThreadId thread_id, std::vector<AgentId> named, bool hold, bool all,
                                        std::optional<UserRef> actor);

  // Delegations (coordinator_delegations.cpp).
  boost::asio::awaitable<void> delegate(DelegationRequest request);
  boost::asio::awaitable<void> cancel_delegation(DelegationId delegation_id, std::string reason);
  // Starts one queued delegation in its destination thread, or fails it.
  boost::asio::awaitable<void> start_delegation(Delegation delegation);
  // Why an agent has no direct thread to offer.
  enum class DirectThreadMiss : std::uint8_t {
    unknown_agent,  // no thread and no such agent
    not_saved,  // the new thread could not be saved (already published)
  };
  // The agent's first direct thread, made (saved and published) when it has
  // none.
  boost::asio::awaitable<std::expected<ThreadId, DirectThreadMiss>> find_or_create_direct(AgentId agent_id);
  // Fails a delegation that could not be started and queues its result.
  boost::asio::awaitable<void> land_delegation_failure(DelegationId delegation_id, std::string reason);
  // The message that hands a delegation's result to the agent that asked.
  std::string result_message(const Delegation& delegation) const;
  // ---- End of management commands ----

  // The coordinator's fields (C++ releases them in reverse order; nothing
  // depends on that order).
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Store> store;
  std::shared_ptr<ProviderFactory> factory;
  rt::Sender<CoreEvent> events;
  rt::Sender<TaggedProviderEvent> provider_tx;
  std::optional<rt::Receiver<TaggedProviderEvent>> provider_rx;
  rt::Sender<SpawnOutcome> spawn_tx;
  std::optional<rt::Receiver<SpawnOutcome>> spawn_rx;
  std::vector<AgentRecord> agents;
  std::vector<ThreadRecord> threads;
  std::vector<FolderRecord> folders;
  std::vector<MessageRecord> messages;
  std::vector<TurnRecord> turns;
  std::unordered_map<TurnId, std::uint32_t> thought_counts;
  std::vector<PermissionRecord> permissions;
  std::vector<ProviderRecord> providers;
  std::unordered_map<ThreadId, ActiveTurn> active;
  std::unordered_map<ThreadId, TeamBatch> batches;
  std::unordered_map<SessionKey, std::unique_ptr<Provider>> sessions;
  std::unordered_map<SessionKey, TurnId> pending_spawns;
  std::unordered_map<SessionKey, std::uint64_t> cursors;
  DelegationLedger ledger;
  std::unordered_map<ThreadId, directives::HoldTable> holds;
  std::unordered_map<ThreadId, std::deque<MessageId>> buffered;
  std::deque<DelegationId> resume_queue;
  std::unordered_set<DelegationId> resumed;
  std::unordered_map<ThreadId, team_guard::TeamPostBudget> post_budgets;
  std::unordered_map<ThreadId, std::uint64_t> last_user_post;
  std::optional<AgentWorkspaces> workspaces;
  rt::Sender<CrossBotCommand> cross_tx;
  std::optional<rt::Receiver<CrossBotCommand>> cross_rx;
  rt::Sender<CrossBotEvent> cross_events_tx;
  std::optional<rt::Receiver<CrossBotEvent>> cross_events_rx;
};

}  // namespace jov::core
