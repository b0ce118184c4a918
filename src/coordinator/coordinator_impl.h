// The coordinator's private state and handlers; see coordinator.h for what
// the daemon sees (life, thread-safety, failure).
//
// `CoordinatorImpl` is the whole coordinator: `Coordinator` owns one until it
// is started, and then the coordinator's task owns it. Only that task touches
// it afterwards; there are no locks. Each handler runs to completion,
// publications included, before the next input is taken, with one
// exception: reply and thought deltas wait in `outbox` while further inputs
// are ready at once, and go out together (in order, before any other
// publication, and before the loop waits or takes anything but a provider
// event). After a handler whose events woke the forwarder on this thread,
// the loop steps aside (rt/step_aside.h) before the next input if one is
// already waiting, so that the forwarder does not wait for a backlog of
// inputs; when the forwarder was busy, it goes straight on. A running
// turn's reply is kept in blocks (`ReplyText`) and joined once at its end,
// so that no delta costs the loop a copy of the reply so far.
//
// Files: coordinator_impl.cpp (construction, start-up, main loop, spawn
// outcomes), coordinator_events.cpp (publication and persistence helpers),
// coordinator_commands.cpp (client commands), coordinator_messages.cpp (a
// person's message), coordinator_turns.cpp (dispatch, sessions, provider
// events, turn end), coordinator_teams.cpp (team batches),
// coordinator_state.cpp (live-state bookkeeping), coordinator_checks.cpp
// (checks and message context); the management commands and the delegation
// machinery live in the files named in their section below.
#pragma once

// The false warning `vize_asio_frames` (CMakeLists.txt) turns off, turned off
// before the includes too: the coroutines of the runtime's headers are
// instantiated in the files that include this one.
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

#include "coordinator/coordinator.h"
#include "coordinator/keyed_list.h"
#include "coordinator/reply_text.h"
#include "core/agent.h"
#include "core/rules/attachment_rules.h"
#include "core/command.h"
#include "core/cross_bot_command.h"
#include "core/delegation.h"
#include "core/rules/delegation_ledger.h"
#include "core/error.h"
#include "core/rules/folder_rules.h"
#include "core/rules/holds.h"
#include "core/ids.h"
#include "core/origin.h"
#include "core/provider.h"
#include "core/provider_record.h"
#include "core/read_state.h"
#include "core/refs.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "core/rules/team.h"
#include "core/rules/team_chain.h"
#include "core/rules/team_guard.h"
#include "core/thoughts.h"
#include "core/thread.h"
#include "core/turn.h"
#include "core/rules/workspace.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/task_group.h"

namespace jov::coordinator {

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
// Ticks after publishing a snapshot at which the freed heap is handed back
// to the system (0.5 s, 2 s, 10 s): the snapshot's history is let go by its
// readers (rendered, sent, dropped from the replay ring) at a time the
// coordinator does not see, so it asks more than once.
inline constexpr std::uint32_t kReleaseMemoryTicks[] = {2, 8, 40};

// What the coordinator keeps of one thread's messages: their number and the
// two ids its rules ask for. Messages published but refused by the store
// count as well, as they do for the sessions that were shown them.
struct ThreadMessages {
  std::uint64_t count = 0;
  std::optional<core::MessageId> newest;            // the last message
  std::optional<core::MessageId> newest_by_person;  // the last message a person wrote
};

// The stored thought sections of one turn, with the turn's thread and agent
// (none when the turn itself is not stored) so that they go with either.
struct ThoughtCount {
  std::uint32_t sections = 0;
  std::optional<core::ThreadId> thread_id;
  std::optional<core::AgentId> agent_id;
};

// The running turn of one busy thread; made only by `dispatch_turn_with`.
struct ActiveTurn {
  core::TurnRecord turn;  // as saved at its start; state waiting_permission while a request is open
  std::string text;       // the input sent with StartTurn
  std::vector<core::ProviderAttachment> attachments;  // sent with StartTurn
  ReplyText reply;                                    // the text deltas received so far
  core::ThoughtLog thoughts;
  std::optional<core::Origin> origin;
  std::optional<core::DelegationId> delegation;  // the delegation the turn serves
  std::optional<std::uint32_t> flushed_section;  // section of the delta that last triggered a thought save
  std::uint64_t flushed_at_ms = 0;               // when a thought save last succeeded
  std::uint32_t hop = 0;                         // team answer chain hop
  bool chain = false;                            // started by the team answer chain (`advance_team`)
  bool handed_back = false;  // an ending session gave it back once; a second time it fails
};

// The live answer queue of one team thread; stored as `TeamBatchState`.
struct TeamBatch {
  std::deque<core::QueuedResponder> responders;  // front answers next
  std::vector<core::AgentId> spoken;             // answered in this batch, in order, each once
  std::unordered_set<core::AgentId> queued;      // the agents in `responders`
  std::optional<core::Origin> origin;            // carried by every turn the batch starts
  std::optional<core::UserRef> actor;            // the person who started it; none after a restart

