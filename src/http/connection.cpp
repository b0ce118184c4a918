#include "http/connection.h"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/deadline.h"
#include "http/framing.h"
#include "http/sse_writer.h"
#include "http/target.h"
#include "rt/time.h"

namespace jov::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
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

// What the server's stop leaves an event stream to send what it has: no
// write of it may then go this long without moving, and one whose end is
// decided must be done within it.
constexpr std::chrono::milliseconds kStreamStopBound{500};
// How long the answer of a handler cut short by the forced close has to go
// out: less than the server's wait for aborted connections to end.
constexpr std::chrono::milliseconds kForcedAnswerBound{250};

// The most a closing connection reads of the body of a request refused at
// its head (enough for a client that sent a small body at once to read the
// answer before the close), and no bound besides the linger time.
constexpr std::uint64_t kRefusedDrain = 64 * 1024;
constexpr std::uint64_t kUnboundedDrain = std::numeric_limits<std::uint64_t>::max();

// The answer to a request whose body does not fit the body budget.
constexpr std::string_view kBusyText = "server busy: too many request bodies held; retry later";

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

// What becomes of a connection once a request is answered (or cannot be).
enum class Fate {
  keep_alive,   // serve the next request
  close,        // half-close, then close
  drain,        // half-close, read what the client still sends for the linger time, close
  drain_a_little,  // the same, reading at most kRefusedDrain bytes (a body refused unread)
  drop,         // close at once: the client is gone, the server stops, or nothing was said
};

// How a request's body is to be taken, decided from its head.
enum class BodyPlan {
  none,       // the request has no body (or it is complete with the head)
  read,       // read it, up to the route's limit
  unread,     // the answer needs no body (refused, preflight, 404, 405): not read
  too_large,  // announced longer than the route's limit: not read
};

// A request as classified from its head.
struct Classified {
  Request req;
  Router::Match match;
  unsigned version = 11;
  bool keep_alive = true;  // as the head asks
};

// An answer the connection gives by itself, and what then becomes of it.
struct Refusal {
  Status status;
  std::string text;
  Fate fate;
  unsigned version = 11;
};

