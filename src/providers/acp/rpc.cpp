#include "providers/acp/rpc.h"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "json/parse.h"
#include "json/write.h"

namespace jov::providers::acp {

namespace {

namespace asio = boost::asio;

RpcError closed_error() { return RpcError{RpcError::internal_error, "connection closed", std::nullopt, true}; }

void begin_message(json::Writer& w) {
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
}

std::string response_line(const json::Value& id, const json::Value* result, std::int64_t code,
                          std::string_view message) {
  json::Writer w;
  begin_message(w);
  w.key("id");
  json::write_json(w, id);
  if (result != nullptr) {
    w.key("result");
    json::write_json(w, *result);
  } else {
    w.key("error");
    w.begin_object();
    w.key("code");
    w.signed_int(code);
    w.key("message");
    w.string(message);
    w.end_object();
  }
  w.end_object();
  return w.take();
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
  if (!data || data->is_null()) return message;
  if (data->is_string()) return message + ": " + data->as_string();
  return message + ": " + json::to_text(*data);
}

void Responder::result(json::Value value) const {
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
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(closed_error());
    id = next_id_++;
    pending_.emplace(id, std::move(tx));
  }
  ForgetOnExit guard{id, [self = shared_from_this()](std::uint64_t i) { self->forget(i); }};

  json::Writer w;
  begin_message(w);
  w.key("id");
  w.unsigned_int(id);
  w.key("method");
  w.string(method);
  w.key("params");
  json::write_json(w, params);
  w.end_object();
  if (auto sent = write(w.take()); !sent) {
    co_return std::unexpected(RpcError{RpcError::internal_error, sent.error(), std::nullopt, true});
  }
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(closed_error());
  co_return std::move(*answer);
}

std::expected<void, RpcError> RpcConnection::notify(std::string_view method, const json::Value& params) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
  }
  json::Writer w;
  begin_message(w);
  w.key("method");
  w.string(method);
  w.key("params");
  json::write_json(w, params);
  w.end_object();
  if (auto sent = write(w.take()); !sent) {
    return std::unexpected(RpcError{RpcError::internal_error, sent.error(), std::nullopt, true});
  }
  return {};
}

void RpcConnection::dispatch_response(json::Value& message) {
  const json::Value* id = message.find("id");
  if (id == nullptr || id->kind() != json::Kind::unsigned_int) return;
  Reply reply;
  if (json::Value* error = message.find("error"); error != nullptr && !error->is_null()) {
    RpcError e;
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
  close();
  co_return end;
}

void RpcConnection::close() {
  std::vector<rt::OneshotSender<Reply>> waiters;
  {
    std::lock_guard lock(mu_);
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