  // The batch of a stored state (no actor).
  static TeamBatch from_state(const core::TeamBatchState& state);
  // The stored form at `now_ms`.
  core::TeamBatchState to_state(const core::ThreadId& thread, std::uint64_t now_ms) const;
};

// One session of a (thread, agent): its key and the number of the spawn
// that made it. A key has a session after another over time (one ends, the
// next message spawns a new one), and the word of an old one may come after
// the new one started: whatever concerns "the session" (forgetting it,
// answering it) goes by both, so an old session's late word never touches a
// newer one.
struct SessionOf {
  core::SessionKey key;
  std::uint64_t spawn = 0;  // numbers the coordinator's spawns from 1, never reused
};

// The report of one session spawn: the new session or the spawn error's text.
struct SpawnOutcome {
  SessionOf of;
  core::TurnId turn_id;  // the turn the spawn was started for
  std::expected<std::unique_ptr<core::Provider>, std::string> session;
};

// A provider event with the session that reported it.
struct TaggedProviderEvent {
  SessionOf from;
  core::ProviderEvent event;
};

// A live session: its handle and the number of the spawn that made it.
struct LiveSession {
  std::uint64_t spawn = 0;
  std::unique_ptr<core::Provider> provider;
};

// A spawn under way: the turn it is to start and its number.
struct PendingSpawn {
  core::TurnId turn_id;
  std::uint64_t spawn = 0;
};

// Why a command is refused: the thread the refusal concerns (none for the
// workspace's own records) and the text of its "error" event. The checks of
// the handlers return it; `refuse` publishes it. A text rather than a
// `CoreError` because some refusals are the texts of other error types
// (folder, link and agent-setting refusals).
struct Refusal {
  std::optional<core::ThreadId> thread_id;
  std::string message;

  static Refusal of(std::optional<core::ThreadId> thread_id, const core::CoreError& error) {
    return Refusal{std::move(thread_id), error.to_string()};
  }
};

// A thread's title trimmed at both ends, or `fallback` when nothing is left.
std::string normalize_title(std::string_view title, std::string_view fallback);

// A folder's name trimmed (1 to 60 characters) and its emoji trimmed (blank
// means none, at most 16 characters).
std::expected<std::pair<std::string, std::optional<std::string>>, core::FolderError> validated_folder_fields(
    std::string_view name, const std::optional<std::string>& emoji);

class CoordinatorImpl {
 public:
  CoordinatorImpl(const CoordinatorImpl&) = delete;
  CoordinatorImpl& operator=(const CoordinatorImpl&) = delete;
  ~CoordinatorImpl();

  // Builds the coordinator from the store: repairs interrupted turns, then
  // loads the snapshot, delegations, delegation events, team batches and
  // delivery cursors, in this order; the first store failure is returned and
  // no further call is made. Makes the three internal queues.
  static std::expected<std::unique_ptr<CoordinatorImpl>, core::CoreError> create(
      boost::asio::any_io_executor ex, std::shared_ptr<core::Store> store,
      std::shared_ptr<core::ProviderFactory> factory, rt::Sender<core::CoreEvent> events);

  // Sets the agent workspace root (the data directory's "agents").
  CoordinatorImpl& with_workspace_root(const std::filesystem::path& root);

  // The cross-bot event receiver; a second call aborts the process with
  // "cross-bot event receiver taken once".
  rt::Receiver<core::CrossBotEvent> take_cross_bot_events();

  // Makes the command queue (64) and starts `run` on the coordinator's
  // executor; consumes the coordinator.
  static Coordinator::Started spawn_with_cross_bot(std::unique_ptr<CoordinatorImpl> self);

  // The workspace: the live records, with the messages and turns read from
  // the store; the store's error when they could not be read.
  std::expected<core::WorkspaceSnapshot, core::CoreError> snapshot() const;

 private:
  struct Queues;  // both ends of the three internal queues
  CoordinatorImpl(boost::asio::any_io_executor ex, std::shared_ptr<core::Store> store,
                  std::shared_ptr<core::ProviderFactory> factory, rt::Sender<core::CoreEvent> events, Queues&& queues);