// A friend of Request (it fills the request in); used by serve_connection only.
//
// Each request goes through five stages: read the head, classify it (framing,
// target, route: a Request without its body), admit it (head checks, the
// body plan, the body budget), read the body, respond. Each stage either
// hands on to the next or ends the request with a Refusal; the request's
// outcome is one Fate.
//
// Deadlines: one per connection (http/deadline.h), re-armed for each
// operation that waits: the head's read (header_timeout), each body read
// (the stall and the whole body's deadlines), a write that waits for its
// client (write_stall; a stream's, see sse_writer.h) and the linger. No
// operation spawns a coroutine or races a waiter; an operation that its
// deadline ends completes with an error code, and the deadline says why.
//
// The server's stop comes as on_stop(), posted to the connection's strand:
// it acts by the connection's phase: waiting for a head or lingering, the
// socket is closed (the read ends, the connection ends); streaming, the
// stream is told; busy with a request, nothing (the connection closes once
// the answer is written, as it checks the stop request between requests and
// before it lingers). force_close() closes the socket in every phase but one:
// while a handler runs, the abort that follows the forced close cuts the
// handler short and its answer (503, the server is going away) is written
// within kForcedAnswerBound of the forced close, however many writes it
// takes (a file's), then the connection closes; a stream it answers with is
// closed at once.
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

  // The server's stop, and its forced close; on the connection's strand.
  void on_stop();
  void force_close();

 private:
  enum class Wait { done, timed_out, stopped };
  // What the connection waits on now, as the server's stop sees it.
  enum class Phase { busy, awaiting_head, lingering, streaming, handling };

  bool stopping() const { return state_->connections.stop_requested(); }
  // One request, from its head to its answer.
  asio::awaitable<Fate> serve_one(boost::beast::flat_buffer& buffer);

  // Stage 1. Reads a request head within the header deadline, unless the
  // server stops.
  asio::awaitable<Wait> read_head(Parser& parser, boost::beast::flat_buffer& buffer, error_code& ec);
  // Stage 2: the request without its body, or the refusal of a head the
  // server cannot serve. No I/O.
  std::variant<Classified, Refusal> classify(Parser& parser) const;
  // Stage 3: runs the head checks; the refusal, if any, is in `refused`.
  // Decides the body plan and takes the body's room from the budget of
  // vouched requests or the strangers' (a Refusal when it does not fit).
  std::optional<Refusal> admit(Classified& c, Parser& parser, std::optional<Response>& refused, BodyPlan& plan,
                               BodyBudget::Hold& hold) const;
  // Stage 4. Reads the rest of the body: each read bounded by the stall
  // deadline, the whole by the body deadline, and a chunked body's growth by
  // the budget.
  enum class BodyEnd { read, too_large, timed_out, over_budget, malformed, gone };
  asio::awaitable<BodyEnd> read_body(Parser& parser, boost::beast::flat_buffer& buffer, std::size_t limit,
                                     BodyBudget::Hold& hold);
  asio::awaitable<bool> write(Response& res, unsigned version, bool keep_alive, bool head_only);
  asio::awaitable<void> stream(Response& res, unsigned version, bool head_only);
  // write() of a response whose body is a file: false also when the file
  // ended before its announced length.
  asio::awaitable<bool> write_file(Response& res, unsigned version, bool keep_alive, bool head_only);
  // Writes `buffers` under the write-stall deadline; false when it failed.
  asio::awaitable<bool> send(std::vector<asio::const_buffer> buffers);
  // Answers a request that cannot be served; the refusal's fate follows.
  asio::awaitable<Fate> refuse(Refusal refusal);
  // Ends the connection as `fate` says (anything but keep_alive).
  asio::awaitable<void> finish(Fate fate);
  asio::awaitable<void> discard_input(std::uint64_t most);

  asio::ip::tcp::socket socket_;
  Endpoint peer_;
  std::shared_ptr<ServerState> state_;
  Deadline deadline_{socket_};
  Phase phase_ = Phase::busy;
  // The forced close came while a handler ran: its answer (a stream is
  // closed at once) must be written by then.
  std::optional<Deadline::Clock::time_point> forced_by_;
  std::shared_ptr<SseWriter> stream_;  // while streaming
};

void Connection::on_stop() {
  switch (phase_) {
    case Phase::awaiting_head:
    case Phase::lingering:
      deadline_.close(Expiry::stopped);
      break;
    case Phase::streaming:
      stream_->stop();
      break;
    case Phase::busy:
    case Phase::handling:
      break;
  }
}

void Connection::force_close() {
  if (phase_ == Phase::handling) {
    if (!forced_by_) forced_by_ = Deadline::Clock::now() + kForcedAnswerBound;
    return;
  }
  if (stream_) stream_->force();
  deadline_.close(Expiry::forced);
}

