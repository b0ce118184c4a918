/*
 * Implements the Codex connection on the shared JSON-RPC layer. spawn_child starts the child,
 * opens the line channel and builds the Peer, then starts the Peer with a CodexInbox that converts
 * each batch of frames into Inbound items for the owner's queue. Awaited requests, calls,
 * notifications and owed answers all go through the Peer, and request_error maps the shared
 * layer's errors to RequestError. Late call failures travel on an unbounded channel whose two ends
 * the Connection keeps. channel_ and peer_ are set only in spawn_child, and every other method
 * reads through them.
 */
#include "providers/codex/client.h"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/overloaded.h"
#include "providers/agent_program.h"
#include "rt/timeout.h"

namespace jov::providers::codex {

namespace asio = boost::asio;

namespace {

// The ids of the items are integers: a request's (classify_frame refuses
// the rest) and an answer's to a request of ours (the peer reports the rest).
std::int64_t as_id(const json::Value& id) {
  // An unsigned id above INT64_MAX is clamped rather than wrapped to a negative number. For
  // example, 2^64-1 becomes 9223372036854775807.
  if (id.kind() == json::Kind::unsigned_int) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(id.as_unsigned(), std::numeric_limits<std::int64_t>::max()));
  }
  // Negative ids pass through unchanged, and any other kind of id maps to 0.
  if (id.kind() == json::Kind::negative_int) return id.as_negative();
  return 0;
}

Inbound to_inbound(jsonrpc::Incoming& item) {
  namespace in = jsonrpc::incoming;
  return std::visit(base::Overloaded{
                        [](in::Notification& note) -> Inbound {
                          return inbound::Notification{std::move(note.method), std::move(note.params)};
                        },
                        [](in::Request& req) -> Inbound {
                          // The request's id is reduced to an integer, which is the form the owner
                          // uses to answer it with respond().
                          return inbound::Request{as_id(req.id), std::move(req.method), std::move(req.params)};
                        },
                        [](in::UnmatchedResponse& r) -> Inbound { return inbound::UnmatchedResponse{as_id(r.id)}; },
                        // Under Answers::on_read only a call's answer is queued.
                        [](in::Response& r) -> Inbound {
                          // The result starts empty, and one of the two branches below always
                          // fills it.
                          inbound::Response answer{as_id(r.id), {}};
                          if (r.reply) {
                            answer.result = std::move(*r.reply);
                          } else {
                            // An error answer is mapped by request_error, the same mapping that
                            // awaited requests use.
                            answer.result = std::unexpected(request_error(std::move(r.reply.error())));
                          }
                          return answer;
                        },
                        [](in::Malformed& bad) -> Inbound { return std::move(bad); },
                        [](in::Closed& closed) -> Inbound { return inbound::Closed{std::move(closed.reason)}; },
                    },
                    item);
}

// Hands the reader's frames to the session's queue as Codex items.
class CodexInbox final : public jsonrpc::Inbox {
 public:
  explicit CodexInbox(rt::Sender<Inbound> tx) : tx_(std::move(tx)) {}
  // Converts the whole batch, then hands it over in one send_all. The returned bool reports
  // whether that send succeeded.
  asio::awaitable<bool> take(std::vector<jsonrpc::Incoming>& batch) override {
    // items_ is cleared at the start of each batch, and the member keeps its allocation from one
    // batch to the next.
    items_.clear();
    items_.reserve(batch.size());
    for (auto& item : batch) items_.push_back(to_inbound(item));
    // The reader's vector is emptied so that the reader can refill it.
    batch.clear();
    auto sent = co_await tx_.send_all(items_);
    co_return sent.has_value();
  }

 private:
  rt::Sender<Inbound> tx_;
  std::vector<Inbound> items_;
};