  // ---- Task and main loop (coordinator_impl.cpp) ----
  // The task body; consumes the coordinator through `self`.
  static boost::asio::awaitable<void> run(std::unique_ptr<CoordinatorImpl> self,
                                          rt::Receiver<AcceptedCommand> commands);
  // Start-up work before the first input: workspaces, snapshot, warnings,
  // delegation repairs, stored batches, schedulers.
  boost::asio::awaitable<void> start_up();
  boost::asio::awaitable<void> handle_spawn_outcome(SpawnOutcome outcome);
  // One tick's share of handing the heap freed after a snapshot back.
  void release_memory_after_snapshot();
  // Sends Shutdown to every live session and forgets them.
  boost::asio::awaitable<void> shutdown_sessions();
  // Stops the session spawn and relay tasks (a hard cancel: nothing they
  // would still do matters once the coordinator stops reading them).
  boost::asio::awaitable<void> stop_session_tasks();
  // Warnings of the agent workspace and team directory pass.
  std::vector<std::string> reconcile_workspaces();

  // ---- Client commands (coordinator_commands.cpp) ----
  // Handlers are written "check, then act": a const check that changes
  // nothing and returns the refusal, published by `refuse`, then the writes
  // and publications. Failures after the first write are published where
  // they happen.
  boost::asio::awaitable<void> handle_command(core::CoreCommand command);
  boost::asio::awaitable<void> publish_snapshot();
  std::expected<void, Refusal> check_new_agent(const core::AgentRecord& record) const;
  std::expected<void, Refusal> check_direct_thread(const core::AgentId& agent_id) const;
  // The members without repeats, in the order given.
  std::expected<std::vector<core::AgentId>, Refusal> check_team_members(
      const std::vector<core::AgentId>& members) const;
  // The pending request the answer is for.
  std::expected<core::PermissionRecord, Refusal> check_permission_answer(const core::PermissionId& permission_id) const;
  boost::asio::awaitable<void> create_agent(core::AgentRecord record);
  boost::asio::awaitable<void> create_direct_thread(const core::AgentId& agent_id, std::string_view title);
  boost::asio::awaitable<void> create_team(std::string_view title, const std::vector<core::AgentId>& members);
  boost::asio::awaitable<void> create_thread(core::ThreadRecord record);
  boost::asio::awaitable<void> stop_turn(const core::ThreadId& thread_id);
  boost::asio::awaitable<void> respond_permission(const core::PermissionId& permission_id,
                                                  core::PermissionDecision decision);

  // ---- Publication and persistence helpers (coordinator_events.cpp) ----
  // Deltas wait in `outbox` (up to kCoordinatorQueueCapacity); any other
  // event first sends what waits there.
  boost::asio::awaitable<void> emit(core::CoreEvent event);
  boost::asio::awaitable<void> flush_events();
  boost::asio::awaitable<void> emit_cross_bot(core::CrossBotEvent event);
  boost::asio::awaitable<void> emit_error(std::optional<core::ThreadId> thread_id, std::string message);
  // Publishes a command's refusal as one "error" event.
  boost::asio::awaitable<void> refuse(Refusal refusal);
  boost::asio::awaitable<void> emit_viewer_state(core::ViewerThreadState state);
  boost::asio::awaitable<void> emit_queue_changed(const core::ThreadId& thread_id);
  boost::asio::awaitable<void> emit_folders_changed(const core::AgentId& agent_id);
  // The local user a person reference stands for; none after publishing the
  // refusal of a reference to another server.
  boost::asio::awaitable<std::optional<core::UserId>> local_viewer(const core::UserRef& person);
  boost::asio::awaitable<void> persist_thread(core::ThreadRecord record);
  boost::asio::awaitable<void> persist_delegations();
  boost::asio::awaitable<void> shutdown_thread_sessions(const core::ThreadId& thread_id);

