/*
 * Each check looks only at whether a reference names a server. If it does, the check returns
 * CoreError::remote_unsupported with a text built from that reference. ensure_local_delegation
 * chains four checks and passes on the first failure unchanged.
 */
#include "core/rules/remote.h"

#include <fmt/format.h>

namespace jov::core {

std::expected<void, CoreError> ensure_local_agent(const AgentRef& agent) {
  if (agent.server) return std::unexpected(CoreError::remote_unsupported(agent.qualified()));
  return {};
}

std::expected<void, CoreError> ensure_local_origin(const Origin& origin) {
  // Unlike the agent and requester checks, the text here is the server id alone, through its
  // str().
  if (origin.server) return std::unexpected(CoreError::remote_unsupported(origin.server->str()));
  return {};
}

std::expected<void, CoreError> ensure_local_requester(const Requester& requester) {
  if (requester.server()) return std::unexpected(CoreError::remote_unsupported(requester.qualified()));
  return {};
}

std::expected<void, CoreError> ensure_local_destination(const DestinationRef& destination) {
  if (destination.server) {
    // For example, thread "t1" on server "s2" gives the text "t1 on s2".
    return std::unexpected(
        CoreError::remote_unsupported(fmt::format("{} on {}", destination.thread_id, *destination.server)));
  }
  return {};
}

std::expected<void, CoreError> ensure_local_delegation(const std::optional<Origin>& origin,
                                                       const std::optional<Requester>& requester,
                                                       const Assignee& assignee) {
  // An absent origin or requester is skipped. The assignee's agent and destination are always
  // checked, and the destination's result is returned as the final answer.
  if (origin) {
    if (auto ok = ensure_local_origin(*origin); !ok) return ok;
  }
  if (requester) {
    if (auto ok = ensure_local_requester(*requester); !ok) return ok;
  }
  if (auto ok = ensure_local_agent(assignee.agent); !ok) return ok;
  return ensure_local_destination(assignee.destination);
}

}  // namespace jov::core
