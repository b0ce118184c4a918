// The HTTP/1.1 server: an accept loop and one task per connection.
//
// Connections are tasks of one rt::TaskGroup, each on a strand of its own,
// and serve requests one after the other with keep-alive. For each request
// the server reads the head, checks how the body is framed (see
// http/framing.h), matches the route, and decides from the head alone what
// needs only the head: the route's head checks, and whether the answer uses
// a body at all (a preflight, a 404, a 405 and a GET or HEAD route do not;
// Router::uses_body). A request so answered with its body still to come gets
// `Connection: close` and no "100 Continue", and its body is not read.
// Otherwise the server takes the body's room from the body budget (or the
// strangers' allowance: see Limits), answers "Expect: 100-continue",
// reads the body up to the route's limit (a longer body is not read: the
// request carries `body_too_large()` and the connection closes after the
// answer), dispatches through the Router, and writes the answer; an
// event-stream answer is written item by item until its source ends, the
// client goes away or the server stops, and then the connection closes (see
// sse_writer.h). Sockets use TCP_NODELAY. connection.cpp has the stages.
//
// Malformed requests get a plain-text 400 (431 for an oversized head, 501 for
// a transfer coding the server does not decode) and the connection closes.
//
// Limits (ServerOptions): a request's head must arrive within
// `header_timeout` of the server starting to wait for it (a keep-alive
// connection's idle time counts); no body read may go `body_stall_timeout`
// without a byte, and a whole body must come at `body_min_rate` on average
// after a `body_timeout` allowance; past any of them the connection gets a
// 408 (nothing when the client had sent nothing) and closes. The bodies
// being read hold at most `body_budget` bytes together, and those of
// requests no head check vouched for (callers without credentials) at most
// `stranger_body_budget` more, apart; a request whose body does not fit gets
// 503 from its head and the connection closes. A body's room is given back
// once it is read (http/body_budget.h). A write of an answer that waits for
// its client is closed when it moves no byte for `write_stall`
// (`stream_stall` for event streams; see sse_writer.h). Each connection keeps
// these deadlines on one timer (http/deadline.h). At most `max_connections` connections
// are open at once; a connection beyond that gets a short 503 and is closed
// at once, and no open connection (an event stream, say) is ever dropped to
// make room. A failing accept (out of descriptors) is retried every 100 ms
// and logged at most once a second.
//
// stop(): stop accepting; close idle keep-alive connections at once; let
// requests in progress finish (their connections then close); end event
// streams (StreamStop::end_now after the item being written,
// StreamStop::drain when their source ends). From the stop on, no write of
// a stream may go 500 ms without moving, and a stream whose end is decided
// (at the stop, or before it) must be done within 500 ms, so a client that
// stopped reading never holds the stop for the grace (see sse_writer.h).
// After the grace period the forced close closes the socket of every
// connection still open, whatever it does (a stream whose end was decided
// included), and then aborts the tasks, for a handler that waits on
// something else. The stop reaches connections by closing their sockets or
// telling their streams, on each connection's strand; no connection waits
// for it. The stop runs as a task of its own, the only owner of the
// deadline: cancelling a caller of stop() never cuts the forced close
// short, and the stop still completes.
//
// Thread-safety: every member may be called from any thread. The Server is
// shared: connections keep the state they need alive, and dropping the last
// handle without stop() leaves the server serving until its executor stops.
// Failures are values; no exception escapes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"

namespace jov::http {

struct ServerOptions {
  // Longest request head (request line and header fields) in bytes.
  std::size_t header_limit = 16 * 1024;
  // How long a request's head may take, from the start of the wait for it.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // How long a body read may go without receiving a byte.
  std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(30);
  // A whole body must have come within `body_timeout` of the end of its
  // head, plus one second for every `body_min_rate` bytes received: a body
  // that comes slower than that on average is cut off (408). A zero rate
  // gives no allowance for bytes received.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::size_t body_min_rate = 8 * 1024;
  // The bytes that bodies being read may hold, all connections together
  // (http/body_budget.h); past it a request gets 503 from its head.
  std::size_t body_budget = 256 * 1024 * 1024;
  // The same for the bodies of requests that no head check vouched for
  // (Request::vouched), apart from `body_budget`: what callers without
  // credentials can take. It must hold the largest body a route open to
  // them takes, or such a body is never admitted.
  std::size_t stranger_body_budget = 1024 * 1024;
  // A write of an answer that moves no byte for this long closes the
  // connection; zero: never.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(60);
  // Open connections at most; 0: connection_cap(descriptor_limit()).
  std::size_t max_connections = 0;
  // An event stream whose client has taken no bytes of a write for this
  // long is closed (the client resumes with its last event id); zero: never.
  std::chrono::steady_clock::duration stream_stall = std::chrono::seconds(60);
};

// The soft limit on open descriptors of this process (RLIMIT_NOFILE).
std::uint64_t descriptor_limit();

// How many connections a process with `descriptor_limit` descriptors keeps
// open: the limit less a reserve for everything else (the store, agents'
// pipes, the 503 to a refused connection): a quarter of the limit, at least
// 32 and at most 1024. At least 1.
std::size_t connection_cap(std::uint64_t descriptor_limit);

struct StopReport {
  std::size_t forced = 0;     // connections still open when the grace period ended
  std::size_t abandoned = 0;  // of those, connections whose task had not ended shortly after
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Opens, binds and listens on `at` (port 0: an ephemeral port). The error
  // is the operating system's text ("Address already in use").
  static base::Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor executor, const Endpoint& at,
                                                    ServerOptions options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address (with the real port), as read right after listening.
  base::Result<Endpoint> local_endpoint() const;

  // Starts accepting connections and serving them with `router`. Once only.
  void start(Router router);

  // Stops as described above; completes when every connection has ended or
  // `grace` (plus a short moment for aborted handlers) has passed. A second
  // call waits for the first one's stop and reports nothing; its `grace` is
  // ignored. Cancelling the caller ends only its wait.
  boost::asio::awaitable<StopReport> stop(std::chrono::steady_clock::duration grace);

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state);
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace jov::http
