/*
 * Holds the JSON forms of client commands, which are only read, and of core events, which are only
 * written. Each command or event variant has a field table and a shape, and the cases are joined
 * in a tagged shape keyed on "type". `read_json` hands incoming commands to `read_tagged`;
 * `write_json` hands events to `write_tagged`. Events that carry a record use a flattened field,
 * so the record's own keys follow the tag directly.
 */
#include "core/command.h"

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
// The thread gets both the agent's id and a title, and both must be present.
constexpr Shape<CreateDirectThread> kCreateDirectThread{"struct variant CoreCommand::CreateDirectThread",
                                                        kCreateDirectThreadFields};

constexpr Field<CreateTeam> kCreateTeamFields[] = {
    required<&CreateTeam::title>("title"),
    required<&CreateTeam::members>("members"),
};
// The title and the member list are both required.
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
// The mentions list and the "all" flag are required even when empty or false.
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

// Refresh has no fields, so its table is empty and only the tag is read.
constexpr Shape<Refresh> kRefresh{"unit variant CoreCommand::Refresh", {}};

// Each case pairs a tag with its variant type and shape, and `kNames` gives one name per case in
// the same order.
constexpr json::Case<CoreCommand> kCases[] = {
    json::variant_case<CoreCommand, CreateAgent, kCreateAgent>("create_agent"),
    json::variant_case<CoreCommand, CreateDirectThread, kCreateDirectThread>("create_direct_thread"),
    json::variant_case<CoreCommand, CreateTeam, kCreateTeam>("create_team"),
    json::variant_case<CoreCommand, SendUserMessage, kSendUserMessage>("send_user_message"),
    json::variant_case<CoreCommand, StopTurn, kStopTurn>("stop_turn"),
    json::variant_case<CoreCommand, RespondPermission, kRespondPermission>("respond_permission"),
    json::variant_case<CoreCommand, Refresh, kRefresh>("refresh"),
};
constexpr std::string_view kNames[] = {"create_agent", "create_direct_thread", "create_team", "send_user_message",
                                       "stop_turn",    "respond_permission",   "refresh"};
// Commands are tagged on "type", unlike agent configurations, which use "kind".
constexpr json::TaggedShape<CoreCommand> kCoreCommand{"internally tagged enum CoreCommand", "type", kCases, kNames};

}  // namespace

// Commands are only read here; no writer is defined for them.
bool read_json(json::Reader& r, json::Value& v, CoreCommand& out) { return json::read_tagged(r, v, out, kCoreCommand); }

}  // namespace client_command

