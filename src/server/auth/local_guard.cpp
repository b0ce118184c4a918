/*
 * Keeps an unauthenticated daemon to its own machine's clients by refusing requests by their Host
 * and Origin headers. The refusal itself is decided only in local_refusal. Two wrappers apply it,
 * and both do nothing once authentication is required: local_guard is a head check that runs
 * before the body is read, and guarded wraps one handler, checking on each call. Host is checked
 * before Origin, so a request failing both gets "forbidden_host".
 */
#include "server/auth/local_guard.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/extract.h"
#include "server/auth/state/network_policy.h"

namespace jov::server::auth {

std::optional<ApiErrorResponse> local_refusal(const http::Request& req, std::string_view bind_host) {
  auto host = req.header(http::Field::host);
  if (!host) {
    return ApiErrorResponse::make(http::Status::forbidden, "forbidden_host", "request has no Host header");
  }
  if (!auth::is_local_host(*host, bind_host)) {
    return ApiErrorResponse::make(
        http::Status::forbidden, "forbidden_host",
        fmt::format("Host {} is not this machine; use localhost or {}", base::quoted(*host), bind_host));
  }
  const http::Verb m = req.method();
  // These methods skip the Origin check and pass on the Host check alone.
  if (m == http::Verb::get || m == http::Verb::head || m == http::Verb::options) return std::nullopt;
  auto origin = req.header(http::Field::origin);
  // A missing Origin passes. A present one is refused unless it is visible ASCII and also admitted
  // by the policy, so non-printable bytes never reach is_allowed_origin.
  if (origin && !(http::is_visible_ascii(*origin) && auth::is_allowed_origin(*origin))) {
    return ApiErrorResponse::make(http::Status::forbidden, "forbidden_origin",
                                  fmt::format("origin {} may not send requests here", base::quoted(*origin)));
  }
  return std::nullopt;
}

namespace {

// Coroutines take their state by value: a lambda's captures would live in
// the closure, not in the coroutine frame.
boost::asio::awaitable<http::Response> guard_then_handle(app::SharedState state, http::Handler handler,
                                                         const http::Request& req) {
  // This is re-checked on every call, so a wrapped handler costs nothing extra when authentication
  // is on.
  if (!state->auth_required) {
    if (auto refusal = local_refusal(req, state->bind_host)) co_return refusal->to_response();
  }
  co_return co_await handler(req);
}

}  // namespace

http::HeadCheck local_guard(app::SharedState state) {
  return [state](http::Request& req) -> std::optional<http::Response> {
    // With authentication required, the request is neither checked nor vouched for here.
    if (state->auth_required) return std::nullopt;
    if (auto refusal = local_refusal(req, state->bind_host)) return refusal->to_response();
    // Without authentication every client of this machine is known.
    req.vouch();
    return std::nullopt;
  };
}

http::Handler guarded(app::SharedState state, http::Handler handler) {
  // The state and the handler are copied into the closure and then passed by value into the
  // coroutine, so each call's frame owns its own copies.
  return [state, handler](const http::Request& req) { return guard_then_handle(state, handler, req); };
}

}  // namespace jov::server::auth
