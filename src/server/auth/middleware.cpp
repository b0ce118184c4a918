/*
 * Attaches the authenticated caller to every protected request before its body is read. Requests
 * that are not OPTIONS and fail authentication get 401 built from the failure.
 */
#include "server/auth/middleware.h"

#include "server/requests/caller.h"

namespace jov::server::auth {

http::HeadCheck require_auth(app::SharedState state) {
  return [state](http::Request& req) -> std::optional<http::Response> {
    if (req.method() == http::Verb::options) return std::nullopt;
    if (!state->auth_required) {
      req.vouch();
      return std::nullopt;
    }
    auto caller = state->auth->authenticate(req.headers(), std::nullopt);
    if (!caller) return requests::auth_error(caller.error()).to_response();
    // The Principal is attached before vouching, so the route reads it back with
    // requests::principal_of.
    req.set_extension(std::move(*caller));
    req.vouch();
    return std::nullopt;
  };
}

}  // namespace jov::server::auth
