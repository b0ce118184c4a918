// Who is calling: the principal the authentication layer
// (`server/auth/middleware.h`) or the event stream's own check attached to a
// request, and the 401 answer of an authentication failure. The routes over
// the app state read their caller here, so that they need not know the layer
// that put it there.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include "http/message.h"
#include "server/api_error.h"
#include "server/auth/state/auth_state.h"

namespace jov::server::requests {

// 401 with {"v":5,"error":code,"message":text}; no WWW-Authenticate.
ApiErrorResponse auth_error(const auth::AuthError& error);

// The caller attached to the request; null without one.
const auth::Principal* principal_of(const http::Request& req);

}  // namespace jov::server::requests
