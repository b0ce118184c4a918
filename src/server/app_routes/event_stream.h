// GET /api/events: the server-sent event stream of everything the hub
// publishes.
//
// Each published event goes out as "id" (its number), "event" ("core" or
// "cross_bot") and "data" (its envelope {"v","seq","server_id","event"} as
// compact JSON); a resync notice as "event: resync" and its payload, without
// an id line, so the client keeps its last event id; a heartbeat as the
// comment ": hb" after each heartbeat period without anything else to send
// (no heartbeat when the period is 0). The stream resumes after the client's
// last event id: the Last-Event-ID header when it is a usable number, else
// the query's "last_event_id", else its "lastEventId". An unreadable query
// gets the framework's plain-text 400.
//
// When authentication is required the request must carry a stream ticket
// ("ticket" in the query, used up whatever the outcome), a bearer token or
// the session cookie (else the 401 of auth_state.h), and the stream is
// registered under its session.
//
// The stream ends when the hub closes (after what is already queued for it,
// which then has the server's short stop bound to go out, even when the
// close finds its write waiting for the client), when its session is
// revoked (at once, before anything still queued), or when the client goes
// away; it never ends by an error of its own.
//
// An event's lines are rendered once, when the hub publishes it
// (`sse_render`); every stream sends that one shared rendering, gathering
// whatever is ready into one write, and holds no event it has not yet taken
// for a write: its place in the hub's ring is all it keeps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.h"
#include "http/router.h"
#include "proto/ids.h"
#include "server/app/app_state.h"
#include "server/auth/state/auth_state.h"
#include "server/hub/hub.h"

namespace jov::server::app_routes {

boost::asio::awaitable<http::Response> events(app::SharedState state, const http::Request& req);
// The stream's head check: with authentication required, authenticates the
// ticket of the query (used up whatever the outcome), the bearer token or
// the cookie and attaches the caller's Principal, or refuses (401; a query
// whose ticket cannot be read: the framework's 400), from the head alone.
http::HeadCheck stream_auth(app::SharedState state);

// The Last-Event-ID header's number: visible ASCII, white space around it
// ignored, an optional "+", decimal digits within 64 bits; otherwise unset.
std::optional<std::uint64_t> parse_last_event_id(std::string_view header);

// The most frames, and (past the first) bytes, one write of a stream takes.
inline constexpr std::size_t kMaxFramesPerWrite = 256;
inline constexpr std::size_t kMaxBytesPerWrite = 256 * 1024;

// The stream's feed over a subscription; `heartbeat` zero means none. With a
// registration, the stream ends as soon as its session is revoked.
http::SseFeed sse_feed(hub::Subscription subscription, std::chrono::steady_clock::duration heartbeat,
                       std::optional<auth::StreamRegistration> registration = std::nullopt);

// How the hub renders a published event for the streams: its "id", "event"
// and "data" lines; empty (and logged) when its envelope cannot be written.
hub::Render sse_render(proto::ids::ServerId server_id);

// A resync notice as the stream sends it (no id line).
http::SseItem resync_item(const hub::Resync& notice);

}  // namespace jov::server::app_routes
