/*
 * Runs one JSON-RPC 2.0 connection over a stream of text lines. request() takes the next id,
 * stores a one-shot sender in pending_ under mu_, writes the request and waits. serve() reads
 * lines, hands answers to dispatch_response(), which pops the matching sender, and runs request
 * and notification handlers one at a time. close(), called when serve() ends, marks the connection
 * closed and fails every waiting request.
 */
#include "providers/acp/rpc.h"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "json/parse.h"
#include "json/shape.h"
#include "json/write.h"

namespace jov::providers::acp {

namespace {

namespace asio = boost::asio;

RpcError closed_error() { return RpcError{RpcError::internal_error, "connection closed", std::nullopt, true}; }

// The messages this side writes, described once. The parameters, results
// and ids are the caller's values, written where they lie.
struct Borrowed {
  // Points at a value the caller owns, which must stay alive until the line is written; it is
  // written as that value itself.
  const json::Value* value;
};
void write_json(json::Writer& w, Borrowed b) { json::write_json(w, *b.value); }

struct OutRequest {
  std::string_view jsonrpc = "2.0";
  std::uint64_t id = 0;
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
  Borrowed params;
};
constexpr json::Field<OutNotification> kOutNotificationFields[] = {
    json::written<&OutNotification::jsonrpc>("jsonrpc"),
    json::written<&OutNotification::method>("method"),
    json::written<&OutNotification::params>("params"),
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
  std::optional<Borrowed> result{};
  std::optional<OutError> error{};
};
// An unset result or error is left out of the line, so each response carries only the member
// response_line() set.
constexpr json::Field<OutResponse> kOutResponseFields[] = {
    json::written<&OutResponse::jsonrpc>("jsonrpc"),
    json::written<&OutResponse::id>("id"),
    json::written<&OutResponse::result>("result", json::Emit::omit_when_unset),
    json::written<&OutResponse::error>("error", json::Emit::omit_when_unset),
};
constexpr json::Shape<OutResponse> kOutResponse{"struct OutResponse", kOutResponseFields};
void write_json(json::Writer& w, const OutResponse& x) { json::write_record(w, x, kOutResponse); }

// A non-null result makes a success answer, and code and message are then ignored; a null one
// makes an error answer with that code and message, under the same id.
std::string response_line(const json::Value& id, const json::Value* result, std::int64_t code,
                          std::string_view message) {
  OutResponse answer{.id = Borrowed{&id}};
  if (result != nullptr) {
    answer.result = Borrowed{result};
  } else {
    answer.error = OutError{code, message};
  }
  return json::to_text(answer);
}

// Removes the pending entry when the waiting request unwinds, whether it got
// its answer, failed, or was given up by its caller.
struct ForgetOnExit {
  std::uint64_t id;
  std::function<void(std::uint64_t)> forget;
  ~ForgetOnExit() { forget(id); }
};

}  // namespace

std::string RpcError::to_string() const {
  // Appends the data to the message: nothing when it is absent or null, a string as it is, and
  // anything else as JSON text. For example, message "bad params" with data "missing x" gives "bad
  // params: missing x".
  if (!data || data->is_null()) return message;
  if (data->is_string()) return message + ": " + data->as_string();
  return message + ": " + json::to_text(*data);
}

void Responder::result(json::Value value) const {
  // The connection is held weakly, so once it is gone the answer is dropped; a failed write is
  // ignored too.
  if (auto conn = conn_.lock()) (void)conn->write(response_line(id_, &value, 0, {}));
}

void Responder::error(std::int64_t code, std::string message) const {
  if (auto conn = conn_.lock()) (void)conn->write(response_line(id_, nullptr, code, message));
}

void RpcConnection::on_notification(std::string method, NotificationHandler handler) {
  notification_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void RpcConnection::on_request(std::string method, RequestHandler handler) {
  request_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

// gone is declared before the lock, so the sender is destroyed only after mu_ is released, and its
// destruction never runs under the lock.
void RpcConnection::forget(std::uint64_t id) {
  std::optional<rt::OneshotSender<Reply>> gone;
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    gone.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

asio::awaitable<RpcConnection::Reply> RpcConnection::request(std::string method, json::Value params) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::oneshot<Reply>(ex);
  std::uint64_t id = 0;
  {
    // The entry is stored before the request is written, so an answer that arrives at once finds
    // its sender; after close(), no id is taken.
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(closed_error());
    id = next_id_++;
    pending_.emplace(id, std::move(tx));
  }
  // The lambda keeps the connection alive until the guard runs, so forget() has a live object
  // however this coroutine unwinds.
  ForgetOnExit guard{id, [self = shared_from_this()](std::uint64_t i) { self->forget(i); }};

  if (auto sent = write(json::to_text(OutRequest{.id = id, .method = method, .params = Borrowed{&params}})); !sent) {
    co_return std::unexpected(RpcError{RpcError::internal_error, sent.error(), std::nullopt, true});
  }
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(closed_error());
  co_return std::move(*answer);
}

std::expected<void, RpcError> RpcConnection::notify(std::string_view method, const json::Value& params) {
  {
    std::lock_guard lock(mu_);
    // Only the closed flag is checked under the lock; the write happens outside it, and a
    // notification expects no answer.
    if (closed_) return std::unexpected(closed_error());
  }
  if (auto sent = write(json::to_text(OutNotification{.method = method, .params = Borrowed{&params}})); !sent) {
    return std::unexpected(RpcError{RpcError::internal_error, sent.error(), std::nullopt, true});
  }
  return {};
}

void RpcConnection::dispatch_response(json::Value& message) {
  const json::Value* id = message.find("id");
  // Ids this side issues are unsigned, so an answer with any other kind of id cannot match and is
  // dropped.
  if (id == nullptr || id->kind() != json::Kind::unsigned_int) return;
  Reply reply;
  if (json::Value* error = message.find("error"); error != nullptr && !error->is_null()) {
    RpcError e;
    // A code that is neither an unsigned nor a negative integer leaves e.code at its default. data
    // is moved out because the message is not used afterwards.
    if (const json::Value* code = error->find("code")) {
      if (code->kind() == json::Kind::unsigned_int) e.code = static_cast<std::int64_t>(code->as_unsigned());
      if (code->kind() == json::Kind::negative_int) e.code = code->as_negative();
    }
    if (const json::Value* text = error->find("message"); text != nullptr && text->is_string()) {
      e.message = text->as_string();
    }
    if (json::Value* data = error->find("data")) e.data = std::move(*data);
    reply = std::unexpected(std::move(e));
  } else if (json::Value* result = message.find("result")) {
    reply = std::move(*result);
  }
  std::optional<rt::OneshotSender<Reply>> waiter;
  {
    // The sender is taken out under the lock but used only after it is released, so mu_ is never
    // held while the waiter is answered.
    std::lock_guard lock(mu_);
    auto it = pending_.find(id->as_unsigned());
    if (it == pending_.end()) return;  // nobody waits for it any more
    waiter.emplace(std::move(it->second));
    pending_.erase(it);
  }
  (void)std::move(*waiter).send(std::move(reply));
}

asio::awaitable<ConnectionEnd> RpcConnection::serve(LineStream stream) {
  ConnectionEnd end;
  for (;;) {
    std::optional<LineItem> item = co_await stream.recv();
    // Running out of lines is a clean end; a line that carries an error ends the connection with
    // that error as its reason.
    if (!item) break;
    if (!*item) {
      end = ConnectionEnd{false, std::move(item->error())};
      break;
    }
    auto parsed = json::parse(**item);
    if (!parsed || !parsed->is_object()) continue;
    json::Value& message = *parsed;
    const json::Value* method = message.find("method");
    if (method == nullptr) {
      dispatch_response(message);
      continue;
    }
    if (!method->is_string()) continue;
    const std::string name = method->as_string();
    json::Value params;
    if (json::Value* p = message.find("params")) params = std::move(*p);
    if (json::Value* id = message.find("id")) {
      // A message with an id is a request. Its handler is awaited here, so no further line is read
      // until it returns, and it answers through the Responder.
      Responder responder(weak_from_this(), std::move(*id));
      auto handler = request_handlers_.find(name);
      if (handler == request_handlers_.end()) {
        responder.error(RpcError::method_not_found, "Method not found");
        continue;
      }
      co_await handler->second(std::move(params), std::move(responder));
    } else if (auto handler = notification_handlers_.find(name); handler != notification_handlers_.end()) {
      co_await handler->second(std::move(params));
    }
  }
  // Whatever ended the loop, waiting requests are failed and the sink is closed.
  close();
  co_return end;
}

void RpcConnection::close() {
  std::vector<rt::OneshotSender<Reply>> waiters;
  {
    std::lock_guard lock(mu_);
    // Setting closed_ under the lock makes every later request() and notify() fail at once;
    // waiters are answered after the lock is released.
    closed_ = true;
    for (auto& [id, tx] : pending_) waiters.push_back(std::move(tx));
    pending_.clear();
  }
  for (auto& tx : waiters) {
    Reply failed = std::unexpected(closed_error());
    (void)std::move(tx).send(std::move(failed));
  }
  sink_.close();
}

}  // namespace jov::providers::acp
