// Server-sent event items and their wire form.
//
// A streaming response (Response::event_stream) takes what it sends from an
// `SseFeed`: a coroutine the server calls again after each write, which
// appends the next pieces of wire text to a list the server owns and sends in
// one gathered write. A piece is text kept alive by a shared owner, so that
// one rendering of an event can go to any number of streams without a copy.
// The server calls the feed only from the connection's task, never twice at
// once, and cancels the pending call (per-operation cancellation, as Asio
// timers and channels honour it) when the client disconnects, the server
// stops or the feed's `cut` is set; a cancelled call should return false
// (a stream's end is a normal path, which throws nothing: the hub's
// subscription fails its wait with an error code), though one that throws
// ends the stream the same. The feed and everything it captured are
// destroyed as soon as the stream ends. An `SseSource`, which gives one
// item at a time, is the simple form of a feed (`feed_of`).
//
// Rendering is pure and thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/fair_turns.h"
#include "rt/notify.h"

namespace jov::http {

// An event: optional "id" and "event" lines, then the data.
struct SseEvent {
  std::optional<std::string> id;
  std::optional<std::string> event;
  std::string data;
};

// A comment line (": text"), which clients ignore; used for heartbeats.
struct SseComment {
  std::string text;
};

using SseItem = std::variant<SseEvent, SseComment>;

using SseSource = std::function<boost::asio::awaitable<std::optional<SseItem>>()>;

// Wire text of an event stream; `owner` keeps `text` alive (and unchanged)
// for as long as the piece exists.
struct SsePiece {
  std::shared_ptr<const void> owner;
  std::string_view text;
};
using SsePieces = std::vector<SsePiece>;

struct SseFeed {
  // Waits until there is something to send and appends it to `out` (empty
  // on each call); false ends the stream. Required.
  std::function<boost::asio::awaitable<bool>(SsePieces& out)> next;
  // Optional: set when the stream must end at once, before anything the
  // feed would still give.
  std::optional<rt::Event> cut;
  // Optional: registers a callback that the feed's source calls once (from
  // any thread) when it closes, and keeps it while the returned token
  // lives. The stream still sends what the feed gives until it ends, but,
  // as at the server's stop, no write of it may then wait long for its
  // client (see http/sse_writer.h).
  std::function<std::shared_ptr<void>(std::function<void()> closed)> on_close;
  // Optional: called, on the connection's task, when a write did not fit in
  // the socket and the writer waits for the client to take the rest; the
  // feed is called again (`next`) only once it has.
  std::function<void()> waiting_for_client;
  // Optional: called after each `next` that gave something; the turn that
  // `next` took from something shared (the hub's turns), which the writer
  // holds while it writes those pieces and lets go of before it waits for
  // the client, before it calls `next` again, and whenever its writing ends
  // (the token gives the turn back however it goes).
  std::function<rt::Turn()> take_turn;
  // Optional, with take_turn: where the writer puts the turn back, just
  // before it calls `next` again, instead of letting go of it there; the
  // feed gives it on itself, in one step with its next look.
  std::function<void(rt::Turn)> hand_back_turn;
};

// The item's wire text as a piece of its own.
SsePiece share_sse(const SseItem& item);

// A feed giving the source's items one by one.
SseFeed feed_of(SseSource source);

// The item as field lines followed by an empty line, each line ended by a
// line feed: "id: 7\nevent: core\ndata: {...}\n\n", ": hb\n\n". Data holding
// line breaks (LF, CR or CRLF) becomes one "data" line per line, and a
// comment one comment line per line, as event-stream clients reassemble them;
// line breaks in an id or event name are dropped, since they would start a
// new field.
std::string render_sse(const SseItem& item);

}  // namespace jov::http
