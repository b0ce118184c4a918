// The management command language and the cross-bot events.
//
// `CrossBotCommand` is the in-process request through which the HTTP side
// hands the coordinator a person's message and the changes made through the
// resource routes. It has no JSON or text form and no reply: the outcome
// shows in the events the coordinator publishes afterwards.
//
// `CrossBotEvent` is what the coordinator publishes about teams, delegations
// and management changes; written only, "type" first, record variants
// flattened after the tag. `TeamState` is the server's live summary of one
// team, kept in a table that only the event forwarder changes
// (`apply_team_state`).
//
// Plain values, moved whole between tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/agent.h"
#include "core/delegation.h"
#include "core/folder.h"
#include "core/ids.h"
#include "core/origin.h"
#include "core/provider_record.h"
#include "core/read_state.h"
#include "core/refs.h"
#include "core/team_batch.h"
#include "core/thread.h"
#include "core/three_way.h"
#include "core/turn.h"
#include "json/write.h"

namespace jov::core {

namespace cross_bot {

struct PostMessage {
  ThreadId thread_id;
  std::string body;
  std::vector<AgentId> mentions;
  bool all = false;
  std::optional<MessageId> reply_to_id;
  std::vector<AttachmentId> attachment_ids;
  std::optional<UserRef> actor;
};
struct UpdateTeam {
  ThreadId thread_id;
  std::optional<std::string> title;
  std::optional<AgentId> default_responder;
  std::optional<UserRef> actor;
};
struct UpdateThread {
  ThreadId thread_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  ThreeWay<FolderId> folder_id;
  ThreeWay<std::string> link_url;
  ThreeWay<MessageId> pinned_message_id;
  std::optional<UserRef> actor;
};
struct CreateFolder {
  AgentId agent_id;
  std::string name;
  std::optional<std::string> emoji;
  std::optional<UserRef> actor;
};
struct UpdateFolder {
  FolderId folder_id;
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<UserRef> actor;
};
struct DeleteFolder {
  FolderId folder_id;
  std::optional<UserRef> actor;
};
struct ReorderFolders {
  AgentId agent_id;
  std::vector<FolderId> folder_ids;
  std::optional<UserRef> actor;
};
struct UpsertProvider {
  ProviderRecord provider;
  std::optional<UserRef> actor;
};
struct DeleteProvider {
  ProviderId provider_id;
  std::optional<UserRef> actor;
};
struct UpdateAgent {
  AgentId agent_id;
  std::optional<std::string> name;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  std::optional<AgentConfig> config;
  std::optional<UserRef> actor;
};
struct DuplicateAgent {
  AgentId agent_id;  // the source
  std::optional<AgentId> new_agent_id;
  std::optional<std::string> name;
  std::optional<UserRef> actor;
};
struct DeleteAgent {
  AgentId agent_id;
  std::optional<UserRef> actor;
};
struct DeleteThread {
  ThreadId thread_id;
  std::optional<UserRef> actor;
};
struct SetReadState {
  ThreadId thread_id;
  UserRef viewer;
  bool read = true;
};
struct SetSnooze {
  SnoozeSetting snooze;
  ThreadId thread_id;
  UserRef viewer;
};
struct MarkAgentRead {
  AgentId agent_id;
  UserRef viewer;
};
struct AddMember {
  ThreadId thread_id;
  AgentId agent_id;
  std::optional<UserRef> actor;
};
struct RemoveMember {
  ThreadId thread_id;
  AgentId agent_id;
  std::optional<UserRef> actor;
};
struct Delegate {
  std::optional<DelegationId> id;
  std::optional<DelegationId> parent_id;
  std::optional<Origin> origin;
  std::optional<Requester> requester;
  Assignee assignee;
  std::optional<DelegationMode> mode;    // the ledger applies "work"
  std::optional<DelegationReply> reply;  // the ledger applies "resume"
  std::string brief;
  std::optional<std::string> done_when;
  std::optional<UserRef> actor;
};
struct CancelDelegation {
  DelegationId delegation_id;
  std::string reason;
  std::optional<UserRef> actor;
};
struct SetHold {
  ThreadId thread_id;
  std::vector<AgentId> agents;
  bool hold = true;
  bool all = false;
  std::optional<UserRef> actor;
};

}  // namespace cross_bot

using CrossBotCommand =
    std::variant<cross_bot::PostMessage, cross_bot::UpdateTeam, cross_bot::UpdateThread, cross_bot::CreateFolder,
                 cross_bot::UpdateFolder, cross_bot::DeleteFolder, cross_bot::ReorderFolders, cross_bot::UpsertProvider,
                 cross_bot::DeleteProvider, cross_bot::UpdateAgent, cross_bot::DuplicateAgent, cross_bot::DeleteAgent,
                 cross_bot::DeleteThread, cross_bot::SetReadState, cross_bot::SetSnooze, cross_bot::MarkAgentRead,
                 cross_bot::AddMember, cross_bot::RemoveMember, cross_bot::Delegate, cross_bot::CancelDelegation,
                 cross_bot::SetHold>;

namespace cross_bot_event {

struct MemberAdded {
  ThreadId thread_id;
  TeamMemberRecord member;
  std::optional<UserRef> actor;
};
struct MemberRemoved {
  ThreadId thread_id;
  AgentId agent_id;
  std::optional<UserRef> actor;
};
struct DelegationUpdated {
  Delegation delegation;
};
struct TeamHeld {
  ThreadId thread_id;
  std::vector<AgentId> held;
  std::vector<AgentId> released;
  std::optional<UserRef> actor;
};
struct QueueChanged {
  ThreadId thread_id;
  std::vector<QueuedResponder> responders;
  std::vector<AgentId> spoken;
  std::vector<AgentId> queued;
  std::optional<UserRef> actor;
  std::uint64_t updated_at_ms = 0;
};
struct TeamUpdated {
  ThreadRecord thread;
};
struct ThreadUpdated {
  ThreadRecord thread;
};
struct ThreadDeleted {
  ThreadId thread_id;
};
struct AgentUpdated {
  AgentRecord agent;
};
struct AgentDeleted {
  AgentId agent_id;
  std::vector<ThreadId> thread_ids;
};
struct FoldersChanged {
  AgentId agent_id;
  std::vector<FolderRecord> folders;
};
struct ProviderUpdated {
  ProviderRecord provider;
};
struct ProviderDeleted {
  ProviderId provider_id;
};
struct ViewerThreadStateChanged {
  UserId user_id;
  ViewerThreadState state;
};

}  // namespace cross_bot_event

using CrossBotEvent =
    std::variant<cross_bot_event::MemberAdded, cross_bot_event::MemberRemoved, cross_bot_event::DelegationUpdated,
                 cross_bot_event::TeamHeld, cross_bot_event::QueueChanged, cross_bot_event::TeamUpdated,
                 cross_bot_event::ThreadUpdated, cross_bot_event::ThreadDeleted, cross_bot_event::AgentUpdated,
                 cross_bot_event::AgentDeleted, cross_bot_event::FoldersChanged, cross_bot_event::ProviderUpdated,
                 cross_bot_event::ProviderDeleted, cross_bot_event::ViewerThreadStateChanged>;

namespace cross_bot_event {
std::string_view type_name(const CrossBotEvent& e);
void write_json(json::Writer& w, const CrossBotEvent& e);
}  // namespace cross_bot_event

// The live summary of one team.
struct TeamState {
  ThreadId thread_id;
  std::vector<AgentId> held;  // in the order first held
  std::vector<QueuedResponder> responders;
  std::vector<AgentId> spoken;
  std::vector<AgentId> queued;
  std::uint32_t held_messages = 0;  // no event carries it; always 0
  std::uint64_t updated_at_ms = 0;  // of the last queue change applied

  // The default state of a team.
  static TeamState fresh(ThreadId thread_id) {
    TeamState s;
    s.thread_id = std::move(thread_id);
    return s;
  }
  friend bool operator==(const TeamState&, const TeamState&) = default;
};

void write_json(json::Writer& w, const TeamState& s);

// Team thread id -> state. The caller holds the table's lock.
using TeamStateTable = std::map<ThreadId, TeamState>;

// Applies one cross-bot event to the table: entries appear for the teams and
// threads events name, holds and answer queues follow the events, deleted
// threads (and a deleted agent's holds) disappear. Never fails.
void apply_team_state(TeamStateTable& table, const CrossBotEvent& event);

}  // namespace jov::core
