/*
 * Answers the health route with a 200 JSON body describing this server, including build details
 * from buildinfo's compile-time constants, and the fallback route with a 404 API error body.
 */
#include "buildinfo/buildinfo.h"
#include "proto/wire.h"
#include "server/api_error.h"
#include "server/app_routes/routes.h"

namespace jov::server::app_routes {

boost::asio::awaitable<http::Response> health(app::SharedState state, const http::Request&) {
  proto::wire::HealthResponse body;
  body.server_id = state->server_id;
  body.display_name = state->display_name;
  body.auth_required = state->auth_required;
  // Copies the build constants into owned strings so the body holds them as its own text.
  body.build = proto::wire::BuildInfo{std::string(buildinfo::kVersion), std::string(buildinfo::kRevision),
                                      std::string(buildinfo::kChannel)};
  co_return http::Response::json(http::Status::ok, json::to_text(body));
}

boost::asio::awaitable<http::Response> not_found(app::SharedState, const http::Request&) {
  co_return ApiErrorResponse::make(http::Status::not_found, "not_found", "no such route").to_response();
}

}  // namespace jov::server::app_routes
