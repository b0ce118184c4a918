#include "http/connection.h"

#include <unistd.h>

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
#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "http/framing.h"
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

// The most bytes of a file body read and written at once.
constexpr std::uint64_t kFileChunk = 256 * 1024;

// The room a body is read into at once. (A parser reads only into the free
// room of its buffer, which after the head is a few hundred bytes: a large
// upload would otherwise be read in as many small reads and hand-overs.)
constexpr std::size_t kBodyReadRoom = 64 * 1024;

// How long a closing connection keeps reading what the client still sends.
constexpr std::chrono::seconds kLinger{2};

// The most a closing connection reads of the body of a request refused at
// its head (enough for a client that sent a small body at once to read the
// answer before the close), and no bound besides the linger time.
constexpr std::uint64_t kRefusedDrain = 64 * 1024;
constexpr std::uint64_t kUnboundedDrain = std::numeric_limits<std::uint64_t>::max();

// A malformed request, as opposed to the client going away.
bool is_protocol_error(const error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == http_category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

using Parser = bhttp::request_parser<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace

// A friend of Request (it fills the request in); used by serve_connection only.
class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, Endpoint peer, std::shared_ptr<ServerState> state)
      : socket_(std::move(socket)), peer_(peer), state_(std::move(state)) {}

  // Serves requests until the connection ends.
  asio::awaitable<void> serve();
  void close() {
    error_code ec;
    socket_.close(ec);
  }
  const Endpoint& peer() const { return peer_; }

 private:
  enum class Wait { done, timed_out, stopped };

  bool stopping() const { return state_->connections.stop_requested(); }
  // Reads a request head within the header deadline, unless the server stops.
  asio::awaitable<Wait> read_head(Parser& parser, boost::beast::flat_buffer& buffer, error_code& ec);
  // Reads the rest of the body; each read bounded by the stall deadline.
  asio::awaitable<Wait> read_body(Parser& parser, boost::beast::flat_buffer& buffer, error_code& ec);
  asio::awaitable<bool> write(Response& res, unsigned version, bool keep_alive, bool head_only);
  asio::awaitable<void> stream(Response& res, unsigned version, bool head_only);
  // write() of a response whose body is a file: false also when the file
  // ended before its announced length.
  asio::awaitable<bool> write_file(Response& res, unsigned version, bool keep_alive, bool head_only);
  // write() of a response whose body is shared with others: sent from the
  // shared text, which stays alive until it is.
  asio::awaitable<bool> write_shared(Response& res, unsigned version, bool keep_alive, bool head_only);
  // Answers a request that cannot be served and closes.
  asio::awaitable<void> refuse(Status status, std::string text, unsigned version, bool drain = true);
  // Half-closes; with `drain`, first reads and discards what the client still
  // sends (for a short while, at most `most` bytes, or until the server
  // stops), so that it gets to read the answer.
  asio::awaitable<void> finish(bool drain, std::uint64_t most = kUnboundedDrain);
  asio::awaitable<void> discard_input(std::uint64_t most);

  asio::ip::tcp::socket socket_;
  Endpoint peer_;
  std::shared_ptr<ServerState> state_;
};

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, asio::ip::tcp::socket accepted,
                                       Endpoint peer) {
  // The parallel waits below complete on the socket's executor and are
  // cancelled from the task's: both must be the task's strand.
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  error_code ec;
  const auto fd = accepted.release(ec);
  if (ec) co_return;  // `accepted` still owns the descriptor and closes it
  socket.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  Connection conn(std::move(socket), peer, std::move(state));
  try {
    co_await conn.serve();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      base::warn("http: connection from {}: {}", endpoint_text(conn.peer()), e.what());
    }
  } catch (const std::exception& e) {
    base::warn("http: connection from {}: {}", endpoint_text(conn.peer()), e.what());
  }
  conn.close();
}

