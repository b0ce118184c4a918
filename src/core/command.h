// The client command language and the core events.
//
// `CoreCommand` is how a client asks the daemon to change the workspace
// directly (the "command" member of POST /api/command). It is only ever read
// from JSON: internally tagged on "type", the tag anywhere in the object, or
// an array whose first element is the tag. A command has no reply; the
// coordinator makes its outcome known through `CoreEvent`s.
//
// `CoreEvent` is what the coordinator publishes about the workspace and its
// running turns. It is only ever written: "type" first, then the variant's
// members; a variant that carries a record writes the record's own members
// flattened after the tag.
//
// Plain values, moved whole between tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/agent.h"
#include "core/ids.h"
#include "core/snapshot.h"
#include "core/thread.h"
#include "core/turn.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

namespace client_command {

struct CreateAgent {
  AgentRecord record;
};
struct CreateDirectThread {
  AgentId agent_id;
  std::string title;
};
struct CreateTeam {
  std::string title;
  std::vector<AgentId> members;
};
struct SendUserMessage {
  ThreadId thread_id;
  std::string body;
  std::vector<AgentId> mentions;
  bool all = false;
  std::optional<MessageId> reply_to_id;
  std::vector<AttachmentId> attachment_ids;
};
struct StopTurn {
  ThreadId thread_id;
};
struct RespondPermission {
  PermissionId permission_id;
  PermissionDecision decision = PermissionDecision::deny;
};
struct Refresh {};

}  // namespace client_command

using CoreCommand = std::variant<client_command::CreateAgent, client_command::CreateDirectThread,
                                 client_command::CreateTeam, client_command::SendUserMessage, client_command::StopTurn,
                                 client_command::RespondPermission, client_command::Refresh>;

namespace client_command {
// Reads one command; refusals carry the reader's texts.
bool read_json(json::Reader& r, json::Value& v, CoreCommand& out);
}  // namespace client_command

namespace core_event {

struct Snapshot {
  WorkspaceSnapshot snapshot;
};
struct AgentCreated {
  AgentRecord agent;
};
struct ThreadCreated {
  ThreadRecord thread;
};
struct MessageAppended {
  MessageRecord message;
};
struct TurnStarted {
  TurnRecord turn;
};
struct TurnDelta {
  TurnId turn_id;
  std::string text;
};
struct TurnThought {
  ThreadId thread_id;
  TurnId turn_id;
  AgentId agent_id;
  std::uint32_t section = 0;
  std::string text;
};
struct TurnActivity {
  ThreadId thread_id;
  TurnId turn_id;
  std::uint64_t quiet_for_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::string message;
};
struct TurnTerminal {
  TurnRecord turn;
};
struct PermissionRequested {
  PermissionRecord permission;
};
struct PermissionResolved {
  PermissionId permission_id;
  PermissionDecision decision = PermissionDecision::deny;
};
struct Error {
  std::optional<ThreadId> thread_id;  // null when the failure concerns no thread
  std::string message;
};

}  // namespace core_event

using CoreEvent = std::variant<core_event::Snapshot, core_event::AgentCreated, core_event::ThreadCreated,
                               core_event::MessageAppended, core_event::TurnStarted, core_event::TurnDelta,
                               core_event::TurnThought, core_event::TurnActivity, core_event::TurnTerminal,
                               core_event::PermissionRequested, core_event::PermissionResolved, core_event::Error>;

namespace core_event {
// The event's "type" value.
std::string_view type_name(const CoreEvent& e);
void write_json(json::Writer& w, const CoreEvent& e);
}  // namespace core_event

}  // namespace jov::core
