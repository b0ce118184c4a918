// The answer of the read-state routes: one user's read and snooze state of
// the threads a route reports.
//
// Written only, compact: {"v","user_id","states","agent_id"}, "agent_id" left
// out when unset. "v" starts as `kWireVersion`.
//
// A plain value: safe to copy and move between threads. Writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/read_state.h"
#include "json/write.h"
#include "proto/ids.h"
#include "proto/version.h"

namespace jov::proto::read_state {

struct ViewerStateResponse {
  std::uint32_t v = kWireVersion;
  ids::UserId user_id;
  std::vector<core::ViewerThreadState> states;
  std::optional<core::AgentId> agent_id;
};

void write_json(json::Writer& w, const ViewerStateResponse& x);

}  // namespace jov::proto::read_state
