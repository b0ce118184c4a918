// The routes of identity: pairing, who am I, stream tickets, logout, the
// session list, and the local rotation of the pairing code.
//
//   POST /api/auth/pair           public; the pairing code -> a session
//                                 (bearer token in the body, cookie in
//                                 Set-Cookie); a new code is printed at once
//   GET  /api/auth/whoami         protected; the caller's session
//   POST /api/auth/stream-ticket  protected; a single-use ticket for
//                                 GET /api/events?ticket=...
//   POST /api/auth/logout         protected; revokes the caller's session and
//                                 ends its event streams
//   GET  /api/sessions            protected; every live session and user
//   POST /api/local/pairing-code  public; from a loopback, private or
//                                 Tailscale peer with the admin token in
//                                 x-jov-local-token: a new code, failures
//                                 and lockout cleared (used by `vize pair`)
//
// The protected four answer 401 "unauthenticated" without a `Principal`, so
// always on a daemon running without authentication. Only the pairing-code
// lines are printed; no other secret reaches a log. Handlers work only
// through the shared AuthState and are safe to run concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/message.h"
#include "http/router.h"
#include "server/api_error.h"
#include "server/app/app_state.h"
#include "server/auth/state/pairing.h"

namespace jov::server::auth {

// The answer for a pairing attempt that did not pair (400, 401, 403 or
// 429 with "retry_after_secs"); unset for `Paired`.
std::optional<ApiErrorResponse> pair_outcome_error(const auth::PairOutcome& outcome);

boost::asio::awaitable<http::Response> pair(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> whoami(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> stream_ticket(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> logout(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> list_sessions(app::SharedState state, const http::Request& req);
boost::asio::awaitable<http::Response> rotate_code_local(app::SharedState state, const http::Request& req);
// The head check of POST /api/local/pairing-code: the peer's address and the
// admin token, both in the head, so a refused caller's body is never read;
// a caller with the token is vouched for.
http::HeadCheck local_admin(app::SharedState state);

}  // namespace jov::server::auth
