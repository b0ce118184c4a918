#include "core/command.h"

#include "base/overloaded.h"
#include "json/shape.h"

namespace jov::core {
namespace client_command {
namespace {

using json::defaulted;
using json::Field;
using json::required;
using json::Shape;

constexpr Field<CreateAgent> kCreateAgentFields[] = {required<&CreateAgent::record>("record")};
constexpr Shape<CreateAgent> kCreateAgent{"struct variant CoreCommand::CreateAgent", kCreateAgentFields};

constexpr Field<CreateDirectThread> kCreateDirectThreadFields[] = {
    required<&CreateDirectThread::agent_id>("agent_id"),
    required<&CreateDirectThread::title>("title"),
};
constexpr Shape<CreateDirectThread> kCreateDirectThread{"struct variant CoreCommand::CreateDirectThread",
                                                        kCreateDirectThreadFields};

constexpr Field<CreateTeam> kCreateTeamFields[] = {
    required<&CreateTeam::title>("title"),
    required<&CreateTeam::members>("members"),
};
constexpr Shape<CreateTeam> kCreateTeam{"struct variant CoreCommand::CreateTeam", kCreateTeamFields};

// The last two fields may be left off the array form and take their defaults.
constexpr Field<SendUserMessage> kSendUserMessageFields[] = {
    required<&SendUserMessage::thread_id>("thread_id"),
    required<&SendUserMessage::body>("body"),
    required<&SendUserMessage::mentions>("mentions"),
    required<&SendUserMessage::all>("all"),
    json::optional<&SendUserMessage::reply_to_id>("reply_to_id").leavable(),
    defaulted<&SendUserMessage::attachment_ids>("attachment_ids"),
};
constexpr Shape<SendUserMessage> kSendUserMessage{"struct variant CoreCommand::SendUserMessage",
                                                  kSendUserMessageFields};

constexpr Field<StopTurn> kStopTurnFields[] = {required<&StopTurn::thread_id>("thread_id")};
constexpr Shape<StopTurn> kStopTurn{"struct variant CoreCommand::StopTurn", kStopTurnFields};

constexpr Field<RespondPermission> kRespondPermissionFields[] = {
    required<&RespondPermission::permission_id>("permission_id"),
    required<&RespondPermission::decision>("decision"),
};
constexpr Shape<RespondPermission> kRespondPermission{"struct variant CoreCommand::RespondPermission",
                                                      kRespondPermissionFields};

constexpr Shape<Refresh> kRefresh{"unit variant CoreCommand::Refresh", {}};

constexpr json::Case<CoreCommand> kCases[] = {
    json::variant_case<CoreCommand, CreateAgent, kCreateAgent>("create_agent"),
    json::variant_case<CoreCommand, CreateDirectThread, kCreateDirectThread>("create_direct_thread"),
    json::variant_case<CoreCommand, CreateTeam, kCreateTeam>("create_team"),
    json::variant_case<CoreCommand, SendUserMessage, kSendUserMessage>("send_user_message"),
    json::variant_case<CoreCommand, StopTurn, kStopTurn>("stop_turn"),
    json::variant_case<CoreCommand, RespondPermission, kRespondPermission>("respond_permission"),
    json::variant_case<CoreCommand, Refresh, kRefresh>("refresh"),
};
constexpr std::string_view kNames[] = {"create_agent",      "create_direct_thread", "create_team",
                                       "send_user_message", "stop_turn",            "respond_permission",
                                       "refresh"};
constexpr json::TaggedShape<CoreCommand> kCoreCommand{"internally tagged enum CoreCommand", "type", kCases, kNames};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, CoreCommand& out) { return json::read_tagged(r, v, out, kCoreCommand); }

}  // namespace client_command

namespace core_event {
namespace {

constexpr std::string_view kTypes[] = {
    "snapshot",      "agent_created", "thread_created", "message_appended",     "turn_started",        "turn_delta",
    "turn_thought",  "turn_activity", "turn_terminal",  "permission_requested", "permission_resolved", "error",
};


}  // namespace

std::string_view type_name(const CoreEvent& e) { return kTypes[e.index()]; }

void write_json(json::Writer& w, const CoreEvent& e) {
  w.begin_object();
  w.key("type");
  w.string(type_name(e));
  std::visit(base::Overloaded{
                 [&](const Snapshot& x) { write_json_fields(w, x.snapshot); },
                 [&](const AgentCreated& x) { write_json_fields(w, x.agent); },
                 [&](const ThreadCreated& x) { write_json_fields(w, x.thread); },
                 [&](const MessageAppended& x) { write_json_fields(w, x.message); },
                 [&](const TurnStarted& x) { write_json_fields(w, x.turn); },
                 [&](const TurnDelta& x) {
                   w.key("turn_id");
                   write_json(w, x.turn_id);
                   w.key("text");
                   w.string(x.text);
                 },
                 [&](const TurnThought& x) {
                   w.key("thread_id");
                   write_json(w, x.thread_id);
                   w.key("turn_id");
                   write_json(w, x.turn_id);
                   w.key("agent_id");
                   write_json(w, x.agent_id);
                   w.key("section");
                   w.unsigned_int(x.section);
                   w.key("text");
                   w.string(x.text);
                 },
                 [&](const TurnActivity& x) {
                   w.key("thread_id");
                   write_json(w, x.thread_id);
                   w.key("turn_id");
                   write_json(w, x.turn_id);
                   w.key("quiet_for_ms");
                   w.unsigned_int(x.quiet_for_ms);
                   w.key("elapsed_ms");
                   w.unsigned_int(x.elapsed_ms);
                   w.key("message");
                   w.string(x.message);
                 },
                 [&](const TurnTerminal& x) { write_json_fields(w, x.turn); },
                 [&](const PermissionRequested& x) { write_json_fields(w, x.permission); },
                 [&](const PermissionResolved& x) {
                   w.key("permission_id");
                   write_json(w, x.permission_id);
                   w.key("decision");
                   write_json(w, x.decision);
                 },
                 [&](const Error& x) {
                   w.key("thread_id");
                   json::write_json(w, x.thread_id);
                   w.key("message");
                   w.string(x.message);
                 },
             },
             e);
  w.end_object();
}

}  // namespace core_event
}  // namespace jov::core