  // ---- A person's message (coordinator_messages.cpp) ----
  // What a person's message refers to, checked before anything is done: its
  // thread (a copy), a body or at least one attachment, the reply target in
  // that thread and the attachments it links.
  struct PersonMessage {
    core::ThreadRecord thread;
    std::optional<core::MessageRecord> reply_target;
    std::vector<core::AttachmentRecord> attachments;
  };
  std::expected<PersonMessage, Refusal> check_person_message(
      const core::ThreadId& thread_id, std::string_view body, const std::optional<core::MessageId>& reply_to_id,
      const std::vector<core::AttachmentId>& attachment_ids) const;
  boost::asio::awaitable<void> send_user_message_from(core::ThreadId thread_id, std::string body,
                                                      std::vector<core::AgentId> mentions, bool all,
                                                      std::optional<core::MessageId> reply_to_id,
                                                      std::vector<core::AttachmentId> attachment_ids,
                                                      std::optional<core::UserRef> actor);
  // The steps of that road with a name of their own.
  // A team message's hold directive ("hold @a", "release all", ...), taken
  // before anyone answers it: changes the thread's holds, interrupts the
  // turn of a member it holds, publishes "team_held" and the queue. `all`
  // addresses every member, otherwise `mentioned`. True when the message
  // holds someone (it is then stored but not answered).
  boost::asio::awaitable<bool> take_hold_directive(const core::ThreadRecord& thread, std::string_view body, bool all,
                                                   const std::vector<core::AgentId>& mentioned,
                                                   const std::optional<core::UserRef>& actor, std::uint64_t now);
  // The responders the thread does not hold, in order.
  std::vector<core::AgentId> unheld(const core::ThreadId& thread_id,
                                    const std::vector<core::AgentId>& responders) const;
  // A direct thread's answer: one turn of `responder` with the trimmed body
  // in its reply context and the stored message's attachments.
  boost::asio::awaitable<void> start_direct_answer(const core::ThreadId& thread_id, const core::AgentId& responder,
                                                   std::string_view body,
                                                   const std::optional<core::MessageRecord>& reply_target,
                                                   const core::MessageRecord& stored, const core::Origin& origin);
  // Stores a person's message with its attribution and publishes it; none
  // when the store refused it (already published).
  boost::asio::awaitable<std::optional<core::MessageRecord>> persist_user_line(
      const core::ThreadId& thread_id, const std::string& body, const core::team::MentionTargets& targets,
      const std::vector<core::AgentId>& responders, const core::Origin& origin,
      const std::optional<core::UserRef>& actor, const std::optional<core::MessageId>& reply_to_id,
      std::vector<core::AttachmentRecord> attachments);
  // Cancels the thread's running turn when its agent is among `held`.
  boost::asio::awaitable<void> interrupt_held(const core::ThreadId& thread_id, const std::vector<core::AgentId>& held);
  boost::asio::awaitable<void> start_team_batch(const core::ThreadId& thread_id,
                                                const std::vector<core::AgentId>& responders,
                                                std::optional<core::Origin> origin, std::optional<core::UserRef> actor);

  // ---- Turns, sessions and provider events (coordinator_turns.cpp) ----
  // Starts one turn; false only when the turn could not be saved.
  boost::asio::awaitable<bool> dispatch_turn_with(core::ThreadId thread_id, core::AgentId agent_id, std::string text,
                                                  std::vector<core::ProviderAttachment> attachments,
                                                  std::optional<core::Origin> origin,
                                                  std::optional<core::DelegationId> delegation, std::uint32_t hop,
                                                  bool chain);
  // Starts a session spawn for the running turn `turn_id` of the key.
  boost::asio::awaitable<void> start_provider_turn(const core::SessionKey& key, const core::TurnId& turn_id);
  // The live session that is `session`, or null (it was forgotten, or a
  // newer one of its key took over).
  LiveSession* live_session(const SessionOf& session);
  // Forgets `session` when it is still its key's live one; a newer session
  // of the key stays. Dropping it closes its command queue.
  void forget_session(const SessionOf& session);
  boost::asio::awaitable<void> handle_provider_event(SessionOf from, core::ProviderEvent event);
  boost::asio::awaitable<void> on_text_delta(core::provider_event::TextDelta delta);
  boost::asio::awaitable<void> on_thought_delta(core::provider_event::ThoughtDelta delta);
  boost::asio::awaitable<void> on_quiet_notice(const core::SessionKey& key, core::provider_event::QuietNotice quiet);
  boost::asio::awaitable<void> on_permission_requested(const SessionOf& from, core::PermissionRecord record);
  boost::asio::awaitable<void> on_provider_error(const SessionOf& from, core::provider_event::Failure failure);
  // A running turn that the session `from` never started (it ended first,
  // or its queue was closed): `from` is forgotten and the turn started on a
  // new session, once; given back a second time it fails with `reason`.
  boost::asio::awaitable<void> restart_turn(const SessionOf& from, const core::TurnId& turn_id, std::string reason);
  boost::asio::awaitable<void> resolve_permission_as(const core::PermissionId& permission_id,
                                                     core::PermissionDecision decision);
  boost::asio::awaitable<void> fail_active_turn(const core::ThreadId& thread_id, const core::TurnId& turn_id,
                                                std::string message);
  // The one place where a running turn ends; ignores a turn not running.
  // In order: the turn leaves `active` (the thread is free from there on),
  // its unsaved thoughts are saved, its open requests denied, its reply
  // posted (with the team guard's notice), its end state saved and
  // published, then its delegation settled and its team batch continued.
  boost::asio::awaitable<void> finish_turn(const core::TurnId& turn_id, core::TurnState state);
  // The steps of `finish_turn`, in its order.
  std::optional<ActiveTurn> take_active_turn(const core::TurnId& turn_id);
  boost::asio::awaitable<void> save_unsaved_thoughts(const ActiveTurn& ended, std::uint64_t now);
  boost::asio::awaitable<void> deny_open_permissions(const core::TurnId& turn_id);
  // Stores and publishes the agent's reply (`reply`: the turn's, taken from
  // `ended.reply`, trimmed, not empty) and moves the session's delivery
  // cursor; returns the team guard's refusal text. The reply's text is moved
  // into the message, never copied.
  boost::asio::awaitable<std::optional<std::string>> post_reply(ActiveTurn& ended, std::string reply,
                                                                core::TurnState state, std::uint64_t now);
  // A chain turn that said nothing still counts as spoken in its batch.
  void note_silent_member(const core::ThreadId& thread_id, const core::AgentId& agent_id);
  boost::asio::awaitable<void> post_guard_notice(const core::ThreadId& thread_id, const std::string& refusal,
                                                 std::uint64_t now);
  // Saves the end state and prunes the thread's thoughts to the recent turns.
  boost::asio::awaitable<void> save_final_turn(const ActiveTurn& ended, const core::TurnRecord& final_turn);
  // Ends the thread's team batch after a stop, or starts its next member.
  boost::asio::awaitable<void> continue_team_batch(const core::ThreadId& thread_id, core::TurnState state);

