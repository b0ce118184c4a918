/*
 * Defines how each cross-bot event is written as JSON and keeps the in-memory team summary in step
 * with those events. Every event alternative gets a field list and a shape, joined in kCases under
 * its tag; write_json writes the tag and then the fields, and type_name looks the tag up by
 * variant index. apply_team_state folds one event into the team table, creating entries on demand
 * through entry, merging holds, replacing queue snapshots and dropping deleted threads. TeamState
 * is written through its own record shape without a tag.
 */
#include "core/cross_bot_command.h"

#include <algorithm>

#include "base/overloaded.h"
#include "json/shape.h"

namespace jov::core {
namespace cross_bot_event {
namespace {

using json::flattened;
using json::written;

// Events are written, never read. The record events are the record's own
// fields after the tag.
constexpr json::Field<MemberAdded> kMemberAddedFields[] = {
    written<&MemberAdded::thread_id>("thread_id"),
    written<&MemberAdded::member>("member"),
    written<&MemberAdded::actor>("actor"),
};
constexpr json::Shape<MemberAdded> kMemberAdded{"struct variant CrossBotEvent::MemberAdded", kMemberAddedFields};

constexpr json::Field<MemberRemoved> kMemberRemovedFields[] = {
    written<&MemberRemoved::thread_id>("thread_id"),
    written<&MemberRemoved::agent_id>("agent_id"),
    written<&MemberRemoved::actor>("actor"),
};
constexpr json::Shape<MemberRemoved> kMemberRemoved{"struct variant CrossBotEvent::MemberRemoved",
                                                    kMemberRemovedFields};

constexpr json::Field<DelegationUpdated> kDelegationUpdatedFields[] = {flattened<&DelegationUpdated::delegation>()};
constexpr json::Shape<DelegationUpdated> kDelegationUpdated{"struct variant CrossBotEvent::DelegationUpdated",
                                                            kDelegationUpdatedFields};

// held and released carry only the change, not the full hold list; apply_team_state merges them
// into TeamState::held.
constexpr json::Field<TeamHeld> kTeamHeldFields[] = {
    written<&TeamHeld::thread_id>("thread_id"),
    written<&TeamHeld::held>("held"),
    written<&TeamHeld::released>("released"),
    written<&TeamHeld::actor>("actor"),
};
constexpr json::Shape<TeamHeld> kTeamHeld{"struct variant CrossBotEvent::TeamHeld", kTeamHeldFields};

// Carries a full queue snapshot (responders with their hops, spoken and queued) plus actor and
// time; apply_team_state copies everything except the actor.
constexpr json::Field<QueueChanged> kQueueChangedFields[] = {
    written<&QueueChanged::thread_id>("thread_id"), written<&QueueChanged::responders>("responders"),
    written<&QueueChanged::spoken>("spoken"),       written<&QueueChanged::queued>("queued"),
    written<&QueueChanged::actor>("actor"),         written<&QueueChanged::updated_at_ms>("updated_at_ms"),
};
constexpr json::Shape<QueueChanged> kQueueChanged{"struct variant CrossBotEvent::QueueChanged", kQueueChangedFields};

constexpr json::Field<TeamUpdated> kTeamUpdatedFields[] = {flattened<&TeamUpdated::thread>()};
constexpr json::Shape<TeamUpdated> kTeamUpdated{"struct variant CrossBotEvent::TeamUpdated", kTeamUpdatedFields};

constexpr json::Field<ThreadUpdated> kThreadUpdatedFields[] = {flattened<&ThreadUpdated::thread>()};
constexpr json::Shape<ThreadUpdated> kThreadUpdated{"struct variant CrossBotEvent::ThreadUpdated",
                                                    kThreadUpdatedFields};

constexpr json::Field<ThreadDeleted> kThreadDeletedFields[] = {
    written<&ThreadDeleted::thread_id>("thread_id"),
};
constexpr json::Shape<ThreadDeleted> kThreadDeleted{"struct variant CrossBotEvent::ThreadDeleted",
                                                    kThreadDeletedFields};

constexpr json::Field<AgentUpdated> kAgentUpdatedFields[] = {flattened<&AgentUpdated::agent>()};
constexpr json::Shape<AgentUpdated> kAgentUpdated{"struct variant CrossBotEvent::AgentUpdated", kAgentUpdatedFields};

// thread_ids is written with the event, but apply_team_state ignores it and clears the agent's
// holds in every entry instead.
constexpr json::Field<AgentDeleted> kAgentDeletedFields[] = {
    written<&AgentDeleted::agent_id>("agent_id"),
    written<&AgentDeleted::thread_ids>("thread_ids"),
};
constexpr json::Shape<AgentDeleted> kAgentDeleted{"struct variant CrossBotEvent::AgentDeleted", kAgentDeletedFields};

constexpr json::Field<FoldersChanged> kFoldersChangedFields[] = {
    written<&FoldersChanged::agent_id>("agent_id"),
    written<&FoldersChanged::folders>("folders"),
};
constexpr json::Shape<FoldersChanged> kFoldersChanged{"struct variant CrossBotEvent::FoldersChanged",
                                                      kFoldersChangedFields};

constexpr json::Field<ProviderUpdated> kProviderUpdatedFields[] = {flattened<&ProviderUpdated::provider>()};
constexpr json::Shape<ProviderUpdated> kProviderUpdated{"struct variant CrossBotEvent::ProviderUpdated",
                                                        kProviderUpdatedFields};

constexpr json::Field<ProviderDeleted> kProviderDeletedFields[] = {
    written<&ProviderDeleted::provider_id>("provider_id"),
};
constexpr json::Shape<ProviderDeleted> kProviderDeleted{"struct variant CrossBotEvent::ProviderDeleted",
                                                        kProviderDeletedFields};

// Written for listeners only; this event leaves the team table untouched.
constexpr json::Field<ViewerThreadStateChanged> kViewerThreadStateChangedFields[] = {
    written<&ViewerThreadStateChanged::user_id>("user_id"),
    written<&ViewerThreadStateChanged::state>("state"),
};
constexpr json::Shape<ViewerThreadStateChanged> kViewerThreadStateChanged{
    "struct variant CrossBotEvent::ViewerThreadStateChanged", kViewerThreadStateChangedFields};

// One case per CrossBotEvent alternative, each binding a shape to the string written as its type.
constexpr json::Case<CrossBotEvent> kCases[] = {
    json::written_case<CrossBotEvent, MemberAdded, kMemberAdded>("member_added"),
    json::written_case<CrossBotEvent, MemberRemoved, kMemberRemoved>("member_removed"),
    json::written_case<CrossBotEvent, DelegationUpdated, kDelegationUpdated>("delegation_updated"),
    json::written_case<CrossBotEvent, TeamHeld, kTeamHeld>("team_held"),
    json::written_case<CrossBotEvent, QueueChanged, kQueueChanged>("queue_changed"),
    json::written_case<CrossBotEvent, TeamUpdated, kTeamUpdated>("team_updated"),
    json::written_case<CrossBotEvent, ThreadUpdated, kThreadUpdated>("thread_updated"),
    json::written_case<CrossBotEvent, ThreadDeleted, kThreadDeleted>("thread_deleted"),
    json::written_case<CrossBotEvent, AgentUpdated, kAgentUpdated>("agent_updated"),
    json::written_case<CrossBotEvent, AgentDeleted, kAgentDeleted>("agent_deleted"),
    json::written_case<CrossBotEvent, FoldersChanged, kFoldersChanged>("folders_changed"),
    json::written_case<CrossBotEvent, ProviderUpdated, kProviderUpdated>("provider_updated"),
    json::written_case<CrossBotEvent, ProviderDeleted, kProviderDeleted>("provider_deleted"),
    json::written_case<CrossBotEvent, ViewerThreadStateChanged, kViewerThreadStateChanged>(
        "viewer_thread_state_changed"),
};
// type_name indexes this array with the variant's index, so its order must match the CrossBotEvent
// alternatives; e.g. a TeamHeld event has index 3 and yields team_held.
constexpr std::string_view kTypes[] = {
    "member_added",       "member_removed",
    "delegation_updated", "team_held",
    "queue_changed",      "team_updated",
    "thread_updated",     "thread_deleted",
    "agent_updated",      "agent_deleted",
    "folders_changed",    "provider_updated",
    "provider_deleted",   "viewer_thread_state_changed",
};
// A new event needs both a case above and a tag name placed at its variant index in kTypes.
constexpr json::TaggedShape<CrossBotEvent> kCrossBotEvent{"internally tagged enum CrossBotEvent", "type", kCases,
                                                          kTypes};

}  // namespace

// e.index() is always a valid position because kTypes lists one name for each of the 14
// alternatives.
std::string_view type_name(const CrossBotEvent& e) { return kTypes[e.index()]; }

void write_json(json::Writer& w, const CrossBotEvent& e) { json::write_tagged(w, e, kCrossBotEvent); }

}  // namespace cross_bot_event

namespace {

// Written, never read: a summary kept in memory.
constexpr json::Field<TeamState> kTeamStateFields[] = {
    json::written<&TeamState::thread_id>("thread_id"),
    json::written<&TeamState::held>("held"),
    json::written<&TeamState::responders>("responders"),
    json::written<&TeamState::spoken>("spoken"),
    json::written<&TeamState::queued>("queued"),
    json::written<&TeamState::held_messages>("held_messages"),
    json::written<&TeamState::updated_at_ms>("updated_at_ms"),
};
constexpr json::Shape<TeamState> kTeamState{"struct TeamState", kTeamStateFields};

}  // namespace

// Unlike an event, the summary is written as a plain record with no type tag.
void write_json(json::Writer& w, const TeamState& s) { json::write_record(w, s, kTeamState); }

namespace {

// Inserts a fresh default entry when the thread is absent; the returned reference stays valid
// because std::map insertions never move existing elements.
TeamState& entry(TeamStateTable& table, const ThreadId& id) {
  auto it = table.find(id);
  if (it == table.end()) it = table.emplace(id, TeamState::fresh(id)).first;
  return it->second;
}

}  // namespace

// Events that only name a thread just make sure its entry exists; ThreadUpdated does this for any
// thread it carries, whatever its kind.
void apply_team_state(TeamStateTable& table, const CrossBotEvent& event) {
  using namespace cross_bot_event;
  // ThreadDeleted never creates an entry, so deleting an unknown thread changes nothing; events
  // without a handler fall to the catch-all and leave the table as it is.
  std::visit(base::Overloaded{
                 [&](const MemberAdded& x) { entry(table, x.thread_id); },
                 [&](const MemberRemoved& x) { entry(table, x.thread_id); },
                 [&](const TeamUpdated& x) { entry(table, x.thread.id); },
                 [&](const ThreadUpdated& x) { entry(table, x.thread.id); },
                 [&](const ThreadDeleted& x) { table.erase(x.thread_id); },
                 [&](const TeamHeld& x) {
                   // Releases are removed before new holds are appended, so an agent in both lists
                   // ends up held; e.g. held [a, b] with released [a] and held [c, b] becomes [b,
                   // c].
                   TeamState& s = entry(table, x.thread_id);
                   std::erase_if(s.held, [&](const AgentId& a) { return contains(x.released, a); });
                   for (const AgentId& a : x.held) {
                     if (!contains(s.held, a)) s.held.push_back(a);
                   }
                 },
                 [&](const QueueChanged& x) {
                   // The snapshot replaces the queue fields outright instead of merging, and
                   // leaves held alone.
                   TeamState& s = entry(table, x.thread_id);
                   s.responders = x.responders;
                   s.spoken = x.spoken;
                   s.queued = x.queued;
                   s.updated_at_ms = x.updated_at_ms;
                 },
                 // A deleted agent is held nowhere any more.
                 [&](const AgentDeleted& x) {
                   // Only holds are cleared and no entry is created; the agent may still appear in
                   // responders, spoken or queued until the next QueueChanged replaces them.
                   for (auto& [id, s] : table) std::erase(s.held, x.agent_id);
                 },
                 [](const auto&) {},
             },
             event);
}

}  // namespace jov::core