namespace core_event {
namespace {

using json::flattened;
using json::written;

// Events are written, never read. The record events are the record's own
// fields after the tag.
constexpr json::Field<Snapshot> kSnapshotFields[] = {flattened<&Snapshot::snapshot>()};
// The snapshot's own keys follow the "type" tag in the same object.
constexpr json::Shape<Snapshot> kSnapshot{"struct variant CoreEvent::Snapshot", kSnapshotFields};

constexpr json::Field<AgentCreated> kAgentCreatedFields[] = {flattened<&AgentCreated::agent>()};
constexpr json::Shape<AgentCreated> kAgentCreated{"struct variant CoreEvent::AgentCreated", kAgentCreatedFields};

constexpr json::Field<ThreadCreated> kThreadCreatedFields[] = {flattened<&ThreadCreated::thread>()};
constexpr json::Shape<ThreadCreated> kThreadCreated{"struct variant CoreEvent::ThreadCreated", kThreadCreatedFields};

constexpr json::Field<MessageAppended> kMessageAppendedFields[] = {flattened<&MessageAppended::message>()};
constexpr json::Shape<MessageAppended> kMessageAppended{"struct variant CoreEvent::MessageAppended",
                                                        kMessageAppendedFields};

constexpr json::Field<TurnStarted> kTurnStartedFields[] = {flattened<&TurnStarted::turn>()};
constexpr json::Shape<TurnStarted> kTurnStarted{"struct variant CoreEvent::TurnStarted", kTurnStartedFields};

// A delta carries only its turn id and its text. Thread and agent are given by the turn's start,
// unlike a thought, which names them all.
constexpr json::Field<TurnDelta> kTurnDeltaFields[] = {
    written<&TurnDelta::turn_id>("turn_id"),
    written<&TurnDelta::text>("text"),
};
constexpr json::Shape<TurnDelta> kTurnDelta{"struct variant CoreEvent::TurnDelta", kTurnDeltaFields};

constexpr json::Field<TurnThought> kTurnThoughtFields[] = {
    written<&TurnThought::thread_id>("thread_id"), written<&TurnThought::turn_id>("turn_id"),
    written<&TurnThought::agent_id>("agent_id"),   written<&TurnThought::section>("section"),
    written<&TurnThought::text>("text"),
};
constexpr json::Shape<TurnThought> kTurnThought{"struct variant CoreEvent::TurnThought", kTurnThoughtFields};

constexpr json::Field<TurnActivity> kTurnActivityFields[] = {
    written<&TurnActivity::thread_id>("thread_id"),       written<&TurnActivity::turn_id>("turn_id"),
    written<&TurnActivity::quiet_for_ms>("quiet_for_ms"), written<&TurnActivity::elapsed_ms>("elapsed_ms"),
    written<&TurnActivity::message>("message"),
};
constexpr json::Shape<TurnActivity> kTurnActivity{"struct variant CoreEvent::TurnActivity", kTurnActivityFields};

// A finished turn's record is flattened after the tag, just as at the turn's start.
constexpr json::Field<TurnTerminal> kTurnTerminalFields[] = {flattened<&TurnTerminal::turn>()};
constexpr json::Shape<TurnTerminal> kTurnTerminal{"struct variant CoreEvent::TurnTerminal", kTurnTerminalFields};

constexpr json::Field<PermissionRequested> kPermissionRequestedFields[] = {
    flattened<&PermissionRequested::permission>()};
constexpr json::Shape<PermissionRequested> kPermissionRequested{"struct variant CoreEvent::PermissionRequested",
                                                                kPermissionRequestedFields};

// A resolved permission gives only its id and decision, not the whole request.
constexpr json::Field<PermissionResolved> kPermissionResolvedFields[] = {
    written<&PermissionResolved::permission_id>("permission_id"),
    written<&PermissionResolved::decision>("decision"),
};
constexpr json::Shape<PermissionResolved> kPermissionResolved{"struct variant CoreEvent::PermissionResolved",
                                                              kPermissionResolvedFields};

constexpr json::Field<Error> kErrorFields[] = {
    written<&Error::thread_id>("thread_id"),
    written<&Error::message>("message"),
};
constexpr json::Shape<Error> kError{"struct variant CoreEvent::Error", kErrorFields};

// Built by `written_case`, these cases have a writer only; events are never read back.
constexpr json::Case<CoreEvent> kCases[] = {
    json::written_case<CoreEvent, Snapshot, kSnapshot>("snapshot"),
    json::written_case<CoreEvent, AgentCreated, kAgentCreated>("agent_created"),
    json::written_case<CoreEvent, ThreadCreated, kThreadCreated>("thread_created"),
    json::written_case<CoreEvent, MessageAppended, kMessageAppended>("message_appended"),
    json::written_case<CoreEvent, TurnStarted, kTurnStarted>("turn_started"),
    json::written_case<CoreEvent, TurnDelta, kTurnDelta>("turn_delta"),
    json::written_case<CoreEvent, TurnThought, kTurnThought>("turn_thought"),
    json::written_case<CoreEvent, TurnActivity, kTurnActivity>("turn_activity"),
    json::written_case<CoreEvent, TurnTerminal, kTurnTerminal>("turn_terminal"),
    json::written_case<CoreEvent, PermissionRequested, kPermissionRequested>("permission_requested"),
    json::written_case<CoreEvent, PermissionResolved, kPermissionResolved>("permission_resolved"),
    json::written_case<CoreEvent, Error, kError>("error"),
};
// `type_name` indexes this table by the variant's index, so the order must follow CoreEvent's
// alternatives. Index 5, for example, gives "turn_delta".
constexpr std::string_view kTypes[] = {
    "snapshot",     "agent_created", "thread_created", "message_appended",     "turn_started",        "turn_delta",
    "turn_thought", "turn_activity", "turn_terminal",  "permission_requested", "permission_resolved", "error",
};
constexpr json::TaggedShape<CoreEvent> kCoreEvent{"internally tagged enum CoreEvent", "type", kCases, kTypes};

}  // namespace

// Returns the tag without writing anything; the view points into a constant table and stays valid.
std::string_view type_name(const CoreEvent& e) { return kTypes[e.index()]; }

// Writes one object: the "type" tag first, then the variant's fields.
void write_json(json::Writer& w, const CoreEvent& e) { json::write_tagged(w, e, kCoreEvent); }

}  // namespace core_event
}  // namespace jov::core
