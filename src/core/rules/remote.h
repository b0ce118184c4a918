// Checks that refuse references to other servers.
//
// This server serves only itself: a reference whose server is set is
// refused, whatever the server's text (the empty text and this server's own
// id included; the checks know no server id to compare with). Each check
// looks only at the server and fails with `CoreError::remote_unsupported`
// carrying a fixed text built from the values unchanged; the error then
// displays as "remote target unsupported: {text}".
//
// For a delegation request the callers run them in this order and stop at
// the first failure: origin (when present), requester (when present),
// assignee agent, assignee destination.
//
// Pure functions: no state, safe from any thread.
#pragma once

#include <expected>
#include <optional>

#include "core/error.h"
#include "core/origin.h"
#include "core/refs.h"

namespace jov::core {

// Text: "@{agent}@{server}", the reference's qualified form.
std::expected<void, CoreError> ensure_local_agent(const AgentRef& agent);
// Text: the server id alone.
std::expected<void, CoreError> ensure_local_origin(const Origin& origin);
// Text: the requester's qualified form; a bot's thread plays no part.
std::expected<void, CoreError> ensure_local_requester(const Requester& requester);
// Text: "{thread_id} on {server}".
std::expected<void, CoreError> ensure_local_destination(const DestinationRef& destination);

// The four checks of a delegation request in their order: the origin and
// the requester when present, then the assignee's agent and destination.
// The first failure decides.
std::expected<void, CoreError> ensure_local_delegation(const std::optional<Origin>& origin,
                                                       const std::optional<Requester>& requester,
                                                       const Assignee& assignee);

}  // namespace jov::core
