// The agent's calls into the session: session/update notifications and
// session/request_permission requests.
//
// Updates of the session's own id during a turn count as activity for the
// watchdog; reply text becomes TextDelta, reasoning text ThoughtDelta in
// numbered sections (reply text closes a section), everything else is
// activity only. Updates for another session id, or while no turn runs, are
// dropped.
//
// A permission request during a turn is registered in Shared, put to the
// person as a PermissionRequest event by a waiter task (in the session's
// group), and answered when the person decides or the turn ends (then
// "cancelled"). Every path answers the agent exactly once: only the party
// that removes the entry from Shared sends on its reply channel.
//
// Both handlers run on the protocol layer's serving task and never hold a
// lock across a wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "providers/acp/messages.h"
#include "providers/acp/rpc.h"
#include "providers/acp/shared.h"

namespace jov::providers::acp {

boost::asio::awaitable<void> on_session_update(std::shared_ptr<Shared> shared, json::Value params);

boost::asio::awaitable<void> on_permission_request(std::shared_ptr<Shared> shared, json::Value params,
                                                   Responder responder);

// Approve: the first allow_once, else the first allow_always. Deny: the first
// reject_once, else the first reject_always. None fits: nullopt.
std::optional<std::string> choose_permission_option(const std::vector<PermissionOption>& options, bool reject);

// Registers both handlers on the connection.
void register_agent_callbacks(RpcConnection& connection, const std::shared_ptr<Shared>& shared);

}  // namespace jov::providers::acp
