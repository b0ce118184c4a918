#include "proto/wire.h"

#include "base/clock.h"
#include "json/shape.h"
#include "proto/emit.h"

namespace jov::proto::wire {

namespace {

bool read_command(json::Reader& r, json::Value& v, CommandEnvelope& out) { return read_json(r, v, out.command); }

// Read only: a command has no JSON writer, and the envelope is never
// written, so the command's field has no write rule.
constexpr json::Field<CommandEnvelope> kCommandEnvelopeFields[] = {
    json::required<&CommandEnvelope::v>("v"),
    json::required<&CommandEnvelope::user_id>("user_id"),
    json::Field<CommandEnvelope>{"command", json::Need::required, false, json::Emit::always, &read_command, nullptr,
                                 nullptr},
};
constexpr json::Shape<CommandEnvelope> kCommandEnvelope{"struct CommandEnvelope", kCommandEnvelopeFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, CommandEnvelope& out) {
  return json::read_record(r, v, out, kCommandEnvelope);
}

SnapshotResponse SnapshotResponse::with_viewer_state(std::vector<core::ViewerThreadState> states) && {
  viewer_state = std::move(states);
  return std::move(*this);
}

SnapshotResponse SnapshotResponse::with_viewer_state(std::vector<core::ViewerThreadState> states) const& {
  SnapshotResponse copy = *this;
  copy.viewer_state = std::move(states);
  return copy;
}

void write_json(json::Writer& w, const SnapshotResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "seq", x.seq);
  emit::field(w, "server_id", x.server_id);
  emit::field(w, "snapshot", x.snapshot);
  emit::field(w, "viewer_state", x.viewer_state);
  w.end_object();
}

void write_json(json::Writer& w, const BuildInfo& x) {
  w.begin_object();
  emit::field(w, "version", x.version);
  emit::field_if_set(w, "rev", x.rev);
  emit::field_if_set(w, "channel", x.channel);
  w.end_object();
}

void write_json(json::Writer& w, const HealthResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "server_id", x.server_id);
  emit::field(w, "display_name", x.display_name);
  emit::field(w, "auth_required", x.auth_required);
  emit::field_if_set(w, "build", x.build);
  w.end_object();
}

void write_json(json::Writer& w, const AgentStorage& x) {
  w.begin_object();
  emit::field(w, "agent_id", x.agent_id);
  emit::field(w, "bytes", x.bytes);
  emit::field(w, "complete", x.complete);
  w.end_object();
}

void write_json(json::Writer& w, const TeamStorage& x) {
  w.begin_object();
  emit::field(w, "thread_id", x.thread_id);
  emit::field(w, "bytes", x.bytes);
  emit::field(w, "complete", x.complete);
  w.end_object();
}

StorageResponse StorageResponse::create(std::vector<AgentStorage> agents, std::vector<TeamStorage> teams) {
  return StorageResponse{kWireVersion, base::now_ms(), std::move(agents), std::move(teams)};
}

void write_json(json::Writer& w, const StorageResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "measured_at_ms", x.measured_at_ms);
  emit::field(w, "agents", x.agents);
  emit::field(w, "teams", x.teams);
  w.end_object();
}

}  // namespace jov::proto::wire
