// A JSON-RPC 2.0 peer over a line transport: the protocol layer under the
// Agent Client Protocol client (one message per line, compact JSON).
//
//   auto conn = std::make_shared<RpcConnection>("jov-acp", transport.sink);
//   conn->on_notification("session/update", handler);
//   conn->on_request("session/request_permission", handler);
//   tasks.spawn(serve_and_record(conn, std::move(transport.stream)));
//   auto reply = co_await rt::timeout(10s, conn->request("initialize", params));
//
// Requests are numbered from 1 per connection. A caller may give up on a
// request (its coroutine cancelled, e.g. by rt::timeout): the entry is
// removed as the wait unwinds and a late answer is discarded. Incoming
// requests go to the handler registered for their method with a Responder
// that echoes the peer's id unchanged, whatever its JSON type; a method
// without a handler is answered -32601 "Method not found". Notifications
// without a handler are dropped. Lines that are not JSON objects, and answers
// to ids nobody waits for, are skipped.
//
// serve() reads the stream and dispatches until it ends: the end of the
// agent's output is a clean end, a read error an error end with its text.
// Either way (and on close()) every pending request fails with "connection
// closed" and later requests fail at once.
//
// Threads: handlers are set before serve() starts and only read afterwards;
// request(), notify(), Responder and close() may be used from any task (the
// pending table has its own mutex, never held across a wait). serve() runs
// the handlers on its own task, one message at a time, in arrival order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "providers/acp/transport.h"
#include "rt/oneshot.h"

namespace jov::providers::acp {

struct RpcError {
  static constexpr std::int64_t method_not_found = -32601;
  static constexpr std::int64_t internal_error = -32603;

  std::int64_t code = internal_error;
  std::string message;
  std::optional<json::Value> data;
  bool connection_closed = false;  // ours: the connection ended before an answer came

  // "{message}", then ": {data}" (a string's text, other values as compact
  // JSON) when the error carries data.
  std::string to_string() const;
};

// How a connection ended: cleanly (end of the agent's output, or closed by
// us) or with an error and its text.
struct ConnectionEnd {
  bool clean = true;
  std::string error;
};

class RpcConnection;

// Answers one incoming request, at most once. Copyable; an unanswered
// request stays unanswered (the agent may then wait for ever), so every
// path of a handler must answer.
class Responder {
 public:
  Responder(std::weak_ptr<RpcConnection> conn, json::Value id) : conn_(std::move(conn)), id_(std::move(id)) {}
  void result(json::Value value) const;
  void error(std::int64_t code, std::string message) const;
  const json::Value& id() const { return id_; }

 private:
  std::weak_ptr<RpcConnection> conn_;
  json::Value id_;
};

class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
 public:
  using Reply = std::expected<json::Value, RpcError>;
  using NotificationHandler = std::function<boost::asio::awaitable<void>(json::Value params)>;
  using RequestHandler = std::function<boost::asio::awaitable<void>(json::Value params, Responder responder)>;

  RpcConnection(std::string name, LineSink sink) : name_(std::move(name)), sink_(std::move(sink)) {}

  const std::string& name() const { return name_; }

  void on_notification(std::string method, NotificationHandler handler);
  void on_request(std::string method, RequestHandler handler);

  // Sends a request and waits for its answer: the result, the peer's error,
  // or "connection closed" / "ACP agent stdin closed".
  boost::asio::awaitable<Reply> request(std::string method, json::Value params);
  std::expected<void, RpcError> notify(std::string_view method, const json::Value& params);

  boost::asio::awaitable<ConnectionEnd> serve(LineStream stream);

  // Fails every pending request, refuses new ones and lets go of the sink
  // (the writer then closes the agent's stdin). Idempotent.
  void close();

 private:
  friend class Responder;
  void dispatch_response(json::Value& message);
  std::expected<void, std::string> write(std::string line) { return sink_.send(std::move(line)); }
  void forget(std::uint64_t id);

  const std::string name_;
  const LineSink sink_;
  std::map<std::string, NotificationHandler, std::less<>> notification_handlers_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;

  std::mutex mu_;  // guards the three below
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, rt::OneshotSender<Reply>> pending_;
};

}  // namespace jov::providers::acp
