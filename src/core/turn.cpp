#include "core/turn.h"

#include "json/shape.h"

namespace jov::core {

namespace {

constexpr std::string_view kTurnStateNames[] = {"running",   "waiting_permission", "completed",
                                                "failed",    "cancelled",          "interrupted"};
constexpr std::string_view kPermissionStatusNames[] = {"pending", "allowed", "denied"};
constexpr std::string_view kPermissionDecisionNames[] = {"allow_once", "deny"};

// `x` as an object: its write_json_fields between braces.
template <class T>
void write_object(json::Writer& w, const T& x) {
  w.begin_object();
  write_json_fields(w, x);
  w.end_object();
}

}  // namespace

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

void write_json_fields(json::Writer& w, const TurnRecord& x) {
  w.key("id");
  write_json(w, x.id);
  w.key("thread_id");
  write_json(w, x.thread_id);
  w.key("agent_id");
  write_json(w, x.agent_id);
  w.key("state");
  write_json(w, x.state);
  w.key("started_at_ms");
  json::write_json(w, x.started_at_ms);
  w.key("ended_at_ms");
  json::write_json(w, x.ended_at_ms);
}
void write_json(json::Writer& w, const TurnRecord& x) { write_object(w, x); }

void write_json_fields(json::Writer& w, const PermissionRecord& x) {
  w.key("id");
  write_json(w, x.id);
  w.key("turn_id");
  write_json(w, x.turn_id);
  w.key("thread_id");
  write_json(w, x.thread_id);
  w.key("title");
  w.string(x.title);
  w.key("status");
  write_json(w, x.status);
}
void write_json(json::Writer& w, const PermissionRecord& x) { write_object(w, x); }

}  // namespace jov::core
