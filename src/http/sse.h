// Server-sent event items and their wire form.
//
// A streaming response (Response::event_stream) takes its items one at a
// time from an `SseSource`, a coroutine the server calls again after each
// item is written; an empty optional ends the stream. The server calls the
// source only from the connection's task, never twice at once, and cancels
// the pending call (per-operation cancellation, as Asio timers and channels
// honour it) when the client disconnects or the server stops; the source and
// everything it captured are destroyed as soon as the stream ends.
//
// Rendering is pure and thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The item as field lines followed by an empty line, each line ended by a
// line feed: "id: 7\nevent: core\ndata: {...}\n\n", ": hb\n\n". Data holding
// line breaks (LF, CR or CRLF) becomes one "data" line per line, and a
// comment one comment line per line, as event-stream clients reassemble them;
// line breaks in an id or event name are dropped, since they would start a
// new field.
std::string render_sse(const SseItem& item);

}  // namespace jov::http
