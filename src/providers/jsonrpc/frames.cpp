/*
 * Converts between parsed JSON values and JSON-RPC frames. Outgoing lines are small record structs
 * described by json::Shape field tables and rendered by json::to_text. Borrowed points at the
 * caller's ids, params and results, so they are written in place rather than stored in the struct.
 * Incoming values are sorted by classify, which owns its value and moves members out of it;
 * read_answer splits a response into a result or an Error.
 */
#include "providers/jsonrpc/frames.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "json/shape.h"
#include "json/write.h"

namespace jov::providers::jsonrpc {

namespace {

// The messages this side writes, described once. The parameters, results
// and ids are the caller's values, written where they lie.
struct Borrowed {
  // Holds a pointer to a caller-owned value; each *_line function builds and renders its struct
  // within one call, so the pointee outlives the write.
  const json::Value* value;
};
void write_json(json::Writer& w, Borrowed b) { json::write_json(w, *b.value); }

struct OutRequest {
  std::string_view jsonrpc = "2.0";
  std::int64_t id = 0;
  std::string_view method;
  Borrowed params;
};
constexpr json::Field<OutRequest> kOutRequestFields[] = {
    json::written<&OutRequest::jsonrpc>("jsonrpc"),
    json::written<&OutRequest::id>("id"),
    json::written<&OutRequest::method>("method"),
    json::written<&OutRequest::params>("params"),
};
constexpr json::Shape<OutRequest> kOutRequest{"struct OutRequest", kOutRequestFields};
void write_json(json::Writer& w, const OutRequest& x) { json::write_record(w, x, kOutRequest); }

struct OutNotification {
  std::string_view jsonrpc = "2.0";
  std::string_view method;
  // When unset, the "params" member is omitted entirely rather than written as null.
  std::optional<Borrowed> params{};
};
constexpr json::Field<OutNotification> kOutNotificationFields[] = {
    json::written<&OutNotification::jsonrpc>("jsonrpc"),
    json::written<&OutNotification::method>("method"),
    json::written<&OutNotification::params>("params", json::Emit::omit_when_unset),
};
constexpr json::Shape<OutNotification> kOutNotification{"struct OutNotification", kOutNotificationFields};
void write_json(json::Writer& w, const OutNotification& x) { json::write_record(w, x, kOutNotification); }

struct OutError {
  std::int64_t code = 0;
  std::string_view message;
};
constexpr json::Field<OutError> kOutErrorFields[] = {
    json::written<&OutError::code>("code"),
    json::written<&OutError::message>("message"),
};
constexpr json::Shape<OutError> kOutError{"struct OutError", kOutErrorFields};
void write_json(json::Writer& w, const OutError& x) { json::write_record(w, x, kOutError); }

// Exactly one of `result` and `error` is set.
struct OutResponse {
  std::string_view jsonrpc = "2.0";
  Borrowed id;
  // result_line sets only `result` and error_line sets only `error`; unset members are omitted,
  // which keeps the one-of-two rule.
  std::optional<Borrowed> result{};
  std::optional<OutError> error{};
};
constexpr json::Field<OutResponse> kOutResponseFields[] = {
    json::written<&OutResponse::jsonrpc>("jsonrpc"),
    json::written<&OutResponse::id>("id"),
    json::written<&OutResponse::result>("result", json::Emit::omit_when_unset),
    json::written<&OutResponse::error>("error", json::Emit::omit_when_unset),
};
constexpr json::Shape<OutResponse> kOutResponse{"struct OutResponse", kOutResponseFields};
void write_json(json::Writer& w, const OutResponse& x) { json::write_record(w, x, kOutResponse); }

// Takes a non-const value so "data" and "result" can be moved out. A non-null "error" wins:
// {"result":1,"error":null} yields 1. Without an integer "code" the code stays -32603, and a
// non-string "message" leaves the message empty; for example, {"error":{"code":-32601}} gives code
// -32601 with an empty message.
Reply read_answer(json::Value& value) {
  if (json::Value* error = value.find("error"); error != nullptr && !error->is_null()) {
    Error e;
    if (const json::Value* code = error->find("code")) {
      if (code->kind() == json::Kind::unsigned_int) e.code = static_cast<std::int64_t>(code->as_unsigned());
      if (code->kind() == json::Kind::negative_int) e.code = code->as_negative();
    }
    if (const json::Value* text = error->find("message"); text != nullptr && text->is_string()) {
      e.message = text->as_string();
    }
    if (json::Value* data = error->find("data")) e.data = std::move(*data);
    return std::unexpected(std::move(e));
  }
  // A present "result" is returned even when it is null; an absent one gives a default Value,
  // which the header describes as null.
  if (json::Value* result = value.find("result")) return std::move(*result);
  return json::Value();
}

}  // namespace

// A "method" member decides the frame, so an object holding both "method" and "result" is a
// request or notification, never a response. A response with no "id" keeps a default (null) id.
std::optional<Message> classify(json::Value value) {
  if (!value.is_object()) return std::nullopt;
  json::Value* method = value.find("method");
  if (method == nullptr) {
    json::Value* raw = value.find("id");
    // At least one of "id", "result" or "error" is required, so {} or {"foo":1} is no frame.
    if (raw == nullptr && value.find("result") == nullptr && value.find("error") == nullptr) return std::nullopt;
    json::Value id;
    if (raw != nullptr) id = std::move(*raw);
    Reply reply = read_answer(value);
    return Message(message::Response{std::move(id), std::move(reply)});
  }
  if (!method->is_string()) return std::nullopt;
  std::string name = std::move(method->as_string());
  json::Value params;
  if (json::Value* p = value.find("params")) params = std::move(*p);
  // The presence of "id" alone decides: {"method":"x","id":null} is a request, not a notification.
  if (json::Value* id = value.find("id")) {
    return Message(message::Request{std::move(*id), std::move(name), std::move(params)});
  }
  return Message(message::Notification{std::move(name), std::move(params)});
}

std::string request_line(std::int64_t id, std::string_view method, const json::Value& params) {
  return json::to_text(OutRequest{.id = id, .method = method, .params = Borrowed{&params}});
}

// A null pointer omits "params", while a pointer to a null Value writes "params":null.
std::string notification_line(std::string_view method, const json::Value* params) {
  OutNotification note{.method = method};
  if (params != nullptr) note.params = Borrowed{params};
  return json::to_text(note);
}

std::string result_line(const json::Value& id, const json::Value& result) {
  return json::to_text(OutResponse{.id = Borrowed{&id}, .result = Borrowed{&result}});
}

std::string error_line(const json::Value& id, std::int64_t code, std::string_view message) {
  return json::to_text(OutResponse{.id = Borrowed{&id}, .error = OutError{code, message}});
}

// The ellipsis is appended only when take_chars returned fewer bytes than `text` holds, which
// means something was cut.
std::string preview(std::string_view text) {
  std::string_view head = base::take_chars(text, 200);
  std::string out(head);
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

std::string unreadable_line(std::string_view peer, const incoming::Malformed& bad) {
  return fmt::format("{} sent a line that could not be read ({}): {}", peer, bad.reason, bad.text);
}

}  // namespace jov::providers::jsonrpc