void stop_connections(ServerState& state, bool forced) {
  std::vector<std::shared_ptr<LiveConnection>> live;
  {
    std::lock_guard lock(state.live_mu);
    live.assign(state.live.begin(), state.live.end());
  }
  for (auto& c : live) {
    asio::post(c->strand, [c, forced] {
      if (c->connection == nullptr) return;
      if (forced) {
        c->connection->force_close();
      } else {
        c->connection->on_stop();
      }
    });
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, asio::ip::tcp::socket accepted,
                                       Endpoint peer) {
  // The socket's completions (and the deadline's) run on the task's strand,
  // where the server's stop is posted too: everything of the connection
  // runs there.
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
  // Writes are tried at once, and wait only for what the socket does not take.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  ServerState& server = *state;
  Connection conn(std::move(socket), peer, std::move(state));
  // Registered before the stop request is first looked at (serve()): a stop
  // that comes later finds the connection in `live`.
  auto live = std::make_shared<LiveConnection>(LiveConnection{ex, &conn});
  std::list<std::shared_ptr<LiveConnection>>::iterator entry;
  {
    std::lock_guard lock(server.live_mu);
    entry = server.live.insert(server.live.end(), live);
  }
  struct Unlist {
    ServerState& server;
    std::list<std::shared_ptr<LiveConnection>>::iterator entry;
    ~Unlist() {
      (*entry)->connection = nullptr;
      std::lock_guard lock(server.live_mu);
      server.live.erase(entry);
    }
  } unlist{server, entry};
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
  // The stop request is looked at (serve()) on this strand before the
  // phase is set, and a stop posted later finds the phase.
  phase_ = Phase::awaiting_head;
  deadline_.expires_at(deadline_after(state_->options.header_timeout), Expiry::head);
  auto [read_error, n] = co_await bhttp::async_read_header(socket_, buffer, parser, kAwait);
  phase_ = Phase::busy;
  const Expiry why = deadline_.why();
  deadline_.expires_never();
  // The stop closed the socket as the head arrived: the request is not run,
  // since its answer could not be written.
  if (why == Expiry::stopped || why == Expiry::forced) co_return Wait::stopped;
  if (!read_error) co_return Wait::done;
  switch (why) {
    case Expiry::head:
      co_return Wait::timed_out;
    default:
      ec = read_error;
      co_return Wait::done;
  }
}

asio::awaitable<void> Connection::serve() {
  boost::beast::flat_buffer buffer;
  for (;;) {
    if (stopping()) co_return;
    const Fate fate = co_await serve_one(buffer);
    if (fate != Fate::keep_alive) {
      co_await finish(fate);
      co_return;
    }
  }
}

asio::awaitable<Fate> Connection::serve_one(boost::beast::flat_buffer& buffer) {
  std::optional<Refusal> refusal;

  // 1. The head.
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
  parser.body_limit(boost::none);  // the route's limit is set in admit()
  error_code ec;
  const Wait head = co_await read_head(parser, buffer, ec);
  if (head == Wait::stopped) co_return Fate::drop;
  if (head == Wait::timed_out) {
    // A client that sent nothing is simply let go.
    if (!parser.got_some() && buffer.size() == 0) co_return Fate::drop;
    refusal = Refusal{Status::request_timeout, "request header timeout", Fate::close};
  } else if (ec == bhttp::error::header_limit) {
    refusal = Refusal{Status::request_header_fields_too_large, "request header fields too large", Fate::drain};
  } else if (ec) {
    if (!is_protocol_error(ec)) co_return Fate::drop;
    refusal = Refusal{Status::bad_request, "bad request", Fate::drain};
  }
  if (refusal) {
    const Fate fate = co_await refuse(std::move(*refusal));
    co_return fate;
  }

  // 2. Classified.
  auto classified = classify(parser);
  if (std::holds_alternative<Refusal>(classified)) {
    const Fate fate = co_await refuse(std::move(std::get<Refusal>(classified)));
    co_return fate;
  }
  Classified& c = std::get<Classified>(classified);

  // 3. Admitted.
  std::optional<Response> refused;
  BodyPlan plan = BodyPlan::none;
  BodyBudget::Hold hold;
  refusal = admit(c, parser, refused, plan, hold);
  if (refusal) {
    const Fate fate = co_await refuse(std::move(*refusal));
    co_return fate;
  }

  // 4. The body.
  if (plan == BodyPlan::read) {
    auto expect = c.req.headers_.find(Field::expect);
    if (expect != c.req.headers_.end() && base::ascii_iequals(std::string_view(expect->value()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::vector<asio::const_buffer> buffers{asio::buffer(kContinue)};
      if (!co_await send(std::move(buffers))) co_return Fate::drop;
    }
    const BodyEnd body = co_await read_body(parser, buffer, c.req.body_limit_, hold);
    // Read, or given up: the body leaves the parser (into the request, or
    // dropped) and its room goes back now, not when the answer ends.
    if (body == BodyEnd::read) c.req.body_ = std::move(parser.get().body());
    parser.get().body() = std::string();
    hold.release();
    switch (body) {
      case BodyEnd::read:
        break;
      case BodyEnd::too_large:
        plan = BodyPlan::too_large;
        break;
      case BodyEnd::timed_out:
        refusal = Refusal{Status::request_timeout, "request body timeout", Fate::close, c.version};
        break;
      case BodyEnd::over_budget:
        refusal = Refusal{Status::service_unavailable, std::string(kBusyText), Fate::drain_a_little, c.version};
        break;
      case BodyEnd::malformed:
        refusal = Refusal{Status::bad_request, "bad request", Fate::drain, c.version};
        break;
      case BodyEnd::gone:
        co_return Fate::drop;
    }
    if (refusal) {
      const Fate fate = co_await refuse(std::move(*refusal));
      co_return fate;
    }
  }
  c.req.body_too_large_ = plan == BodyPlan::too_large;

  // 5. The answer.
  Response res;
  if (refused) {
    res = std::move(*refused);
  } else {
    phase_ = Phase::handling;
    res = co_await state_->router->dispatch(c.req, std::move(c.match));
    phase_ = Phase::busy;
  }
  const bool head_only = c.req.method() == Verb::head;
  Fate fate = Fate::keep_alive;
  // The rest of an unread body would be taken for the next request: a body
  // too large for the route is drained for the linger time; a refused one
  // only for a little, then the connection is reset.
  if (plan == BodyPlan::too_large) fate = Fate::drain;
  if (plan == BodyPlan::unread) fate = Fate::drain_a_little;
  if (fate == Fate::keep_alive && (!c.keep_alive || stopping())) fate = Fate::close;
  if (forced_by_) fate = Fate::close;
  if (res.is_event_stream()) {
    co_await stream(res, c.version, head_only);
    co_return Fate::close;
  }
  const bool written = co_await write(res, c.version, fate == Fate::keep_alive, head_only);
  co_return written ? fate : Fate::drop;
}

std::variant<Classified, Refusal> Connection::classify(Parser& parser) const {
  auto& msg = parser.get();
  const unsigned version = msg.version();
  if (auto refusal = check_framing(msg, version)) return Refusal{refusal->status, std::move(refusal->text), Fate::drain, version};
  auto target = parse_target(std::string_view(msg.target()));
  if (!target) return Refusal{Status::bad_request, "invalid request target", Fate::drain, version};
  const Router& router = *state_->router;
  Classified c{Request(), router.match(msg.method(), target->path), version, msg.keep_alive()};
  // The fields move out of the parser now; it keeps what it needs for the
  // body in its own state (trailers of a chunked body land in the emptied
  // fields and are dropped).
  c.req.method_ = msg.method();
  c.req.target_ = std::string(msg.target());
  c.req.path_ = std::move(target->path);
  c.req.query_ = std::move(target->query);
  c.req.body_limit_ = router.body_limit(c.match);
  c.req.peer_ = peer_;
  c.req.headers_ = std::move(static_cast<Fields&>(msg));
  return c;
}

std::optional<Refusal> Connection::admit(Classified& c, Parser& parser, std::optional<Response>& refused,
                                         BodyPlan& plan, BodyBudget::Hold& hold) const {
  const Router& router = *state_->router;
  // The route's head checks run before any byte of the body is read: a
  // refused request (one without credentials, say) never has its body taken
  // in, however long it says it is.
  refused = router.check_head(c.req, c.match);
  if (parser.is_done()) {
    plan = BodyPlan::none;
    return std::nullopt;
  }
  if (refused || !router.uses_body(c.req, c.match)) {
    plan = BodyPlan::unread;
    return std::nullopt;
  }
  const std::size_t limit = c.req.body_limit_;
  const auto length = parser.content_length();
  if (length && *length > limit) {
    plan = BodyPlan::too_large;
    return std::nullopt;
  }
  // A request no head check vouched for draws on the strangers' allowance,
  // so that callers without credentials never take the room of those with
  // them, and within it on its source address's share, so that strangers
  // from one address never take the room of those from another. A chunked
  // body takes its room as it grows (read_body).
  hold = c.req.vouched() ? BodyBudget::Hold(state_->bodies) : BodyBudget::Hold(state_->strangers, peer_.address());
  if (length && !hold.grow(static_cast<std::size_t>(*length))) {
    return Refusal{Status::service_unavailable, std::string(kBusyText), Fate::drain_a_little, c.version};
  }
  parser.body_limit(limit);
  plan = BodyPlan::read;
  return std::nullopt;
}

asio::awaitable<Connection::BodyEnd> Connection::read_body(Parser& parser, boost::beast::flat_buffer& buffer,
                                                           std::size_t limit, BodyBudget::Hold& hold) {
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
  const ServerOptions& o = state_->options;
  const Clock::time_point start = Clock::now();
  const bool chunked = !parser.content_length();
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    // A chunked body's room: what it holds and the next read's worth, at
    // most its limit.
    if (chunked) {
      const std::size_t want = std::min(parser.get().body().size() + kBodyReadRoom, limit);
      if (hold.bytes() < want && !hold.grow(want - hold.bytes())) co_return BodyEnd::over_budget;
    }
    // No read may stall, and the whole may not come slower than the
    // minimum rate after the allowance.
    Clock::time_point due = deadline_after(o.body_stall_timeout);
    Clock::time_point whole = rt::saturating_add(start, o.body_timeout);
    if (o.body_min_rate > 0) {
      whole = rt::saturating_add(whole, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            static_cast<double>(received) / static_cast<double>(o.body_min_rate))));
    }
    deadline_.expires_at(std::min(due, whole), Expiry::body);
    auto [read_error, n] = co_await bhttp::async_read_some(socket_, buffer, parser, kAwait);
    if (read_error && deadline_.why() == Expiry::body) co_return BodyEnd::timed_out;
    received += n;
    if (read_error == bhttp::error::body_limit) co_return BodyEnd::too_large;
    if (read_error) co_return is_protocol_error(read_error) ? BodyEnd::malformed : BodyEnd::gone;
  }
  deadline_.expires_never();
  co_return BodyEnd::read;
}