  // ---- Team batches (coordinator_teams.cpp) ----
  // Counts and guards a completed team reply and queues the members it hands
  // on to; returns the queued responders and the guard's refusal text.
  struct TeamHandOff {
    std::vector<core::QueuedResponder> queued;
    std::optional<std::string> refusal;
  };
  TeamHandOff team_hand_off(const core::ThreadRecord& thread, const core::AgentId& author, std::string_view reply,
                            const core::team::MentionTargets& mentions, const core::team_guard::PostText& post,
                            std::uint32_t hop, const std::vector<core::AgentId>& members);
  boost::asio::awaitable<void> persist_batch(const core::ThreadId& thread_id);
  boost::asio::awaitable<void> advance_team(const core::ThreadId& thread_id);
  // Removes the thread's batch from memory and the store (failure ignored)
  // and publishes the empty queue.
  boost::asio::awaitable<void> end_team_batch(const core::ThreadId& thread_id);

  // ---- Live-state bookkeeping (coordinator_state.cpp) ----
  void upsert_agent(core::AgentRecord record);
  void upsert_thread(core::ThreadRecord record);
  void upsert_folder(core::FolderRecord record);
  void upsert_permission(core::PermissionRecord record);
  // Records a turn's new state: kept while it is live, dropped once it ends.
  void replace_turn(const core::TurnRecord& record);
  // Counts a message published in its thread.
  void note_message(const core::MessageRecord& message);
  // The live records with these messages and turns.
  core::WorkspaceSnapshot snapshot_with(std::vector<core::MessageRecord> messages,
                                        std::vector<core::TurnRecord> turns) const;
  // The message `message_id` of the thread, read from the store; the text of
  // an "unknown message", "wrong thread" or storage refusal otherwise.
  std::expected<core::MessageRecord, std::string> message_in_thread(const core::ThreadId& thread_id,
                                                                    const core::MessageId& message_id) const;
  void buffer_message(const core::ThreadId& thread_id, const core::MessageId& message_id);
  void forget_thread(const core::ThreadId& thread_id);
  void forget_thought_digests(const std::optional<core::AgentId>& agent_id);
  // Removes the agent from the live tables of `thread_ids`; saves and
  // publishes the team batches it touches.
  boost::asio::awaitable<void> purge_agent_live_state(const core::AgentId& agent_id,
                                                      const std::unordered_set<core::ThreadId>& thread_ids);
  // Writes the turn's changed thought sections; the first failure stops it.
  // Reads the log only: the caller clears the changed list on success.
  static std::expected<void, core::CoreError> flush_thoughts(core::Store& store, const ActiveTurn& active,
                                                             std::uint64_t now);
  void remove_thread_files(const core::ThreadRecord& thread);
  std::optional<std::filesystem::path> attachment_root_for(const core::ThreadId& thread_id) const;
  // Looks up a live record by id; null when there is none. Not valid across
  // a change of the list.
  const core::ThreadRecord* find_thread(const core::ThreadId& thread_id) const;
  const core::AgentRecord* find_agent(const core::AgentId& agent_id) const;
  // The running turn with this id, in any thread; null when none runs.
  ActiveTurn* find_active(const core::TurnId& turn_id);
  // The (id, name) pair of every agent, in list order.
  std::vector<core::team::MentionCandidate> mention_candidates() const;

