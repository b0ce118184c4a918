// The authentication layer in front of the protected routes.
//
// `require_auth` is a head check (http/router.h): it runs as soon as a
// request's head has come, before any byte of its body is read and before
// `Expect: 100-continue` is answered, so a caller without credentials costs
// no more than its head. It lets every OPTIONS request through, and every
// request when the daemon runs without authentication (no `Principal` is
// attached then); otherwise it authenticates the bearer token or the session
// cookie (never a stream ticket: only the event stream accepts those) and
// attaches the caller's `Principal` to the request (read back with
// `requests::principal_of`, `server/requests/caller.h`), or answers the failure
// with 401; the route does not run and the body is not read. It vouches for
// every request it lets through but OPTIONS (`http::Request::vouch`): its
// body draws on the body budget, not on the strangers' allowance.
//
// A pure function of the request and the shared state; thread-safe.
#pragma once

#include "http/router.h"
#include "server/app/app_state.h"
#include "server/auth/state/auth_state.h"

namespace jov::server::auth {

http::HeadCheck require_auth(app::SharedState state);

}  // namespace jov::server::auth
