#include "server/auth_middleware.h"

namespace jov::server::app {
namespace {

// Coroutines take their state by value: a lambda's captures would live in
// the closure, not in the coroutine frame.
boost::asio::awaitable<http::Response> authenticate_then_next(SharedState state, http::Request& req, http::Next next) {
  if (req.method() != http::Verb::options && state->auth_required) {
    auto caller = state->auth->authenticate(req.headers(), std::nullopt);
    if (!caller) co_return auth_error(caller.error()).to_response();
    req.set_extension(std::move(*caller));
  }
  co_return co_await next(req);
}

}  // namespace

ApiErrorResponse auth_error(const auth::AuthError& error) {
  return ApiErrorResponse::make(http::Status::unauthorized, error.code(), error.message());
}

const auth::Principal* principal_of(const http::Request& req) { return req.extension<auth::Principal>(); }

http::Middleware require_auth(SharedState state) {
  return [state](http::Request& req, http::Next next) { return authenticate_then_next(state, req, next); };
}

}  // namespace jov::server::app
