// The routes over the app state as a whole: GET /api/health, GET
// /api/snapshot and POST /api/command (GET /api/events: event_stream.h). The
// router that assembles them with the other rooms' routes is
// `server/router.h`.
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
#include "server/app/app_state.h"

namespace jov::server::app_routes {

// The answer of POST /api/command: {"v":5,"ok":true,"user_id":...}.
struct CommandAck {
  std::uint32_t v = 5;
  bool ok = true;
  proto::ids::UserId user_id;
};

void write_json(json::Writer& w, const CommandAck& ack);

// 200 {"v","server_id","display_name","auth_required","build"}.
boost::asio::awaitable<http::Response> health(app::SharedState state, const http::Request& req);
// 404 "not_found" "no such route".
boost::asio::awaitable<http::Response> not_found(app::SharedState state, const http::Request& req);
// 200 {"v","seq","server_id","snapshot","viewer_state"}: the hub's number is
// read first, so every later event is newer than the snapshot.
boost::asio::awaitable<http::Response> snapshot(app::SharedState state, const http::Request& req);
// Checks the envelope (and a person's message's reply target and
// attachments), queues the command for the coordinator (waiting for room)
// and answers CommandAck; 503 "unavailable" once the coordinator is gone.
boost::asio::awaitable<http::Response> command(app::SharedState state, const http::Request& req);

}  // namespace jov::server::app_routes
