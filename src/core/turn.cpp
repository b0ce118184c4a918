/*
 * Gives turn states, permission statuses and permission decisions their JSON names, declares
 * write-only tables for turn and permission records, and decides which turn states are live. For
 * each enum, the reader and the writer share one name table, so a name that is written reads back
 * as the same value. Each record has a full-object writer and a fields-only writer over one table.
 */
#include "core/turn.h"

#include "json/shape.h"

namespace jov::core {

namespace {

// Names pair with TurnState values by position; six names, so six states.
constexpr std::string_view kTurnStateNames[] = {"running", "waiting_permission", "completed",
                                                "failed",  "cancelled",          "interrupted"};
constexpr std::string_view kPermissionStatusNames[] = {"pending", "allowed", "denied"};
// Decisions and statuses are separate tables: a decision of "allow_once" is a different word from
// the status "allowed".
constexpr std::string_view kPermissionDecisionNames[] = {"allow_once", "deny"};

// Both records are written, never read: the store rebuilds them from its
// columns.
constexpr json::Field<TurnRecord> kTurnRecordFields[] = {
    json::written<&TurnRecord::id>("id"),
    json::written<&TurnRecord::thread_id>("thread_id"),
    json::written<&TurnRecord::agent_id>("agent_id"),
    json::written<&TurnRecord::state>("state"),
    json::written<&TurnRecord::started_at_ms>("started_at_ms"),
    json::written<&TurnRecord::ended_at_ms>("ended_at_ms"),
};
// The state is written through the TurnState name table, so a running turn shows "running".
constexpr json::Shape<TurnRecord> kTurnRecord{"struct TurnRecord", kTurnRecordFields};

constexpr json::Field<PermissionRecord> kPermissionRecordFields[] = {
    json::written<&PermissionRecord::id>("id"),
    json::written<&PermissionRecord::turn_id>("turn_id"),
    json::written<&PermissionRecord::thread_id>("thread_id"),
    json::written<&PermissionRecord::title>("title"),
    json::written<&PermissionRecord::status>("status"),
};
// The status is written by name, for example "pending".
constexpr json::Shape<PermissionRecord> kPermissionRecord{"struct PermissionRecord", kPermissionRecordFields};

}  // namespace

// Live means running, or paused while awaiting a permission answer; the other four states are not
// live.
bool is_live(TurnState s) { return s == TurnState::running || s == TurnState::waiting_permission; }

bool read_json(json::Reader& r, json::Value& v, TurnState& out) { return json::read_enum(r, v, out, kTurnStateNames); }
void write_json(json::Writer& w, TurnState s) { json::write_enum(w, s, kTurnStateNames); }

bool read_json(json::Reader& r, json::Value& v, PermissionStatus& out) {
  return json::read_enum(r, v, out, kPermissionStatusNames);
}
void write_json(json::Writer& w, PermissionStatus s) { json::write_enum(w, s, kPermissionStatusNames); }

bool read_json(json::Reader& r, json::Value& v, PermissionDecision& out) {
  return json::read_enum(r, v, out, kPermissionDecisionNames);
}
void write_json(json::Writer& w, PermissionDecision d) { json::write_enum(w, d, kPermissionDecisionNames); }

// Shares kTurnRecord with the full writer below, so both emit the same keys in the same order.
void write_json_fields(json::Writer& w, const TurnRecord& x) { json::write_fields(w, x, kTurnRecord); }
void write_json(json::Writer& w, const TurnRecord& x) { json::write_record(w, x, kTurnRecord); }

void write_json_fields(json::Writer& w, const PermissionRecord& x) { json::write_fields(w, x, kPermissionRecord); }
void write_json(json::Writer& w, const PermissionRecord& x) { json::write_record(w, x, kPermissionRecord); }

}  // namespace jov::core
