// Turns and permission requests of the workspace.
//
// A turn is one run of an agent answering in a thread; while it runs the
// agent may ask permission for an action, which a person allows once or
// denies.
//
// JSON: the records are written as compact objects with their fields in
// declaration order, an unset optional as null, and never read (the store
// rebuilds them from its columns). The enumerations are bare strings and are
// also read: `TurnState` and `PermissionStatus` from the store's columns,
// `PermissionDecision` from client commands.
//
// Plain values: they own their texts and are safe to copy and move between
// threads. Nothing here fails except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ids.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

// running and waiting_permission are live; the others end a turn.
enum class TurnState { running, waiting_permission, completed, failed, cancelled, interrupted };

bool is_live(TurnState s);

bool read_json(json::Reader& r, json::Value& v, TurnState& out);
void write_json(json::Writer& w, TurnState s);

enum class PermissionStatus { pending, allowed, denied };

bool read_json(json::Reader& r, json::Value& v, PermissionStatus& out);
void write_json(json::Writer& w, PermissionStatus s);

// A person's answer to a pending permission request.
enum class PermissionDecision { allow_once, deny };

bool read_json(json::Reader& r, json::Value& v, PermissionDecision& out);
void write_json(json::Writer& w, PermissionDecision d);

struct TurnRecord {
  TurnId id;
  ThreadId thread_id;
  AgentId agent_id;
  TurnState state = TurnState::running;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> ended_at_ms;  // unset while the turn is live

  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};

struct PermissionRecord {
  PermissionId id;
  TurnId turn_id;
  ThreadId thread_id;
  std::string title;  // what the agent asks to do, as shown to the person
  PermissionStatus status = PermissionStatus::pending;

  friend bool operator==(const PermissionRecord&, const PermissionRecord&) = default;
};

// write_json writes the record as an object; write_json_fields writes its
// keys and values without the braces, for a record that stands flattened
// after an event's tag.
void write_json(json::Writer& w, const TurnRecord& x);
void write_json_fields(json::Writer& w, const TurnRecord& x);
void write_json(json::Writer& w, const PermissionRecord& x);
void write_json_fields(json::Writer& w, const PermissionRecord& x);

}  // namespace jov::core
