// The frame's own bodies: the command envelope a client posts, and the
// snapshot, health and storage answers.
//
// `CommandEnvelope` is read only: {"v","user_id","command"}, all three
// required, the array form needing all three ("struct CommandEnvelope with 3
// elements"); "command" is a `CoreCommand` and its refusals carry the path
// below "command". Any version number is read; the command route refuses one
// other than `kWireVersion` with `unsupported_version`.
//
// The answers are written only, compact, keys in declaration order with "v"
// first:
//   SnapshotResponse {"v","seq","server_id","snapshot","viewer_state"}
//   HealthResponse   {"v","server_id","display_name","auth_required","build"}
//                    ("build" left out when unset)
//   BuildInfo        {"version","rev","channel"} (nested; "rev" and "channel"
//                    left out when unset)
//   StorageResponse  {"v","measured_at_ms","agents","teams"}
//   AgentStorage     {"agent_id","bytes","complete"} (nested)
//   TeamStorage      {"thread_id","bytes","complete"} (nested)
// A record's "v" starts as `kWireVersion`; nothing else changes it.
//
// Plain values: safe to copy and move between threads. Reading fails only
// with the reader's texts. Writing a snapshot fails only when an agent's
// working directory is not valid UTF-8 (write it with `json::try_to_text`);
// the other answers cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/read_state.h"
#include "core/snapshot.h"
#include "json/read.h"
#include "json/write.h"
#include "proto/ids.h"
#include "proto/version.h"

namespace jov::proto::wire {

// The body of POST /api/command.
struct CommandEnvelope {
  std::uint32_t v = 0;
  ids::UserId user_id;  // may be empty; the route decides who acts
  core::CoreCommand command;

  // Whether the route may act on it (the version is `kWireVersion`).
  bool supported() const { return v == kWireVersion; }
};

bool read_json(json::Reader& r, json::Value& v, CommandEnvelope& out);

// The body of GET /api/snapshot.
struct SnapshotResponse {
  std::uint32_t v = kWireVersion;
  std::uint64_t seq = 0;  // the hub's sequence number read before the snapshot
  ids::ServerId server_id;
  core::WorkspaceSnapshot snapshot;
  std::vector<core::ViewerThreadState> viewer_state;  // the requesting user's

  // The same response with `viewer_state` replaced by `states`.
  SnapshotResponse with_viewer_state(std::vector<core::ViewerThreadState> states) &&;
  SnapshotResponse with_viewer_state(std::vector<core::ViewerThreadState> states) const&;
};

void write_json(json::Writer& w, const SnapshotResponse& x);

struct BuildInfo {
  std::string version;
  std::optional<std::string> rev;
  std::optional<std::string> channel;
};

void write_json(json::Writer& w, const BuildInfo& x);

// The body of GET /api/health.
struct HealthResponse {
  std::uint32_t v = kWireVersion;
  ids::ServerId server_id;
  std::string display_name;
  bool auth_required = false;
  std::optional<BuildInfo> build;
};

void write_json(json::Writer& w, const HealthResponse& x);

struct AgentStorage {
  core::AgentId agent_id;
  std::uint64_t bytes = 0;  // counted in the agent's workspace
  bool complete = true;     // false when the count is known to be short
};

struct TeamStorage {
  core::ThreadId thread_id;
  std::uint64_t bytes = 0;  // counted in the team's directory
  bool complete = true;
};

void write_json(json::Writer& w, const AgentStorage& x);
void write_json(json::Writer& w, const TeamStorage& x);

// The body of GET /api/storage.
struct StorageResponse {
  std::uint32_t v = kWireVersion;
  std::uint64_t measured_at_ms = 0;
  std::vector<AgentStorage> agents;
  std::vector<TeamStorage> teams;

  // The lists as given, measured now (the wall clock at the call).
  static StorageResponse create(std::vector<AgentStorage> agents, std::vector<TeamStorage> teams);
};

void write_json(json::Writer& w, const StorageResponse& x);

}  // namespace jov::proto::wire
