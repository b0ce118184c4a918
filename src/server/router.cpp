#include "server/routes.h"

#include "server/auth_middleware.h"
#include "server/auth_routes.h"
#include "server/events.h"
#include "server/local_guard.h"
#include "server/auth/policy.h"
#include "server/resources/routes.h"

namespace jov::server::app {
namespace {

using Route = boost::asio::awaitable<http::Response> (*)(SharedState, const http::Request&);

http::Handler bind(SharedState state, Route route) {
  return [state, route](const http::Request& req) { return route(state, req); };
}

}  // namespace

base::Result<http::Router> router(SharedState state) {
  http::Routes routes;
  routes.get("/api/health", bind(state, health));

  // Routes whose bodies are small by nature take a small limit.
  http::Routes small;
  small.post("/api/auth/pair", bind(state, pair));
  http::Routes stream;
  stream.get("/api/events", bind(state, events));
  stream.head_check(stream_auth(state));
  small.merge(std::move(stream));
  http::Routes rotation;
  rotation.post("/api/local/pairing-code", bind(state, rotate_code_local));
  rotation.head_check(local_admin(state));
  small.merge(std::move(rotation));
  small.body_limit(kSmallBodyLimit);
  routes.merge(std::move(small));

  http::Routes protected_routes;
  protected_routes.merge(resources::team_routes(state));
  protected_routes.merge(resources::thread_routes(state));
  protected_routes.merge(resources::agent_routes(state));
  protected_routes.merge(resources::folder_routes(state));
  protected_routes.merge(resources::provider_routes(state));
  protected_routes.merge(resources::attachment_routes(state));
  protected_routes.merge(resources::read_state_routes(state));
  protected_routes.merge(resources::thought_storage_routes(state));
  protected_routes.get("/api/snapshot", bind(state, snapshot));
  protected_routes.post("/api/command", bind(state, command));
  protected_routes.get("/api/auth/whoami", bind(state, whoami));
  protected_routes.post("/api/auth/stream-ticket", bind(state, stream_ticket));
  protected_routes.post("/api/auth/logout", bind(state, logout));
  protected_routes.get("/api/sessions", bind(state, list_sessions));
  protected_routes.head_check(require_auth(state));
  routes.merge(std::move(protected_routes));

  routes.head_check(local_guard(state));
  return http::Router::build(std::move(routes), guarded(state, bind(state, not_found)), policy::cors_policy());
}

}  // namespace jov::server::app