std::expected<void, std::string> write_result(std::expected<void, jsonrpc::Error> written) {
  // Only the message is kept; the shared layer's error kind is dropped.
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace

std::optional<jsonrpc::Message> classify_codex_frame(json::Value value) {
  // A line that classify_frame cannot read as a frame yields nullopt.
  auto frame = classify_frame(std::move(value));
  if (!frame) return std::nullopt;
  return std::visit(
      base::Overloaded{
          [](frame::Response& r) -> jsonrpc::Message {
            jsonrpc::Reply reply;
            // An RpcError result becomes an error reply with the same code and message. Any other
            // result is the success value.
            if (auto* e = std::get_if<RpcError>(&r.result)) {
              reply = std::unexpected(jsonrpc::Error{e->code, std::move(e->message)});
            } else {
              reply = std::move(std::get<json::Value>(r.result));
            }
            return jsonrpc::message::Response{std::move(r.id), std::move(reply)};
          },
          [](frame::Notification& n) -> jsonrpc::Message {
            return jsonrpc::message::Notification{std::move(n.method), std::move(n.params)};
          },
          [](frame::Request& q) -> jsonrpc::Message {
            // The Codex request id is an integer, so it is wrapped as a JSON value for the shared
            // layer.
            return jsonrpc::message::Request{json::Value(q.id), std::move(q.method), std::move(q.params)};
          },
      },
      *frame);
}

std::string* codex_stream_text(json::Value& line) {
  const json::Value* method = line.find("method");
  if (method == nullptr || !method->is_string()) return nullptr;
  const std::string& name = method->as_string();
  // Only the two delta methods carry streamed text. Every other line yields nullptr.
  if (name != "item/agentMessage/delta" && name != "item/reasoning/summaryTextDelta") return nullptr;
  json::Value* params = line.find("params");
  json::Value* delta = params != nullptr ? params->find("delta") : nullptr;
  // The pointer aims into `line`, so it is valid only while the caller keeps that value alive and
  // does not change it.
  return delta != nullptr && delta->is_string() ? &delta->as_string() : nullptr;
}

std::string codex_read_failed(const std::error_code& ec) {
  return fmt::format("reading codex app-server stdout: {}", os_error_text(ec));
}

RequestError request_error(jsonrpc::Error error) {
  switch (error.kind) {
    // An error answer and the end of the connection keep their code. For example, a closed
    // connection gives Rpc -32000 "codex app-server connection closed".
    case jsonrpc::Error::Kind::response:
    case jsonrpc::Error::Kind::closed:
      return RequestError::from_rpc(RpcError{error.code, std::move(error.message)});
    case jsonrpc::Error::Kind::deadline:
      return RequestError::from_deadline(std::move(error.message));
    case jsonrpc::Error::Kind::write:
    case jsonrpc::Error::Kind::unsent:
      // write and unsent leave the switch and become Transport below.
      break;
  }
  return RequestError::from_transport(std::move(error.message));
}

// The destructor body runs before any member is destroyed, so the tasks are aborted while channel_
// and peer_ still exist.
Connection::~Connection() { tasks_.abort(); }

asio::awaitable<std::expected<Connection::Started, core::ProviderError>> Connection::spawn_child(
    asio::any_io_executor ex, std::string program, std::vector<std::string> args, std::filesystem::path cwd,
    std::string origin, rt::Duration write_deadline) {
  auto child = co_await start_agent_program(ex, program, args, cwd, {});
  if (!child) {
    // The origin note is added only when an origin is given. For example, program "codex" with
    // origin "JOV_CODEX_BIN" gives "spawning codex (JOV_CODEX_BIN): {os error}".
    const std::string chosen = origin.empty() ? std::string() : fmt::format(" ({})", origin);
    co_return std::unexpected(core::ProviderError::process(
        fmt::format("spawning {}{}: {}", program, chosen, os_error_text(child.error()))));
  }
  // This is a copy of the Codex policy in which only the write deadline can differ.
  jsonrpc::Policy policy = kCodexPolicy;
  policy.write_deadline = write_deadline;
  // The constructor is private, so the object is created with new rather than make_unique.
  std::unique_ptr<Connection> conn(new Connection(ex));
  // The channel's tasks join the connection's own group, so destroying the connection aborts them.
  auto channel = jsonrpc::open_channel(std::move(*child), policy, conn->tasks_);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  conn->channel_.emplace(std::move(*channel));
  conn->peer_ = std::make_shared<jsonrpc::Peer>(policy, conn->channel_->input);
  // Both ends are kept. call and the owed answers post late write failures to the sender, while
  // never_sent and the owner read the receiver.
  auto [failures_tx, failures_rx] = rt::unbounded_channel<jsonrpc::CallFailed>(ex);
  conn->failures_tx_.emplace(std::move(failures_tx));
  conn->failures_rx_.emplace(std::move(failures_rx));
  // The inbound queue holds at most 1024 items. The sender goes into the inbox and the receiver to
  // the caller, so only the owner's reads make room.
  auto [tx, rx] = rt::channel<Inbound>(ex, kInboundCapacity);
  // The peer is started only after every member it touches has been set. It takes over the
  // channel's output and its end watch.
  conn->peer_->start(conn->tasks_, std::move(conn->channel_->output), std::make_shared<CodexInbox>(std::move(tx)),
                     conn->channel_->end);
  co_return Started{std::move(conn), std::move(rx)};
}

asio::awaitable<std::expected<json::Value, RequestError>> Connection::request(std::string method, json::Value params) {
  // Uses the 30 s default timeout.
  co_return co_await request_timeout(std::move(method), std::move(params), kDefaultRequestTimeout);
}

asio::awaitable<std::expected<json::Value, RequestError>> Connection::request_timeout(std::string method,
                                                                                      json::Value params,
                                                                                      rt::Duration timeout) {
  auto reply = co_await peer_->request_and_wait(std::move(method), std::move(params), timeout);
  if (!reply) co_return std::unexpected(request_error(std::move(reply.error())));
  co_return std::move(*reply);
}

std::expected<std::int64_t, RequestError> Connection::call(std::string_view method, const json::Value& params) {
  // The failure sender is handed over with the call, so a later write failure for this line
  // reaches call_failures(). The returned id is the one the matching inbound Response will carry.
  auto id = peer_->try_call(method, params, *failures_tx_);
  if (!id) return std::unexpected(request_error(std::move(id.error())));
  return *id;
}

void Connection::end_call(std::int64_t id) { peer_->end_call(id); }

asio::awaitable<std::expected<void, std::string>> Connection::notify(std::string method,
                                                                     std::optional<json::Value> params) {
  // A missing params is passed as nullptr. A present value stays alive in this coroutine frame
  // while the write is awaited.
  co_return write_result(co_await peer_->notify_and_wait(method, params ? &*params : nullptr));
}

std::expected<void, std::string> Connection::respond(std::int64_t id, json::Value result) {
  // The answer line is built with the app-server's integer id and queued as owed, which posts it
  // without waiting for room.
  std::string line = jsonrpc::result_line(json::Value(id), result);
  return write_result(peer_->post_owed(std::move(line), *failures_tx_));
}

std::expected<void, std::string> Connection::respond_error(std::int64_t id, std::int64_t code, std::string message) {
  std::string line = jsonrpc::error_line(json::Value(id), code, message);
  return write_result(peer_->post_owed(std::move(line), *failures_tx_));
}

asio::awaitable<bool> Connection::never_sent(std::int64_t id, rt::Duration limit) {
  co_return co_await peer_->never_sent(id, *failures_rx_, limit);
}

asio::awaitable<void> Connection::close_stdin() {
  // The close is requested first, then closed() waits until the lines queued ahead of it are
  // written.
  channel_->input.close();
  co_await channel_->input.closed();
}

asio::awaitable<std::string> Connection::wait_exit(rt::Duration grace) {
  // There are three outcomes: the grace period runs out, the wait itself fails, or the child's
  // exit status is described.
  auto waited = co_await rt::timeout(grace, channel_->child.wait());
  if (!waited) co_return std::string("did not exit within the shutdown grace period");
  if (!*waited) co_return fmt::format("wait failed: {}", os_error_text(waited->error()));
  co_return fmt::format("exited with {}", (*waited)->describe());
}

std::string Connection::stderr_tail() const { return channel_->tail->joined(); }

asio::awaitable<std::optional<rt::ExitStatus>> Connection::exit_status(rt::Duration limit) {
  co_return co_await channel_->end->wait(limit);
}

asio::awaitable<void> Connection::stderr_settled(rt::Duration limit) {
  (void)co_await rt::timeout(limit, channel_->stderr_done.wait());
}

}  // namespace jov::providers::codex
