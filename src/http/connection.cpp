#include "http/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "http/sse_writer.h"
#include "http/target.h"

namespace jov::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long a closing connection keeps reading what the client still sends.
constexpr std::chrono::seconds kLinger{2};

// A malformed request, as opposed to the client going away.
bool is_protocol_error(const error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == http_category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string endpoint_text(const Endpoint& ep) {
  const auto& a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Endpoint peer, std::shared_ptr<ServerState> state)
    : socket_(std::move(socket)),
      peer_(peer),
      state_(std::move(state)),
      stop_timer_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()) {}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  if (state_->add(self)) {
    try {
      co_await serve();
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {
        base::warn("http: connection from {}: {}", endpoint_text(peer_), e.what());
      }
    } catch (const std::exception& e) {
      base::warn("http: connection from {}: {}", endpoint_text(peer_), e.what());
    }
    state_->remove(this);
  }
  error_code ec;
  socket_.close(ec);
}

void Connection::begin_stop() {
  stopping_ = true;
  // An expired timer wakes the event-stream watch now and at once thereafter.
  stop_timer_.expires_at(std::chrono::steady_clock::time_point::min());
  // Idle, or lingering after its last answer: nothing is lost by closing.
  if (phase_ == Phase::idle || phase_ == Phase::closing) {
    error_code ec;
    socket_.close(ec);
  }
}

void Connection::force_close() {
  stopping_ = true;
  error_code ec;
  socket_.close(ec);
  stop_timer_.cancel();
  cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connection::serve() {
  boost::beast::flat_buffer buffer;
  const Router& router = *state_->router;
  for (;;) {
    if (stopping_) co_return;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
    parser.body_limit(boost::none);  // checked against the route's limit below
    phase_ = Phase::idle;
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer, parser, kAwait);
    phase_ = Phase::busy;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(Status::request_header_fields_too_large, "request header fields too large", 11);
      } else if (is_protocol_error(ec)) {
        co_await refuse(Status::bad_request, "bad request", 11);
      }
      co_return;
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    auto target = parse_target(std::string_view(msg.target()));
    if (!target) {
      co_await refuse(Status::bad_request, "invalid request target", version);
      co_return;
    }
    Router::Match match = router.match(msg.method(), target->path);
    const std::size_t limit = router.body_limit(match);

    bool too_large = false;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limit) {
        too_large = true;
      } else {
        auto expect = msg.find(Field::expect);
        if (expect != msg.end() && base::ascii_iequals(std::string_view(expect->value()), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
          if (wec) co_return;
        }
        parser.body_limit(limit);
        auto [bec, bn] = co_await bhttp::async_read(socket_, buffer, parser, kAwait);
        if (bec == bhttp::error::body_limit) {
          too_large = true;
        } else if (bec) {
          if (is_protocol_error(bec)) co_await refuse(Status::bad_request, "bad request", version);
          co_return;
        }
      }
    }
    // The rest of an unread body would be taken for the next request.
    if (too_large) keep_alive = false;

    Request req;
    req.method_ = msg.method();
    req.target_ = std::string(msg.target());
    req.path_ = std::move(target->path);
    req.query_ = std::move(target->query);
    if (!too_large) req.body_ = std::move(msg.body());
    req.body_too_large_ = too_large;
    req.body_limit_ = limit;
    req.peer_ = peer_;
    req.headers_ = std::move(static_cast<Fields&>(msg));

    Response res = co_await router.dispatch(req, std::move(match));
    const bool head_only = req.method() == Verb::head;
    if (res.is_event_stream()) {
      co_await stream(res, version, head_only);
      co_await finish(false);
      co_return;
    }
    if (stopping_) keep_alive = false;
    if (!co_await write(res, version, keep_alive, head_only)) co_return;
    if (!keep_alive) {
      co_await finish(too_large);
      co_return;
    }
  }
}

asio::awaitable<bool> Connection::write(Response& res, unsigned version, bool keep_alive, bool head_only) {
  bhttp::response<bhttp::string_body> msg;
  static_cast<Fields&>(msg) = std::move(res.headers());
  msg.result(res.status());
  msg.version(version);
  msg.body() = std::move(res.body());
  msg.keep_alive(keep_alive);
  if (head_only) {
    msg.content_length(msg.body().size());
    bhttp::response_serializer<bhttp::string_body> sr(msg);
    auto [ec, n] = co_await bhttp::async_write_header(socket_, sr, kAwait);
    co_return !ec;
  }
  const Status status = res.status();
  if (bhttp::to_status_class(status) == bhttp::status_class::informational || status == Status::no_content ||
      status == Status::not_modified) {
    // These answers have no body, and no length field either.
    msg.body().clear();
    msg.erase(Field::content_length);
    msg.erase(Field::transfer_encoding);
  } else {
    msg.prepare_payload();
  }
  auto [ec, n] = co_await bhttp::async_write(socket_, msg, kAwait);
  co_return !ec;
}

asio::awaitable<void> Connection::stream(Response& res, unsigned version, bool head_only) {
  // HTTP/1.0 clients cannot take chunks: their stream ends with the connection.
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> head;
  static_cast<Fields&>(head) = std::move(res.headers());
  head.result(res.status());
  head.version(version);
  head.keep_alive(false);
  head.chunked(chunked);
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  auto [hec, hn] = co_await bhttp::async_write_header(socket_, sr, kAwait);
  if (hec || head_only) co_return;

  phase_ = Phase::streaming;
  SseWriterOptions options;
  options.chunked = chunked;
  // A draining stream ignores the stop (the forced close still ends it), so
  // its feed is never cancelled while it still has items to give.
  options.end_on_stop = res.stream_stop() == StreamStop::end_now;
  options.stall = state_->options.stream_stall;
  options.peer = endpoint_text(peer_);
  // Moved out so that the producer's state goes as soon as the stream ends.
  SseFeed feed = std::move(res.feed());
  res.feed() = SseFeed();
  SseEnd end = co_await write_sse(socket_, stop_timer_, std::move(feed), std::move(options));
  if (end == SseEnd::stalled) {
    base::log("http: event stream to {} closed: the client took nothing for {} ms", endpoint_text(peer_),
               std::chrono::duration_cast<std::chrono::milliseconds>(state_->options.stream_stall).count());
  }
}

asio::awaitable<void> Connection::refuse(Status status, std::string text, unsigned version) {
  Response res = Response::text(status, std::move(text));
  if (co_await write(res, version, false, false)) co_await finish(true);
}

asio::awaitable<void> Connection::finish(bool drain) {
  phase_ = Phase::closing;
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (drain && !ec) {
    asio::steady_timer deadline(socket_.get_executor(), kLinger);
    auto ex = co_await asio::this_coro::executor;
    co_await make_parallel_group(asio::co_spawn(ex, discard_input(), asio::deferred),
                                 deadline.async_wait(asio::deferred))
        .async_wait(wait_for_one(), asio::use_awaitable);
  }
  socket_.close(ec);
}

asio::awaitable<void> Connection::discard_input() {
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) co_return;
  }
}

}  // namespace jov::http::detail