namespace {

// The text of a response head, as Beast writes it.
template <class Head>
std::string head_text(Head& head) {
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  sr.split(true);
  std::string out;
  error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace

asio::awaitable<bool> Connection::send(std::vector<asio::const_buffer> buffers) {
  WriteBounds bounds{state_->options.write_stall, Expiry::write_stall};
  if (forced_by_) {
    bounds.end_by = *forced_by_;
    bounds.end_cause = Expiry::forced;
  }
  const WriteOutcome outcome = co_await write_all(socket_, deadline_, buffers, bounds);
  if (outcome == WriteOutcome::timed_out && deadline_.why() == Expiry::write_stall) {
    base::log("http: answer to {} closed: the client took nothing for {} ms", endpoint_text(peer_),
              std::chrono::duration_cast<std::chrono::milliseconds>(state_->options.write_stall).count());
  }
  co_return outcome == WriteOutcome::done;
}

asio::awaitable<bool> Connection::write(Response& res, unsigned version, bool keep_alive, bool head_only) {
  if (res.file_body()) co_return co_await write_file(res, version, keep_alive, head_only);
  // Sent from where the response holds it, its own or shared with other
  // answers: `res` outlives the write, and no copy is made.
  const std::string& body = res.body();
  bhttp::response<bhttp::empty_body> head;
  static_cast<Fields&>(head) = std::move(res.headers());
  head.result(res.status());
  head.version(version);
  head.keep_alive(keep_alive);
  const Status status = res.status();
  bool bodiless = false;
  if (bhttp::to_status_class(status) == bhttp::status_class::informational || status == Status::no_content ||
      status == Status::not_modified) {
    // These answers have no body, and no length field either.
    head.erase(Field::content_length);
    head.erase(Field::transfer_encoding);
    bodiless = true;
  } else {
    head.erase(Field::transfer_encoding);
    head.content_length(body.size());
  }
  const std::string text = head_text(head);
  std::vector<asio::const_buffer> buffers{asio::buffer(text)};
  if (!head_only && !bodiless && !body.empty()) buffers.push_back(asio::buffer(body));
  co_return co_await send(std::move(buffers));
}

asio::awaitable<bool> Connection::write_file(Response& res, unsigned version, bool keep_alive, bool head_only) {
  const std::shared_ptr<FileBody> file = res.file_body();
  bhttp::response<bhttp::empty_body> head;
  static_cast<Fields&>(head) = std::move(res.headers());
  head.result(res.status());
  head.version(version);
  head.keep_alive(keep_alive);
  head.content_length(file->size);
  const std::string text = head_text(head);
  std::vector<asio::const_buffer> head_buffers{asio::buffer(text)};
  if (!co_await send(std::move(head_buffers))) co_return false;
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
    std::vector<asio::const_buffer> buffers{asio::buffer(chunk.data(), static_cast<std::size_t>(n))};
    if (!co_await send(std::move(buffers))) co_return false;
    left -= static_cast<std::uint64_t>(n);
  }
  co_return true;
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
  const std::string text = head_text(head);
  std::vector<asio::const_buffer> head_buffers{asio::buffer(text)};
  const WriteBounds head_bounds{state_->options.stream_stall, Expiry::stream_stall};
  if (co_await write_all(socket_, deadline_, head_buffers, head_bounds) != WriteOutcome::done || head_only) {
    co_return;
  }

  SseWriterOptions options;
  options.chunked = chunked;
  // A draining stream goes on at the stop until its feed ends (the stop
  // bound and the forced close still end it), so its feed is never
  // cancelled while it still has items to give.
  options.end_on_stop = res.stream_stop() == StreamStop::end_now;
  options.stall = state_->options.stream_stall;
  options.stop_bound = kStreamStopBound;
  options.peer = endpoint_text(peer_);
  // Moved out so that the producer's state goes as soon as the stream ends.
  SseFeed feed = std::move(res.feed());
  res.feed() = SseFeed();
  stream_ = std::make_shared<SseWriter>(socket_, deadline_, std::move(feed), std::move(options));
  phase_ = Phase::streaming;
  // A stop, or the forced close, that came before the stream began.
  if (stopping()) stream_->stop();
  if (forced_by_) stream_->force();
  const SseOutcome outcome = co_await stream_->run();
  phase_ = Phase::busy;
  stream_.reset();
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  switch (outcome.closed_by) {
    case Expiry::stream_stall:
      base::log("http: event stream to {} closed: the client took nothing for {} ms", endpoint_text(peer_),
                ms(outcome.bound));
      break;
    case Expiry::stream_end:
      base::log("http: event stream to {} closed: it had ended ({}) and its rest did not go out within {} ms",
                endpoint_text(peer_), sse_end_name(outcome.end), ms(outcome.bound));
      break;
    case Expiry::forced:
      base::log("http: event stream to {} closed by force at the end of the server's stop (its end: {})",
                endpoint_text(peer_), sse_end_name(outcome.end));
      break;
    default:
      break;
  }
}

asio::awaitable<Fate> Connection::refuse(Refusal refusal) {
  Response res = Response::text(refusal.status, std::move(refusal.text));
  if (refusal.status == Status::service_unavailable) res.headers().set(Field::retry_after, "1");
  if (!co_await write(res, refusal.version, false, false)) co_return Fate::drop;
  co_return refusal.fate;
}

asio::awaitable<void> Connection::finish(Fate fate) {
  error_code ec;
  if (fate != Fate::drop) socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  const bool drain = fate == Fate::drain || fate == Fate::drain_a_little;
  if (drain && !ec && !stopping()) {
    // The linger's end closes the socket, which ends the reads; so does the
    // server's stop (on_stop).
    phase_ = Phase::lingering;
    deadline_.expires_at(deadline_after(kLinger), Expiry::linger);
    co_await discard_input(fate == Fate::drain_a_little ? kRefusedDrain : kUnboundedDrain);
    phase_ = Phase::busy;
    deadline_.expires_never();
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
