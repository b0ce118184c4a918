// The router that assembles the API from every room's routes.
//
// Public: GET /api/health (app_routes/routes.h), GET /api/events (which
// authenticates by itself, from its head: app_routes/event_stream.h) and the pairing
// routes of auth/routes.h (the local rotation checks its caller from the
// head). Protected (behind the authentication head check of
// auth/middleware.h): the resource routes of resources/routes.h, the
// attachment routes of attachments/routes.h, GET /api/snapshot, POST
// /api/command and the session routes of auth/routes.h. Every route and the
// JSON 404 fallback sit behind the local guard (auth/local_guard.h; a head
// check on the routes); the CORS layer wraps everything. Bodies are read up
// to 2 MiB (the attachment upload: 64 MiB, kAttachmentBodyLimit), and up to
// kSmallBodyLimit on the routes whose bodies are small by nature (pairing,
// the local rotation), so that no caller can make the daemon hold more for
// them; GET routes (health, the snapshot, the event stream) take no body
// (http/router.h). Callers without credentials (pairing, say) hold bodies
// only within the server's allowance for strangers. A known path with
// another method gets the framework's 405.
//
// Building the router is pure; the handlers are coroutines over the shared
// state that run on their connection's task and hold no lock across a wait.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "http/router.h"
#include "server/app/app_state.h"

namespace jov::server {

// The body limit of the routes whose bodies are small by nature.
inline constexpr std::size_t kSmallBodyLimit = 8 * 1024;

// The largest body any route takes (the attachment upload's): the least
// body budget with which every request can be served.
std::size_t largest_body_limit();

// The whole application. Fails only on a route table mistake.
base::Result<http::Router> router(app::SharedState state);

}  // namespace jov::server