  // ---- Checks and message context (coordinator_checks.cpp) ----
  std::optional<std::string> validate_agent_config(const core::AgentConfig& config) const;
  std::expected<std::vector<core::AttachmentRecord>, core::AttachmentRefError> resolve_attachments_for_send(
      const core::ThreadId& thread_id, const std::vector<core::AttachmentId>& ids) const;
  std::pair<std::string, std::vector<core::ProviderAttachment>> take_team_context(const core::ThreadId& thread_id,
                                                                                  const core::AgentId& agent_id);
  std::optional<core::MessageId> newest_message_id(const core::ThreadId& thread_id) const;
  std::string agent_label(const core::AgentId& agent_id) const;
  std::string requester_display(const core::Requester& requester) const;
  // Whether the turn is its thread's running turn.
  bool is_active(const core::TurnId& turn_id) const;
  // The thread of a live turn; none for a finished or unknown one.
  std::optional<core::ThreadId> thread_of(const core::TurnId& turn_id) const;
  // The ids of the open delegations that involve the agent or one of the
  // threads, sorted as text.
  std::vector<std::string> open_delegations_for_agent(const core::AgentId& agent_id,
                                                      const std::vector<core::ThreadId>& thread_ids) const;

  // ---- Management commands ----
  // Owned by the management side: coordinator_management.cpp (dispatch and
  // thread updates), coordinator_folders.cpp, coordinator_providers.cpp,
  // coordinator_agents.cpp, coordinator_threads.cpp,
  // coordinator_read_state.cpp, coordinator_members.cpp and
  // coordinator_delegations.cpp. The main loop, the start-up work and
  // `finish_turn` call the first five entry points below.
  //
  // One management command, to completion.
  boost::asio::awaitable<void> handle_cross_bot(core::CrossBotCommand command);
  // Start-up: fails the delegations left open by a restart (a queued one
  // stays queued), persists and publishes them.
  boost::asio::awaitable<void> reconcile_delegations();
  // Starts the admitted delegations that may start now.
  boost::asio::awaitable<void> schedule_delegations();
  // Delivers finished delegation results waiting on `resume_queue`.
  boost::asio::awaitable<void> schedule_resumes();
  // Settles the delegation served by a turn that ended in `state`, with the
  // start of the turn's reply (trailing white space removed, so blank means
  // empty; at least the `kDelegationResultMaxChars` characters a result
  // keeps): closes it in the ledger, persists, publishes
  // "delegation_updated" and queues a resume.
  boost::asio::awaitable<void> finish_delegation(const core::DelegationId& delegation_id, core::TurnState state,
                                                 std::string_view reply);

  // Thread and team settings (coordinator_management.cpp). All or nothing:
  // the first refusal publishes one "error" for the thread.
  boost::asio::awaitable<void> update_team(core::cross_bot::UpdateTeam command);
  // `default_responder` (teams only) moves that member to the front.
  // The check returns the thread as the update would leave it.
  std::expected<core::ThreadRecord, Refusal> check_thread_update(
      const core::cross_bot::UpdateThread& command, const std::optional<core::AgentId>& default_responder) const;
  // The two steps of that check that read the live state: the new folder
  // must be one of the thread's agent's, the pinned message one of the
  // thread's. Each changes `thread` or refuses.
  std::expected<void, Refusal> refile_thread(core::ThreadRecord& thread,
                                             const core::ThreeWay<core::FolderId>& folder_id) const;
  std::expected<void, Refusal> repin_message(core::ThreadRecord& thread,
                                             const core::ThreeWay<core::MessageId>& pinned_message_id) const;
  boost::asio::awaitable<void> update_thread(core::cross_bot::UpdateThread command,
                                             std::optional<core::AgentId> default_responder = std::nullopt);

  // Folders (coordinator_folders.cpp); refusals carry no thread.
  // The new folder, last in its agent's list.
  std::expected<core::FolderRecord, Refusal> check_new_folder(const core::AgentId& agent_id, std::string_view name,
                                                              const std::optional<std::string>& emoji) const;
  // The folder as the update would leave it.
  std::expected<core::FolderRecord, Refusal> check_folder_update(const core::FolderId& folder_id,
                                                                 const std::optional<std::string>& name,
                                                                 const std::optional<std::string>& emoji) const;
  // The agent's folders with their new positions.
  std::expected<std::vector<core::FolderRecord>, Refusal> check_folder_order(
      const core::AgentId& agent_id, const std::vector<core::FolderId>& folder_ids) const;
  boost::asio::awaitable<void> create_folder(core::AgentId agent_id, std::string name,
                                             std::optional<std::string> emoji);
  boost::asio::awaitable<void> update_folder(core::FolderId folder_id, std::optional<std::string> name,
                                             std::optional<std::string> emoji);
  boost::asio::awaitable<void> delete_folder(core::FolderId folder_id);
  boost::asio::awaitable<void> reorder_folders(core::AgentId agent_id, std::vector<core::FolderId> folder_ids);

  // Providers (coordinator_providers.cpp); refusals carry no thread.
  // The record's label trimmed.
  std::expected<std::string, Refusal> check_provider_label(const core::ProviderRecord& record) const;
  std::expected<void, Refusal> check_provider_unused(const core::ProviderId& provider_id) const;
  boost::asio::awaitable<void> upsert_provider(core::ProviderRecord record);
  boost::asio::awaitable<void> delete_provider(core::ProviderId provider_id);

