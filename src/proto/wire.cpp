/*
 * Gives the frame's bodies their field tables and routes each read_json and write_json to
 * json::read_record or json::write_record over them. The command envelope is the only table that
 * is read, and its command entry is built by hand so that a local adapter can read the nested
 * CoreCommand. The snapshot response also has a streamed writer. It walks the same table and hands
 * the snapshot value to a caller's callback, which is why a static_assert pins every snapshot key
 * to Emit::always. StorageResponse::create stamps the version and the current wall-clock time.
 */
#include "proto/wire.h"

#include <algorithm>

#include "base/clock.h"
#include "json/shape.h"
#include "proto/snapshot_response.h"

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

// Responses are written, never read.
constexpr json::Field<SnapshotResponse> kSnapshotResponseFields[] = {
    json::written<&SnapshotResponse::v>("v"),
    json::written<&SnapshotResponse::seq>("seq"),
    json::written<&SnapshotResponse::server_id>("server_id"),
    json::written<&SnapshotResponse::snapshot>("snapshot"),
    json::written<&SnapshotResponse::viewer_state>("viewer_state"),
};
// Declaration order here is the key order of the written object, and the streamed writer below
// relies on one entry being named "snapshot".
constexpr json::Shape<SnapshotResponse> kSnapshotResponse{"struct SnapshotResponse", kSnapshotResponseFields};

constexpr json::Field<BuildInfo> kBuildInfoFields[] = {
    json::written<&BuildInfo::version>("version"),
    json::written<&BuildInfo::rev>("rev", json::Emit::omit_when_unset),
    json::written<&BuildInfo::channel>("channel", json::Emit::omit_when_unset),
};
// With rev and channel unset, a BuildInfo writes only its version key.
constexpr json::Shape<BuildInfo> kBuildInfo{"struct BuildInfo", kBuildInfoFields};

constexpr json::Field<HealthResponse> kHealthResponseFields[] = {
    json::written<&HealthResponse::v>("v"),
    json::written<&HealthResponse::server_id>("server_id"),
    json::written<&HealthResponse::display_name>("display_name"),
    json::written<&HealthResponse::auth_required>("auth_required"),
    json::written<&HealthResponse::build>("build", json::Emit::omit_when_unset),
};
constexpr json::Shape<HealthResponse> kHealthResponse{"struct HealthResponse", kHealthResponseFields};

constexpr json::Field<AgentStorage> kAgentStorageFields[] = {
    json::written<&AgentStorage::agent_id>("agent_id"),
    json::written<&AgentStorage::bytes>("bytes"),
    json::written<&AgentStorage::complete>("complete"),
};
constexpr json::Shape<AgentStorage> kAgentStorage{"struct AgentStorage", kAgentStorageFields};

constexpr json::Field<TeamStorage> kTeamStorageFields[] = {
    json::written<&TeamStorage::thread_id>("thread_id"),
    json::written<&TeamStorage::bytes>("bytes"),
    json::written<&TeamStorage::complete>("complete"),
};
constexpr json::Shape<TeamStorage> kTeamStorage{"struct TeamStorage", kTeamStorageFields};

constexpr json::Field<StorageResponse> kStorageResponseFields[] = {
    json::written<&StorageResponse::v>("v"),
    json::written<&StorageResponse::measured_at_ms>("measured_at_ms"),
    json::written<&StorageResponse::agents>("agents"),
    json::written<&StorageResponse::teams>("teams"),
};
constexpr json::Shape<StorageResponse> kStorageResponse{"struct StorageResponse", kStorageResponseFields};

}  // namespace

// The version is not compared while reading, so an envelope with a different v still reads
// successfully and is left for supported() to judge.
bool read_json(json::Reader& r, json::Value& v, CommandEnvelope& out) {
  return json::read_record(r, v, out, kCommandEnvelope);
}

// The rvalue overload moves the whole response, snapshot included, into the result, so a temporary
// is reused without copying the workspace.
SnapshotResponse SnapshotResponse::with_viewer_state(std::vector<core::ViewerThreadState> states) && {
  viewer_state = std::move(states);
  return std::move(*this);
}

// The const overload copies the whole response, snapshot included, before replacing viewer_state,
// leaving the original unchanged.
SnapshotResponse SnapshotResponse::with_viewer_state(std::vector<core::ViewerThreadState> states) const& {
  SnapshotResponse copy = *this;
  copy.viewer_state = std::move(states);
  return copy;
}

void write_json(json::Writer& w, const SnapshotResponse& x) { json::write_record(w, x, kSnapshotResponse); }

// Every key of the response is always written, so the streamed form below
// is the table's own walk with one value written differently.
static_assert(std::ranges::all_of(kSnapshotResponseFields,
                                  [](const auto& f) { return f.emit == json::Emit::always; }));

bool write_json_streamed(json::Writer& w, const SnapshotResponse& x,
                         const std::function<bool(json::Writer&)>& write_snapshot) {
  // The object is opened here, so an early false return leaves it unclosed in the writer.
  w.begin_object();
  for (const json::Field<SnapshotResponse>& f : kSnapshotResponseFields) {
    w.key(f.name);
    // Matching by name rather than by position keeps the special case right if the table is
    // reordered; the key is already written, so the callback must write exactly one value.
    if (f.name == "snapshot") {
      // Returning here skips the remaining keys, such as viewer_state, and the closing brace.
      if (!write_snapshot(w)) return false;
    } else {
      // Every other field uses the table's own writer, so its bytes equal what write_json
      // produces.
      f.write(w, x);
    }
  }
  w.end_object();
  return true;
}

void write_json(json::Writer& w, const BuildInfo& x) { json::write_record(w, x, kBuildInfo); }

void write_json(json::Writer& w, const HealthResponse& x) { json::write_record(w, x, kHealthResponse); }

void write_json(json::Writer& w, const AgentStorage& x) { json::write_record(w, x, kAgentStorage); }

void write_json(json::Writer& w, const TeamStorage& x) { json::write_record(w, x, kTeamStorage); }

// The time is read once through base::now_ms, and the version is always kWireVersion; the lists
// are written in the order given.
StorageResponse StorageResponse::create(std::vector<AgentStorage> agents, std::vector<TeamStorage> teams) {
  return StorageResponse{kWireVersion, base::now_ms(), std::move(agents), std::move(teams)};
}

void write_json(json::Writer& w, const StorageResponse& x) { json::write_record(w, x, kStorageResponse); }

}  // namespace jov::proto::wire
