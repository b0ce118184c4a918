// The checks that keep an unauthenticated daemon to its own machine's
// clients.
//
// Without authentication any web page the person visits could otherwise
// drive the daemon: through DNS rebinding (a name of the attacker's that
// resolves to the loopback address) or with a cross-site form post. So when
// authentication is not required, a request is refused with 403:
//   - "forbidden_host" when its Host is not "localhost", a name under
//     ".localhost", a loopback address or the bind host;
//   - "forbidden_origin" when it is not GET, HEAD or OPTIONS and carries an
//     Origin header the CORS policy does not admit.
// Clients without an Origin header, and admitted origins, are unaffected.
// With authentication required the checks are left to authentication.
//
// Pure functions of the request; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "http/router.h"
#include "server/api_error.h"
#include "server/app/app_state.h"

namespace jov::server::auth {

// The refusal for this request, if any.
std::optional<ApiErrorResponse> local_refusal(const http::Request& req, std::string_view bind_host);

// A head check applying local_refusal when authentication is not required:
// a refused request costs no more than its head, and one let through is
// vouched for (`http::Request::vouch`: without authentication every client
// of this machine is known).
http::HeadCheck local_guard(app::SharedState state);

// `handler` behind the same checks (for the fallback, which runs no
// middleware).
http::Handler guarded(app::SharedState state, http::Handler handler);

}  // namespace jov::server::auth
