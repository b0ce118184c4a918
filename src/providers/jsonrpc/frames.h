// JSON-RPC 2.0 messages as values: what one line from the peer says, what
// the reader hands the owner, and the lines this side writes.
//
// Pure conversions, no state, safe from any thread. Ids are kept as the JSON
// the peer wrote (numbers, strings, anything), so that a request's id is
// echoed unchanged in its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"
#include "providers/jsonrpc/error.h"

namespace jov::providers::jsonrpc {

// One frame as read.
namespace message {
struct Response {
  json::Value id;
  Reply reply;  // the result, or the peer's error (Error::Kind::response)
};
struct Notification {
  std::string method;
  json::Value params;  // null when absent
};
struct Request {
  json::Value id;
  std::string method;
  json::Value params;
};
}  // namespace message
using Message = std::variant<message::Response, message::Notification, message::Request>;

// How a protocol sorts one parsed line into a frame; none when it is no
// usable frame. The framing is a protocol's choice (Policy::classify).
using Classify = std::optional<Message> (*)(json::Value value);

// JSON-RPC 2.0 read leniently: an object with a string "method" is a
// request when it has an "id" member (of any type, null included) and a
// notification otherwise; an object without "method" is a response when it
// has an "id", a "result" or an "error" member; anything else (an object
// with none of these, a "method" that is no string, a value that is no
// object) is none. An "error" that is not null makes an error answer (its
// integer "code", string "message" and "data" when present); otherwise
// "result" (null when absent) is the answer; "jsonrpc" is not required.
// Whose answer a response is, is the peer's to say (peer.h).
std::optional<Message> classify(json::Value value);

// What the reader hands the owner, in the order read. A response is among
// them only under Answers::in_order (Peer::deliver hands it to its request);
// otherwise it goes straight to its request.
namespace incoming {
using Notification = message::Notification;
using Request = message::Request;
using Response = message::Response;
struct UnmatchedResponse {
  json::Value id;  // an answer to a request of ours that nobody waits for any more
};
// A line of no use to the owner, never dropped unseen (unreadable_line).
struct Malformed {
  std::string text;    // "<frame exceeded size limit>" or a preview of the line
  std::string reason;  // why: the parser's error, "not a JSON-RPC message", ...
};
struct Closed {
  bool clean = true;   // the end of the output, or closed by us
  std::string reason;  // always the last item
};
}  // namespace incoming
using Incoming = std::variant<incoming::Notification, incoming::Request, incoming::Response,
                              incoming::UnmatchedResponse, incoming::Malformed, incoming::Closed>;

// The lines this side writes, compact, without the newline. Parameters,
// results and ids are written as given.
std::string request_line(std::int64_t id, std::string_view method, const json::Value& params);
// Without "params" when none are given.
std::string notification_line(std::string_view method, const json::Value* params);
std::string result_line(const json::Value& id, const json::Value& result);
std::string error_line(const json::Value& id, std::int64_t code, std::string_view message);

// The first 200 characters of `text`, with "…" when it was longer.
std::string preview(std::string_view text);

// How the owner tells of a line it could not use, `peer` naming the child
// (Policy::peer): "{peer} sent a line that could not be read ({reason}):
// {text}".
std::string unreadable_line(std::string_view peer, const incoming::Malformed& bad);

}  // namespace jov::providers::jsonrpc