asio::awaitable<Connection::Wait> Connection::read_head(Parser& parser, boost::beast::flat_buffer& buffer,
                                                        error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, deadline_after(state_->options.header_timeout));
  auto stop = state_->connections.stopping();
  auto [order, read_error, n, timer_error, stop_error] =
      co_await make_parallel_group(bhttp::async_read_header(socket_, buffer, parser, asio::deferred),
                                   deadline.async_wait(asio::deferred),
                                   asio::co_spawn(ex, std::move(stop), asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  switch (order[0]) {
    case 0:
      ec = read_error;
      co_return Wait::done;
    case 1:
      co_return Wait::timed_out;
    default:
      co_return Wait::stopped;
  }
}

asio::awaitable<Connection::Wait> Connection::read_body(Parser& parser, boost::beast::flat_buffer& buffer,
                                                        error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer stall(ex);
  const auto length = parser.content_length_remaining();
  const bool large = !length || *length > buffer.size() + 4096;
  if (large) buffer.reserve(kBodyReadRoom);
  // The room is let go with the body; a kept-alive connection holds none.
  struct Shrink {
    boost::beast::flat_buffer& buffer;
    bool on;
    ~Shrink() {
      if (on) buffer.shrink_to_fit();
    }
  } shrink{buffer, large};
  while (!parser.is_done()) {
    stall.expires_at(deadline_after(state_->options.body_stall_timeout));
    auto [order, read_error, n, timer_error] =
        co_await make_parallel_group(bhttp::async_read_some(socket_, buffer, parser, asio::deferred),
                                     stall.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return Wait::timed_out;
    if (read_error) {
      ec = read_error;
      co_return Wait::done;
    }
  }
  co_return Wait::done;
}

asio::awaitable<void> Connection::serve() {
  boost::beast::flat_buffer buffer;
  const Router& router = *state_->router;
  for (;;) {
    if (stopping()) co_return;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
    parser.body_limit(boost::none);  // checked against the route's limit below
    error_code ec;
    const Wait head = co_await read_head(parser, buffer, ec);
    if (head == Wait::stopped) co_return;
    if (head == Wait::timed_out) {
      // A client that sent nothing is simply let go.
      if (parser.got_some() || buffer.size() > 0) {
        co_await refuse(Status::request_timeout, "request header timeout", 11, false);
      }
      co_return;
    }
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
    if (auto refusal = check_framing(msg, version)) {
      co_await refuse(refusal->status, std::move(refusal->text), version);
      co_return;
    }
    auto target = parse_target(std::string_view(msg.target()));
    if (!target) {
      co_await refuse(Status::bad_request, "invalid request target", version);
      co_return;
    }
    Router::Match match = router.match(msg.method(), target->path);
    const std::size_t limit = router.body_limit(match);

    // The request is built from its head, and the route's head checks run on
    // it before any byte of the body is read: a refused request (one without
    // credentials, say) never has its body taken in, however long it says
    // it is. The fields move out of the parser now; it keeps what it needs
    // for the body in its own state (trailers of a chunked body land in the
    // emptied fields and are dropped).
    Request req;
    req.method_ = msg.method();
    req.target_ = std::string(msg.target());
    req.path_ = std::move(target->path);
    req.query_ = std::move(target->query);
    req.body_limit_ = limit;
    req.peer_ = peer_;
    req.headers_ = std::move(static_cast<Fields&>(msg));
    std::optional<Response> refused = router.check_head(req, match);

    bool too_large = false;
    bool body_unread = false;
    if (!parser.is_done() && refused) {
      body_unread = true;
    } else if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limit) {
        too_large = true;
      } else {
        auto expect = req.headers_.find(Field::expect);
        if (expect != req.headers_.end() && base::ascii_iequals(std::string_view(expect->value()), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
          if (wec) co_return;
        }
        parser.body_limit(limit);
        error_code bec;
        if (co_await read_body(parser, buffer, bec) == Wait::timed_out) {
          co_await refuse(Status::request_timeout, "request body timeout", version, false);
          co_return;
        }
        if (bec == bhttp::error::body_limit) {
          too_large = true;
        } else if (bec) {
          if (is_protocol_error(bec)) co_await refuse(Status::bad_request, "bad request", version);
          co_return;
        }
      }
    }
    // The rest of an unread body would be taken for the next request.
    if (too_large || body_unread) keep_alive = false;
    if (!too_large && !body_unread) req.body_ = std::move(msg.body());
    req.body_too_large_ = too_large;

    // (Not a conditional expression: GCC mishandles the temporaries of a
    // co_await inside one.)
    Response res;
    if (refused) {
      res = std::move(*refused);
    } else {
      res = co_await router.dispatch(req, std::move(match));
    }
    const bool head_only = req.method() == Verb::head;
    if (res.is_event_stream()) {
      co_await stream(res, version, head_only);
      co_await finish(false);
      co_return;
    }
    if (stopping()) keep_alive = false;
    if (!co_await write(res, version, keep_alive, head_only)) co_return;
    if (!keep_alive) {
      // A body too large for the route is drained for the linger time; a
      // refused one only for a little, then the connection is reset.
      co_await finish(too_large || body_unread, body_unread ? kRefusedDrain : kUnboundedDrain);
      co_return;
    }
  }
}

asio::awaitable<bool> Connection::write(Response& res, unsigned version, bool keep_alive, bool head_only) {
  if (res.file_body()) co_return co_await write_file(res, version, keep_alive, head_only);
  if (res.shared_body()) co_return co_await write_shared(res, version, keep_alive, head_only);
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

asio::awaitable<bool> Connection::write_file(Response& res, unsigned version, bool keep_alive, bool head_only) {
  const std::shared_ptr<FileBody> file = res.file_body();
  bhttp::response<bhttp::empty_body> head;
  static_cast<Fields&>(head) = std::move(res.headers());
  head.result(res.status());
  head.version(version);
  head.keep_alive(keep_alive);
  head.content_length(file->size);
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  auto [hec, hn] = co_await bhttp::async_write_header(socket_, sr, kAwait);
  if (hec) co_return false;
  if (head_only) co_return true;
  // Reads are plain blocking reads of a local file, one chunk at a time, so
  // the memory held does not grow with the file.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(file->size, kFileChunk)));
  std::uint64_t left = file->size;
  while (left > 0) {
    const ssize_t n =
        ::read(file->fd.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Shrunk (or unreadable) since it was opened: the announced length
      // cannot be kept, so the connection ends here.
      base::warn("http: file body to {} ended {} bytes early", endpoint_text(peer_), left);
      co_return false;
    }
    auto [wec, wn] =
        co_await asio::async_write(socket_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kAwait);
    if (wec) co_return false;
    left -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

asio::awaitable<bool> Connection::write_shared(Response& res, unsigned version, bool keep_alive, bool head_only) {
  // Held here until sent: the text may be another response's too.
  const std::shared_ptr<const std::string> body = res.shared_body();
  bhttp::response<bhttp::empty_body> head;
  static_cast<Fields&>(head) = std::move(res.headers());
  head.result(res.status());
  head.version(version);
  head.keep_alive(keep_alive);
  head.content_length(body->size());
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  auto [hec, hn] = co_await bhttp::async_write_header(socket_, sr, kAwait);
  if (hec) co_return false;
  if (head_only) co_return true;
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(*body), kAwait);
  co_return !wec;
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
  const SseOutcome outcome = co_await write_sse(socket_, state_->connections, std::move(feed), std::move(options));
  if (outcome.cut_off) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state_->options.stream_stall).count();
    if (outcome.end == SseEnd::stalled) {
      base::log("http: event stream to {} closed: the client took nothing for {} ms", endpoint_text(peer_), ms);
    } else {
      base::log("http: event stream to {} closed: it had ended ({}) and its rest did not go out within {} ms",
                endpoint_text(peer_), sse_end_name(outcome.end), ms);
    }
  }
}

asio::awaitable<void> Connection::refuse(Status status, std::string text, unsigned version, bool drain) {
  Response res = Response::text(status, std::move(text));
  if (co_await write(res, version, false, false)) co_await finish(drain);
}

asio::awaitable<void> Connection::finish(bool drain, std::uint64_t most) {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (drain && !ec && !stopping()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, kLinger);
    auto stop = state_->connections.stopping();
    co_await make_parallel_group(asio::co_spawn(ex, discard_input(most), asio::deferred),
                                 deadline.async_wait(asio::deferred),
                                 asio::co_spawn(ex, std::move(stop), asio::deferred))
        .async_wait(wait_for_one(), asio::use_awaitable);
  }
  socket_.close(ec);
}

asio::awaitable<void> Connection::discard_input(std::uint64_t most) {
  std::array<char, 16 * 1024> scratch;
  std::uint64_t taken = 0;
  while (taken < most) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) co_return;
    taken += n;
  }
}

}  // namespace jov::http::detail
