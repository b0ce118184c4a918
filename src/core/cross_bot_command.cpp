#include "core/cross_bot_command.h"

#include <algorithm>

#include "base/overloaded.h"

namespace jov::core {
namespace cross_bot_event {
namespace {

constexpr std::string_view kTypes[] = {
    "member_added",  "member_removed", "delegation_updated", "team_held",       "queue_changed",
    "team_updated",  "thread_updated", "thread_deleted",     "agent_updated",   "agent_deleted",
    "folders_changed", "provider_updated", "provider_deleted", "viewer_thread_state_changed",
};

template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  using json::write_json;
  write_json(w, value);
}

}  // namespace

std::string_view type_name(const CrossBotEvent& e) { return kTypes[e.index()]; }

void write_json(json::Writer& w, const CrossBotEvent& e) {
  w.begin_object();
  w.key("type");
  w.string(type_name(e));
  std::visit(base::Overloaded{
                 [&](const MemberAdded& x) {
                   member(w, "thread_id", x.thread_id);
                   member(w, "member", x.member);
                   member(w, "actor", x.actor);
                 },
                 [&](const MemberRemoved& x) {
                   member(w, "thread_id", x.thread_id);
                   member(w, "agent_id", x.agent_id);
                   member(w, "actor", x.actor);
                 },
                 [&](const DelegationUpdated& x) { write_json_fields(w, x.delegation); },
                 [&](const TeamHeld& x) {
                   member(w, "thread_id", x.thread_id);
                   member(w, "held", x.held);
                   member(w, "released", x.released);
                   member(w, "actor", x.actor);
                 },
                 [&](const QueueChanged& x) {
                   member(w, "thread_id", x.thread_id);
                   member(w, "responders", x.responders);
                   member(w, "spoken", x.spoken);
                   member(w, "queued", x.queued);
                   member(w, "actor", x.actor);
                   member(w, "updated_at_ms", x.updated_at_ms);
                 },
                 [&](const TeamUpdated& x) { write_json_fields(w, x.thread); },
                 [&](const ThreadUpdated& x) { write_json_fields(w, x.thread); },
                 [&](const ThreadDeleted& x) { member(w, "thread_id", x.thread_id); },
                 [&](const AgentUpdated& x) { write_json_fields(w, x.agent); },
                 [&](const AgentDeleted& x) {
                   member(w, "agent_id", x.agent_id);
                   member(w, "thread_ids", x.thread_ids);
                 },
                 [&](const FoldersChanged& x) {
                   member(w, "agent_id", x.agent_id);
                   member(w, "folders", x.folders);
                 },
                 [&](const ProviderUpdated& x) { write_json_fields(w, x.provider); },
                 [&](const ProviderDeleted& x) { member(w, "provider_id", x.provider_id); },
                 [&](const ViewerThreadStateChanged& x) {
                   member(w, "user_id", x.user_id);
                   member(w, "state", x.state);
                 },
             },
             e);
  w.end_object();
}

}  // namespace cross_bot_event

void write_json(json::Writer& w, const TeamState& s) {
  using json::write_json;
  w.begin_object();
  w.key("thread_id");
  write_json(w, s.thread_id);
  w.key("held");
  write_json(w, s.held);
  w.key("responders");
  write_json(w, s.responders);
  w.key("spoken");
  write_json(w, s.spoken);
  w.key("queued");
  write_json(w, s.queued);
  w.key("held_messages");
  w.unsigned_int(s.held_messages);
  w.key("updated_at_ms");
  w.unsigned_int(s.updated_at_ms);
  w.end_object();
}

namespace {

TeamState& entry(TeamStateTable& table, const ThreadId& id) {
  auto it = table.find(id);
  if (it == table.end()) it = table.emplace(id, TeamState::fresh(id)).first;
  return it->second;
}

}  // namespace

void apply_team_state(TeamStateTable& table, const CrossBotEvent& event) {
  using namespace cross_bot_event;
  std::visit(base::Overloaded{
                 [&](const MemberAdded& x) { entry(table, x.thread_id); },
                 [&](const MemberRemoved& x) { entry(table, x.thread_id); },
                 [&](const TeamUpdated& x) { entry(table, x.thread.id); },
                 [&](const ThreadUpdated& x) { entry(table, x.thread.id); },
                 [&](const ThreadDeleted& x) { table.erase(x.thread_id); },
                 [&](const TeamHeld& x) {
                   TeamState& s = entry(table, x.thread_id);
                   std::erase_if(s.held, [&](const AgentId& a) { return contains(x.released, a); });
                   for (const AgentId& a : x.held) {
                     if (!contains(s.held, a)) s.held.push_back(a);
                   }
                 },
                 [&](const QueueChanged& x) {
                   TeamState& s = entry(table, x.thread_id);
                   s.responders = x.responders;
                   s.spoken = x.spoken;
                   s.queued = x.queued;
                   s.updated_at_ms = x.updated_at_ms;
                 },
                 // A deleted agent is held nowhere any more.
                 [&](const AgentDeleted& x) {
                   for (auto& [id, s] : table) std::erase(s.held, x.agent_id);
                 },
                 [](const auto&) {},
             },
             event);
}

}  // namespace jov::core