  // Agents (coordinator_agents.cpp); refusals carry no thread.
  // The agent as the update would leave it.
  std::expected<core::AgentRecord, Refusal> check_agent_update(const core::cross_bot::UpdateAgent& command) const;
  // The copy to make, under its new id and name.
  std::expected<core::AgentRecord, Refusal> check_agent_copy(const core::cross_bot::DuplicateAgent& command) const;
  // What deleting an agent removes: its direct threads, and its teams as
  // they are saved without it (renumbered, unfiled from its folders).
  struct AgentDeletion {
    std::vector<core::ThreadId> direct;
    std::vector<core::ThreadRecord> teams;
    std::unordered_set<core::ThreadId> affected;  // the direct threads and the teams
  };
  std::expected<AgentDeletion, Refusal> check_agent_deletion(const core::AgentId& agent_id) const;
  boost::asio::awaitable<void> update_agent(core::cross_bot::UpdateAgent command);
  boost::asio::awaitable<void> duplicate_agent(core::cross_bot::DuplicateAgent command);
  boost::asio::awaitable<void> delete_agent(core::AgentId agent_id);

  // Thread deletion (coordinator_threads.cpp). The thread to delete: known,
  // with no running turn.
  std::expected<core::ThreadRecord, Refusal> check_thread_deletion(const core::ThreadId& thread_id) const;
  boost::asio::awaitable<void> delete_thread(core::ThreadId thread_id);

  // Read state and snoozes (coordinator_read_state.cpp). The thread (or
  // agent) must be known and a snooze valid now.
  std::expected<void, Refusal> check_read_thread(const core::ThreadId& thread_id) const;
  std::expected<void, Refusal> check_snooze(const core::ThreadId& thread_id, const core::SnoozeSetting& snooze) const;
  std::expected<void, Refusal> check_read_agent(const core::AgentId& agent_id) const;
  boost::asio::awaitable<void> set_thread_read_state(core::ThreadId thread_id, core::UserRef viewer, bool read);
  boost::asio::awaitable<void> set_thread_snooze(core::ThreadId thread_id, core::UserRef viewer,
                                                 core::SnoozeSetting snooze);
  boost::asio::awaitable<void> mark_agent_read(core::AgentId agent_id, core::UserRef viewer);
  // The person's stored state of the thread, none when there is none; the
  // store's error when it could not be read.
  std::expected<std::optional<core::ViewerThreadState>, core::CoreError> stored_viewer_state(
      const core::UserId& user, const core::ThreadId& thread_id);

  // Team members and holds (coordinator_members.cpp).
  // The live team thread of the id.
  std::expected<const core::ThreadRecord*, Refusal> check_team_thread(const core::ThreadId& thread_id) const;
  // The thread as the change would leave it.
  std::expected<core::ThreadRecord, Refusal> check_new_member(const core::ThreadId& thread_id,
                                                              const core::AgentId& agent_id) const;
  std::expected<core::ThreadRecord, Refusal> check_member_removal(const core::ThreadId& thread_id,
                                                                  const core::AgentId& agent_id) const;
  boost::asio::awaitable<void> add_member(core::ThreadId thread_id, core::AgentId agent_id,
                                          std::optional<core::UserRef> actor);
  boost::asio::awaitable<void> remove_member(core::ThreadId thread_id, core::AgentId agent_id,
                                             std::optional<core::UserRef> actor);
  boost::asio::awaitable<void> set_hold(core::ThreadId thread_id, std::vector<core::AgentId> named, bool hold, bool all,
                                        std::optional<core::UserRef> actor);

  // Delegations (coordinator_delegations.cpp).
  boost::asio::awaitable<void> delegate(core::DelegationRequest request);
  boost::asio::awaitable<void> cancel_delegation(core::DelegationId delegation_id, std::string reason);
  // Starts one queued delegation in its destination thread, or fails it.
  boost::asio::awaitable<void> start_delegation(core::Delegation delegation);
  // Why an agent has no direct thread to offer.
  enum class DirectThreadMiss : std::uint8_t {
    unknown_agent,  // no thread and no such agent
    not_saved,      // the new thread could not be saved (already published)
  };
  // The agent's first direct thread, made (saved and published) when it has
  // none.
  boost::asio::awaitable<std::expected<core::ThreadId, DirectThreadMiss>> find_or_create_direct(core::AgentId agent_id);
  // Fails a delegation that could not be started and queues its result.
  boost::asio::awaitable<void> land_delegation_failure(core::DelegationId delegation_id, std::string reason);
  // The message that hands a delegation's result to the agent that asked.
  std::string result_message(const core::Delegation& delegation) const;
  // ---- End of management commands ----

