/*
 * Builds the check that runs on each request head. It skips OPTIONS requests and runs only when
 * auth is required; then it authenticates through state->auth and stores the resulting Principal
 * on the request for principal_of. An AuthError becomes a 401 API error response.
 */
#include "server/auth_middleware.h"

namespace jov::server::app {

ApiErrorResponse auth_error(const auth::AuthError& error) {
  return ApiErrorResponse::make(http::Status::unauthorized, error.code(), error.message());
}

const auth::Principal* principal_of(const http::Request& req) { return req.extension<auth::Principal>(); }

http::HeadCheck require_auth(SharedState state) {
  return [state](http::Request& req) -> std::optional<http::Response> {
    if (req.method() == http::Verb::options || !state->auth_required) return std::nullopt;
    auto caller = state->auth->authenticate(req.headers(), std::nullopt);
    if (!caller) return auth_error(caller.error()).to_response();
    req.set_extension(std::move(*caller));
    return std::nullopt;
  };
}

}  // namespace jov::server::app
