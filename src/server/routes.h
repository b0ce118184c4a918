// The frame's routes and the router that assembles the API.
//
// Public: GET /api/health, GET /api/events (which authenticates by itself,
// from its head: events.h) and the pairing routes of auth_routes.h (the
// local rotation checks its caller from the head). Protected (behind the
// authentication head check of auth_middleware.h): the resource routes of
// resources/routes.h, GET /api/snapshot, POST /api/command and the session
// routes of auth_routes.h. Every route and the JSON 404 fallback sit behind
// the local guard (local_guard.h; a head check on the routes); the CORS
// layer wraps everything. Bodies are read up to 2 MiB (the attachment
// upload: 64 MiB, kAttachmentBodyLimit), and up to kSmallBodyLimit on the
// routes whose bodies are small by nature (pairing, the event stream, the
// local rotation), so that no caller can make the daemon hold more for them.
// A known path with another method gets the framework's 405.
//
// Handlers are coroutines over the shared state; they run on their
// connection's task and hold no lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "http/router.h"
#include "json/write.h"
#include "proto/ids.h"
#include "server/app_state.h"

namespace jov::server::app {

// The body limit of the routes whose bodies are small by nature.
inline constexpr std::size_t kSmallBodyLimit = 8 * 1024;

// The answer of POST /api/command: {"v":5,"ok":true,"user_id":...}.
struct CommandAck {
  std::uint32_t v = 5;
  bool ok = true;
  proto::ids::UserId user_id;
};

void write_json(json::Writer& w, const CommandAck& ack);

// 200 {"v","server_id","display_name","auth_required","build"}.
boost::asio::awaitable<http::Response> health(SharedState state, const http::Request& req);
// 404 "not_found" "no such route".
boost::asio::awaitable<http::Response> not_found(SharedState state, const http::Request& req);
// 200 {"v","seq","server_id","snapshot","viewer_state"}: the hub's number is
// read first, so every later event is newer than the snapshot.
boost::asio::awaitable<http::Response> snapshot(SharedState state, const http::Request& req);
// Checks the envelope (and a person's message's reply target and
// attachments), queues the command for the coordinator (waiting for room)
// and answers CommandAck; 503 "unavailable" once the coordinator is gone.
boost::asio::awaitable<http::Response> command(SharedState state, const http::Request& req);

// The whole application. Fails only on a route table mistake.
base::Result<http::Router> router(SharedState state);

}  // namespace jov::server::app