  // The fields, grouped by who changes them. C++ releases them in reverse
  // order; nothing depends on that order.

  // ---- Constant after construction ----
  boost::asio::any_io_executor executor_;
  std::shared_ptr<core::Store> store;               // shared with the HTTP side; every call is synchronous
  std::shared_ptr<core::ProviderFactory> factory;   // shared; safe from any thread
  std::optional<core::AgentWorkspaces> workspaces;  // set by `with_workspace_root` before the start

  // ---- Queues ----
  // The coordinator holds both ends of its three internal queues; `run`
  // takes the receivers, and the daemon takes `cross_events_rx` once before
  // the start. The command queue is not among them: `spawn_with_cross_bot`
  // makes it and hands every sender to the daemon, so that it closes when
  // the server lets go of it.
  rt::Sender<core::CoreEvent> events;           // publications to clients
  std::vector<core::CoreEvent> outbox;          // deltas not yet sent on `events`, oldest first
  // Set when a send to the forwarder since the loop last looked woke it on
  // this thread (rt::WakeMark): it then waits there behind this task. A send
  // that found the forwarder busy leaves it as it was.
  bool forwarder_woken = false;
  rt::Sender<TaggedProviderEvent> provider_tx;  // cloned into every session's relay task
  std::optional<rt::Receiver<TaggedProviderEvent>> provider_rx;
  rt::Sender<SpawnOutcome> spawn_tx;  // cloned into every session spawn task
  std::optional<rt::Receiver<SpawnOutcome>> spawn_rx;
  rt::Sender<core::CrossBotEvent> cross_events_tx;  // management publications
  std::optional<rt::Receiver<core::CrossBotEvent>> cross_events_rx;

  // ---- The workspace's records, as the store holds them ----
  // Every change is saved through `store` first and applied here after.
  // The lists keep the order clients see (the snapshot's); each is looked
  // up by id. Messages and finished turns grow with the workspace's history
  // and are not kept: what the coordinator needs of them is in
  // `thread_messages` and `live_turns`, and the rest is read from the store
  // when asked (the snapshot, a reply target, a team's unseen messages).
  KeyedList<core::AgentRecord> agents;
  KeyedList<core::ThreadRecord> threads;
  KeyedList<core::FolderRecord> folders;
  std::unordered_map<core::ThreadId, ThreadMessages> thread_messages;  // threads with at least one message
  std::unordered_map<core::TurnId, core::TurnRecord> live_turns;       // running or waiting for a permission
  std::unordered_map<core::TurnId, ThoughtCount> thought_counts;       // stored sections per turn
  KeyedList<core::PermissionRecord> permissions;
  KeyedList<core::ProviderRecord> providers;
  // The messages and turns read at construction, kept only until the
  // start-up snapshot publishes them.
  std::vector<core::MessageRecord> loaded_messages;
  std::vector<core::TurnRecord> loaded_turns;
  // Ticks since the last snapshot was published (the whole history, read
  // for it and let go); none before the first. See kReleaseMemoryTicks.
  std::optional<std::uint32_t> ticks_since_snapshot;

  // ---- Running turns and agent sessions ----
  std::unordered_map<core::ThreadId, ActiveTurn> active;  // the running turn of each busy thread
  std::unordered_map<core::SessionKey, LiveSession> sessions;        // live sessions
  std::unordered_map<core::SessionKey, PendingSpawn> pending_spawns;  // spawns under way
  std::uint64_t spawns_started = 0;                                   // the number of the newest spawn
  std::unordered_map<core::SessionKey, std::uint64_t> cursors;        // messages of the thread each session has seen
  // The session spawn and event relay tasks; `run` stops them at its end,
  // after the sessions are told to shut down. Declared after everything the
  // tasks were given copies of; destroying it aborts what still runs.
  rt::TaskGroup session_tasks;

  // ---- Teams ----
  std::unordered_map<core::ThreadId, TeamBatch> batches;                     // answer queues; saved as `TeamBatchState`
  std::unordered_map<core::ThreadId, core::directives::HoldTable> holds;     // held members (memory only)
  std::unordered_map<core::ThreadId, std::deque<core::MessageId>> buffered;  // newest held messages
  std::unordered_map<core::ThreadId, core::team_guard::TeamPostBudget> post_budgets;  // memory only
  std::unordered_map<core::ThreadId, std::uint64_t> last_user_post;                   // when a person last wrote

  // ---- Delegations ----
  core::DelegationLedger ledger;                   // saved through `store` by `persist_delegations`
  std::deque<core::DelegationId> resume_queue;     // finished delegations whose result waits for delivery
  std::unordered_set<core::DelegationId> resumed;  // delivered (or nothing to deliver)
};

}  // namespace jov::coordinator
