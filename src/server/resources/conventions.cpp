/*
 * Implements the non-template route helpers. A bound route keeps its own copy of the shared state,
 * and each request calls the route with that copy. The acting user comes from the request's
 * principal when there is one, and otherwise from the state's rules. Both command kinds go through
 * the same queue_command, so they share one queue.
 */
#include "server/resources/conventions.h"

#include "server/requests/caller.h"

namespace jov::server::resources {

http::Handler bind(app::SharedState state, Route route) {
  // `state` is moved into the lambda, so each handler holds the state for as long as the handler
  // itself lives.
  return [state = std::move(state), route](const http::Request& req) { return route(state, req); };
}

core::Store& reader(const app::AppState& state) { return *state.store; }

Outcome<proto::ids::UserId> acting_user(const app::AppState& state, const http::Request& req) {
  // A principal wins even when authentication is not required; the local user is used only when
  // the request has no principal and auth is optional.
  if (const auth::Principal* caller = requests::principal_of(req)) return proto::ids::UserId(caller->user_id);
  if (state.auth_required) {
    return std::unexpected(requests::auth_error(auth::AuthError{auth::AuthError::Kind::unauthenticated, {}}));
  }
  return state.local_user;
}

// The server part is left empty, so the command carries only the user.
core::UserRef actor(const proto::ids::UserId& user) { return core::UserRef{std::nullopt, user}; }

std::expected<std::string, http::Response> path_text(const http::Request& req, std::string_view name) {
  auto text = http::path_param(req, name);
  if (!text) return std::unexpected(http::text_error(text.error()));
  return std::move(*text);
}

boost::asio::awaitable<Outcome<void>> send_cross(const app::AppState& state, core::CrossBotCommand command) {
  return requests::queue_command(state, std::move(command));
}

boost::asio::awaitable<Outcome<void>> send_core(const app::AppState& state, core::CoreCommand command) {
  return requests::queue_command(state, std::move(command));
}

proto::cross_bot::CrossBotAck ack(proto::ids::UserId user, std::optional<core::ThreadId> thread,
                                  std::optional<core::DelegationId> delegation,
                                  std::vector<core::TeamMemberRecord> members) {
  proto::cross_bot::CrossBotAck out;
  out.user_id = std::move(user);
  out.thread_id = std::move(thread);
  out.delegation_id = std::move(delegation);
  out.members = std::move(members);
  return out;
}

}  // namespace jov::server::resources
