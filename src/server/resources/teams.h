// The team routes: list, create, read, rename or reorder, delete teams and
// add and remove their members; the route group also carries the
// team-message and hold routes (team_messages.cpp) and the delegation routes
// (delegations.cpp).
//
// A team is a thread of kind "team". The reading routes answer from the
// store and the team-state table; creation hands `CreateTeam` to the core
// queue and waits until the new team shows in the store; deletion uses the
// thread-deletion routine (threads.h); the other changes are acknowledged
// once queued.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/thread.h"
#include "http/message.h"
#include "server/app/app_state.h"
#include "server/resources/conventions.h"

namespace jov::server::resources {

// The stored thread with this id, which must be a team: 404 "not_found" "no
// such team", 400 "not_a_team" "thread is not a team", 500 on a failed read.
Outcome<core::ThreadRecord> team_for(const app::AppState& state, const core::ThreadId& id);

// The title a created team is stored with: trimmed, "Team" when blank.
std::string normalized_title(std::string_view title);
// The ids in order, each at its first occurrence (exact text).
std::vector<core::AgentId> dedupe_agents(const std::vector<core::AgentId>& ids);

// POST /api/teams/{id}/messages and POST /api/teams/{id}/hold.
boost::asio::awaitable<http::Response> post_message(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> set_hold(app::SharedState state, const http::Request& req);

// GET and POST /api/delegations, GET /api/delegations/{id}, POST
// /api/delegations/{id}/cancel.
boost::asio::awaitable<http::Response> list_delegations(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> create_delegation(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> get_delegation(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> cancel_delegation(app::SharedState state, const http::Request& req);

}  // namespace jov::server::resources
