// The delegation routes: list and read the stored delegations, ask for a new
// one and cancel one. The changing routes answer once the command is queued;
// admission, progress and cancellation are the coordinator's and show as
// "delegation_updated" (or an "error") on the event stream.
#include <algorithm>
#include <utility>

#include "core/cross_bot_command.h"
#include "core/rules/remote.h"
#include "proto/message_requests.h"
#include "server/resources/teams.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace delegations_impl {
namespace {

using proto::cross_bot::CrossBotAck;

// Every part of the request must name this server: the origin, the
// requester, the assignee's agent and its destination, checked in that
// order; 400 "remote_unsupported" with the first failure's text.
Outcome<void> refuse_remote(const proto::cross_bot::DelegateRequest& body) {
  auto local = core::ensure_local_delegation(body.origin, body.requester, body.assignee);
  if (local) return {};
  return std::unexpected(ApiErrorResponse::bad_request("remote_unsupported", local.error().to_string()));
}

Outcome<proto::cross_bot::DelegationListResponse> list(const app::AppState& state, const http::Request& req) {
  if (auto user = acting_user(state, req); !user) return std::unexpected(user.error());
  auto delegations = stored(reader(state).load_delegations());
  if (!delegations) return std::unexpected(delegations.error());
  std::stable_sort(delegations->begin(), delegations->end(), [](const core::Delegation& a, const core::Delegation& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  proto::cross_bot::DelegationListResponse out;
  out.delegations = std::move(*delegations);
  return out;
}

Outcome<proto::cross_bot::DelegationResponse> get(const app::AppState& state, const http::Request& req,
                                                  const core::DelegationId& id) {
  if (auto user = acting_user(state, req); !user) return std::unexpected(user.error());
  auto found = stored(reader(state).load_delegation(id));
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    return std::unexpected(ApiErrorResponse::make(http::Status::not_found, "not_found", "no such delegation"));
  }
  proto::cross_bot::DelegationResponse out;
  out.delegation = std::move(**found);
  return out;
}

Outcome<Change<CrossBotAck>> create(const app::AppState& state, const http::Request& req) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto body = requests::parse_json<proto::cross_bot::DelegateRequest>(req);
  if (!body) return std::unexpected(body.error());
  if (auto local = refuse_remote(*body); !local) return std::unexpected(local.error());
  // Only the assignee is looked up; the parent, the requester, the
  // destination and the tree's limits are the delegation ledger's.
  const core::AgentId& assignee = body->assignee.agent.agent;
  auto agent = stored(reader(state).load_agent(assignee));
  if (!agent) return std::unexpected(agent.error());
  if (!*agent)
    return std::unexpected(ApiErrorResponse::bad_request("unknown_agent", "unknown agent " + assignee.str()));

  core::DelegationId id = body->id ? std::move(*body->id) : core::DelegationId::generate();
  core::cross_bot::Delegate command{
      .id = id,
      .parent_id = std::move(body->parent_id),
      .origin = std::move(body->origin),
      .requester = std::move(body->requester),
      .assignee = std::move(body->assignee),
      .mode = body->mode,
      .reply = body->reply,
      .brief = std::move(body->brief),
      .done_when = std::move(body->done_when),
      .actor = actor(*user),
  };
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)),
                             ack(std::move(*user), std::nullopt, std::move(id))};
}

Outcome<Change<CrossBotAck>> cancel(const app::AppState& state, const http::Request& req, core::DelegationId id) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  // Neither looked up nor checked: an unknown or finished delegation is the
  // ledger's to refuse.
  core::cross_bot::CancelDelegation command{id, "cancelled via API", actor(*user)};
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)),
                             ack(std::move(*user), std::nullopt, std::move(id))};
}

}  // namespace
}  // namespace delegations_impl

asio::awaitable<http::Response> list_delegations(app::SharedState state, const http::Request& req) {
  using namespace delegations_impl;
  co_return reply(list(*state, req));
}

asio::awaitable<http::Response> get_delegation(app::SharedState state, const http::Request& req) {
  using namespace delegations_impl;
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  co_return reply(get(*state, req, core::DelegationId(std::move(*path))));
}

asio::awaitable<http::Response> create_delegation(app::SharedState state, const http::Request& req) {
  using namespace delegations_impl;
  co_return co_await queue_and_reply(*state, create(*state, req));
}

asio::awaitable<http::Response> cancel_delegation(app::SharedState state, const http::Request& req) {
  using namespace delegations_impl;
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  co_return co_await queue_and_reply(*state, cancel(*state, req, core::DelegationId(std::move(*path))));
}

}  // namespace jov::server::resources
