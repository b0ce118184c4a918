/*
 * Assembles the HTTP router from route groups, each with its own head checks and body limits.
 * Health and the event stream are public, and the stream carries its own auth check. Pairing and
 * local code rotation form a small-body group, and rotation also requires local_admin. Resource,
 * attachment, snapshot, command and session routes sit behind require_auth. The local guard covers
 * the whole table, the 404 fallback goes through auth::guarded, and cors_policy is applied at
 * build.
 */
#include "server/router.h"

#include <algorithm>

#include "server/app_routes/event_stream.h"
#include "server/app_routes/routes.h"
#include "server/attachments/routes.h"
#include "server/auth/local_guard.h"
#include "server/auth/middleware.h"
#include "server/auth/routes.h"
#include "server/auth/state/network_policy.h"
#include "server/resources/routes.h"

namespace jov::server {
namespace {

using Route = boost::asio::awaitable<http::Response> (*)(app::SharedState, const http::Request&);

// Captures the state and the plain function pointer by value, so the handler stays usable after
// router() returns.
http::Handler bind(app::SharedState state, Route route) {
  return [state, route](const http::Request& req) { return route(state, req); };
}

}  // namespace

std::size_t largest_body_limit() {
  // The largest of the three limits, which is the body budget that lets every route's request be
  // served.
  return std::max({http::kDefaultBodyLimit, kSmallBodyLimit, attachments::kAttachmentBodyLimit});
}

base::Result<http::Router> router(app::SharedState state) {
  http::Routes routes;
  routes.get("/api/health", bind(state, app_routes::health));
  http::Routes stream;
  stream.get("/api/events", bind(state, app_routes::events));
  // Attached to the stream group before merging, so this check concerns GET /api/events alone.
  stream.head_check(app_routes::stream_auth(state));
  routes.merge(std::move(stream));

  // Routes whose bodies are small by nature take a small limit.
  http::Routes small;
  small.post("/api/auth/pair", bind(state, auth::pair));
  http::Routes rotation;
  rotation.post("/api/local/pairing-code", bind(state, auth::rotate_code_local));
  rotation.head_check(auth::local_admin(state));
  small.merge(std::move(rotation));
  // Set after rotation is merged in, so pairing and rotation both take kSmallBodyLimit.
  small.body_limit(kSmallBodyLimit);
  routes.merge(std::move(small));

  http::Routes protected_routes;
  protected_routes.merge(resources::team_routes(state));
  protected_routes.merge(resources::thread_routes(state));
  protected_routes.merge(resources::agent_routes(state));
  protected_routes.merge(resources::folder_routes(state));
  protected_routes.merge(resources::provider_routes(state));
  protected_routes.merge(attachments::routes(state));
  protected_routes.merge(resources::read_state_routes(state));
  protected_routes.merge(resources::thought_storage_routes(state));
  protected_routes.get("/api/snapshot", bind(state, app_routes::snapshot));
  protected_routes.post("/api/command", bind(state, app_routes::command));
  protected_routes.get("/api/auth/whoami", bind(state, auth::whoami));
  protected_routes.post("/api/auth/stream-ticket", bind(state, auth::stream_ticket));
  protected_routes.post("/api/auth/logout", bind(state, auth::logout));
  protected_routes.get("/api/sessions", bind(state, auth::list_sessions));
  // Added only to the protected group, so health, the stream and pairing stay reachable without
  // credentials.
  protected_routes.head_check(auth::require_auth(state));
  routes.merge(std::move(protected_routes));

  // Added last on the full table, so it covers every route merged above.
  routes.head_check(auth::local_guard(state));
  // The fallback is wrapped in auth::guarded, so unknown paths pass a guard before answering 404.
  // build fails only on a route table mistake.
  return http::Router::build(std::move(routes), auth::guarded(state, bind(state, app_routes::not_found)), auth::cors_policy());
}

}  // namespace jov::server
